// "engines.xml": only the version attributes of known libraries change, and
// a file that cannot be rewritten stays as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <sstream>
#include <string>

#include "../common/test_support.h"
#include "TallyUtil.h"
#include "scanctrl_c_iface.h"

namespace {

// A file that cannot be opened reads as empty text, the same as an empty file, so the missing-file
// test asks stat instead.
std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The utility is a process-wide singleton, so its version is set before each test and put back
// after it; one test clears it.
class EngineVersions : public ::testing::Test {
  protected:
    void SetUp() override { TallyUtil::GetInstance()->SetVersion("1.3.1102"); }
    void TearDown() override { TallyUtil::GetInstance()->SetVersion("1.3.1102"); }
    TempDir dir_;
};

TEST_F(EngineVersions, KnownLibrariesGetTheirVersionsOthersStayAsTheyAre) {
    Write("engines.xml", "<?xml version=\"1.0\"?>\n<Engines>\n"
                         "  <Engine soname=\"libombra.so\"/>\n"
                         "  <Filetype name=\"ft\" soname=\"libpelto.so\" version=\"0.0\"/>\n"
                         "  <Engine soname=\"libother.so\" version=\"9\" note=\"keep &amp; me\"/>\n"
                         "  <!-- a comment -->\n"
                         "  <Engine id=\"x\"/>\n</Engines>\n");
    EXPECT_STREQ(SetScanEngineVersion("12.450.1003"), "12.450.1003");
    EXPECT_EQ(SetScanEngineVersion(nullptr), nullptr);
    // The argument is the version for libombra.so, while libpelto.so takes the 1.3.1102 held by
    // the utility.
    ASSERT_EQ(WriteEngineVersions("12.450.1003"), 0);
    std::string out = Read("engines.xml");
    // This element had no version attribute, so one is added; libpelto.so below has its 0.0
    // replaced in place. Both are picked by soname, whatever the element is called.
    EXPECT_NE(out.find("<Engine soname=\"libombra.so\" version=\"12.450.1003\"/>"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<Filetype name=\"ft\" soname=\"libpelto.so\" version=\"1.3.1102\"/>"),
              std::string::npos)
        << out;
    // An unknown soname keeps its own version, and the entity must come back as &amp; rather than
    // be decoded or escaped twice.
    EXPECT_NE(out.find("<Engine soname=\"libother.so\" version=\"9\" note=\"keep &amp; me\"/>"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<!-- a comment -->"), std::string::npos);
    EXPECT_NE(out.find("<Engine id=\"x\"/>"), std::string::npos);

    // No version from the utility: the last one stored is written again.
    TallyUtil::GetInstance()->ClearVersion();
    Write("engines.xml", "<Engines><E soname=\"libpelto.so\" version=\"old\"/></Engines>\n");
    ASSERT_EQ(WriteEngineVersions(nullptr), 0);
    EXPECT_NE(Read("engines.xml").find("version=\"1.3.1102\""), std::string::npos);
}

TEST_F(EngineVersions, AFileWrittenByPythonReadsBackInPython) {
    if (system("python3 -c 'import xml.etree.ElementTree' 2>/dev/null") != 0)
        GTEST_SKIP() << "no python3";
    // ElementTree writes the declaration with single quotes and its own layout.
    ASSERT_EQ(
        system("python3 -c \"import xml.etree.ElementTree as E\n"
               "r = E.Element('Engines')\n"
               "E.SubElement(r, 'Engine', soname='libombra.so', version='0')\n"
               "E.SubElement(r, 'Engine', soname='libpelto.so', arch='x86_64')\n"
               "E.SubElement(r, 'Engine', soname='libzz.so', version='7').text = 'caf\u00e9'\n"
               "E.ElementTree(r).write('engines.xml', xml_declaration=True, "
               "encoding='utf-8')\""),
        0);
    // With a null argument the write below falls back on the engine version stored here.
    SetScanEngineVersion("3.100.12");
    ASSERT_EQ(WriteEngineVersions(nullptr), 0);
    // Comparing whole attribute dictionaries also catches an attribute that was lost or added:
    // arch stays, version joins it, and libzz.so keeps its 7 and its non-ASCII text.
    EXPECT_EQ(system("python3 -c \"import xml.etree.ElementTree as E\n"
                     "e = {x.get('soname'): x for x in E.parse('engines.xml').getroot()}\n"
                     "assert e['libombra.so'].get('version') == '3.100.12'\n"
                     "assert e['libpelto.so'].attrib == {'soname': 'libpelto.so', "
                     "'arch': 'x86_64', 'version': '1.3.1102'}\n"
                     "assert e['libzz.so'].attrib == {'soname': 'libzz.so', 'version': '7'}\n"
                     "assert e['libzz.so'].text == 'caf\u00e9'\""),
              0);
}

TEST_F(EngineVersions, OtherRootsBrokenAndMissingFilesStayUntouched) {
    LogCapture log;
    const std::string other = "<Versions>\n  <E soname=\"libombra.so\"/>\n</Versions>\n";
    Write("engines.xml", other);
    SetScanEngineVersion("1.0.1");
    EXPECT_EQ(WriteEngineVersions(nullptr), -1);
    EXPECT_EQ(Read("engines.xml"), other);
    EXPECT_TRUE(log.Has("Invalid root element"));

    // The E element is never closed, so the closing Engines tag does not match and the parser
    // rejects the text.
    const std::string broken = "<Engines><E soname=\"libombra.so\"></Engines>";
    Write("engines.xml", broken);
    EXPECT_EQ(WriteEngineVersions(nullptr), -1);
    EXPECT_EQ(Read("engines.xml"), broken);
    EXPECT_TRUE(log.Has("Parse engines.xml failed, rc="));

    unlink("engines.xml");
    EXPECT_EQ(WriteEngineVersions(nullptr), -1);
    struct stat st;
    EXPECT_NE(stat("engines.xml", &st), 0);
}

TEST_F(EngineVersions, AFailedSaveKeepsTheOldFile) {
    // A file-size limit below the document makes every write of it fail, for
    // root too; the old file must survive whole.
    const std::string text = "<Engines><E soname=\"libombra.so\" version=\"1\"/>\n<!--" +
                             std::string(8192, 'p') + "-->\n</Engines>\n";
    // The file is written before the limit is lowered, or this setup write would be cut as well.
    Write("engines.xml", text);
    SetScanEngineVersion("2.000.2");
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit changes. The hard one is kept from the copy, so the old value can be
    // restored without privileges.
    struct rlimit small = old;
    small.rlim_cur = 4096;
    // By default SIGXFSZ ends the process. Once ignored, a write past the limit fails with an
    // error that the save can report.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is held until limit and signal are back, so that nothing the checks print to a
    // file is subject to the 4096 bytes.
    int rc = WriteEngineVersions(nullptr);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Read("engines.xml"), text);
    // No temporary file left beside it.
    GDir *dir = g_dir_open(".", 0, nullptr);
    ASSERT_NE(dir, nullptr);
    int files = 0;
    // g_dir_read_name leaves out the dot entries, so engines.xml alone gives a count of 1.
    while (g_dir_read_name(dir) != nullptr)
        ++files;
    g_dir_close(dir);
    EXPECT_EQ(files, 1);
}

} // namespace
