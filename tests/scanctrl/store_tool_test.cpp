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

struct ToolRun {
    int status = -1;
    std::string out, err;
};

ToolRun RunTool(const std::vector<std::string> &args, const char *cwd = nullptr) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(VESK_STORE_TOOL));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ToolRun r;
    gchar *out = nullptr, *err = nullptr;
    gint wait = 0;
    GError *e = nullptr;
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
    r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return r;
}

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
    };
    for (const auto &c : cases) {
        ToolRun r = RunTool(c.args, dir.Path().c_str());
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("usage: sctrl_store_tool") != std::string::npos, c.usage) << c.says;
        EXPECT_EQ(r.out, "") << c.says;
    }
    EXPECT_EQ(ReadText(dir.File("dt_qjdt.dbg")), "<missing>") << "nothing was done";
    ToolRun help = RunTool({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: sctrl_store_tool", 0), 0u) << help.out;
}

TEST(StoreTool, DtPrintsTheDumpOfTheBuiltinTable) {
    TempDir dir;
    ToolRun r = RunTool({"dt"}, dir.Path().c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReadText(dir.File("dt_qjdt.dbg")));
    EXPECT_EQ(CountLines(r.out), 221u);
    EXPECT_EQ(r.out.rfind("[DataTypeTable]\r\n-2\t-1\tunknown/unknown\t*\t*\r\n1\t6\t", 0), 0u);
    // A "dt.ini" in the folder is not read unless named.
    WriteText(dir.File("dt.ini"), "[DataTypeTable]\n7\t-1\tapp/x\t*\t*\n");
    EXPECT_EQ(RunTool({"dt"}, dir.Path().c_str()).out, r.out);
}

TEST(StoreTool, DtFileAppliesTheOverrideInTheGivenFolder) {
    TempDir dir, elsewhere;
    // Written as another program would: Python, CR LF, a tab run.
    WriteText(dir.File("make.py"),
              "open('dt.ini','w',newline='\\r\\n').write('[DataTypeTable]\\n'\n"
              "  '7\\t\\t-1\\tapplication/x-exe\\t*\\t;EXE;\\n'\n"
              "  '5000\\t-1\\tapp/new\\t;new;\\t;new;\\n'\n"
              "  '5001\\t-1\\tcut/short\\n'\n"
              "  '5002\\t-1\\tapp/late\\t*\\t*\\n')\n");
    ASSERT_EQ(system(("cd '" + dir.Path() + "' && python3 make.py").c_str()), 0);
    ToolRun r = RunTool({"-C", dir.Path(), "dt", "dt.ini"}, elsewhere.Path().c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReadText(dir.File("dt_qjdt.dbg")));
    EXPECT_EQ(ReadText(elsewhere.File("dt_qjdt.dbg")), "<missing>");
    EXPECT_EQ(CountLines(r.out), 222u);
    EXPECT_NE(r.out.find("\r\n7\t-1\tapplication/x-exe\t*\t;exe;\r\n8\t-1\t"), std::string::npos);
    EXPECT_NE(r.out.find("\r\n5000\t-1\tapp/new\t;new;\t;new;\r\n"), std::string::npos);
    EXPECT_EQ(r.out.find("5002"), std::string::npos);
    EXPECT_NE(r.err.find("Invalid line: '5001','-1','cut/short'"), std::string::npos) << r.err;

    ToolRun missing = RunTool({"dt", "absent.ini"}, dir.Path().c_str());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read absent.ini"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "");
}

// The first word of a system tool's line for a file.
std::string ToolDigest(const std::string &command) {
    FILE *p = popen(command.c_str(), "r");
    char buf[256] = "";
    if (p == nullptr || fgets(buf, sizeof buf, p) == nullptr)
        buf[0] = '\0';
    if (p != nullptr)
        pclose(p);
    std::string line(buf);
    return line.substr(0, line.find_first_of(" \n"));
}

std::string Lower(std::string s) {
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
    for (int i = 0; i < 300000; ++i)
        data += (char)(i * 7 + i / 251);
    const std::string path = dir.File("data.bin");
    WriteText(path, data);
    r = RunTool({"hash", path}, dir.Path().c_str());
    ASSERT_EQ(r.status, 0) << r.err;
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

} // namespace
