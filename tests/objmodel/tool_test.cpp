// kva_model_tool end to end: fresh documents, round trips, refusals, secrets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "model_test_util.h"

namespace {

struct ToolRun {
    int status;
    std::string out;
};

// Runs the tool with a shell command line tail; stdin from a file when given.
// Standard error is dropped, or kept after standard output with withErrors.
ToolRun Tool(const std::string &args, const std::string &input = "", bool withErrors = false) {
    std::string cmd =
        std::string(KVA_MODEL_TOOL) + " " + args + (withErrors ? " 2>&1" : " 2>/dev/null");
    std::string inFile;
    if (!input.empty()) {
        char tmpl[] = "/tmp/kva-tool-in.XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(fd);
        inFile = tmpl;
        cmd += " < " + inFile;
    } else {
        cmd += " < /dev/null";
    }
    ToolRun r{-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (!inFile.empty())
        unlink(inFile.c_str());
    return r;
}

} // namespace

TEST(Tool, FreshPrintsEachRootAndItsGolden) {
    for (const char *root : {"AmGlobalConfig", "AmSecurityConfig", "AmStatus", "KvvaStatus",
                             "Request", "ScanSettings", "AntiMalwareEvent"}) {
        SCOPED_TRACE(root);
        ToolRun r = Tool(std::string("fresh ") + root + " --present-all --indent");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, ReadInput(std::string(root) + ".present-all.xml"));
    }
    ToolRun status = Tool("fresh AmStatus");
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "<AmStatus/>\n");
    EXPECT_NE(Tool("fresh NoSuchRoot").status, 0);
}

TEST(Tool, RoundTripsASampleAndRefusesBadInput) {
    const std::string sample = ReadInput("sample-global.xml");
    ASSERT_FALSE(sample.empty());
    ToolRun r = Tool("roundtrip AmGlobalConfig", sample);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ReadInput("sample-global.expected.xml"));
    ToolRun again = Tool("roundtrip AmGlobalConfig", r.out);
    EXPECT_EQ(again.out, r.out) << "a printed document is a fixed point";

    for (const std::string &bad :
         {sample.substr(0, sample.size() / 2), std::string("<AmSecurityConfig/>"),
          std::string("<AmGlobalConfig a=\"1\" a=\"2\"/>")}) {
        ToolRun b = Tool("roundtrip AmGlobalConfig", bad);
        EXPECT_NE(b.status, 0);
        EXPECT_EQ(b.out, "");
    }
}

TEST(Tool, SecretRoundTripsUnderAPrivateKeyFile) {
    char tmpl[] = "/tmp/kva-tool-key.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, key = dir + "/am.key";
    ToolRun r = Tool("secret --key-file " + key + " 'pa ss&word'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("encrypted: $crypto$01", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\ndecrypted: pa ss&word\n"), std::string::npos) << r.out;
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(Tool("secret --key-file " + dir + "/missing/am.key x").status, 0);
    std::filesystem::remove_all(dir);
}

// What the tool says about the key file: none at the default path (it makes
// none there), a new one made at the given path, none made when it cannot.
TEST(Tool, SecretSaysWhatBecameOfTheKeyFile) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("kva-tool-key." + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(dir);
    const std::string key = dir + "/am.key";
    struct Case {
        std::string args;
        int status;
        std::string says;    // a line of standard error, "" for none
        std::string notSays; // never on standard error
    } cases[] = {
        {"secret --key-file " + key + " x", 0, "kva_model_tool: created a new key file at " + key,
         "cannot"},
        {"secret --key-file " + key + " x", 0, "", "created"},
        {"secret --key-file " + dir + "/missing/am.key x", 1,
         "kva_model_tool: cannot create a key file at " + dir + "/missing/am.key", "created a new"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = Tool(c.args, "", true);
        EXPECT_EQ(r.status, c.status) << r.out;
        // Either the line named, or no word of the tool's own.
        const std::string want = c.says.empty() ? "kva_model_tool:" : c.says + "\n";
        EXPECT_EQ(r.out.find(want) != std::string::npos, !c.says.empty()) << r.out;
        EXPECT_EQ(r.out.find(c.notSays), std::string::npos) << r.out;
    }
    std::filesystem::remove_all(dir);

    // Tests never write under /var: the default key must simply be absent.
    const char *defaultKey = "/var/opt/kv_agent/am/kvacore.key";
    if (access(defaultKey, F_OK) == 0)
        GTEST_SKIP() << defaultKey << " exists on this machine";
    ToolRun r = Tool("secret x", "", true);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("kva_model_tool: no key file exists at " + std::string(defaultKey) +
                         "; give one with --key-file PATH"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("encrypted:"), std::string::npos) << r.out;
    EXPECT_NE(access(defaultKey, F_OK), 0) << "no key is made at the default path";
}

// tinyxml2 compares each attribute of an element with every earlier one: an
// element with far more attributes than any class has is refused before it
// parses, with a message saying why; a few unknown ones beside a full class
// still parse.
TEST(Tool, RefusesAnElementWithFarMoreAttributesThanAnyClass) {
    std::string many = "<AmGlobalConfig";
    for (int i = 0; i < 40000; ++i)
        many += " a" + std::to_string(i) + "=\"1\"";
    many += "/>";
    ToolRun r = Tool("roundtrip AmGlobalConfig", many, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("kva_core: XML document refused: an element has more than "),
              std::string::npos)
        << r.out.substr(0, 400);
    EXPECT_NE(r.out.find("attributes, the limit for a AmGlobalConfig document"), std::string::npos)
        << r.out.substr(0, 400);
    EXPECT_EQ(r.out.find("<AmGlobalConfig"), std::string::npos) << "nothing printed";

    // The largest class of a machine configuration, every attribute present,
    // plus as many unknown ones: still a document.
    std::string full = ReadInput("AmSecurityConfig.present-all.xml");
    const std::string open = "<AntiMalware id=\"0\"";
    size_t at = full.find(open);
    ASSERT_NE(at, std::string::npos);
    std::string extra;
    for (int i = 0; i < 80; ++i)
        extra += " unknown" + std::to_string(i) + "=\"1\"";
    full.insert(at + open.size(), extra);
    ToolRun ok = Tool("roundtrip AmSecurityConfig --indent", full);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, ReadInput("AmSecurityConfig.present-all.xml"));
}
