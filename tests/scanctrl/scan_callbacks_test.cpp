// The engine scan of one target through the stand-in engine on real files:
// result codes, counters, detection records, the block choice, layer texts,
// the archive hooks and the OLE-embed hook; hand-made blocks only where no
// file makes the case (layers beyond the block, a node without SHA-1).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "../ombra/ombra_fixture.h"
#include "am_engine_settings.h"
#include "amscan_ioplugin.h"
#include "engine_scan_fixture.h"
#include "sctrl_callbacks.h"

namespace {

using scantest::ResultPtr;
using scantest::Signature;

// One bulwark block of one entry naming data by its SHA-1.
std::string BulwarkList(uint16_t source, const std::string &data, uint32_t action,
                        const char *name) {
    // The block takes 60 bytes: a 12-byte header, then one entry of 48. The header holds its own
    // size at 0, the entry count at 4, the format at 8 and the source at 10. Bytes that are never
    // written stay zero.
    std::string b(12 + 48, '\0');
    uint32_t hdr = 12, count = 1;
    uint16_t format = 1;
    memcpy(&b[0], &hdr, 4);
    memcpy(&b[4], &count, 4);
    memcpy(&b[8], &format, 2);
    memcpy(&b[10], &source, 2);
    // The entry begins at 12, so its SHA-1 fills bytes 16 to 35, the action 36 to 39 and the name
    // 40 to 55.
    SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(),
         reinterpret_cast<unsigned char *>(&b[12 + 4]));
    memcpy(&b[12 + 24], &action, 4);
    // strncpy fills the rest of the 16 bytes with zeros. A name of 16 characters or more would be
    // cut and end only at the zero bytes behind the field.
    strncpy(&b[12 + 28], name, 16);
    return b;
}

std::string Sha1Hex(const std::string &data) {
    unsigned char d[20];
    SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), d);
    char hex[41];
    // Each step writes two digits and a terminator that the next step overwrites, and the last one
    // lands in hex[40]. The digits are upper case because the result's SHA-1 text is compared
    // letter by letter.
    for (int i = 0; i < 20; i++)
        snprintf(hex + 2 * i, 3, "%02X", d[i]);
    return hex;
}

// The base fixture supplies engines, files and results, and Scan runs one file through
// am_engine_scanfile_local. scorrax_scan_config is a global that the table below sets to 2 for one
// row, so TearDown puts it back to 0 before another test can run with it.
class ScanCallbacks : public scantest::EngineScan {
  protected:
    void TearDown() override {
        scorrax_scan_config.store(0);
        scantest::EngineScan::TearDown();
    }
    // Scans path through the real plug-in (or by path) and gives the result.
    ResultPtr Scan(const std::string &path, scanctrl_am_engine_t *e, uint32_t option, int *ret,
                   bool plugin = true) {
        ResultPtr r = Result(path, e, option);
        // With plugin false the plug-in stays null and the engine has to open the file by its
        // path. The plug-in is freed before Scan returns, while the result lives on with the
        // caller.
        vesk_ioplugin *io =
            plugin ? CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr) : nullptr;
        if (plugin) {
            EXPECT_NE(io, nullptr);
        }
        *ret = am_engine_scanfile_local(io, e, path.c_str(), r.get());
        if (io != nullptr)
            FreeAmscanIOPlugin(io);
        return r;
    }
};

// The three fields of a detection node that the tests compare; times, layer text and SHA-1 are
// checked apart where they matter.
struct Record {
    std::string name;
    uint32_t result_code, malware_type;
    bool operator==(const Record &o) const {
        return name == o.name && result_code == o.result_code && malware_type == o.malware_type;
    }
};
// googletest finds this by argument-dependent lookup, so it has to stay in Record's namespace. A
// failed comparison then prints the fields in place of raw bytes.
void PrintTo(const Record &r, std::ostream *os) {
    *os << "{" << r.name << ", " << r.result_code << ", " << r.malware_type << "}";
}

// The nodes are taken from head to tail, so comparing the vectors also checks the order and number
// of the records.
std::vector<Record> Records(const vesk_scan_result *r) {
    std::vector<Record> v;
    for (const vesk_scan_virus_info *i = r->virus_info_head; i != nullptr; i = i->next)
        v.push_back({i->name, i->result_code, i->malware_type});
    return v;
}

TEST_F(ScanCallbacks, ResultCodesCountersAndRecordsByWhatTheEngineReported) {
    const std::string eicar = standard_test_string();
    // Each table slot gets its own number, so the action in a result tells which slot it came
    // from: level 1 reads slot 0 and gives 10 and 20, level 4 reads slot 3 and gives 13 and 23.
    auto table = [](vesk_am_config *c) {
        c->active_action_enable = 0;
        for (int l = 0; l < VESK_OMBRA_LEVELS; l++) {
            c->ombra_action_table.act_1st[l] = static_cast<uint8_t>(10 + l);
            c->ombra_action_table.act_2nd[l] = static_cast<uint8_t>(20 + l);
        }
        c->action_table.act_1st[16] = 2; // Predictive Detection
        c->action_table.act_2nd[16] = 4;
    };
    // The rows fill these fields by position and leave out the tail, which then takes the
    // defaults. A field added in the middle would shift the values of the rows below.
    struct Case {
        const char *what;
        std::string data;
        uint32_t option = 0;
        int virus_info_count = 2147483647;
        const char *inject = nullptr; // ZRScanResource fails with -5
        int32_t scorrax = 0;
        int32_t code;
        int ret;
        std::vector<Record> records;
        // nr_virus counts detections even when no record is kept: the row with cap 0 expects 1 and
        // an empty list. in_archive counts those found inside a container, so two infected members
        // give 2 in both.
        uint32_t nr_virus = 0, in_archive = 0;
        int act_1st = -1, act_2nd = -1; // -1: not checked
        int32_t error_code = 0;
    };
    // Two rows scan this same text. With option 0x4 it gives code 12, return value 14 and no virus
    // counted; without it, code 2, return value 0 and one virus.
    const std::string macro = Signature("GenericMac_W97M");
    const Case cases[] = {
        {"clean", "nothing to see here", 0, 2147483647, nullptr, 0, 1, 0, {}},
        {"PACP only",
         "xx" + Signature("PACP_STANDIN.PACKED") + "yy",
         0,
         2147483647,
         nullptr,
         0,
         8,
         14,
         {},
         1,
         0,
         25,
         255},
        {"unscannable only: an encrypted member",
         zt::make_zip({{"a.txt", "secret", true, false, 0}}),
         0,
         2147483647,
         nullptr,
         0,
         4,
         0,
         {{"", 4, 7}},
         0,
         0,
         -1,
         -1,
         ZR_RC_PASSWORD_PROTECTED},
        {"a failed scan",
         "whatever",
         0,
         2147483647,
         "ZRScanResource",
         0,
         3,
         -5,
         {{"", 3, 7}},
         0,
         0,
         25,
         25,
         -5},
        {"virus_info_count 0 counts without records", eicar, 0, 0, nullptr, 0, 2, 0, {}, 1},
        {"two infected members",
         zt::make_zip({{"a.com", eicar, false, false, 0}, {"b.com", eicar, false, false, 0}}),
         0,
         2147483647,
         nullptr,
         0,
         2,
         0,
         {{"TEST_FILE.STANDIN", 2, 3}, {"TEST_FILE.STANDIN", 2, 3}},
         2,
         2},
        {"a ZIP CRC error counts as clean",
         zt::make_zip({{"a.txt", "plain", false, true, 0}}),
         0,
         2147483647,
         nullptr,
         0,
         1,
         0,
         {}},
        {"office macro with option 0x4",
         macro,
         0x4,
         2147483647,
         nullptr,
         0,
         12,
         14,
         {{"GenericMac_W97M", 12, 8}}},
        {"office macro without option 0x4",
         macro,
         0,
         2147483647,
         nullptr,
         0,
         2,
         0,
         {{"GenericMac_W97M", 2, 6}},
         1},
        {"Vantor Adc is the first prefix match, Vantor",
         Signature("VANTOR_ADC.STANDIN"),
         0,
         2147483647,
         nullptr,
         0,
         2,
         0,
         {{"VANTOR_ADC.STANDIN", 2, 14}},
         1},
        {"level 1",
         Signature("HEUR_STANDIN.L1"),
         0,
         2147483647,
         nullptr,
         0,
         2,
         0,
         {{"HEUR_STANDIN.L1", 2, 10}},
         1,
         0,
         10,
         20},
        {"level 2",
         Signature("HEUR_STANDIN.L2"),
         0,
         2147483647,
         nullptr,
         0,
         2,
         0,
         {{"HEUR_STANDIN.L2", 2, 11}},
         1,
         0,
         11,
         21},
        {"level 3",
         Signature("HEUR_STANDIN.L3"),
         0,
         2147483647,
         nullptr,
         0,
         2,
         0,
         {{"HEUR_STANDIN.L3", 2, 11}},
         1,
         0,
         12,
         22},
        {"a level below 0 is Other, with its table pair",
         Signature("CVE_STANDIN.EXPLOIT"),
         0,
         2147483647,
         nullptr,
         0,
         2,
         0,
         {{"CVE_STANDIN.EXPLOIT", 2, 7}},
         1,
         0,
         25,
         25},
        {"corrupt PE is PACP too",
         Signature("PACP_CORRUPTPE.STD"),
         0,
         2147483647,
         nullptr,
         0,
         8,
         14,
         {},
         1,
         0,
         25,
         255},
        {"level 4",
         Signature("HEUR_STANDIN.L4"),
         0,
         2147483647,
         nullptr,
         0,
         2,
         0,
         {{"HEUR_STANDIN.L4", 2, 11}},
         1,
         0,
         13,
         23},
        // The property record keeps 17 characters of "Predictive Detection",
        // which then begins with no type name: the "ZRX_" rule gives the pair.
        {"ZRX_ takes the predictive pair",
         Signature("ZRX_STANDIN.PREDICT"),
         0,
         2147483647,
         nullptr,
         0,
         2,
         0,
         {{"ZRX_STANDIN.PREDICT", 2, 17}},
         1,
         0,
         2,
         4},
        {"ZRX_ in assessment mode passes",
         Signature("ZRX_STANDIN.PREDICT"),
         0,
         2147483647,
         nullptr,
         2,
         2,
         0,
         {{"ZRX_STANDIN.PREDICT", 2, 17}},
         1,
         0,
         25,
         25},
    };
    scanctrl_am_engine_t *e = Engine(table);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both globals are set for every row, so a cap of 0 or the assessment mode can't reach the
        // row after it. The engine is shared, which is why nothing of a row may stay behind in it.
        sctrl_virus_info_count = c.virus_info_count;
        scorrax_scan_config.store(c.scorrax);
        // The forced failure shows three times: -5 as the return value, -5 as the error code, and
        // a record without a name under code 3. The next row expects a normal detection, so the
        // failure must be used up by then.
        if (c.inject != nullptr)
            ZRStandin_InjectFailure(c.inject, -5, 1);
        std::string path = Put("target.bin", c.data);
        int ret = 1234;
        ResultPtr r = Scan(path, e, c.option, &ret);
        EXPECT_EQ(r->result_code, c.code);
        // The return value and the result code are separate answers. A PACP hit gives code 8 but
        // returns 14, and an encrypted member gives code 4 but returns 0.
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(Records(r.get()), c.records);
        EXPECT_EQ(r->nr_virus, c.nr_virus);
        EXPECT_EQ(r->nr_virus_in_compressed_file, c.in_archive);
        EXPECT_EQ(r->error_code, c.error_code);
        EXPECT_EQ(r->engine_scanned, 1);
        // The actions are compared only where a row names them. For the heuristic levels they are
        // the proof that the right table slot was read, since levels 2, 3 and 4 share code 2 and
        // type 11.
        if (c.act_1st >= 0) {
            EXPECT_EQ(r->act_1st, c.act_1st);
            EXPECT_EQ(r->act_2nd, c.act_2nd);
        }
        // The rows use one file name, so the file is removed before the next row writes its own.
        unlink(path.c_str());
    }
}

TEST_F(ScanCallbacks, ByPathWithoutPluginAndWithoutEngine) {
    scanctrl_am_engine_t *e = Engine();
    std::string path = Put("t.com", standard_test_string());
    int ret = 0;
    // Without a plug-in the detection has to be the same as with one.
    ResultPtr r = Scan(path, e, 0, &ret, false);
    EXPECT_EQ(r->result_code, VESK_RESULT_DETECTION);
    EXPECT_EQ(scantest::EngineScan::Names(r.get()), std::vector<std::string>{"TEST_FILE.STANDIN"});

    ResultPtr none = Result(path, e);
    // Without an engine the call returns 14 before the scan begins, so engine_scanned stays 0.
    EXPECT_EQ(am_engine_scanfile_local(nullptr, nullptr, path.c_str(), none.get()), 14);
    EXPECT_EQ(none->engine_scanned, 0);
    // A failed clone leaves nothing behind either.
    ZRStandin_InjectFailure("ZRInit", -1, 1);
    // The scan works on its own clone, and here making that clone fails. The same result is used
    // again, so a code of 0 shows that neither refused call wrote one.
    EXPECT_EQ(am_engine_scanfile_local(nullptr, e, path.c_str(), none.get()), 14);
    EXPECT_EQ(none->result_code, 0);
}

// The three blocks: UDF beats all; GLOBAL unless its first action is pass and
// CDF holds a hit; CDF alone. Lists are loaded into the configuration engine.
TEST_F(ScanCallbacks, BlockChoiceBetweenCustomListsAndPatterns) {
    const std::string eicar = standard_test_string();
    // This text matches no pattern of the engine, so a hit on it can come only from a loaded list.
    const std::string plain = "a file only a custom list knows";
    struct Case {
        const char *what;
        std::string data;
        uint16_t list; // 1 CDF, 2 UDF
        // This goes into the first-action slot 3, the type under which the test pattern is
        // recorded. With 25 the pattern passes and a CDF hit on the same file is reported as
        // LISTED, type 12; with 0 the pattern acts and TEST_FILE.STANDIN, type 3, is reported.
        uint8_t test_virus_first;
        Record record;
        int act_1st, act_2nd;
        bool sha1;
    };
    const Case cases[] = {
        // A list hit is reported by its second name, the list entry's.
        {"UDF beats GLOBAL, its own action with override 255",
         eicar,
         2,
         0,
         {"LISTED", 2, 13},
         4,
         25,
         true},
        {"GLOBAL passing with a CDF hit reports CDF", eicar, 1, 25, {"LISTED", 2, 12}, 4, 25, true},
        {"GLOBAL acting beats CDF", eicar, 1, 0, {"TEST_FILE.STANDIN", 2, 3}, 0, 25, false},
        {"CDF alone", plain, 1, 0, {"LISTED", 2, 12}, 4, 25, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Lists are loaded into the engine's handle, so each row makes a new engine; otherwise the
        // list of the row before would still match.
        scanctrl_am_engine_t *e = Engine([&](vesk_am_config *cfg) {
            cfg->active_action_enable = 0;
            cfg->action_table.act_1st[3] = c.test_virus_first;
        });
        // The list carries action 4. That is why the rows reporting a list hit expect 4 as first
        // action, whatever the tables say, while the pattern hit expects the table's 0.
        std::string list = BulwarkList(c.list, c.data, 4, "LISTED");
        // The list and its flag have to be in the configuration engine before the scan, because
        // the scan runs on a clone taken from it.
        ASSERT_EQ(ZRLoadBulwarkList(e->handle, static_cast<uint32_t>(list.size()), list.data()), 0);
        ASSERT_EQ(ZRSetConfig(e->handle, ZRCFG_BULWARK_FLAG, 1, nullptr), 0);
        std::string path = Put("listed.bin", c.data);
        int ret = 0;
        ResultPtr r = Scan(path, e, 0, &ret);
        EXPECT_EQ(r->result_code, VESK_RESULT_DETECTION);
        ASSERT_EQ(Records(r.get()), std::vector<Record>{c.record});
        EXPECT_EQ(r->act_1st, c.act_1st);
        EXPECT_EQ(r->act_2nd, c.act_2nd);
        // Only a list hit names the file by its SHA-1. The record keeps its own copy, so it can
        // still be read after the result's borrowed pointer has been cleared.
        const char *sha1 = r->virus_info_head->detected_sha1;
        if (c.sha1) {
            ASSERT_NE(sha1, nullptr);
            EXPECT_EQ(std::string(sha1), Sha1Hex(c.data));
        } else {
            EXPECT_EQ(sha1, nullptr);
        }
        EXPECT_EQ(r->detected_sha1, nullptr) << "borrowed only while the record is made";
    }
}

TEST_F(ScanCallbacks, LayerTextsOfMembersTwoLayersDown) {
    scanctrl_am_engine_t *e = Engine();
    // The infected file sits in inner.zip, which sits in outer.zip, so it is found at layer 2.
    const std::string inner = zt::make_zip({{"t.com", standard_test_string(), false, false, 0}});
    std::string path = Put("outer.zip", zt::make_zip({{"dir/inner.zip", inner, false, false, 0}}));
    struct Case {
        uint32_t option;
        const char *text;
    };
    // With option 0 the text names each container below the target, one bracket inside the other;
    // with 0x40 only the last name is left. The option changes just the text: layer and counters
    // are the same in both cases.
    for (const Case &c : {Case{0, "(dir/inner.zip(t.com))"}, Case{0x40, "(t.com)"}}) {
        SCOPED_TRACE(c.option);
        int ret = 0;
        ResultPtr r = Scan(path, e, c.option, &ret);
        ASSERT_EQ(r->nr_virus_info, 1);
        ASSERT_NE(r->virus_info_head->inner_name, nullptr);
        EXPECT_STREQ(r->virus_info_head->inner_name, c.text);
        EXPECT_EQ(r->max_layer, 2u);
        EXPECT_EQ(r->nr_virus_in_compressed_file, 1u);
    }
}

// Python's zipfile writes deflated members with data descriptors; the member
// errors then go to the error list with their layer text (option 0x10).
TEST_F(ScanCallbacks, ArchivesWrittenByPythonAndBsdtar) {
    scanctrl_am_engine_t *e = Engine();
    Put("eicar.com", standard_test_string());
    Put("clean.txt", "clean");
    const std::string py = "import zipfile\n"
                           "with zipfile.ZipFile('py.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                           "    z.write('eicar.com', 'sub/eicar.com')\n"
                           "    z.write('clean.txt')\n";
    Put("mk.py", py);
    // Both commands use bare file names, so the working folder has to be the one Put writes to.
    // They need python3 and bsdtar on the machine, and a missing tool stops the test here.
    ASSERT_EQ(system("python3 mk.py"), 0);
    ASSERT_EQ(system("bsdtar -a -cf tar.zip eicar.com clean.txt"), 0);
    for (const char *name : {"py.zip", "tar.zip"}) {
        SCOPED_TRACE(name);
        int ret = 0;
        ResultPtr r = Scan(m_work + "/" + name, e, 0, &ret);
        EXPECT_EQ(r->result_code, VESK_RESULT_DETECTION);
        // The clean member leaves no record, so the list holds the infected one alone, whichever
        // tool wrote the archive.
        EXPECT_EQ(Records(r.get()), (std::vector<Record>{{"TEST_FILE.STANDIN", 2, 3}}));
        EXPECT_EQ(r->nr_virus_in_compressed_file, 1u);
        EXPECT_GE(r->nr_plain_detection, 1) << "the clean member and the container";
    }
    int ret = 0;
    std::string enc = Put("enc.zip", zt::make_zip({{"x/s.txt", "secret", true, false, 0}}));
    ResultPtr r = Scan(enc, e, 0x10, &ret);
    // The list must hold exactly one entry before its head is read. The text has the same bracket
    // form as for detections.
    ASSERT_EQ(r->nr_error_info, 1);
    EXPECT_STREQ(r->error_info_head->text, "(x/s.txt)");
    EXPECT_EQ(r->error_info_head->error_code, ZR_RC_PASSWORD_PROTECTED);
}

TEST_F(ScanCallbacks, MembersAreRecordedAsObjectsWithOption1) {
    scanctrl_am_engine_t *e = Engine();
    std::string path = Put("m.zip", zt::make_zip({{"a/readme.txt", "hello", false, false, 0},
                                                  {"b.gif", "GIF89a....", false, false, 0}}));
    int ret = 0;
    ResultPtr r = Scan(path, e, 0x1, &ret);
    // Each object becomes one line of name, extension and major data type, with "-" for a missing
    // text, so a single comparison covers content and order.
    std::vector<std::string> got;
    for (vesk_scan_object_info *o = r->object_info_head; o != nullptr; o = o->next)
        got.push_back(std::string(o->object_name ? o->object_name : "-") + " " +
                      (o->extension ? o->extension : "-") + " " +
                      std::to_string(o->data_type_major));
    // The target itself first, from the content step (no name), then the
    // members.
    EXPECT_EQ(got,
              (std::vector<std::string>{"- - 4003", "(a/readme.txt) txt 28", "(b.gif) gif 6005"}));
    ResultPtr none = Result(path, e);
    // The same archive is scanned again with the option cleared on the result itself. The scan
    // still succeeds, so the empty list comes from the missing option and not from a failure.
    none->option = 0;
    vesk_ioplugin *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(am_engine_scanfile_local(io, e, path.c_str(), none.get()), 0);
    FreeAmscanIOPlugin(io);
    EXPECT_EQ(none->nr_object_info, 0) << "nothing recorded without option 0x1";
}

// Post-extract on a block of the engine's kind: data type 5 is kept only for
// ".com" (in any case); nothing is recorded beyond object_info_count.
TEST_F(ScanCallbacks, PostExtractTypeFiveWithoutComBecomesUnknown) {
    struct Case {
        const char *name;
        int32_t dt, sub;
        const char *ext;
    };
    // "dir/B.COM" keeps type 5 with minor type 0, while the other two become -1 with 11. In
    // "dir.x/noext" the dot belongs to the folder, so there is no extension to record.
    const Case cases[] = {
        {"dir/a.exe", -1, 11, "exe"},
        {"dir/B.COM", 5, 0, "COM"},
        {"dir.x/noext", -1, 11, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResultPtr r(vesk_event_new_scan_result(), vesk_event_free_scan_result);
        r->option = 1;
        // The hook gets nothing but this context, so the result has to be in it before the call;
        // here the second field can stay null.
        sctrl_scan_context ctx{r.get(), nullptr};
        ZRFD fd{};
        fd.dt = 5;
        ZRRESOURCE res{c.name, &fd, ZR_RTYPE_PATH, nullptr};
        EXPECT_EQ(sctrl_post_exact_arch(nullptr, &res, &ctx), 0);
        ASSERT_EQ(r->nr_object_info, 1);
        const vesk_scan_object_info *o = r->object_info_head;
        EXPECT_EQ(std::string(o->object_name), std::string("(") + c.name + ")");
        EXPECT_EQ(o->data_type_major, c.dt);
        EXPECT_EQ(o->data_type_minor, c.sub);
        if (c.ext != nullptr) {
            ASSERT_NE(o->extension, nullptr);
            EXPECT_STREQ(o->extension, c.ext);
        } else {
            EXPECT_EQ(o->extension, nullptr);
        }
    }
    ResultPtr r(vesk_event_new_scan_result(), vesk_event_free_scan_result);
    r->option = 1;
    // With a cap of 1 the first call adds the object and the second is dropped, although both are
    // the same member and both would be recorded otherwise.
    sctrl_object_info_count = 1;
    sctrl_scan_context ctx{r.get(), nullptr};
    ZRFD fd{};
    ZRRESOURCE res{"a.txt", &fd, ZR_RTYPE_PATH, nullptr};
    sctrl_post_exact_arch(nullptr, &res, &ctx);
    sctrl_post_exact_arch(nullptr, &res, &ctx);
    EXPECT_EQ(r->nr_object_info, 1);
}

// The stand-in reports members below "embeddings/" of a ZIP-based document
// to the OLE-embed hook; a script there is active content with option 0x8.
TEST_F(ScanCallbacks, EmbeddedObjectsThroughTheOleEmbedHook) {
    scanctrl_am_engine_t *e = Engine();
    // run.JS and y.js each lie in a folder named exactly "embeddings"; x.js lies in
    // "notembeddings", which only ends that way. That fits the two records expected below, and the
    // upper-case ending shows that case doesn't matter.
    const std::string doc = zt::make_zip({{"[Content_Types].xml", "<Types/>", false, false, 0},
                                          {"word/document.xml", "<w:document/>", false, false, 0},
                                          {"word/embeddings/run.JS", "var a = 1;", false, false, 0},
                                          {"word/media/notembeddings/x.js", "1", false, false, 0},
                                          {"notembeddings/embeddings/y.js", "2", false, false, 0}});
    std::string path = Put("report.docx", doc);
    struct Case {
        uint32_t option;
        int32_t code;
        std::vector<Record> records;
    };
    // Option 0x8 alone decides: with it both scripts are recorded and the code is 12, without it
    // the same document is clean with code 1.
    const Case cases[] = {
        {0x8,
         12,
         {{"QJ_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED", 12, 8},
          {"QJ_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED", 12, 8}}},
        {0, 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        int ret = 0;
        ResultPtr r = Scan(path, e, c.option, &ret);
        EXPECT_EQ(r->result_code, c.code);
        EXPECT_EQ(Records(r.get()), c.records);
    }
    // Beyond the embed scan layer nothing is reported.
    ASSERT_EQ(ZRSetOleEmbedScanLayer(e->handle, 1), 0);
    // Packing the document into another ZIP moves its scripts one layer further down, past the
    // limit of 1 just set. The result is clean even though option 0x8 is on. The limit sits on the
    // configuration engine and reaches the scan through the clone.
    std::string outer = Put("outer.zip", zt::make_zip({{"report.docx", doc, false, false, 0}}));
    int ret = 0;
    ResultPtr r = Scan(outer, e, 0x8, &ret);
    EXPECT_EQ(r->result_code, VESK_RESULT_CLEAN);
}

// Blocks no file can make: a layer beyond the block's 20 names, long names
// filling the layer text, a custom list node without a SHA-1, a target that
// is itself a member of an outer container.
TEST_F(ScanCallbacks, HandMadeBlocksStayWithinTheirBounds) {
    ResultPtr r(vesk_event_new_scan_result(), vesk_event_free_scan_result);
    r->target = strdup("/t/file");
    r->aggressiveness_level = -100;
    r->prevention_level = 1;
    // memset sets each byte, so every action in the first table is 25 and every one in the second
    // 255. The 7 expected further down can then come only from the list node.
    memset(r->action_table, 25, sizeof r->action_table);
    memset(r->ombra_action_table, 255, sizeof r->ombra_action_table);
    sctrl_scan_context ctx{r.get(), nullptr};
    const std::string longname(500, 'n');
    ZRPFCB b;
    memset(&b, 0, sizeof b);
    b.ctx = &ctx;
    // All name slots get valid text of 500 characters. Any slot the code reads is good to read,
    // and a single name is already enough to overfill the layer text.
    for (int i = 0; i < ZR_MAX_LAYER; i++)
        b.name[i] = longname.c_str();
    b.file_name = "leaf";
    // The node gives the detection an action of 7 and the list name but no SHA-1, so the record
    // has to do without one.
    ZRDETNODE node{1, ZR_DET_CDF, nullptr, nullptr, 7, nullptr, "LISTED"};
    ZRVINFO vi{};
    snprintf(vi.name, sizeof vi.name, "CDF_LISTED");
    vi.layout = ZR_VINFO_LAYOUT;
    vi.list = &node;
    b.vinfo = &vi;
    b.status = 1;
    // The first value is the last valid index of the name array, the second is one past it and the
    // third is far outside. Each must give a text of exactly SCTRL_LAYER_TEXT_MAX characters
    // without reading beyond the array.
    for (int layer : {ZR_MAX_LAYER - 1, ZR_MAX_LAYER, 1000}) {
        SCOPED_TRACE(layer);
        b.layer = layer;
        int action = ZR_ACTION_REPORT;
        EXPECT_EQ(sctrl_process_file(nullptr, &b, ZR_TIME_SCANNED, &action), 0);
        // Each call appends one record, so the tail is the one just made and has to exist before
        // it is read.
        ASSERT_NE(r->virus_info_tail, nullptr);
        const std::string text = r->virus_info_tail->inner_name;
        EXPECT_EQ(text.size(), static_cast<size_t>(SCTRL_LAYER_TEXT_MAX));
        EXPECT_EQ(text.substr(0, 2), "(n");
        EXPECT_EQ(r->virus_info_tail->detected_sha1, nullptr) << "no SHA-1 in the node";
        EXPECT_EQ(r->detections[VESK_DETECTION_CDF].detected_sha1, nullptr);
        EXPECT_EQ(r->act_1st, 7) << "the list's own action with override 255";
    }

    // With one parent layer the engine's target is layer 1 of the whole.
    const char *parents[] = {"outer.zip"};
    // The parent's name comes first and the file's own name last, which gives "(outer.zip(leaf))"
    // at layer 1. The text in slot 1, "mid.zip", does not appear.
    r->parent_layer_count = 1;
    r->parent_layer_names = const_cast<char **>(parents);
    b.layer = 1;
    b.name[1] = "mid.zip";
    b.file_name = "leaf";
    int action = ZR_ACTION_REPORT;
    EXPECT_EQ(sctrl_process_file(nullptr, &b, ZR_TIME_SCANNED, &action), 0);
    EXPECT_STREQ(r->virus_info_tail->inner_name, "(outer.zip(leaf))");
    // This call had layer 1, so 1000 shows that the maximum over the calls is kept and not the
    // latest value.
    EXPECT_EQ(r->max_layer, 1000u) << "the largest layer seen";

    // Missing blocks and results are refused quietly.
    EXPECT_EQ(sctrl_process_file(nullptr, nullptr, ZR_TIME_SCANNED, &action), 0);
    // A block of zeros has a null ctx, so there is no result to write to, and the hook still
    // returns 0.
    ZRPFCB empty;
    memset(&empty, 0, sizeof empty);
    EXPECT_EQ(sctrl_process_file(nullptr, &empty, ZR_TIME_SCANNED, &action), 0);
}

// Time-1 reports of errors (an action other than -1) and the advanced file
// information records: blocks of the engine's kind, which the stand-in
// never sends.
TEST_F(ScanCallbacks, ErrorReportsAndAdvancedFileInformation) {
    struct Case {
        int32_t status, layer;
        uint32_t option;
        int unscannable, skipped, error_infos;
    };
    // A password and the extract limit count as unscannable, a failed cloud query and a read error
    // as skipped. An entry in the error list needs both option 0x10 and a layer above 0: the read
    // error has the option but layer 0, the extract limit has layer 2 but no option.
    const Case cases[] = {
        {ZR_RC_PASSWORD_PROTECTED, 1, 0x10, 1, 0, 1},
        {ZR_RC_CLOUD_QUERY_ERR, 1, 0x10, 0, 1, 1},
        {ZR_RC_READ_ERR, 0, 0x10, 0, 1, 0},
        {ZR_RC_EXTRACT_COUNT_LIMIT, 2, 0, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        ResultPtr r(vesk_event_new_scan_result(), vesk_event_free_scan_result);
        r->option = c.option;
        sctrl_scan_context ctx{r.get(), nullptr};
        ZRPFCB b;
        // The zeroed block holds no detection, so the status alone drives the hook.
        memset(&b, 0, sizeof b);
        b.ctx = &ctx;
        b.status = c.status;
        b.layer = c.layer;
        b.name[1] = "m";
        b.file_name = "leaf";
        int action = 0;
        EXPECT_EQ(sctrl_process_file(nullptr, &b, ZR_TIME_SCANNED, &action), 0);
        EXPECT_EQ(r->error_code, c.status);
        EXPECT_EQ(r->nr_unscannable, c.unscannable);
        EXPECT_EQ(r->skipped, c.skipped);
        EXPECT_EQ(r->nr_error_info, c.error_infos);
        // nr_error stays 0 even where an entry was added, so it is no count of the list;
        // nr_error_info is.
        EXPECT_EQ(r->nr_error, 0u);
    }

    struct Afi {
        int32_t dt, sub, error_code;
        uint32_t flag;
        int32_t want_error, want_unscannable;
    };
    // Only the first row turns into a password error: type 1 with minor type 6, the flag set and
    // no error so far. Without the flag or with minor type 5 nothing changes, and an error already
    // there, -1 in the last row, is kept.
    const Afi afis[] = {
        {1, 6, 0, 1, ZR_RC_PASSWORD_PROTECTED, 1},
        {1, 6, 0, 0, 0, 0},
        {1, 5, 0, 1, 0, 0},
        {1, 6, -1, 1, -1, 0},
    };
    for (const Afi &a : afis) {
        SCOPED_TRACE(a.flag);
        ResultPtr r(vesk_event_new_scan_result(), vesk_event_free_scan_result);
        r->data_type_major = a.dt;
        r->data_type_minor = a.sub;
        r->error_code = a.error_code;
        sctrl_scan_context ctx{r.get(), nullptr};
        // The record with ID 0 ends the list. ID 99 is not known to the hook, which logs it and
        // still returns 0.
        const ZRAFIREC list[] = {{AFI_BASIC_ID, 0, 0, 0, nullptr},
                                 {AFI_PW_PROTECT_ID, 4, a.flag, 0, nullptr},
                                 {99, 0, 0, 0, nullptr},
                                 {0, 0, 0, 0, nullptr}};
        // The capture has to exist before the call, or the line about ID 99 would be missed.
        LogCapture log;
        EXPECT_EQ(sctrl_adv_file_info_callback(nullptr, list, &ctx), 0);
        EXPECT_EQ(r->error_code, a.want_error);
        EXPECT_EQ(r->nr_unscannable, a.want_unscannable);
        EXPECT_TRUE(log.Has("[SCAN] Unexpected AFI ID=99")) << log.All();
    }
}

// Scans on several threads over one configuration engine: each takes its own
// clone, every clone is quit, and every result is its own.
TEST_F(ScanCallbacks, ParallelScansEachOnTheirOwnClone) {
    scanctrl_am_engine_t *e = Engine();
    const std::string dirty = Put("dirty.com", standard_test_string());
    const std::string clean = Put("clean.txt", "clean enough");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; i++) {
                // Odd sums take the infected file and even ones the clean file, so both kinds are
                // scanned at the same moment from different threads.
                const bool infected = (t + i) % 2 != 0;
                const std::string &path = infected ? dirty : clean;
                // The result and the plug-in belong to one scan alone; the threads share just the
                // configuration engine and the two files.
                ResultPtr r = Result(path, e);
                vesk_ioplugin *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
                am_engine_scanfile_local(io, e, path.c_str(), r.get());
                FreeAmscanIOPlugin(io);
                const int want = infected ? VESK_RESULT_DETECTION : VESK_RESULT_CLEAN;
                // The count is checked beside the code, since a detection that slipped over from
                // another thread would raise nr_virus to 2 or give a clean file a 1.
                if (r->result_code != want || r->nr_virus != (infected ? 1u : 0u))
                    wrong++;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    // After 40 scans only two handles more than at the start may be alive, so each clone has been
    // quit.
    EXPECT_EQ(ZRStandin_LiveHandles(), m_live + 2) << "the base and the configuration engine";
}

} // namespace
