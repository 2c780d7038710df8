// The real kvfc binary, with the stand-in "/dev/kva" preloaded: exact
// messages, exit statuses and what reaches the device.
#include "cfg_fixture.h"
#include "fc_test_util.h"
#include "kvx_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

const std::string kHelp = "kvfc - Korvane Filter Control\n\n"
                          "kvfc [-h | -c | -l <file.bin>]\n\n"
                          "  -h               print this help\n"
                          "  -c               clear configuration\n"
                          "  -l               load configuration file\n\n"
                          "Example:\n  kvfc -l  /var/opt/kv_agent/config.bin\n";

struct CliCase {
    // Becomes part of the test's name through the lambda at the instantiation, so names must be
    // unique in the suite and use only letters, digits and underscores.
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
};

// GoogleTest finds this by argument type and prints the case name in its messages instead of a
// dump of the object's bytes. It has to stay in the namespace of the type.
void PrintTo(const CliCase &c, std::ostream *os) {
    *os << c.name;
}

class KvfcCli : public ::testing::TestWithParam<CliCase> {};

TEST_P(KvfcCli, PrintsExactTextAndStatus) {
    // A new folder for each case, so the stub log read at the end cannot hold lines from another
    // run.
    TempDir dir;
    const CliCase &c = GetParam();
    RunResult r = run_kvfc(dir, c.args, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // None of these reach the device.
    EXPECT_EQ(read_text(dir.file("kva_stub.log")), "");
}

// Misuse comes in two kinds. Arguments that do not have the form of a single option print the help
// on standard error with status 1; a well-formed option that is unknown or cannot be carried out
// prints an ERROR line with status 255. Help that was asked for goes to standard output with
// status 0, and the word after it is ignored.
INSTANTIATE_TEST_SUITE_P(
    Options, KvfcCli,
    ::testing::Values(
        CliCase{"none", {}, 1, "", kHelp}, CliCase{"no_minus", {"x"}, 1, "", kHelp},
        CliCase{"two_letters", {"-hh"}, 1, "", kHelp}, CliCase{"lone_minus", {"-"}, 1, "", kHelp},
        CliCase{"help", {"-h", "ignored"}, 0, kHelp, ""},
        CliCase{"unknown", {"-q"}, 255, "", "ERROR: unknown option -q; try -h\n"},
        CliCase{"load_without_file", {"-l"}, 255, "", "ERROR: need to specify a file to load\n"},
        CliCase{"missing_file",
                {"-l", "nothere.hnf"},
                255,
                "",
                "ERROR: open nothere.hnf failed\nERROR: No such file or directory\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KvfcLoad, MatchingFileReachesDeviceWhole) {
    TempDir dir;
    auto image = make_image(5000);
    write_file(dir.file("rules.hnf"), image);
    // The third argument checks that words after the file name do not disturb the load.
    RunResult r = run_kvfc(dir, {"-l", "rules.hnf", "extra"}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "R12.6.0.5381 (5060)\n");
    EXPECT_EQ(r.err, "");
    // Flags 2 is O_RDWR on Linux. The log says just "set" for the address, since its value would
    // change between runs, while the length must be the file's 5000 bytes.
    EXPECT_EQ(read_text(dir.file("kva_stub.log")),
              "open flags=2\n"
              "ioctl 0x0100f800 address=set reserved0=0 length=5000 reserved1=0\n");
    // The string is built from iterators, so zero bytes in the image are compared too and do not
    // end it early.
    EXPECT_EQ(read_text(dir.file("kva_stub.cap")), std::string(image.begin(), image.end()));
}

TEST(KvfcLoad, CompiledFileArrivesIntact) {
    TempDir dir;
    // Uses a configuration produced by the writer, where the test above uses a made-up image, so
    // the reader can check its contents at the end.
    auto file = write_to_bytes(make_rich_config());
    write_file(dir.file("rules.hnf"), file);
    RunResult r = run_kvfc(dir, {"-l", "rules.hnf"}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "R12.6.0.5381 (5060)\n");
    std::string cap = read_text(dir.file("kva_stub.cap"));
    ASSERT_EQ(cap.size(), file.size());
    // Built from the captured bytes and not from the source, so the reader judges what the device
    // was handed. The size was asserted first, because a cut capture would make its answer
    // meaningless.
    Image img(std::vector<uint8_t>(cap.begin(), cap.end()));
    EXPECT_EQ(kvx_read_filters(img.size, img.p), 0);
}

// The whole road: kvc compiles a document, a second compile reads the file
// back as its preload file, and kvfc hands it to the driver.
TEST(KvfcLoad, FileCompiledByKvcReachesTheDriver) {
    TempDir dir;
    write_text(dir.file("rules.xml"), "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                                      "<InterfaceConfig interface=\"0\"/>\n</fset>\n");
    RunResult kvc = run_program(dir, KVC_PATH, {"-r", "-c", "rules.xml"});
    ASSERT_EQ(kvc.status, 0) << kvc.err;
    std::string file = read_text(dir.file("rules.hnf"));
    // Larger than 4344 bytes, the smallest file kvfc accepts, so the compiled file holds more than
    // the top record.
    ASSERT_GT(file.size(), 4344u);

    // No option names this file: the second compile picks it up by its name in the working folder.
    // The output goes to again.hnf so that rules.hnf stays as the first compile left it.
    write_text(dir.file("preload.hnf"), file);
    RunResult again = run_program(dir, KVC_PATH, {"-r", "-c", "rules.xml", "-o", "again.hnf"});
    EXPECT_EQ(again.status, 0) << again.err;
    // Compiling the same document over its own result must not make the configuration grow. Only
    // the start of the output is compared, so the mini size is left open.
    EXPECT_EQ(again.out.rfind("config size " + std::to_string(file.size()) + " mini size ", 0), 0u)
        << again.out;
    // This line goes to standard error even though the compile succeeds.
    EXPECT_EQ(again.err, "total subops 1\n");

    RunResult r = run_kvfc(dir, {"-l", "rules.hnf"}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "R12.6.0.5381 (5060)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_text(dir.file("kva_stub.log")),
              "open flags=2\nioctl 0x0100f800 address=set reserved0=0 length=" +
                  std::to_string(file.size()) + " reserved1=0\n");
    std::string cap = read_text(dir.file("kva_stub.cap"));
    // Compared with the output of the first compile, the file named on the kvfc command line.
    EXPECT_EQ(cap, file);
    Image img(std::vector<uint8_t>(cap.begin(), cap.end()));
    EXPECT_EQ(kvx_read_filters(img.size, img.p), 0);
}

// The full example document, payload rules and automata included, loads
// into the driver whole.
TEST(KvfcLoad, FullDocumentReachesTheDriver) {
    TempDir dir;
    std::ifstream in(std::string(KVX_EXAMPLES_DIR) + "/full.xml", std::ios::binary);
    // istreambuf_iterator reads raw characters; the formatted istream_iterator would skip white
    // space and change the document.
    write_text(dir.file("full.xml"), std::string(std::istreambuf_iterator<char>(in), {}));
    RunResult kvc = run_program(dir, KVC_PATH, {"-r", "-c", "full.xml"});
    ASSERT_EQ(kvc.status, 0) << kvc.err;
    std::string file = read_text(dir.file("full.hnf"));
    RunResult r = run_kvfc(dir, {"-l", "full.hnf"}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "R12.6.0.5381 (5060)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_text(dir.file("kva_stub.log")),
              "open flags=2\nioctl 0x0100f800 address=set reserved0=0 length=" +
                  std::to_string(file.size()) + " reserved1=0\n");
    std::string cap = read_text(dir.file("kva_stub.cap"));
    // A plain comparison, so a mismatch does not print two large binary strings into the test
    // output.
    EXPECT_TRUE(cap == file);
    Image img(std::vector<uint8_t>(cap.begin(), cap.end()));
    EXPECT_EQ(kvx_read_filters(img.size, img.p), 0);
}

TEST(KvfcLoad, SizeLimitIsTheTopRecord) {
    TempDir dir;
    // One byte below the limit. The empty log shows that the size is checked before the device is
    // opened.
    write_file(dir.file("small.hnf"), make_image(4343));
    RunResult r = run_kvfc(dir, {"-l", "small.hnf"}, true);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: small.hnf seems too small, 4343 bytes\n");
    EXPECT_EQ(read_text(dir.file("kva_stub.log")), "");

    // The folder is shared with the run above, but that run left no log, so what is read below
    // comes from this load.
    write_file(dir.file("exact.hnf"), make_image(4344));
    r = run_kvfc(dir, {"-l", "exact.hnf"}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "R12.6.0.5381 (5060)\n");
    // The blank after the number belongs to the match; without it a length such as 43440 would
    // pass as well.
    EXPECT_NE(read_text(dir.file("kva_stub.log")).find("length=4344 "), std::string::npos);
}

TEST(KvfcLoad, RefusesFileBeyondDriverLength) {
    TempDir dir;
    std::string path = dir.file("huge.hnf");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The size is 2^32 + 1 = 4294967297. Cut to 32 bits it would be 1, so the message proves that
    // the full size was examined.
    ASSERT_EQ(ftruncate(fd, (off_t)0x100000001LL), 0); // sparse: nothing is written
    close(fd);
    RunResult r = run_kvfc(dir, {"-l", "huge.hnf"}, true);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: huge.hnf seems too large, 4294967297 bytes\n");
    EXPECT_EQ(read_text(dir.file("kva_stub.log")), "");
}

struct LoadCase {
    const char *name;
    // Goes into the image. The default header matches the tool's own revision and version, and the
    // other cases change one of the two.
    Header header;
    // The script for the stub device. After "set" comes what the ioctl returns and, for -1, the
    // errno: "set -1 5" is a failed call with error 5, Input/output error.
    std::string control;
    int status;
    std::string out, err;
};

void PrintTo(const LoadCase &c, std::ostream *os) {
    *os << c.name;
}

class KvfcLoadResult : public ::testing::TestWithParam<LoadCase> {};

TEST_P(KvfcLoadResult, ReportsDriverAnswer) {
    TempDir dir;
    const LoadCase &c = GetParam();
    // 4400 bytes is above the size limit, so the outcome depends on the header and the device's
    // answer alone. The name has to be f.hnf because the refusal text repeats it.
    write_file(dir.file("f.hnf"), make_image(4400, c.header));
    write_text(dir.file("kva_stub.ctl"), c.control);
    RunResult r = run_kvfc(dir, {"-l", "f.hnf"}, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

const std::string kRefused = "       The file f.hnf could be corrupt.\n"
                             "       Please reactivate your VA Ridav.\n\n";
// Expected only when the driver refuses a file whose version differs from its own. As the text
// says, that is normal during an upgrade, so the exit status stays 0.
const std::string kWarning =
    "WARNING: driver R12.6.0.5381 didn't accept R12.6.0.5382 configuration.\n"
    "         It's normal to see this when upgrading KVA.  The VA Ridav will\n"
    "         start shortly and configure the driver.\n";

// The header decides how serious a refusal is: the same answer 5 gives a warning and status 0 for
// another build, but errors and status 255 for a matching one. A differing build or revision also
// replaces the version line with "config revision". When the call itself fails, the system's error
// text is added at the end.
INSTANTIATE_TEST_SUITE_P(
    Header, KvfcLoadResult,
    ::testing::Values(LoadCase{"build_mismatch_accepted", Header{5060, {12, 6, 0, 5382}}, "set 0\n",
                               0, "config revision 5060 (expected 5060)\n", ""},
                      LoadCase{"build_mismatch_refused", Header{5060, {12, 6, 0, 5382}}, "set 5\n",
                               0, "config revision 5060 (expected 5060)\n", kWarning},
                      LoadCase{"revision_mismatch", Header{5059, {12, 6, 0, 5381}}, "set 0\n", 0,
                               "config revision 5059 (expected 5060)\n", ""},
                      LoadCase{"match_refused", Header(), "set 5\n", 255, "R12.6.0.5381 (5060)\n",
                               "ERROR: ioctl(KVA_IOCTL_SET_FILTER_CONFIG) returned error 5.\n"
                               "ERROR: driver R12.6.0.5381 didn't accept configuration.\n" +
                                   kRefused},
                      LoadCase{"match_failed_call", Header(), "set -1 5\n", 255,
                               "R12.6.0.5381 (5060)\n",
                               "ERROR: ioctl(KVA_IOCTL_SET_FILTER_CONFIG) returned error 5.\n"
                               "ERROR: driver R12.6.0.5381 didn't accept configuration.\n" +
                                   kRefused + "ERROR: Input/output error\n"}),
    [](const auto &info) { return std::string(info.param.name); });

struct ClearCase {
    const char *name;
    std::string control;
    int status;
    // The log is part of the case because the device is not always reached: if the open fails, no
    // ioctl line may follow.
    std::string out, err, log;
};

// Clearing sends no data, so address and length are both zero, unlike in a load.
const std::string kClearLog = "open flags=2\n"
                              "ioctl 0x0a000000 address=zero reserved0=0 length=0 reserved1=0\n";

void PrintTo(const ClearCase &c, std::ostream *os) {
    *os << c.name;
}

class KvfcClear : public ::testing::TestWithParam<ClearCase> {};

TEST_P(KvfcClear, ReportsDriverAnswer) {
    TempDir dir;
    const ClearCase &c = GetParam();
    write_text(dir.file("kva_stub.ctl"), c.control);
    RunResult r = run_kvfc(dir, {"-c"}, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_text(dir.file("kva_stub.log")), c.log);
}

// The answer -10017 means nothing was loaded and counts as success. A positive answer is shown as
// rc itself, with no system text; for a failed call rc is the errno, so "clr -1 16" prints rc=16
// and the text for a busy device. In the last case the open fails with errno 2, and its attempt is
// all that is logged.
INSTANTIATE_TEST_SUITE_P(
    Results, KvfcClear,
    ::testing::Values(ClearCase{"done", "clr 0\n", 0, "success.\n", "", kClearLog},
                      ClearCase{"nothing_loaded", "clr -10017\n", 0, "success.\n", "", kClearLog},
                      ClearCase{"refused", "clr 3\n", 255, "",
                                "ERROR: ioctl KVA_IOCTL_CLR_FILTER_CONFIG, rc=3\n", kClearLog},
                      ClearCase{"failed_call", "clr -1 16\n", 255, "",
                                "ERROR: ioctl KVA_IOCTL_CLR_FILTER_CONFIG, rc=16\n"
                                "ERROR: Device or resource busy\n",
                                kClearLog},
                      ClearCase{"no_device", "open fail 2\n", 255, "",
                                "ERROR: open /dev/kva failed\nERROR: No such file or directory\n",
                                "open flags=2\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
