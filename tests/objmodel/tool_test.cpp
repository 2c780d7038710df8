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
ToolRun Tool(const std::string &args, const std::string &input = "") {
    std::string cmd = std::string(KVA_MODEL_TOOL) + " " + args + " 2>/dev/null";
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
                             "Request", "ScanSettings"}) {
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
