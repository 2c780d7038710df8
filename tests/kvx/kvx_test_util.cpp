/*
 * Gives the tests child processes with captured output, file helpers, private root folders and
 * in-process compiles. A TempRoot lays out a folder with a pass-phrase file, which encrypt_file
 * passes to the encrypting program through run_prog. compile_doc parses into the single static
 * state behind test_state, so a test can look into that state after the compile and must expect
 * leftovers of an earlier one until it is reset.
 */
#include "kvx_test_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include "cfg_assemble.h"
#include "kvc.h"

// Output goes to temporary files instead of pipes, so a child that prints a lot cannot block while
// the parent sits in waitpid. execv does not search PATH, so argv[0] must be a path.
RunResult run_prog(const std::vector<std::string> &argv, const std::string &cwd) {
    char outp[] = "/tmp/kvxt_outXXXXXX", errp[] = "/tmp/kvxt_errXXXXXX";
    int ofd = mkstemp(outp), efd = mkstemp(errp);
    RunResult r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(ofd, 1);
        dup2(efd, 2);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child ended by a signal gives -1, which no exit status can equal.
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    close(ofd);
    close(efd);
    r.out = read_file(outp);
    r.err = read_file(errp);
    unlink(outp);
    unlink(errp);
    return r;
}

void write_file(const std::string &path, const std::string &data, int mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    // The mode given to open is cut by the umask and ignored for an existing file; fchmod sets it
    // exactly.
    fchmod(fd, (mode_t)mode);
    close(fd);
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

static void mkdirs(const std::string &path) {
    // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". Failures are ignored
    // because parents often exist already.
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
}

// The build's copy of the shipped pass-phrase setting.
std::string default_passphrase() {
    std::string text = read_file(KVC_PASS_BUILD_FILE);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.size() != 64)
        ADD_FAILURE() << "bad pass-phrase setting " << KVC_PASS_BUILD_FILE;
    return text;
}

TempRoot::TempRoot() {
    char tmpl[] = "/tmp/kvxtest_XXXXXX";
    dir = mkdtemp(tmpl);
    root = dir + "/root";
    passfile = root + KVC_PASS_REL;
    mkdirs(passfile.substr(0, passfile.rfind('/')));
    mkdirs(root + "/tmp");
    write_file(passfile, default_passphrase() + "\n", 0600);
}

TempRoot::~TempRoot() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << dir;
}

void encrypt_file(const TempRoot &t, const std::string &in, const std::string &out,
                  const std::string &salt_hex, const std::string &passfile) {
    std::vector<std::string> argv = {KVC_ENCRYPT_BIN, "-p",
                                     passfile.empty() ? t.passfile : passfile};
    if (!salt_hex.empty()) {
        argv.push_back("-S");
        argv.push_back(salt_hex);
    }
    argv.push_back(in);
    argv.push_back(out);
    RunResult r = run_prog(argv, t.dir);
    ASSERT_EQ(r.rc, 0) << r.err;
}

kvx_pinfo *test_state() {
    static kvx_pinfo state;
    return &state;
}

void compile_doc(const std::string &xml, kvx_topcfg *top) {
    BIO *b = BIO_new_mem_buf(xml.data(), (int)xml.size());
    // Earlier contents of top are overwritten, not freed.
    memset(top, 0, sizeof *top);
    kvx_compile(test_state(), "", b, top);
    BIO_free(b);
}

std::string fset(const std::string &body) {
    return "<fset>\n" + body + "</fset>\n";
}

uint32_t document_filters(const kvx_topcfg &top) {
    const auto *f = static_cast<const kvx_pktfilter *>(top.pkt->filters.ptr);
    uint32_t n = 0;
    for (uint32_t i = 0; i < top.pkt->filters.count; i++)
        n += (f[i].flags & 0x0008) ? 0 : 1;
    return n;
}
