// kvc's command line: options, exact texts, output names, the guest lock
// and the statistics file, through the real program.
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kvc.h"
#include "kvc_internal.h"
#include "kvx_test_util.h"

namespace {

// These tests start the built kvc as a child process in a fresh temporary root and compare its
// exit status and both output streams with literal texts; the naming helpers and small service
// functions are called directly. A test first lays out the files, links or locks a run will meet,
// then runs the program, then looks at what is left on disk. The lock tests go through
// KVC_TESTHOST_BIN, whose first argument is the root that holds tmp/kvc.lck. A refused lock or
// statistics file leaves the exit status at 0, because the compile goes on without it.
const std::string kProg = KVC_BIN;
std::string usage() {
    return kProg + ": [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n";
}
const char kHelp[] = "\nOptions:\n"
                     "  -h               print this help\n"
                     "  -v               print version\n"
                     "  -r               raw mode, no BIO (compression or encryption)\n"
                     "  -s               dump statistics to kvc.stats\n"
                     "  -g               guest mode\n"
                     "  -o <outfile>     specify output file\n"
                     "  -c <infile>      specify input file\n"
                     "\nversion: 12.6.0.5381\n";
const char kDoc[] = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n<SystemSetting "
                    "name=\"logsPerSec\" value=\"5\"/>\n<InterfaceConfig "
                    "interface=\"0\"/>\n</fset>\n";

// The digest's first bytes, printed after a compile, as one mark.
std::string mask_hash(std::string out) {
    // The mark "hash: " takes 6 characters, followed by 8 of digest and a newline, hence the 15.
    // "hash: 1a2b3c4d\n" becomes "hash: *\n"; a shorter tail stays as it is, so a cut-off digest
    // fails the comparison.
    size_t at = out.find("hash: ");
    if (at != std::string::npos && out.size() >= at + 15)
        out.replace(at + 6, 8, "*");
    return out;
}

struct OptCase {
    std::vector<std::string> args;
    int rc;
    std::string out, err;
};

TEST(KvcCommandLine, OptionTableAndExactTexts) {
    TempRoot t;
    write_file(t.path("ok.xml"), kDoc);
    // The input is named without a folder, so the preload file is looked for in "./". The notice
    // goes to standard output, ahead of the hash line.
    const std::string pre = "can't open preload file - ignored ./preload.hnf\n";
    // With -h the help goes to standard output and the usage to standard error, and the status is
    // 0 even though -c is given. When -c is repeated the last one counts: missing.xml is not even
    // reported. The lone "-c missing.xml" row has no -r, yet it fails on opening the file before
    // any pass phrase matters.
    const OptCase cases[] = {
        {{}, 1, "", usage()},
        {{"-c"}, 1, "", usage()},
        {{"-r", "-o"}, 1, "", usage()},
        {{"-r"}, 1, "", usage()},
        {{"-x", "-c", "ok.xml"}, 1, "", kProg + ": invalid option '-x'\n\n" + usage()},
        {{"ok.xml"}, 1, "", kProg + ": invalid option 'ok.xml'\n\n" + usage()},
        {{"-v"}, 0, "12.6.0.5381\n", ""},
        {{"-r", "-h", "-c", "ok.xml"}, 0, kHelp, usage()},
        {{"-c", "missing.xml"}, 1, "", "can't open missing.xml\n"},
        {{"-r", "-c", "missing.xml", "-c", "ok.xml"}, 0, pre + "hash: *\n", "total subops 1\n"},
        {{"-r", "-c", "ok.xml", "-o", "out.hnf"}, 0, pre + "hash: *\n", "total subops 1\n"},
    };
    for (const OptCase &c : cases) {
        // argv[0] is the same path that the expected usage and error texts begin with.
        std::vector<std::string> argv = {kProg};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_prog(argv, t.dir);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.rc, c.rc) << what;
        EXPECT_EQ(mask_hash(r.out), c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
    }
    // The row with two -c options has no -o, so its output takes the input's name with the new
    // extension.
    EXPECT_TRUE(file_exists(t.path("ok.hnf")));
    EXPECT_TRUE(file_exists(t.path("out.hnf")));
}

TEST(KvcCommandLine, OutputNameUsesTheLastComponentOnly) {
    // A dot counts as the start of an extension only in the last component and not as its first
    // character: "a.b/rules" and "d/.hidden" just gain ".hnf", while "d/r.v2.xml" loses ".xml"
    // alone. A backslash separates components as a slash does.
    struct {
        const char *in, *out;
    } cases[] = {
        {"rules.xml", "rules.hnf"},       {"rules", "rules.hnf"},
        {"a.b/rules", "a.b/rules.hnf"},   {"./rules", "./rules.hnf"},
        {"d/r.v2.xml", "d/r.v2.hnf"},     {"d/.hidden", "d/.hidden.hnf"},
        {"a.b\\rules", "a.b\\rules.hnf"},
    };
    for (const auto &c : cases) {
        char out[1024];
        ASSERT_EQ(kvc_output_name(c.in, out, sizeof out), 0) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    // 1019 characters plus ".hnf" plus the terminating NUL fill the 1024 bytes exactly. One more
    // character no longer fits, and the result is -1 instead of a shortened name.
    std::string longname(1019, 'x');
    char out[1024];
    EXPECT_EQ(kvc_output_name(longname.c_str(), out, sizeof out), 0);
    EXPECT_EQ(kvc_output_name((longname + "y").c_str(), out, sizeof out), -1);
}

TEST(KvcCommandLine, InputDirectoryForThePreloadFile) {
    // A bare name gives an empty folder, and a file directly under the root keeps "/" instead of
    // being cut down to nothing.
    const std::pair<const char *, const char *> cases[] = {
        {"rules.xml", ""},   {"d/rules.xml", "d"}, {"a/b/c", "a/b"},
        {"/rules.xml", "/"}, {"/d/r", "/d"},       {"a\\rules", "a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kvc_input_dir(c.first), c.second) << c.first;
}

TEST(KvcCommandLine, TooLongOutputNameIsRefused) {
    TempRoot t;
    // 200 characters stay below the usual 255-byte limit for one name, so the folders can be made.
    // Six of them with their slashes and "doc" give 6 * 201 + 3 = 1209 bytes.
    std::string name(200, 'r');
    // A path of more than 1024 bytes through nested folders.
    std::string rel;
    for (int i = 0; i < 6; i++) {
        rel += name + "/";
        mkdir(t.path(rel).c_str(), 0700);
    }
    rel += "doc";
    write_file(t.path(rel), kDoc);
    RunResult r = run_prog({kProg, "-r", "-c", rel}, t.dir);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("output name for"), std::string::npos) << r.err;
}

TEST(KvcGuestLock, SymbolicLinkIsNotFollowed) {
    TempRoot t;
    write_file(t.path("ok.xml"), kDoc);
    std::string target = t.path("planted");
    // The link dangles on purpose: an open that followed it with O_CREAT would create "planted",
    // which the last check would see.
    ASSERT_EQ(symlink(target.c_str(), (t.root + "/tmp/kvc.lck").c_str()), 0);
    RunResult r = run_prog({KVC_TESTHOST_BIN, t.root, "-g", "-r", "-c", "ok.xml"}, t.dir);
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.err.find("can't take the guest lock " + t.root + "/tmp/kvc.lck"), std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(target));
}

TEST(KvcGuestLock, LockFileThatIsNotOursIsRefused) {
    // An empty why checks just the end of the message, leaving the reason for the folder case
    // open. Giving a file to another user needs root, so that row is marked.
    struct {
        const char *what, *why;
        std::function<int(const std::string &)> make;
        bool needs_root;
    } cases[] = {
        {"writable by others", "not owned by the running user or writable by others",
         [](const std::string &p) {
             write_file(p, "", 0666);
             return 0;
         },
         false},
        {"another user's", "not owned by the running user or writable by others",
         [](const std::string &p) {
             write_file(p, "", 0600);
             return chown(p.c_str(), 65534, 65534);
         },
         true},
        {"a folder", "", [](const std::string &p) { return mkdir(p.c_str(), 0700); }, false},
        {"a pipe", "not a regular file",
         [](const std::string &p) { return mkfifo(p.c_str(), 0600); }, false},
    };
    for (const auto &c : cases) {
        // Skipping the row with continue lets the remaining ones still run, which GTEST_SKIP would
        // not.
        if (c.needs_root && geteuid() != 0)
            continue;
        TempRoot t;
        write_file(t.path("ok.xml"), kDoc);
        std::string lock = t.root + "/tmp/kvc.lck";
        ASSERT_EQ(c.make(lock), 0) << c.what;
        RunResult r = run_prog({KVC_TESTHOST_BIN, t.root, "-g", "-r", "-c", "ok.xml"}, t.dir);
        EXPECT_EQ(r.rc, 0) << c.what << r.err;
        EXPECT_NE(r.err.find("kvc: can't take the guest lock " + lock + " ("), std::string::npos)
            << c.what << r.err;
        EXPECT_NE(r.err.find(std::string(c.why) + "), compiling without it\n"), std::string::npos)
            << c.what << r.err;
    }
}

TEST(KvcGuestLock, SecondGuestRunWaitsForTheLock) {
    TempRoot t;
    write_file(t.path("ok.xml"), kDoc);
    std::string lock = t.root + "/tmp/kvc.lck";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_GE(fd, 0);
    // A lockf lock belongs to the process, so the forked child does not inherit it and has to
    // wait. Length 0 from offset 0 covers the whole file, however long it grows.
    ASSERT_EQ(lockf(fd, F_LOCK, 0), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Closing the inherited descriptor in the child does not release the parent's lock.
        close(fd);
        RunResult r = run_prog({KVC_TESTHOST_BIN, t.root, "-g", "-r", "-c", "ok.xml"}, t.dir);
        // _exit keeps the child from flushing the copied stdio buffers or running gtest's exit
        // handlers. Standard error must match exactly, so a run that gave up on the lock and said
        // so ends with 3.
        _exit(r.rc == 0 && r.err == "total subops 1\n" ? 0 : 3);
    }
    usleep(300 * 1000);
    int st = 0;
    // WNOHANG returns 0 while the child is still running; the child's pid here would mean that it
    // finished in spite of the held lock.
    EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "the guest compile did not wait";
    // The lock must be released before the blocking waitpid, or parent and child would wait for
    // each other.
    ASSERT_EQ(lockf(fd, F_ULOCK, 0), 0);
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(fd);
}

TEST(KvcStats, StatsFileIsPrivateAndNoLinkIsFollowed) {
    TempRoot t;
    write_file(t.path("ok.xml"), kDoc);
    write_file(t.path("kvc.stats"), "old", 0644);
    RunResult r = run_prog({kProg, "-s", "-r", "-c", "ok.xml"}, t.dir);
    ASSERT_EQ(r.rc, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(t.path("kvc.stats").c_str(), &st), 0);
    // The file existed with mode 0644 and the text "old", so this shows that the mode of an
    // existing file is tightened and its content dropped, not just that a new file starts out
    // private.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    // symlink fails when the name is taken, so the file of the first run has to go first.
    unlink(t.path("kvc.stats").c_str());
    std::string target = t.path("elsewhere");
    ASSERT_EQ(symlink(target.c_str(), t.path("kvc.stats").c_str()), 0);
    r = run_prog({kProg, "-s", "-r", "-c", "ok.xml"}, t.dir);
    EXPECT_EQ(r.rc, 0);
    EXPECT_FALSE(file_exists(target));
}

TEST(KvcStats, ForeignOrHardLinkedStatsFileIsLeftAlone) {
    TempRoot t;
    write_file(t.path("ok.xml"), kDoc);
    // A second name of some other file: emptying it would lose that file.
    write_file(t.path("precious"), "keep me", 0644);
    ASSERT_EQ(link(t.path("precious").c_str(), t.path("kvc.stats").c_str()), 0);
    RunResult r = run_prog({kProg, "-s", "-r", "-c", "ok.xml"}, t.dir);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(read_file(t.path("precious")), "keep me");
    struct stat st;
    ASSERT_EQ(stat(t.path("precious").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A file of another user would hand that user the decrypted patterns.
    unlink(t.path("kvc.stats").c_str());
    write_file(t.path("kvc.stats"), "theirs", 0644);
    // The hard-link half has been checked by now; the skip drops just the part that needs chown.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file away needs root";
    ASSERT_EQ(chown(t.path("kvc.stats").c_str(), 65534, 65534), 0);
    r = run_prog({kProg, "-s", "-r", "-c", "ok.xml"}, t.dir);
    EXPECT_EQ(r.rc, 0) << r.err;
    // This half runs as root, which could write the file whatever its mode, so it is the ownership
    // check that keeps the content.
    EXPECT_EQ(read_file(t.path("kvc.stats")), "theirs");
}

TEST(KvcServiceFunctions, TextsAndSwitches) {
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program.
    EXPECT_EXIT(hn_panic(), ::testing::ExitedWithCode(1), "^internal error\\.\\.\\.exiting$");
    ::testing::internal::CaptureStdout();
    hn_warn(nullptr);
    hn_warn("w%d ", 1);
    int on = 0;
    produce_output(nullptr, "off", 3, &on);
    on = 1;
    produce_output(nullptr, "o\0n", 3, &on);
    // The null format and the switched-off call add nothing. "w1 " and the three bytes "o\0n" make
    // 6; the explicit length keeps the comparison from stopping at the NUL.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string("w1 o\0n", 6));
    ::testing::internal::CaptureStderr();
    HN_Fingerprint_Debug("f%s", "p");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "fp\n");
}

} // namespace
