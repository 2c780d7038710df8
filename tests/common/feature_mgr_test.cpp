// Feature manager: the encrypted mapping file (platforms, features, module
// descriptions, refusals), module ids, the argument file and hook arguments.
#include "feature_mgr.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "content_mgr.h"
#include "test_support.h"
#include "vesk_prefix.h"

namespace {

// Drives the FeatureMgr singleton through real files. A test writes plain mapping XML, has
// ContentMgr encrypt it under a random key, loads it and reads the resulting module records,
// arguments and log lines back. FeatureMgr and ContentMgr hold state outside the fixture, so SetUp
// installs a fresh key and selects platform 1 without hook arguments, and TearDown empties both
// maps. Platform and key have to be in place before a load, since the load uses both. Files are
// named relative to the current directory.
class FeatureMgrTest : public ::testing::Test {
  protected:
    // The root comes first because the library folder is derived from it. A failed ASSERT here
    // makes gtest skip the test body, though TearDown still runs.
    void SetUp() override {
        // Each case is its own process: the root is set before first use.
        ASSERT_EQ(vesk_prefix_set_install_root(m_dir.Path().c_str()), 0);
        // The folder ends in a slash, so the tests build a module path by appending the name
        // directly.
        m_lib = VESKPrefix::GetInstance()->GetLibDir();
        ASSERT_EQ(m_lib, m_dir.Path() + "/opt/kv_agent/lib/");
        unsigned char key[ContentMgr::KEY_SIZE], iv[ContentMgr::IV_SIZE];
        ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
        ASSERT_EQ(RAND_bytes(iv, sizeof iv), 1);
        // WriteMapping encrypts and the load decrypts with this same key, so a random one serves
        // and no fixed key is needed.
        ContentMgr::GetInstance()->SetContentKey(key, iv);
        Fm()->Init(1, false);
    }
    void TearDown() override {
        Fm()->ClearFeatureSetMap();
        Fm()->ClearModuleInfoMap();
    }
    static FeatureMgr *Fm() { return FeatureMgr::GetInstance(); }

    // Leaves just the encrypted file behind. A failed ASSERT returns from this helper alone, so
    // the calling test carries on to its load.
    void WriteMapping(const std::string &xml) {
        WriteText("mapping.xml", xml);
        ASSERT_TRUE(ContentMgr::GetInstance()->EncryptFile("mapping.xml", FeatureMgr::FeatureCfg));
        unlink("mapping.xml");
    }
    // Uses EXPECT because ASSERT needs a function returning void; after a failed call the caller
    // still gets a list, whose size it checks.
    std::vector<VESKModuleInfo_t> List() {
        std::vector<VESKModuleInfo_t> l;
        EXPECT_TRUE(Fm()->GetModuleInfoList(l));
        return l;
    }
    std::string ArgsOf(uint32_t id) {
        VESKModuleInfo_t info;
        return Fm()->GetModuleInfoByModuleID(id, info) ? info.args : "<none>";
    }

    TempDir m_dir;
    std::string m_lib;
};

// Platform 1 appears in two separate products with platform 2 between them. It also repeats the
// ids 0x47d000 and 0x500400, writes one id without 0x, and puts one module in a subfolder. The
// last product has no platform at all.
const char kMapping[] = R"(<?xml version="1.0"?>
<mapping>
  <product platform="1">
    <feature name="CORE">
      <module name="libprobe_dispatcher.so" id="0x119000" args="a=1"/>
      <module name="libprobe_scanctrl.so" id="47d000"/>
    </feature>
    <feature name="AV">
      <module name="libprobe_amscan.so" id="0x500400" args="x=2"/>
      <module name="libprobe_scanctrl.so" id="0x47d000" args="ignored=1"/>
      <module name="libprobe_amscan.so" id="0x500400"/>
    </feature>
  </product>
  <product platform="2">
    <feature name="VA"><module name="libva.so" id="0x700000"/></feature>
  </product>
  <product platform="1">
    <feature name="TEST"><module name="sub/libprobe_rtscan.so" id="0x319000"/></feature>
  </product>
  <product><feature name="NOPLAT"><module name="libnone.so" id="0x800000"/></feature></product>
</mapping>
)";

TEST_F(FeatureMgrTest, PlatformsFeaturesAndDescriptions) {
    WriteMapping(kMapping);
    ASSERT_TRUE(Fm()->LoadFeatureSetMappingFile());

    std::vector<VESKModuleInfo_t> l = List();
    // The two products of platform 1 hold six module elements, but two of them repeat an id, which
    // leaves four records.
    ASSERT_EQ(l.size(), 4u);
    // Rows are in ascending id order, not file order: 0x319000 comes from the later product yet
    // stands second. For a repeated id the first element wins, so 0x47d000 keeps its empty
    // arguments and "ignored=1" is dropped.
    const struct {
        uint32_t id;
        const char *name;
        const char *args;
    } want[] = {
        {0x119000, "libprobe_dispatcher.so", "a=1"},
        {0x319000, "sub/libprobe_rtscan.so", ""},
        {0x47d000, "libprobe_scanctrl.so", ""},
        {0x500400, "libprobe_amscan.so", "x=2"},
    };
    for (size_t i = 0; i < l.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(l[i].id, want[i].id);
        EXPECT_EQ(l[i].path, m_lib + want[i].name);
        EXPECT_EQ(l[i].args, want[i].args);
    }

    // The feature list is both input and output: CORE and TEST are added to the AV asked for. The
    // ids are the union of the three features, ascending and without repeats.
    std::vector<std::string> features{"AV"};
    std::vector<uint32_t> ids;
    ASSERT_TRUE(Fm()->GetModuleIDByActiveFeatures(features, ids));
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x119000, 0x319000, 0x47d000, 0x500400}));
    EXPECT_EQ(features, (std::vector<std::string>{"AV", "CORE", "TEST"}));

    // An unknown feature is no error and adds no ids; what remains are the modules of CORE and
    // TEST. Clearing ids first keeps the earlier answer out of this one.
    std::vector<std::string> none{"NOSUCH"};
    ids.clear();
    ASSERT_TRUE(Fm()->GetModuleIDByActiveFeatures(none, ids));
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x119000, 0x319000, 0x47d000}));

    VESKModuleInfo_t info;
    EXPECT_FALSE(Fm()->GetModuleInfoByModuleID(0x700000, info));
    EXPECT_FALSE(Fm()->GetModuleInfoByModuleID(0x800000, info));
    // The failed lookups above must not have inserted empty records for the ids they asked about.
    EXPECT_EQ(List().size(), 4u);
}

// Init here replaces the platform chosen in SetUp. With 0, the product lacking the attribute
// matches, while those marked 1 and 2 do not, so one module is left.
TEST_F(FeatureMgrTest, PlatformZeroTakesElementsWithoutAttribute) {
    Fm()->Init(0, false);
    WriteMapping(kMapping);
    ASSERT_TRUE(Fm()->LoadFeatureSetMappingFile());
    std::vector<VESKModuleInfo_t> l = List();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].id, 0x800000u);
}

// Every refused mapping: false, its own log line.
TEST_F(FeatureMgrTest, MappingFileErrors) {
    const struct {
        const char *what;
        const char *xml; // NULL: no file at all
        mode_t mode;
        const char *line;
    } cases[] = {
        {"feature without name", "<m><p platform=\"1\"><f><x name=\"a.so\" id=\"1\"/></f></p></m>",
         0600, "product platform 1, can not find feature name"},
        {"module without name", "<m><p platform=\"1\"><f name=\"CORE\"><x id=\"1\"/></f></p></m>",
         0600, "Invalid feature attributes"},
        {"module without id",
         "<m><p platform=\"1\"><f name=\"CORE\"><x name=\"a.so\"/></f></p></m>", 0600,
         "Invalid feature attributes"},
        {"absolute name",
         "<m><p platform=\"1\"><f name=\"CORE\"><x name=\"/tmp/a.so\" id=\"1\"/></f></p></m>", 0600,
         "Invalid feature attributes"},
        {"climbing name",
         "<m><p platform=\"1\"><f name=\"CORE\"><x name=\"sub/../../a.so\" id=\"1\"/></f></p></m>",
         0600, "Invalid feature attributes"},
        {"bare dot-dot",
         "<m><p platform=\"1\"><f name=\"CORE\"><x name=\"..\" id=\"1\"/></f></p></m>", 0600,
         "Invalid feature attributes"},
        {"no features", "<m><p platform=\"2\"><f name=\"CORE\"/></p></m>", 0600,
         "No features found from the XML content"},
        {"not XML", "this is plain text, not a document", 0600, "Parse XML buffer failed: rc="},
        {"empty file", "", 0600, "Parse XML buffer failed: rc="},
        {"missing file", nullptr, 0600, "Decrypt file feature_set_mapping.cfg failed"},
        {"group writable", "<m><p platform=\"1\"><f name=\"CORE\"/></p></m>", 0620,
         "Refuse feature_set_mapping.cfg: writable by group or others"},
        {"world writable", "<m><p platform=\"1\"><f name=\"CORE\"/></p></m>", 0602,
         "Refuse feature_set_mapping.cfg: writable by group or others"},
    };
    // Removing the old file first makes the "missing file" case real. The mode is set after
    // encryption, because the file has to exist by then, and the maps are emptied so that features
    // read before one refusal cannot reach the next case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(FeatureMgr::FeatureCfg);
        if (c.xml != nullptr) {
            WriteMapping(c.xml);
            ASSERT_EQ(chmod(FeatureMgr::FeatureCfg, c.mode), 0);
        }
        LogCapture log;
        EXPECT_FALSE(Fm()->LoadFeatureSetMappingFile());
        EXPECT_TRUE(log.Has(c.line)) << log.All();
        Fm()->ClearFeatureSetMap();
        Fm()->ClearModuleInfoMap();
    }
}

// The file is written under the SetUp key and the key is then swapped. The expected line is the
// parser's, so a wrong key shows up as content that is not XML.
TEST_F(FeatureMgrTest, MappingWithWrongKeyDoesNotParse) {
    WriteMapping(kMapping);
    unsigned char key[ContentMgr::KEY_SIZE], iv[ContentMgr::IV_SIZE];
    ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
    ASSERT_EQ(RAND_bytes(iv, sizeof iv), 1);
    ContentMgr::GetInstance()->SetContentKey(key, iv);
    LogCapture log;
    EXPECT_FALSE(Fm()->LoadFeatureSetMappingFile());
    EXPECT_TRUE(log.Has("Parse XML buffer failed")) << log.All();
}

TEST_F(FeatureMgrTest, MappingWithoutKeyFails) {
    WriteMapping(kMapping);
    // The key is dropped after writing, since encrypting the mapping needs it too. The load then
    // reports the cause and the file it could not decrypt.
    ContentMgr::GetInstance()->ClearContentKey();
    LogCapture log;
    EXPECT_FALSE(Fm()->LoadFeatureSetMappingFile());
    EXPECT_TRUE(log.Has("Content key is not set")) << log.All();
    EXPECT_TRUE(log.Has("Decrypt file feature_set_mapping.cfg failed")) << log.All();
}

// Text is read as hexadecimal with or without 0x, so "47d000" gives 0x47d000, which is 4706304. On
// bad input a value still comes back: "47g" gives the digits before the g, 0x47, and "1ffffffff",
// too large for 32 bits, gives 0xffffffff. The log line is what marks these as failures.
TEST_F(FeatureMgrTest, CovertModuleID) {
    const struct {
        const char *text;
        uint32_t id;
        const char *line;
    } cases[] = {
        {"47g", 0x47, "Covert plugin ID failed: moduleIDString=47g"},
        {"0x47d000", 0x47d000, "Covert module ID from 0x47d000 to 4706304"},
        {"47d000", 0x47d000, "Covert module ID from 47d000 to 4706304"},
        {"0X119000", 0x119000, "Covert module ID from 0X119000 to"},
        {"1ffffffff", 0xffffffff, "Covert plugin ID failed: moduleIDString=1ffffffff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        EXPECT_EQ(Fm()->CovertModuleID(c.text), c.id);
        EXPECT_TRUE(log.Has(c.line)) << log.All();
    }
}

TEST_F(FeatureMgrTest, ArgumentFile) {
    WriteMapping(kMapping);
    ASSERT_TRUE(Fm()->LoadFeatureSetMappingFile());
    // A line splits at its first "=", so the value may contain more of them. The left side must
    // equal the full module path. For 0x500400 the text grows from "x=2" to "x=2,b=2" and then
    // "x=2,b=2,d=4".
    const std::string text = m_lib + "libprobe_scanctrl.so=a=1\n" + // empty args: replaced
                             m_lib + "libprobe_amscan.so=b=2\n" +   // appended after ","
                             "libprobe_amscan.so=c=3\n" +           // file name only: no match
                             m_lib + "libprobe_amscan.so\n" +       // no "="
                             m_lib + "libprobe_amscan.so=\n" +      // nothing after "="
                             m_lib + "libprobe_amscan.so=d=4";      // last line without LF
    WriteText("args.txt", text);
    ASSERT_EQ(chmod("args.txt", 0644), 0);
    LogCapture log;
    // Malformed lines are logged and skipped; the call still succeeds and later lines still apply.
    EXPECT_TRUE(Fm()->ParseArgumentFile("args.txt"));
    EXPECT_EQ(ArgsOf(0x47d000), "a=1");
    EXPECT_EQ(ArgsOf(0x500400), "x=2,b=2,d=4");
    EXPECT_TRUE(log.Has("Parse argument line failed: \"" + m_lib + "libprobe_amscan.so\""))
        << log.All();
    EXPECT_TRUE(log.Has("Parse argument line failed: \"" + m_lib + "libprobe_amscan.so=\""))
        << log.All();

    // A missing argument file counts as success and leaves the arguments as they were.
    EXPECT_TRUE(Fm()->ParseArgumentFile("no-such-file"));
    EXPECT_EQ(ArgsOf(0x500400), "x=2,b=2,d=4");

    // Others must not be able to steer what the daemon hands its modules.
    WriteText("open.txt", m_lib + "libprobe_amscan.so=evil=1\n");
    ASSERT_EQ(chmod("open.txt", 0666), 0);
    EXPECT_FALSE(Fm()->ParseArgumentFile("open.txt"));
    EXPECT_TRUE(log.Has("Refuse open.txt: writable by group or others")) << log.All();
    EXPECT_EQ(ArgsOf(0x500400), "x=2,b=2,d=4");
}

// The second mapping overwrites the file, so a.so can come only from the first load; two records
// prove that a load merges into the maps.
TEST_F(FeatureMgrTest, SecondLoadAddsToFirst) {
    WriteMapping("<m><p platform=\"1\"><f name=\"CORE\"><x name=\"a.so\" id=\"1\"/></f></p></m>");
    ASSERT_TRUE(Fm()->LoadFeatureSetMappingFile());
    WriteMapping("<m><p platform=\"1\"><f name=\"AV\"><x name=\"b.so\" id=\"2\"/></f></p></m>");
    ASSERT_TRUE(Fm()->LoadFeatureSetMappingFile());
    EXPECT_EQ(List().size(), 2u);
}

const char kHookMapping[] = R"(<m><p platform="1"><f name="CORE">
  <x name="libvesk_kva_rtscan.so" id="0x319000" args="k=v"/>
  <x name="libvesk_bmadapter.so" id="0x340000"/>
  <x name="libvesk_nhadapter.so" id="0x350000"/>
  <x name="libother.so" id="0x360000"/>
</f></p></m>)";

// With the hook flag set, three modules get an extra argument chosen by library name. It follows a
// comma when arguments exist, as in "k=v,rtscan_hook_enable=0", and stands alone otherwise.
// libother.so stays empty in both cases.
TEST_F(FeatureMgrTest, HookArgumentsOnHostPlatform) {
    const struct {
        uint32_t platform;
        bool hook;
        const char *rtscan, *bm, *nh;
    } cases[] = {
        {1, true, "k=v,rtscan_hook_enable=0", "bm_hook_enable=1", "nh_hook_enable=-1"},
        {1, false, "k=v", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hook);
        // Loads add up and the first record of an id wins, so without clearing, the second case
        // would still see the hook arguments of the first.
        Fm()->ClearFeatureSetMap();
        Fm()->ClearModuleInfoMap();
        Fm()->Init(c.platform, c.hook);
        WriteMapping(kHookMapping);
        ASSERT_TRUE(Fm()->LoadFeatureSetMappingFile());
        EXPECT_EQ(ArgsOf(0x319000), c.rtscan);
        EXPECT_EQ(ArgsOf(0x340000), c.bm);
        EXPECT_EQ(ArgsOf(0x350000), c.nh);
        EXPECT_EQ(ArgsOf(0x360000), "");
    }
}

} // namespace
