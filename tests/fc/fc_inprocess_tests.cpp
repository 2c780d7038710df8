// The tool's logic against the in-process fake device: what the requests
// carry, and that a failure names only the call that failed.
#include "fc_main.h"
#include "fc_test_util.h"
#include "kva_fake.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Calls fc_run in this process with the argument vector a real start would give it. The list is
// taken by value because argv points into its strings, which must stay in place until fc_run
// returns.
int run(KvaFakeDevice &dev, std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/kvfc");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The closing null is not counted: for -c the count is 2 while argv has 3 entries.
    return fc_run((int)args.size(), argv.data(), dev.ops());
}

TEST(KvfcDevice, LoadHandsTheWholeMappedFile) {
    TempDir dir;
    // 4467 bytes is no multiple of a 4096-byte page, so a length rounded to pages would fail the
    // checks below.
    auto image = make_image(4344 + 123);
    write_file(dir.file("a.hnf"), image);
    KvaFakeDevice dev;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(dev, {"-l", dir.file("a.hnf")}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "R12.6.0.5381 (5060)\n");
    ASSERT_EQ(dev.requests.size(), 1u);
    const KvaFakeRequest &req = dev.requests[0];
    EXPECT_EQ(req.code, KVA_IOCTL_SET_FILTER_CONFIG);
    EXPECT_NE(req.record.address, 0u);
    EXPECT_EQ(req.record.reserved0, 0u);
    EXPECT_EQ(req.record.length, image.size());
    EXPECT_EQ(req.record.reserved1, 0u);
    EXPECT_EQ(req.image, image);
    EXPECT_EQ(dev.opens, 1);
    EXPECT_EQ(dev.closes, 1);
}

TEST(KvfcDevice, ClearSendsAnAllZeroRecord) {
    KvaFakeDevice dev;
    // A clear must still succeed when the device answers that nothing was loaded.
    dev.clr_answer.rc = KVA_CLR_NOTHING_LOADED;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(dev, {"-c"}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "success.\n");
    ASSERT_EQ(dev.requests.size(), 1u);
    const kva_filter_config &rec = dev.requests[0].record;
    EXPECT_EQ(dev.requests[0].code, KVA_IOCTL_CLR_FILTER_CONFIG);
    // The OR is zero only if all four fields are zero.
    EXPECT_EQ(rec.address | rec.reserved0 | rec.length | rec.reserved1, 0u);
    EXPECT_EQ(dev.closes, 1);
}

TEST(KvfcDevice, MismatchRefusedByDriverIsOnlyAWarning) {
    TempDir dir;
    write_file(dir.file("old.hnf"), make_image(5000, Header{5060, {12, 5, 0, 100}}));
    KvaFakeDevice dev;
    dev.set_answer.rc = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(dev, {"-l", dir.file("old.hnf")}), 0);
    // rfind at position 0 tests for a prefix, so text after the first line is left open.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                  "WARNING: driver R12.6.0.5381 didn't accept R12.5.0.100 configuration.\n", 0),
              0u);
}

TEST(KvfcDeviceDeath, StaleErrnoIsNotReported) {
    KvaFakeDevice dev;
    // The statement runs in a child process, so neither its exit nor the planted errno reaches
    // this one. The anchored pattern rejects extra text such as a message for EACCES.
    EXPECT_EXIT(
        {
            errno = EACCES;
            run(dev, {"-l"});
        },
        testing::ExitedWithCode(255), "^ERROR: need to specify a file to load\n$");
}

TEST(KvfcDeviceDeath, FailedSetNamesItsErrno) {
    TempDir dir;
    write_file(dir.file("a.hnf"), make_image(4344));
    KvaFakeDevice dev;
    // ENOSPC is 28 on Linux; the output must show both the number and its text.
    dev.set_answer = {-1, ENOSPC};
    EXPECT_EXIT(run(dev, {"-l", dir.file("a.hnf")}), testing::ExitedWithCode(255),
                "returned error 28\\.\n.*\nERROR: No space left on device\n$");
}

} // namespace
