// Detection reporting: scan results built with the framework's allocators,
// converted into records and sent to the agent stand-in.
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <tinyxml2.h>

#include <map>

#include "am_detection_report.h"
#include "am_event.h"
#include "evt_agent_fixture.h"
#include "vesk_cmdhandler.h"

using KvaPluginAm::CSqlAmEvent;

namespace {

// A scan result owned by the test, freed with the framework's own function.
struct Result {
    // The defaults describe a detection found with configuration 7 in profile 2, at a level of
    // -100 that is reported as empty. Tests change only what they examine. The object owns r and
    // must not be copied, or both copies would free it.
    Result() : r(vesk_event_new_scan_result()) {
        snprintf(r->vm_uuid, sizeof r->vm_uuid, "%s", "vm-1");
        r->profile_type = 2;
        r->result_code = VESK_RESULT_DETECTION;
        r->config_id = 7;
        r->aggressiveness_level = -100;
        r->target = strdup("/data/sample/infected.txt");
    }
    ~Result() { vesk_event_free_scan_result(r); }
    // Appends at the tail, so detections are reported in the order they were added. The returned
    // reference points to a heap node and stays valid until the Result is destroyed, so callers
    // can fill in further fields.
    vesk_scan_virus_info &Add(const char *name) {
        auto *d = static_cast<vesk_scan_virus_info *>(calloc(1, sizeof(vesk_scan_virus_info)));
        snprintf(d->name, sizeof d->name, "%s", name);
        d->malware_type = 3;
        // An empty list has no tail, so the first node becomes the head as well. The tail and the
        // count have to be updated with it.
        if (r->virus_info_tail != nullptr)
            r->virus_info_tail->next = d;
        else
            r->virus_info_head = d;
        r->virus_info_tail = d;
        r->nr_virus_info++;
        return *d;
    }
    // Frees the old path first, since the field owns its string. Null leaves the result without a
    // target.
    void SetTarget(const char *t) {
        free(r->target);
        r->target = t != nullptr ? strdup(t) : nullptr;
    }
    vesk_scan_result *r;
};

// The record's attributes by name, read back with tinyxml2.
std::map<std::string, std::string> Attrs(const std::string &xml) {
    return RecordAttrs(xml, "AntiMalwareEvent");
}

// Converts one detection and returns the record as XML text. The machine id is handed back only
// when the caller asks for it.
std::string Converted(const vesk_scan_result *r, const vesk_scan_virus_info *d,
                      std::string *vm = nullptr) {
    CSqlAmEvent rec;
    KvAm_VmId id;
    // Filled with a visible character and no NUL, so an id that the conversion failed to write or
    // terminate would show up as trailing x's.
    memset(id, 'x', sizeof id);
    EXPECT_EQ(convert_am_event(r, d, id, rec), 0);
    if (vm != nullptr)
        *vm = std::string(id, strnlen(id, sizeof id));
    // Bounded by the field, so even an id without a terminator is not read past its end.
    std::string s;
    rec.PrintTo(s, 0, false);
    return s;
}

std::string Print(const CSqlAmEvent &rec) {
    std::string s;
    rec.PrintTo(s, 0, false);
    return s;
}

// Looks at the first detection only. Each call converts again, so a test may change the result
// between two calls.
std::map<std::string, std::string> Fields(const Result &res) {
    return Attrs(Converted(res.r, res.r->virus_info_head));
}

// Sets LC_CTYPE for one test and puts the old one back.
class Locale {
  public:
    // The old name is copied before the locale changes, because a later setlocale call may
    // overwrite the string it returned.
    explicit Locale(const char *name) : m_old(setlocale(LC_CTYPE, nullptr)) {
        m_ok = setlocale(LC_CTYPE, name) != nullptr;
    }
    ~Locale() { setlocale(LC_CTYPE, m_old.c_str()); }
    // False when the system lacks the locale. The old one then stays in force, so a test has to
    // check this before it relies on the conversion.
    bool ok() const { return m_ok; }

  private:
    std::string m_old;
    bool m_ok = false;
};

class Reporting : public EvtAgent {
  protected:
    // Through the module's event switch, as the framework delivers it.
    static void Deliver(vesk_scan_result *r) {
        // The event only borrows the result. Its destructor does nothing, because a real one would
        // free the result here and the test's Result would free it a second time. A null result is
        // passed on as an event without data.
        vesk_event *ev = vesk_event_alloc(0);
        ev->type = VESK_EVENT_CMDHANDLER_SCAN_VM_RESULT;
        ev->data = r;
        ev->data_free = [](void *) {}; // the test's Result frees it
        ev->dst_id = VESK_MODULE_CMD_HANDLER;
        ev->src_id = VESK_MODULE_ODSCAN;
        EXPECT_EQ(cmd_handler_module_receive_event(nullptr, ev, nullptr, nullptr), 0);
        vesk_event_release(ev);
    }
};

} // namespace

TEST(ScanAction, TablesWithAndWithoutAConfiguration) {
    // Each row gives one action and the code expected from both tables. Action 0 depends on the
    // profile in the first table: 5 in profile 1, but 1 in profiles 2 and 3. The table without a
    // configuration gives 5 in every case. Values neither table knows, such as 9, -1 and 255, give
    // 0.
    const struct {
        int action, profile, agent, withoutConfig;
    } rows[] = {
        {0, 1, 5, 5}, {0, 2, 1, 5}, {0, 3, 1, 5},  {1, 1, 0, 0}, {2, 2, 3, 3},  {3, 2, 4, 4},
        {4, 2, 2, 2}, {5, 2, 6, 0}, {25, 1, 1, 1}, {9, 2, 0, 0}, {-1, 2, 0, 0}, {255, 1, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.action) + " in profile " + std::to_string(row.profile));
        EXPECT_EQ(convert_scan_action(row.action, row.profile), row.agent);
        EXPECT_EQ(convert_scan_action_without_config(row.action), row.withoutConfig);
    }
}

TEST(ConvertAmEvent, FileActionsFollowTheConfigurationAndProfile) {
    // A config of -1 means the result has no configuration, and the fixed table is used. The first
    // and second actions are converted separately, each by the same rule.
    const struct {
        int config, profile, act1, act2;
        const char *want1, *want2;
    } rows[] = {
        {7, 1, 0, 2, "5", "3"},  // a real-time deny
        {7, 2, 0, 4, "1", "2"},  // the same deny in a manual scan
        {7, 2, 5, 25, "6", "1"}, // 5 maps to 6 with a configuration
        {-1, 2, 5, 0, "0", "5"}, // the fixed table: 5 gives 0, deny 5 in any profile
        {-1, 1, 3, 1, "4", "0"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.config) + "/" + std::to_string(row.act1));
        Result res;
        res.r->config_id = row.config;
        res.r->profile_type = (uint16_t)row.profile;
        res.r->act_1st = (uint8_t)row.act1;
        res.r->act_2nd = (uint8_t)row.act2;
        res.r->act_1st_error_code = 0;
        // The error codes are copied as they are. Only the actions go through a table, so 13 must
        // come out as 13.
        res.r->act_2nd_error_code = 13;
        res.Add("TEST_FILE.STANDIN");
        auto f = Fields(res);
        EXPECT_EQ(f["scanAction1"], row.want1);
        EXPECT_EQ(f["scanAction2"], row.want2);
        EXPECT_EQ(f["scanResultAction1"], "0");
        EXPECT_EQ(f["scanResultAction2"], "13");
        EXPECT_EQ(f["amConfigId"], std::to_string(row.config));
    }
}

TEST(ConvertAmEvent, FilledRecordCarriesTheResultInOrder) {
    Result res;
    res.r->process_id = 4242;
    res.r->process_image_path = strdup("/usr/bin/cat");
    res.r->process_chain = strdup("[{\"pid\":1}]");
    res.r->container_id = strdup("c0ffee");
    res.r->file_md5 = strdup("d41d8cd98f00b204e9800998ecf8427e");
    res.r->file_sha1 = strdup("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    res.r->file_sha256 = strdup("e3b0");
    res.r->quarantine_info = strdup("q-1");
    res.r->quarantine_size = 123;
    res.r->quarantine_type = 2;
    res.r->error_code = 0;
    // Has the top bit set on purpose. Printed as unsigned it gives 4294967280, while a signed
    // conversion would give -16.
    res.r->AuEngineType = 0xfffffff0u;
    snprintf(res.r->engine_version, sizeof res.r->engine_version, "%s", "1.2.3");
    snprintf(res.r->pattern_version, sizeof res.r->pattern_version, "%s", "20261219");
    // Set although the aggressiveness level is -100. The attribute for that level must stay empty
    // and not borrow this value.
    res.r->ombra_detection_level = 2;
    res.r->target_size = 68;
    res.r->data_type_major = 7;
    res.r->data_type_minor = 1;
    vesk_scan_virus_info &d = res.Add("TEST_FILE.STANDIN");
    // File times go from nanoseconds to milliseconds and are cut, not rounded: 1500000000 gives
    // 1500 and 2999999999 gives 2999.
    d.ctime_ns = 1500000000;
    d.mtime_ns = 2999999999;
    d.detected_sha1 = strdup("ABCDEF");
    std::string vm;
    const std::string xml = Converted(res.r, &d, &vm);
    EXPECT_EQ(vm, "vm-1");
    // rfind with position 0 tests only the start of the text, so recordTime must be the first
    // attribute.
    EXPECT_EQ(xml.rfind("<AntiMalwareEvent recordTime=\"", 0), 0u) << xml;
    // The order of the attributes is checked on the raw text, because the map used below sorts
    // them by name. The scanType of 1 comes from profile 2.
    EXPECT_NE(xml.find("\" amConfigId=\"7\" malwareName=\"TEST_FILE.STANDIN\" "
                       "infectedFilePath=\"/data/sample/infected.txt\" containerId=\"c0ffee\" "
                       "scanType=\"1\""),
              std::string::npos)
        << xml;
    auto f = Attrs(xml);
    const std::map<std::string, std::string> want = {
        {"quarantineFileId", "q-1"},
        {"quarantineFileSizeBytes", "123"},
        {"quarantineType", "2"},
        {"virusMajorType", "3"},
        {"engineType", "4294967280"},
        {"engineVersion", "1.2.3"},
        {"patternVersion", "20261219"},
        {"ombraDetectionLevel", "2"},
        {"fileSHA1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"fileMD5", "d41d8cd98f00b204e9800998ecf8427e"},
        {"fileSHA256", "e3b0"},
        {"detectedSHA1", "ABCDEF"},
        {"creationTime", "1500"},
        {"modificationTime", "2999"},
        {"processPid", "4242"},
        {"processImagePath", "/usr/bin/cat"},
        {"processChainInfo", "[{\"pid\":1}]"},
        {"infectedFileBaseName", "infected.txt"},
        {"infectedFileSize", "68"},
        {"infectedFileTrueType", "7"},
        {"infectedFileSubTrueType", "1"},
        {"remoteAccess", "false"},
        {"detectionAggressivenessLevel", ""},
        {"errorCode", "0"},
    };
    for (const auto &w : want)
        EXPECT_EQ(f[w.first], w.second) << w.first;
    // Whole seconds expressed in milliseconds. The tolerance of 5000 covers the time between the
    // conversion and this line.
    const int64_t now = (int64_t)time(nullptr) * 1000;
    EXPECT_NEAR(std::stoll(f["recordTime"]), now, 5000);
    EXPECT_EQ(std::stoll(f["recordTime"]) % 1000, 0) << "whole seconds";
    EXPECT_NEAR(std::stoll(f["detectionTime"]), now, 5000);
    // Never set by this module: not written.
    for (const char *absent : {"eventId", "uuid", "infectedFileInCompressedFile", "userSid",
                               "filterCRC", "objProcessIntegrityLevel", "extraInfo"})
        EXPECT_EQ(f.count(absent), 0u) << absent;
}

TEST(ConvertAmEvent, AbsentTextsStayNull) {
    Result res;
    // Without a target both the path and the base name must be missing, which is different from
    // being present and empty.
    res.SetTarget(nullptr);
    res.Add("TEST_FILE.STANDIN");
    auto f = Fields(res);
    // Tested with count, because reading f[absent] would insert an empty entry and could not tell
    // a missing attribute from an empty one.
    for (const char *absent :
         {"infectedFilePath", "containerId", "infectedFileBaseName", "quarantineFileId",
          "quarantineFileSizeBytes", "fileMD5", "fileSHA1", "fileSHA256", "detectedSHA1",
          "processImagePath", "processChainInfo"})
        EXPECT_EQ(f.count(absent), 0u) << absent;
    EXPECT_EQ(f["malwareName"], "TEST_FILE.STANDIN");
    EXPECT_EQ(f.count("detectionAggressivenessLevel"), 1u) << "always present";
    EXPECT_EQ(f.count("remoteAccess"), 1u) << "always present";
    CSqlAmEvent untouched;
    // Holds a known text, so the check below proves that a refused call leaves the caller's id
    // alone.
    KvAm_VmId vm = "unchanged";
    EXPECT_EQ(convert_am_event(nullptr, res.r->virus_info_head, vm, untouched), -1);
    EXPECT_STREQ(vm, "unchanged");
    // The record also stays as constructed, and one with nothing set prints no attributes.
    EXPECT_EQ(Attrs(Print(untouched)).size(), 0u);
}

TEST(ConvertAmEvent, ArchiveRuleReportsTheDetectionsOwnActions) {
    // The detection's own actions are reported when it lies inside an archive (layer above 0), the
    // outer action succeeded, the result code is 2, and one of its two actions was a clean (3) or
    // a delete (4) that ended with 0. Each false row breaks one of these conditions. In the third
    // row the first action failed with 9, but the delete after it succeeded, which is enough.
    const struct {
        const char *what;
        uint32_t layer;
        int32_t outerStatus, resultCode;
        uint8_t d1, d2;
        int32_t d1r, d2r;
        bool detectionActions;
    } rows[] = {
        {"cleaned inside", 1, 0, 2, 3, 0, 0, 0, true},
        {"deleted inside", 2, 0, 2, 4, 0, 0, 0, true},
        {"second action deleted", 1, 0, 2, 0, 4, 9, 0, true},
        {"in the file itself", 0, 0, 2, 3, 0, 0, 0, false},
        {"outer action failed", 1, 1, 2, 3, 0, 0, 0, false},
        {"clean failed, no second", 1, 0, 2, 3, 0, 5, 0, false},
        {"second action failed too", 1, 0, 2, 0, 3, 9, 1, false},
        {"not a detection result", 1, 0, 3, 3, 0, 0, 0, false},
        {"quarantined inside", 1, 0, 2, 2, 0, 0, 0, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Result res;
        res.r->max_layer = row.layer;
        res.r->last_action_status = row.outerStatus;
        res.r->result_code = row.resultCode;
        res.r->config_id = -1; // the detection's actions use the profile's table all the same
        // The file's own actions differ from those of the detection, so the reported codes show
        // which pair was used. By the fixed table 2 gives 3 and 0 gives 5.
        res.r->act_1st = 2;
        res.r->act_2nd = 0;
        res.r->act_1st_error_code = 0;
        res.r->act_2nd_error_code = 0;
        res.r->quarantine_info = strdup("q-file");
        res.r->quarantine_size = 99;
        vesk_scan_virus_info &d = res.Add("TEST_FILE.STANDIN");
        d.act_1st = row.d1;
        d.act_2nd = row.d2;
        d.act_1st_error_code = row.d1r;
        d.act_2nd_error_code = row.d2r;
        auto f = Fields(res);
        if (row.detectionActions) {
            // For the row "cleaned inside" the actions 3 and 0 become 4 and 1. The fixed table
            // would turn that 0 into 5, so the second value shows which table was used.
            EXPECT_EQ(f["scanAction1"], std::to_string(convert_scan_action(row.d1, 2)));
            EXPECT_EQ(f["scanAction2"], std::to_string(convert_scan_action(row.d2, 2)));
            EXPECT_EQ(f["scanResultAction1"], std::to_string(row.d1r));
            EXPECT_EQ(f["scanResultAction2"], std::to_string(row.d2r));
            // The quarantine data describes the outer file, so it is left out when the detection's
            // actions are reported, even though the result carries it.
            EXPECT_EQ(f.count("quarantineFileId"), 0u);
            EXPECT_EQ(f.count("quarantineFileSizeBytes"), 0u);
            EXPECT_EQ(f.count("quarantineType"), 0u);
        } else {
            EXPECT_EQ(f["scanAction1"], "3") << "the file's quarantine";
            EXPECT_EQ(f["scanAction2"], "5") << "deny, by the fixed table";
            EXPECT_EQ(f["quarantineFileId"], "q-file");
            EXPECT_EQ(f["quarantineFileSizeBytes"], "99");
        }
    }
}

TEST(ConvertAmEvent, ScanTypeAggressivenessAndRemoteAccess) {
    // The scan kind decides how the profile is read. For kind 0, profiles 1, 2 and 3 give 0, 1 and
    // 2. For kind 3, profile 5 gives 1. The remaining combinations here give 0.
    const struct {
        uint16_t kind, profile;
        const char *scanType;
    } types[] = {{0, 1, "0"}, {0, 2, "1"}, {0, 3, "2"}, {0, 4, "0"},
                 {3, 5, "1"}, {3, 2, "0"}, {3, 4, "0"}};
    for (const auto &t : types) {
        Result res;
        res.r->scan_kind = t.kind;
        res.r->profile_type = t.profile;
        res.Add("X");
        EXPECT_EQ(Fields(res)["scanType"], t.scanType) << t.kind << "/" << t.profile;
    }
    // A level of -100 prints as empty. A level of 0 gives way to the engine's level, so 0 with 3
    // prints 3. Any other level wins over the engine's, and the text is cut to four characters, so
    // 12345 becomes 1234.
    const struct {
        int32_t level, engine;
        const char *want;
    } levels[] = {{-100, 3, ""}, {0, 3, "3"},   {12345, 3, "1234"},
                  {7, 3, "7"},   {-5, 0, "-5"}, {0, 0, "0"}};
    for (const auto &l : levels) {
        Result res;
        res.r->aggressiveness_level = l.level;
        res.r->ombra_detection_level = l.engine;
        res.Add("X");
        auto f = Fields(res);
        // Checked before the value, because f[...] would create a missing attribute as empty and
        // the row for -100 would pass wrongly.
        ASSERT_EQ(f.count("detectionAggressivenessLevel"), 1u) << l.level;
        EXPECT_EQ(f["detectionAggressivenessLevel"], l.want) << l.level;
    }
    // Of the four volume types tested only 2 counts as remote access.
    for (uint8_t kind : {0, 1, 2, 3}) {
        Result res;
        res.r->volume_type = kind;
        res.Add("X");
        EXPECT_EQ(Fields(res)["remoteAccess"], kind == 2 ? "true" : "false") << (int)kind;
    }
}

TEST(ConvertAmEvent, PathJoinUsesTheOffsetOnlyWithinThePath) {
    Locale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    // The offset counts bytes from the start. Offset 6 skips "/mnt/c" and leaves "/dir/a.zip",
    // which follows the prefix "C:". Offset 16 is the last valid one and leaves nothing after the
    // prefix.
    const char *target = "/mnt/c/dir/a.zip"; // 16 bytes
    // The offset applies only when the form is 1, the volume is not remote and the offset lies
    // within the path. In the other rows the whole target is kept. The prefix is put in front even
    // when no offset applies, and the inner name is appended exactly as it stands, with no
    // separator added.
    const struct {
        const char *what;
        uint8_t kind, form;
        int32_t offset;
        const char *prefix, *inner, *path, *base;
    } rows[] = {
        {"inside", 0, 1, 6, "C:", "/x/t.com", "C:/dir/a.zip/x/t.com", "a.zip"},
        {"at the end", 0, 1, 16, "C:", nullptr, "C:", "a.zip"},
        {"past the end", 0, 1, 17, "", nullptr, "/mnt/c/dir/a.zip", "a.zip"},
        {"far past the end", 0, 1, 1 << 30, "", nullptr, "/mnt/c/dir/a.zip", "a.zip"},
        {"negative", 0, 1, -3, "", nullptr, "/mnt/c/dir/a.zip", "a.zip"},
        {"zero", 0, 1, 0, "", "|in", "/mnt/c/dir/a.zip|in", "a.zip"},
        {"path form not 1", 0, 0, 6, "", nullptr, "/mnt/c/dir/a.zip", "a.zip"},
        {"remote access", 2, 1, 6, "", nullptr, "/mnt/c/dir/a.zip", "a.zip"},
        {"prefix of five bytes", 0, 0, 0, "ABCDE", nullptr, "ABCDE/mnt/c/dir/a.zip", "a.zip"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Result res;
        res.SetTarget(target);
        res.r->volume_type = row.kind;
        res.r->volume_resolved = row.form;
        res.r->mount_prefix_len = row.offset;
        // Copies no terminator, so the five-byte row checks that a prefix is read by its length
        // limit and not up to a NUL placed behind it.
        memcpy(res.r->volume_name, row.prefix, strnlen(row.prefix, 5));
        vesk_scan_virus_info &d = res.Add("X");
        if (row.inner != nullptr)
            d.inner_name = strdup(row.inner);
        auto f = Fields(res);
        EXPECT_EQ(f["infectedFilePath"], row.path);
        // The base name ignores the inner name. The first row gives a.zip and not t.com.
        EXPECT_EQ(f["infectedFileBaseName"], row.base) << "from the target as stored";
    }
    // The base name is what follows the last slash. Without a slash it is the whole target, and
    // after a trailing slash it is empty but still written.
    const struct {
        const char *target, *base;
    } bases[] = {{"/a/b/c.exe", "c.exe"}, {"c.exe", "c.exe"}, {"/a/b/", ""}, {"/", ""}};
    for (const auto &b : bases) {
        Result res;
        res.SetTarget(b.target);
        res.Add("X");
        auto f = Fields(res);
        ASSERT_EQ(f.count("infectedFileBaseName"), 1u) << b.target;
        EXPECT_EQ(f["infectedFileBaseName"], b.base) << b.target;
    }
}

TEST(ConvertAmEvent, PathDecodesInTheProcessLocale) {
    // Each byte the locale cannot decode becomes one question mark and decoding goes on after it,
    // so the sequence cut after two bytes gives two marks. The literal with 0xFF is split because
    // the letter a after it would otherwise be read as part of the hex escape.
    const struct {
        const char *locale, *target, *path;
    } rows[] = {
        {"C.UTF-8", "/d/caf\xC3\xA9.txt", "/d/caf\xC3\xA9.txt"},
        {"C.UTF-8",
         "/d/\xFF"
         "a\xE9.txt",
         "/d/?a?.txt"},
        {"C.UTF-8", "/d/cut\xE2\x82", "/d/cut??"},
        {"C", "/d/caf\xC3\xA9.txt", "/d/caf??.txt"},
        {"C", "/d/plain.txt", "/d/plain.txt"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.locale) + " " + row.path);
        // Lives for one pass of the loop, so the old locale is back before the next row sets its
        // own.
        Locale loc(row.locale);
        ASSERT_TRUE(loc.ok());
        Result res;
        res.SetTarget(row.target);
        res.Add("X");
        auto f = Fields(res);
        EXPECT_EQ(f["infectedFilePath"], row.path) << "never empty for a bad byte";
    }
}

TEST(ConvertAmEvent, DetectionNameIsReadWithinItsField) {
    Result res;
    vesk_scan_virus_info &d = res.Add("");
    // Overwrites the terminator too. The expected name is exactly as long as the field, so reading
    // on into the next member would make it longer.
    memset(d.name, 'N', sizeof d.name); // no NUL in the field
    EXPECT_EQ(Fields(res)["malwareName"], std::string(sizeof d.name, 'N'));
    memset(res.r->engine_version, 'E', sizeof res.r->engine_version);
    EXPECT_EQ(Fields(res)["engineVersion"], std::string(sizeof res.r->engine_version, 'E'));
}

TEST_F(Reporting, OneRecordPerDetectionWithoutThePacpNames) {
    StartAgent({});
    LogCapture log;
    // Delivered first, so that a frame sent for it by mistake would take the place of f[0].
    Result none; // no detections: nothing is sent
    Deliver(none.r);
    Result res;
    res.r->process_id = 77;
    // Names that begin with PACP_ stand both before and after the real detection. Skipping one
    // must not end the walk through the list.
    res.Add("PACP_x");
    res.Add("TEST_FILE.STANDIN");
    res.Add("PACP_STANDIN.PACKED");
    Deliver(res.r);
    Result second;
    second.Add("SECOND.STANDIN");
    Deliver(second.r);
    std::vector<RecordedFrame> f = WaitFrames(2);
    ASSERT_EQ(f.size(), 2u) << AgentOut();
    EXPECT_EQ(f[0].type, 2);
    EXPECT_EQ(f[0].channel, "am");
    EXPECT_EQ(f[0].vm, "vm-1");
    EXPECT_EQ(f[0].flags, 0u);
    EXPECT_EQ(Attrs(f[0].body)["malwareName"], "TEST_FILE.STANDIN");
    EXPECT_EQ(Attrs(f[1].body)["malwareName"], "SECOND.STANDIN");
    // Consecutive sequence numbers show that no frame was sent between the two records, not even
    // for a skipped name.
    EXPECT_EQ(f[1].seq, f[0].seq + 1);
    // A NULL image path prints as "".
    EXPECT_TRUE(log.Has("kvam_amEvent(vm-1,'TEST_FILE.STANDIN',3, 77, )")) << log.All();
    // The skipped names must not reach the log either.
    EXPECT_FALSE(log.Has("PACP_")) << log.All();
}

TEST_F(Reporting, FailedSendIsLoggedAndTheNextDetectionStillGoes) {
    LogCapture log; // no agent listens
    Result res;
    res.Add("FIRST.STANDIN");
    // Changes the type from the default of 3, so that the two failure lines differ in more than
    // the name.
    res.Add("SECOND.STANDIN").malware_type = 5;
    Deliver(res.r);
    // Each detection reports its own failure. The second line proves that the loop went on after
    // the first send had failed.
    EXPECT_TRUE(log.Has("kvam_amEvent(vm-1,'FIRST.STANDIN',3) failed: -1")) << log.All();
    EXPECT_TRUE(log.Has("kvam_amEvent(vm-1,'SECOND.STANDIN',5) failed: -1")) << log.All();
    // Must be accepted without a crash. Deliver itself checks that the switch still answers 0.
    Deliver(nullptr); // an event without a result
}

TEST_F(Reporting, FileNameThatWouldInjectAnAttributeArrivesAsOneValue) {
    Locale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    StartAgent({});
    // The quote would end the attribute and start a second one if it were written unescaped. The
    // name holds no slash, so it is also the expected base name.
    const std::string name = "a\" eventId=\"1 <b> & \t'x'";
    const std::string target = "/data/" + name;
    Result res;
    res.SetTarget(target.c_str());
    res.r->process_image_path = strdup("/bin/x\" uuid=\"2");
    res.Add("TEST_FILE.STANDIN").inner_name = strdup("/in<ner>&");
    Deliver(res.r);
    std::vector<RecordedFrame> f = WaitFrames(1);
    ASSERT_EQ(f.size(), 1u) << AgentOut();
    auto a = Attrs(f[0].body);
    // If a value had broken out of its quotes, the parser would have found an attribute with this
    // name.
    EXPECT_EQ(a.count("eventId"), 0u) << f[0].body;
    EXPECT_EQ(a.count("uuid"), 0u) << f[0].body;
    // The parser turns the references back into characters, so the path must equal the original
    // byte for byte, inner name included.
    EXPECT_EQ(a["infectedFilePath"], target + "/in<ner>&");
    EXPECT_EQ(a["infectedFileBaseName"], name);
    EXPECT_EQ(a["processImagePath"], "/bin/x\" uuid=\"2");
    // XML parsers replace a raw tab in an attribute value with a space. Written as a character
    // reference it survives the reading.
    EXPECT_EQ(f[0].body.find('\t'), std::string::npos) << "a tab travels as a reference";
}
