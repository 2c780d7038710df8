/*
 * Builds test folders and input files, and runs real programs on them. A run forks, sends the
 * child's output to two files in the test's folder, waits, and reads them back into the result, so
 * the folder must outlive the run. Helper failures are recorded as test failures, and the caller
 * carries on.
 */
#include "fc_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

TempDir::TempDir() {
    char tmpl[] = "/tmp/kvfc_test_XXXXXX";
    const char *p = mkdtemp(tmpl);
    if (p == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    path = p ? p : "/tmp";
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    // The prefix test comes first, so the fallback path "/tmp" is never removed.
    if (path.rfind("/tmp/kvfc_test_", 0) == 0 && system(cmd.c_str()) != 0)
        ADD_FAILURE() << "could not remove " << path;
}

// The size must be at least 24: header words go to offsets 0 and 8 to 23, while bytes 4 to 7 keep
// the pattern.
std::vector<uint8_t> make_image(size_t size, const Header &h) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = (uint8_t)(i * 7 + 3);
    auto put = [&](size_t off, uint32_t v) {
        // Words are stored high byte first: 5060 becomes 00 00 13 c4.
        b[off] = v >> 24;
        b[off + 1] = v >> 16;
        b[off + 2] = v >> 8;
        b[off + 3] = v;
    };
    put(0, h.revision);
    for (int i = 0; i < 4; i++)
        put(8 + 4 * i, h.version[i]);
    return b;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
    // A failed ASSERT returns from this helper only, not from the calling test.
    ASSERT_TRUE(f.good()) << path;
}

void write_text(const std::string &path, const std::string &text) {
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

namespace {

RunResult run_in(const TempDir &dir, const char *prog, const std::vector<std::string> &args,
                 bool with_stub) {
    RunResult r;
    std::string out = dir.file("run.out"), err = dir.file("run.err");
    pid_t pid = fork();
    // The child leaves through _exit, so it runs no exit handlers or destructors of the test
    // process; 120, 121 and 122 tell a failed chdir, redirection or exec apart.
    if (pid == 0) {
        if (chdir(dir.path.c_str()) != 0)
            _exit(120);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(121);
        if (with_stub) {
            setenv("LD_PRELOAD", KVA_STUB_PATH, 1);
            // The sanitizer runtime need not come first when the stub is preloaded.
            std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
            asan += ":verify_asan_link_order=0";
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(prog));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // No PATH search is done, and a relative prog is looked up from the test's folder. execv
        // returns only on failure.
        execv(prog, argv.data());
        _exit(122);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) {
        ADD_FAILURE() << "could not run " << prog;
        return r;
    }
    // Death by signal is reported as 128 plus its number, so SIGKILL gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
}

} // namespace

RunResult run_kvfc(const TempDir &dir, const std::vector<std::string> &args, bool with_stub) {
    return run_in(dir, KVFC_PATH, args, with_stub);
}

RunResult run_program(const TempDir &dir, const char *prog, const std::vector<std::string> &args) {
    return run_in(dir, prog, args, false);
}
