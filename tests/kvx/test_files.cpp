// The files kvc touches besides its input: an output path that is not a
// regular file, a compile stopped while writing, preload files that are not
// compiled files, and a statistics file it may not use.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "kvx_file.h"
#include "kvx_test_util.h"

namespace {

const char kDoc[] = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n<InterfaceConfig "
                    "interface=\"0\"/>\n<PacketEngine>\n<PacketFilter "
                    "id=\"1\" filterAction=\"4\"/>\n</PacketEngine>\n</fset>\n";

std::set<std::string> entries(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    if (d)
        closedir(d);
    return names;
}

std::string mask_hash(std::string out) {
    size_t at = out.find("hash: ");
    if (at != std::string::npos && out.size() >= at + 15)
        out.replace(at + 6, 8, "*");
    return out;
}

mode_t type_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// Runs kvc with -o out and checks that out was refused and left as it was.
void expect_refused(const TempRoot &t, const std::string &out, const char *what) {
    mode_t before = type_of(out);
    std::set<std::string> names = entries(t.dir);
    RunResult r = run_prog({KVC_BIN, "-r", "-c", "ok.xml", "-o", out}, t.dir);
    EXPECT_EQ(r.rc, 1) << what;
    EXPECT_EQ(r.err, "total subops 1\ncan't open " + out + " for writing: not a regular file\n")
        << what;
    EXPECT_EQ(type_of(out), before) << what;
    EXPECT_EQ(entries(t.dir), names) << what;
}

// Whatever stands at the output path and is not a regular file stays as it
// is: a link is not replaced, nor is what it points to.
TEST(KvcOutputPath, WhatIsNotARegularFileIsRefusedAndLeftAlone) {
    TempRoot t;
    write_file(t.path("ok.xml"), kDoc);
    write_file(t.path("target"), "keep");
    struct {
        const char *what;
        std::function<int(const std::string &)> make;
    } cases[] = {
        {"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0600); }},
        {"link to a file",
         [&](const std::string &p) { return symlink(t.path("target").c_str(), p.c_str()); }},
        {"dangling link", [](const std::string &p) { return symlink("nowhere", p.c_str()); }},
        {"folder", [](const std::string &p) { return mkdir(p.c_str(), 0700); }},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string out = t.path("out" + std::to_string(n++));
        ASSERT_EQ(c.make(out), 0) << c.what;
        expect_refused(t, out, c.what);
    }
    EXPECT_EQ(read_file(t.path("target")), "keep");
}

// Run as root, kvc -o /dev/null would have replaced the device.
TEST(KvcOutputPath, DeviceNodeIsRefusedAndLeftAlone) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    TempRoot t;
    write_file(t.path("ok.xml"), kDoc);
    std::string out = t.path("null");
    ASSERT_EQ(mknod(out.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    expect_refused(t, out, "device node");
}

// A compile stopped while its output is written leaves the old output and
// no temporary file; the stop arrives during the sync of the new file.
TEST(KvcOutputPath, StopWhileWritingLeavesOldOutputAndNoTemporary) {
    const char *const shims[] = {KVC_STOP_SHIM_TERM, KVC_STOP_SHIM_INT, KVC_STOP_SHIM_KILL};
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    for (const char *shim : shims) {
        TempRoot t;
        write_file(t.path("ok.xml"), kDoc);
        write_file(t.path("ok.hnf"), "old output");
        std::set<std::string> names = entries(t.dir);
        // A sanitizer runtime wants to come first; the shim stands before it.
        RunResult r = run_prog({"/usr/bin/env", std::string("LD_PRELOAD=") + shim,
                                "ASAN_OPTIONS=" + asan + ":verify_asan_link_order=0", KVC_BIN, "-r",
                                "-c", "ok.xml"},
                               t.dir);
        EXPECT_EQ(r.rc, -1) << shim << r.err; // ended by the signal
        EXPECT_EQ(read_file(t.path("ok.hnf")), "old output") << shim;
        EXPECT_EQ(entries(t.dir), names) << shim;
    }
}

// "preload.hnf" that is no compiled file: never waited on, never allocated
// for, ignored as a missing one.
TEST(KvcPreload, NotARegularFileOrTooLargeIsIgnored) {
    TempRoot t;
    mkdir(t.path("d").c_str(), 0700);
    write_file(t.path("d/doc.xml"), kDoc);
    const std::string pre = t.path("d/preload.hnf");
    struct {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"folder", [&] { ASSERT_EQ(mkdir(pre.c_str(), 0700), 0); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(pre.c_str(), 0600), 0); }},
        {"larger than any compiled file",
         [&] {
             int fd = open(pre.c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ftruncate(fd, (off_t)KVX_MAX_FILE_SIZE + 1), 0); // sparse
             close(fd);
         }},
    };
    for (const auto &c : cases) {
        c.make();
        // A bound on the run: the fault was a compile that never ended.
        RunResult r = run_prog({"/usr/bin/timeout", "60", KVC_BIN, "-r", "-c", "d/doc.xml"}, t.dir);
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_EQ(mask_hash(r.out), "can't open preload file - ignored d/preload.hnf\nhash: *\n")
            << c.what;
        EXPECT_EQ(r.err, "total subops 1\n") << c.what;
        if (type_of(pre) == S_IFDIR)
            rmdir(pre.c_str());
        else
            unlink(pre.c_str());
    }
}

// A statistics file kvc refuses is named on standard error; the compile
// goes on without statistics.
TEST(KvcStats, RefusedStatsFileIsReported) {
    TempRoot t;
    write_file(t.path("ok.xml"), kDoc);
    write_file(t.path("other"), "keep", 0644);
    const std::string stats = t.path("kvc.stats");
    struct {
        const char *what, *why;
        std::function<void()> make;
    } cases[] = {
        {"link", "Too many levels of symbolic links",
         [&] { ASSERT_EQ(symlink(t.path("other").c_str(), stats.c_str()), 0); }},
        {"fifo", "No such device or address", [&] { ASSERT_EQ(mkfifo(stats.c_str(), 0600), 0); }},
        {"second name", "not owned by the running user or has other names",
         [&] { ASSERT_EQ(link(t.path("other").c_str(), stats.c_str()), 0); }},
    };
    for (const auto &c : cases) {
        c.make();
        RunResult r = run_prog({KVC_BIN, "-s", "-r", "-c", "ok.xml"}, t.dir);
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_EQ(r.err, std::string(KVC_BIN) + ": can't open kvc.stats (" + c.why +
                             "), compiling without statistics\ntotal subops 1\n")
            << c.what;
        unlink(stats.c_str());
    }
    EXPECT_EQ(read_file(t.path("other")), "keep");
}

} // namespace
