// sctrl_store_tool run as built, in a temporary working directory.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../common/test_support.h"

namespace {

// Keeps -1 in status when the tool could not be started or was ended by a signal, a value that no
// expected exit code matches.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Starts the tool directly, with no shell, so arguments need no quoting. A null cwd leaves the
// child in the test's own directory.
ToolRun RunTool(const std::vector<std::string> &args, const char *cwd = nullptr) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(VESK_STORE_TOOL));
    // These pointers borrow the strings in args, which stay alive until the synchronous spawn
    // returns. The cast is there because the GLib call takes non-const pointers.
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // The spawn call finds the end of the argument list by this null entry.
    argv.push_back(nullptr);
    ToolRun r;
    gchar *out = nullptr, *err = nullptr;
    gint wait = 0;
    GError *e = nullptr;
    // The default flags do no PATH search, so VESK_STORE_TOOL has to be a path to the program. The
    // call returns once the child has ended and both streams are read.
    if (!g_spawn_sync(cwd, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                      &wait, &e)) {
        ADD_FAILURE() << e->message;
        g_error_free(e);
        return r;
    }
    r.out = out;
    r.err = err;
    g_free(out);
    g_free(err);
    // The wait status is an encoded value. Only a normal exit carries a code, so a crash becomes
    // -1 and fails every status check below.
    r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return r;
}

// Counts CR LF pairs only; a bare LF adds nothing. The search resumes two characters on, past the
// pair just found, so "a\r\nb\r\n" gives 2.
size_t CountLines(const std::string &text) {
    size_t n = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
        ++n;
    return n;
}

TEST(StoreTool, BadUsageExitsTwoWithAReason) {
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        const char *says;
        bool usage = true; // the usage text follows the reason
    } cases[] = {
        {{}, "missing COMMAND"},
        {{"bogus"}, "unknown command bogus"},
        {{"-x", "dt"}, "unknown option -x"},
        {{"-C"}, "-C needs a folder"},
        {{"-C", dir.File("absent")}, "cannot enter", false},
        {{"-C", dir.Path()}, "missing COMMAND"},
        {{"dt", "a.ini", "b.ini"}, "unexpected b.ini"},
        {{"hash"}, "hash needs a FILE"},
        {{"hash", "a", "b"}, "unexpected b"},
        {{"qtn"}, "qtn needs a subcommand"},
        {{"qtn", "bogus"}, "unknown qtn subcommand bogus"},
        {{"qtn", "quarantine"}, "qtn quarantine needs a FILE"},
        {{"qtn", "quarantine", "f", "u", "x"}, "unexpected x"},
        {{"qtn", "quarantine", "f", std::string(48, 'u')}, "is too long"},
        {{"qtn", "restore"}, "qtn restore needs one argument"},
        {{"qtn", "delete", "a", "b"}, "unexpected b"},
        {{"qtn", "usage", "x"}, "unexpected x"},
    };
    // Each case must exit with 2, keep stdout empty and give its reason on stderr.
    for (const auto &c : cases) {
        ToolRun r = RunTool(c.args, dir.Path().c_str());
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Compares two booleans, so the usage text must appear when c.usage is set and must be
        // absent when it is not, as for a folder that cannot be entered.
        EXPECT_EQ(r.err.find("usage: sctrl_store_tool") != std::string::npos, c.usage) << c.says;
        EXPECT_EQ(r.out, "") << c.says;
    }
    // The dt command leaves this dump in its working folder, so its absence shows that the case
    // with one argument too many stopped before doing the work.
    EXPECT_EQ(ReadText(dir.File("dt_qjdt.dbg")), "<missing>") << "nothing was done";
    ToolRun help = RunTool({"-h"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test.
    EXPECT_EQ(help.out.rfind("usage: sctrl_store_tool", 0), 0u) << help.out;
}

TEST(StoreTool, DtPrintsTheDumpOfTheBuiltinTable) {
    TempDir dir;
    ToolRun r = RunTool({"dt"}, dir.Path().c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReadText(dir.File("dt_qjdt.dbg")));
    // The section header ends in CR LF too and is one of the 221 lines.
    EXPECT_EQ(CountLines(r.out), 221u);
    EXPECT_EQ(r.out.rfind("[DataTypeTable]\r\n-2\t-1\tunknown/unknown\t*\t*\r\n1\t6\t", 0), 0u);
    // A "dt.ini" in the folder is not read unless named.
    WriteText(dir.File("dt.ini"), "[DataTypeTable]\n7\t-1\tapp/x\t*\t*\n");
    // The file just written has its own row for 7, so reading it would change the output.
    EXPECT_EQ(RunTool({"dt"}, dir.Path().c_str()).out, r.out);
}

// Starts the tool in one folder and names another with -C: both the lookup of dt.ini and the dump
// must follow -C.
TEST(StoreTool, DtFileAppliesTheOverrideInTheGivenFolder) {
    TempDir dir, elsewhere;
    // Written as another program would: Python, CR LF, a tab run.
    WriteText(dir.File("make.py"),
              "open('dt.ini','w',newline='\\r\\n').write('[DataTypeTable]\\n'\n"
              "  '7\\t\\t-1\\tapplication/x-exe\\t*\\t;EXE;\\n'\n"
              "  '5000\\t-1\\tapp/new\\t;new;\\t;new;\\n'\n"
              "  '5001\\t-1\\tcut/short\\n'\n"
              "  '5002\\t-1\\tapp/late\\t*\\t*\\n')\n");
    // Runs through the shell and needs python3. The quotes around the folder cover spaces in its
    // path, but not a single quote.
    ASSERT_EQ(system(("cd '" + dir.Path() + "' && python3 make.py").c_str()), 0);
    ToolRun r = RunTool({"-C", dir.Path(), "dt", "dt.ini"}, elsewhere.Path().c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReadText(dir.File("dt_qjdt.dbg")));
    EXPECT_EQ(ReadText(elsewhere.File("dt_qjdt.dbg")), "<missing>");
    // One more than the 221 built-in lines: 5000 is added, while 7 replaces its row in place.
    EXPECT_EQ(CountLines(r.out), 222u);
    // The row keeps its position before 8, the double tab counts as one separator, and ;EXE; comes
    // out in lower case.
    EXPECT_NE(r.out.find("\r\n7\t-1\tapplication/x-exe\t*\t;exe;\r\n8\t-1\t"), std::string::npos);
    EXPECT_NE(r.out.find("\r\n5000\t-1\tapp/new\t;new;\t;new;\r\n"), std::string::npos);
    // The row for 5002 is well formed but follows the short one, so reading ends at the first
    // invalid line. The rows before it stay applied and the exit status is still 0.
    EXPECT_EQ(r.out.find("5002"), std::string::npos);
    EXPECT_NE(r.err.find("Invalid line: '5001','-1','cut/short'"), std::string::npos) << r.err;

    // A named file that cannot be read is a failure of the work, status 1, as opposed to 2 for bad
    // usage.
    ToolRun missing = RunTool({"dt", "absent.ini"}, dir.Path().c_str());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read absent.ini"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "");
}

// The first word of a system tool's line for a file.
std::string ToolDigest(const std::string &command) {
    FILE *p = popen(command.c_str(), "r");
    char buf[256] = "";
    // A failed start or empty output yields an empty string, which then fails the comparison in
    // the caller.
    if (p == nullptr || fgets(buf, sizeof buf, p) == nullptr)
        buf[0] = '\0';
    if (p != nullptr)
        pclose(p);
    std::string line(buf);
    return line.substr(0, line.find_first_of(" \n"));
}

std::string Lower(std::string s) {
    // The unsigned char cast matters because tolower is undefined for negative values other than
    // EOF.
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

TEST(StoreTool, HashPrintsTheDigestsOfTheFileAndItsPath) {
    TempDir dir;
    WriteText(dir.File("abc"), "abc");
    ToolRun r = RunTool({"hash", "abc"}, dir.Path().c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    // The path "abc" hashes like the content "abc".
    EXPECT_EQ(Lower(r.out),
              "md5 900150983cd24fb0d6963f7d28e17f72\n"
              "sha1 a9993e364706816aba3e25717850c26c9cd0d89d\n"
              "path-sha1 a9993e364706816aba3e25717850c26c9cd0d89d\n"
              "sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");

    // A file over several read chunks, against the system's tools.
    std::string data;
    // i * 7 alone would repeat every 256 bytes. The i / 251 term shifts the pattern: byte 0 is 0,
    // while byte 256 is 1792 + 1, which is 1 modulo 256. Chunks read twice or out of order would
    // therefore show in the digest.
    for (int i = 0; i < 300000; ++i)
        data += (char)(i * 7 + i / 251);
    const std::string path = dir.File("data.bin");
    WriteText(path, data);
    r = RunTool({"hash", path}, dir.Path().c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    // The path goes into these shell commands unquoted, so it must hold no spaces or special
    // characters. printf %s adds no newline, so sha1sum sees just the bytes of the path.
    const std::string want = "md5 " + ToolDigest("md5sum " + path) + "\nsha1 " +
                             ToolDigest("sha1sum " + path) + "\npath-sha1 " +
                             ToolDigest("printf %s " + path + " | sha1sum") + "\nsha256 " +
                             ToolDigest("sha256sum " + path) + "\n";
    EXPECT_EQ(Lower(r.out), want);
}

TEST(StoreTool, HashRefusesWhatItCannotHash) {
    TempDir dir;
    // One byte over the default limit; sparse, and never read.
    const std::string big = dir.File("big");
    FILE *fp = fopen(big.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // 128 << 20 is 134217728, the limit quoted in the expected message, so this length is the
    // smallest that must be refused.
    ASSERT_EQ(ftruncate(fileno(fp), (128 << 20) + 1), 0);
    fclose(fp);
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
    const struct {
        const char *file;
        const char *says;
    } cases[] = {
        {"big", "big is over the hash size limit (134217728 bytes)"},
        {"folder", "cannot open folder as a regular file"},
        {"absent", "cannot open absent as a regular file"},
    };
    for (const auto &c : cases) {
        ToolRun r = RunTool({"hash", c.file}, dir.Path().c_str());
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.file;
    }
}

// The folder under guests where an item lands when quarantine is given no second argument.
constexpr char kLocal[] = "0000-0000-0000";

// A store beside a working folder: "work" (the tool's), "data" (the files).
class StoreToolQtn : public ::testing::Test {
  protected:
    // A fatal failure here makes the framework skip the test body, so no test runs without both
    // folders.
    void SetUp() override {
        ASSERT_EQ(mkdir(dir.File("work").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir.File("data").c_str(), 0755), 0);
    }
    // Runs in "work", so relative arguments such as ../data/report.txt and ../guests/... resolve
    // from there.
    ToolRun Qtn(const std::vector<std::string> &args) {
        std::vector<std::string> all{"qtn"};
        all.insert(all.end(), args.begin(), args.end());
        return RunTool(all, work.c_str());
    }
    // Every regular file of the store but the ones named.
    std::string StoreFiles(const std::string &except = "") const {
        // With no guests folder, find's error is discarded and the result is empty, the same as
        // for a store without files. Empty folders do not show up either.
        std::string cmd = "cd '" + dir.Path() + "' && find guests -type f 2>/dev/null | sort";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char line[512];
        while (p != nullptr && fgets(line, sizeof line, p) != nullptr)
            if (except.empty() || std::string(line) != except + "\n")
                out += line;
        if (p != nullptr)
            pclose(p);
        return out;
    }
    // lstat does not follow links, so a dangling symlink still counts as existing.
    static bool Exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    std::string Items(const std::string &uuid) const {
        return dir.File("guests/" + uuid + "/quarantined/");
    }
    // Must stay declared before work, whose initializer uses it; members are initialized in
    // declaration order.
    TempDir dir;
    const std::string work = dir.File("work");
};

TEST_F(StoreToolQtn, QuarantineRestoreAndDeleteRoundTrip) {
    // Root gives the file another owner, which the backup and restore keep.
    const bool root = geteuid() == 0;
    // An ordinary user may not give files away, so without root the lchown below sets the ids the
    // file already has.
    const uid_t uid = root ? 1234 : getuid();
    const gid_t gid = root ? 5678 : getgid();
    const std::string file = dir.File("data/report.txt");
    const std::string content = "quarterly numbers\n" + std::string(5000, 'n');
    WriteText(file, content);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(lchown(file.c_str(), uid, gid), 0);

    ToolRun r = Qtn({"usage"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 kB\n");

    // A relative FILE is recorded by its absolute path.
    r = Qtn({"quarantine", "../data/report.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Six characters of id and the newline.
    ASSERT_EQ(r.out.size(), 7u) << r.out;
    const std::string id = r.out.substr(0, 6);
    EXPECT_FALSE(Exists(file));
    struct stat st;
    ASSERT_EQ(stat((Items(kLocal) + id + ".qtn").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    // Rounds the item's size up to whole 4096-byte blocks of 4 kB each: 5018 bytes would give 9113
    // / 4096 = 2 blocks, hence 8 kB.
    const uint64_t kb = ((uint64_t)st.st_size + 4095) / 4096 * 4;
    EXPECT_EQ(Qtn({"usage"}).out, std::to_string(kb) + " kB\n");

    r = Qtn({"restore", id});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "restored " + id + "\n");
    EXPECT_EQ(ReadText(file), content);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(Exists(Items(kLocal) + id + ".qtn"));
    // A successful restore removes the item, so the same id is now unknown.
    r = Qtn({"restore", id});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no item " + id), std::string::npos) << r.err;

    // Another machine's item, by the path the command handler sends.
    r = Qtn({"quarantine", file, "1111-2222-3333"});
    // This works only because the restore above put the file back at its old path.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string other = r.out.substr(0, 6);
    EXPECT_FALSE(Exists(file));
    ASSERT_TRUE(Exists(Items("1111-2222-3333") + other + ".qtn"));
    // Relative to the working folder and without the .qtn suffix.
    const std::string item = "../guests/1111-2222-3333/quarantined/" + other;
    r = Qtn({"delete", item});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "deleted " + item + "\n");
    EXPECT_FALSE(Exists(Items("1111-2222-3333") + other + ".qtn"));
    EXPECT_EQ(Qtn({"delete", item}).status, 1);
    EXPECT_EQ(Qtn({"usage"}).out, "0 kB\n");
}

TEST_F(StoreToolQtn, RefusalsLeaveTheFileAndTheStoreAlone) {
    const std::string file = dir.File("data/keep");
    WriteText(file, "keep me");
    WriteText(dir.File("data/big"), std::string(100001, 'b')); // the default limit is 100000
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"quarantine", dir.File("data/big")}, "(result -77): no room"},
        {{"quarantine", file, ".."}, "(result -95)"},
        {{"quarantine", file, "a/b"}, "(result -95)"},
        {{"quarantine", dir.File("data")}, "cannot open"},
        {{"quarantine", dir.File("data/absent")}, "cannot open"},
        {{"restore", "../keep"}, "no item ../keep"},
        {{"restore", ".."}, "no item .."},
        {{"delete", "../data/keep"}, "no item ../data/keep"},
        {{"delete", "../guests/x/quarantined/../../../data/keep"}, "no item"},
    };
    // Covers refusals by size, by second argument, by kind of file and by item name; each is
    // status 1 with nothing on stdout.
    for (const auto &c : cases) {
        ToolRun r = Qtn(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.args[1];
    }
    EXPECT_EQ(ReadText(file), "keep me");
    EXPECT_EQ(ReadText(dir.File("data/big")), std::string(100001, 'b'));
    EXPECT_EQ(StoreFiles(), "");
    // StoreFiles lists regular files only, so a folder left behind by the "a/b" case needs its own
    // check.
    EXPECT_FALSE(Exists(dir.File("guests/a")));
}

// A full store refuses the file and sends its notice (to no one here): the
// tool waits for the event and exits cleanly.
TEST_F(StoreToolQtn, AFullStoreRefusesTheFile) {
    ASSERT_EQ(g_mkdir_with_parents(dir.File("guests/filler/quarantined").c_str(), 0700), 0);
    const std::string used = dir.File("guests/filler/quarantined/used.qtn");
    WriteText(used, "");
    // 10 << 20 is 10485760 bytes, reached by extending an empty file. It sits in another folder
    // than the one the refused file would go to, so the limit covers the store as a whole.
    ASSERT_EQ(truncate(used.c_str(), 10 << 20), 0); // the default space limit
    const std::string file = dir.File("data/small");
    WriteText(file, "small");
    ToolRun r = Qtn({"quarantine", file});
    EXPECT_EQ(r.status, 1);
    // Five bytes are far below the size limit for one file, so here the same result comes from the
    // full store.
    EXPECT_NE(r.err.find("(result -77): no room"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(file), "small");
    // Leaves out the filler, so anything still listed would be a remnant of the refused file.
    EXPECT_EQ(StoreFiles("guests/filler/quarantined/used.qtn"), "");
}

} // namespace
