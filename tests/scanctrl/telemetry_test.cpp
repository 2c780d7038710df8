// The engine layer's telemetry service and read-out, the engine and pattern
// version replies, the file-type query through the meta-inventory utility
// and the timing record, over the stand-in engine and utility.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/test_support.h"
#include "CatalogUtil.h"
#include "am_engine_manager.h"
#include "am_engine_settings.h"
#include "am_engine_telemetry.h"
#include "amscan_ioplugin.h"
#include "vesk_event.h"
#include "vesk_patterns_version.h"
#include "zr_standin.h"

namespace {

// One signature line shared by each pattern file written here; the tests compare versions and
// times, so the families need no records of their own.
constexpr const char kRecord[] = "sig T.A 0 3 2 - 5a522d4d475254455354 Trojan\n";
constexpr int64_t kNow = -1; // the record carries the time of the call

struct Family {
    const char *prefix;
    uint32_t version;
    int64_t mtime;
};

// Writes one pattern file per family into the working directory and sets its modification time,
// which the version reply is later expected to carry. An ASSERT can only return from a void
// function, so this helper returns nothing, and a failure in it marks the test as failed without
// ending the caller.
void WriteFamilies(const std::vector<Family> &families) {
    for (const Family &f : families) {
        ASSERT_EQ(ZRStandin_WritePatternFile(".", f.prefix, f.version, kRecord), 0) << f.prefix;
        char name[64];
        // The file name ends in the middle three digits of the version, zero-padded: 1234567 / 100
        // = 12345, % 1000 = 345 gives "mxr$vpn.345", and 4400001 gives "kwoptn.000". The "remove"
        // entry of the cases relies on this form.
        snprintf(name, sizeof name, "%s%03u", f.prefix, (f.version / 100) % 1000);
        struct utimbuf t = {(time_t)f.mtime, (time_t)f.mtime};
        ASSERT_EQ(utime(name, &t), 0) << name;
    }
}

// A fixed time must match exactly. For kNow the value must lie between the two clock readings the
// caller took around the call, both ends included, since whole seconds may be equal.
void ExpectTime(int64_t got, int64_t want, time_t before, time_t after) {
    if (want == kNow) {
        EXPECT_GE(got, (int64_t)before);
        EXPECT_LE(got, (int64_t)after);
    } else {
        EXPECT_EQ(got, want);
    }
}

// The engine's telemetry item and scorrax_scan_config outlive a test, so the fixture saves both
// before the test and puts them back afterwards.
class Telemetry : public ::testing::Test {
  protected:
    void SetUp() override {
        ZRStandin_Reset();
        catalog_standin_reset();
        m_scan_config = scorrax_scan_config.load();
        ASSERT_EQ(ZRGetConfig(nullptr, ZRCFG_ENGINE_TLM_CFG, &m_item), 0);
    }
    void TearDown() override {
        // The reset comes first, so that a failure injected by the test and not yet used up cannot
        // hit the stop and the restore below.
        ZRStandin_Reset();
        catalog_standin_reset();
        // Runs after each test, also after those that started no worker, so stopping an idle
        // service has to succeed as well.
        EXPECT_EQ(ZRStopService(0), 0);
        scorrax_scan_config.store(m_scan_config);
        EXPECT_EQ(ZRSetConfig(nullptr, ZRCFG_ENGINE_TLM_CFG, m_item, nullptr), 0);
    }
    // Reads the item straight from the engine. The start value -100 is none of the values the
    // tests store (0, 1 or 7), so a read that wrote nothing cannot pass for one of them.
    static intptr_t Item() {
        intptr_t v = -100;
        EXPECT_EQ(ZRGetConfig(nullptr, ZRCFG_ENGINE_TLM_CFG, &v), 0);
        return v;
    }
    TempDir m_dir;
    int32_t m_scan_config = 0;
    intptr_t m_item = 0;
};

// Builds a manager over real pattern files, asks for the versions and walks the linked reply
// beside the expected list. The reply runs against the table: the family queried first ends up
// last.
TEST_F(Telemetry, PatternVersionsListTheLoadedFamiliesInReverseTableOrder) {
    struct Want {
        const char *name;
        // A version number splits as major = v / 100000, minor = v / 100 % 1000 and build = v %
        // 100. So 1234567 becomes 12, 345, 67, and 900512 becomes 9, 5, 12.
        uint32_t major, minor, build;
        int64_t time;
    };
    struct Case {
        const char *what;
        int cloud;
        std::vector<Family> files;
        const char *remove;      // pattern file taken away after loading
        int property_failures;   // first queries of ZRGetPatternProperty that fail
        std::vector<Want> reply; // in the order of the list
    };
    const std::vector<Family> three = {{"mxr$vpn.", 1234567, 1500000000},
                                       {"qjblack.", 20100, 1500000100},
                                       {"qjwhite.", 30299, 1500000200}};
    // Files for all five families are present in both cloud cases, so the switch alone decides
    // what is loaded: off takes "mxr$vpn." and "kwoptn.", on takes "tessel$oth." in their place.
    const std::vector<Family> all = {{"mxr$vpn.", 1234567, 1500000000},
                                     {"qjblack.", 20100, 1500000100},
                                     {"qjwhite.", 30299, 1500000200},
                                     {"kwoptn.", 4400001, 1500000300},
                                     {"tessel$oth.", 900512, 1500000400}};
    const Case cases[] = {
        {"three families",
         0,
         three,
         nullptr,
         0,
         {{"Pitfall Exception Pattern", 0, 302, 99, 1500000200},
          {"Pitfall Pattern", 0, 201, 0, 1500000100},
          {"Virus Pattern", 12, 345, 67, 1500000000}}},
        {"cloud off loads kwoptn.",
         0,
         all,
         nullptr,
         0,
         {{"Spyware Active Monitoring Pattern", 44, 0, 1, 1500000300},
          {"Pitfall Exception Pattern", 0, 302, 99, 1500000200},
          {"Pitfall Pattern", 0, 201, 0, 1500000100},
          {"Virus Pattern", 12, 345, 67, 1500000000}}},
        {"cloud on: its base family last in the table, first in the reply",
         1,
         all,
         nullptr,
         0,
         {{"Luma Scan Agent Pattern", 9, 5, 12, 1500000400},
          {"Pitfall Exception Pattern", 0, 302, 99, 1500000200},
          {"Pitfall Pattern", 0, 201, 0, 1500000100}}},
        {"a pattern file gone takes the time of the reply",
         0,
         three,
         "mxr$vpn.345",
         0,
         {{"Pitfall Exception Pattern", 0, 302, 99, 1500000200},
          {"Pitfall Pattern", 0, 201, 0, 1500000100},
          {"Virus Pattern", 12, 345, 67, kNow}}},
        {"a failing query skips its family",
         0,
         three,
         nullptr,
         1,
         {{"Pitfall Exception Pattern", 0, 302, 99, 1500000200},
          {"Pitfall Pattern", 0, 201, 0, 1500000100}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case keeps the pattern files of the case before from being
        // loaded again.
        TempDir dir;
        WriteFamilies(c.files);
        am_eng_info *m = am_engine_manager_new(c.cloud, reinterpret_cast<void *>(0x1234));
        ASSERT_NE(m, nullptr);
        // Removed only after the manager has loaded it: the engine still knows version 1234567,
        // but there is no file left to take a time from.
        if (c.remove != nullptr) {
            ASSERT_EQ(unlink(c.remove), 0);
        }
        // Injected after the manager is built, so the failure meets the reply's queries. One
        // failure hits the first family of the table, which is why "Virus Pattern", last in the
        // reply, is the one missing.
        if (c.property_failures > 0)
            ZRStandin_InjectFailure("ZRGetPatternProperty", -5, c.property_failures);
        vesk_event *ev = vesk_event_alloc(0);
        ASSERT_NE(ev, nullptr);
        LogCapture log;
        time_t before = time(nullptr);
        EXPECT_EQ(sctrl_get_patterns_version(m, ev), 0);
        time_t after = time(nullptr);
        // -5 printed as 32-bit hexadecimal is 0XFFFFFFFB. The comparison works both ways: the line
        // must also be absent when no failure was injected.
        EXPECT_EQ(log.Has("ZRGetPatternProperty() failed = 0XFFFFFFFB"), c.property_failures > 0)
            << log.All();
        auto *rec = static_cast<vesk_patterns_version *>(ev->result);
        for (const Want &w : c.reply) {
            ASSERT_NE(rec, nullptr) << "missing " << w.name;
            EXPECT_STREQ(rec->name, w.name);
            EXPECT_EQ(rec->major, w.major) << w.name;
            EXPECT_EQ(rec->minor, w.minor) << w.name;
            EXPECT_EQ(rec->build, w.build) << w.name;
            EXPECT_EQ(rec->reserved, 0u) << w.name;
            ExpectTime(rec->time, w.time, before, after);
            rec = rec->next;
        }
        // The message reads rec->name only when the check fails, and then rec is not null.
        EXPECT_EQ(rec, nullptr) << "a record too many: " << rec->name;
        // The size counts the whole list, not just the head that ev->result points to: three
        // families make three times the record size.
        EXPECT_EQ(ev->result_size, c.reply.size() * sizeof(vesk_patterns_version));
        vesk_event_release(ev); // the whole list goes with the event
        am_engine_manager_delete(m);
    }
}

// Without a usable manager the call still returns 0, but it must clear the slot, so that a caller
// cannot mistake an older result for the answer.
TEST_F(Telemetry, PatternVersionsWithoutAManagerAreAnEmptyReplyInPlaceOfAnOldResult) {
    vesk_event *ev = vesk_event_alloc(0);
    ASSERT_NE(ev, nullptr);
    // Something left in the slot is released, not leaked (the leak checker
    // of the sanitizer build sees it).
    ev->result = malloc(16);
    ev->result_size = 16;
    EXPECT_EQ(sctrl_get_patterns_version(nullptr, ev), 0);
    EXPECT_EQ(ev->result, nullptr);
    EXPECT_EQ(ev->result_size, 0u);
    // A zero-filled structure is not null yet is not accepted as a manager either; it gets the
    // same empty reply.
    am_eng_info wrong = {};
    EXPECT_EQ(sctrl_get_patterns_version(&wrong, ev), 0);
    EXPECT_EQ(ev->result, nullptr);
    EXPECT_EQ(sctrl_get_patterns_version(nullptr, nullptr), 0);
    vesk_event_release(ev);
}

// The record's time is the modification time of libscorra.so in the working directory, or the time
// of the call when that file is absent.
TEST_F(Telemetry, EngineVersionCarriesTheEnginesOwnNumbersAndTheLibraryTime) {
    struct Case {
        const char *what;
        bool library;
        int64_t want_time;
    };
    const Case cases[] = {
        {"with ./libscorra.so", true, 1400000000},
        {"without it", false, kNow},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.library) {
            WriteText(dir.File("libscorra.so"), "ELF");
            struct utimbuf t = {(time_t)c.want_time, (time_t)c.want_time};
            ASSERT_EQ(utime("libscorra.so", &t), 0);
        }
        // The fourth number, 5, must not show up in the reply: the reserved field is expected to
        // be 0.
        ZRStandin_SetVersion(9, 7, 1234, 5);
        vesk_event *ev = vesk_event_alloc(0);
        ASSERT_NE(ev, nullptr);
        time_t before = time(nullptr);
        EXPECT_EQ(sctrl_get_engine_version(ev), 0);
        time_t after = time(nullptr);
        ASSERT_NE(ev->result, nullptr);
        EXPECT_EQ(ev->result_size, VESK_ENGINE_VERSION_SIZE);
        // The reply is a single block released with plain free, unlike the linked list of the
        // pattern versions.
        EXPECT_EQ(ev->result_free, free);
        // Only the head of the record: read it through a whole copy.
        vesk_patterns_version rec = {};
        memcpy(&rec, ev->result, VESK_ENGINE_VERSION_SIZE);
        EXPECT_STREQ(rec.name, "SCORRA");
        EXPECT_EQ(rec.major, 9u);
        EXPECT_EQ(rec.minor, 7u) << "the engine's value, not the scaled text";
        EXPECT_EQ(rec.build, 1234u);
        EXPECT_EQ(rec.reserved, 0u);
        ExpectTime(rec.time, c.want_time, before, after);
        vesk_event_release(ev);
    }
}

TEST_F(Telemetry, StartSetsTheEngineItemOnlyWhenWorkersStarted) {
    struct Case {
        const char *what;
        int threads;
        int enable;
        const char *fail; // injected function
        int fail_code;
        // Zero started workers count as a failure and become -1, while a negative engine code such
        // as -4 or -9 comes back unchanged.
        int rc;
        intptr_t item; // 7: left as it was
        const char *line;
    };
    const Case cases[] = {
        {"three workers, on", 3, 1, nullptr, 0, 0, 1,
         "am_engine_start_telemetry_service(): 3 worker threads for Telemetry."},
        {"three workers, off", 3, 0, nullptr, 0, 0, 0,
         "am_engine_start_telemetry_service(): 3 worker threads for Telemetry."},
        {"no worker for a count of 0", 0, 1, nullptr, 0, -1, 7,
         "am_engine_start_telemetry_service(): ZRStartService() failed. Telemetry data might be "
         "missing!"},
        {"the engine gives 0", 3, 1, "ZRStartService", 0, -1, 7,
         "ZRStartService() failed. Telemetry data might be missing!"},
        {"the engine gives an error", 3, 1, "ZRStartService", -4, -4, 7,
         "ZRStartService() failed. Telemetry data might be missing!"},
        {"the item cannot be switched on", 3, 1, "ZRSetConfig", -9, -9, 7,
         "[SCORRAX] ZRSetConfig() failed - ZRCFG_ENGINE_TLM_CFG - SCORRAX_SCAN_TELEMETRY_ENABLE"},
        {"the item cannot be switched off", 3, 0, "ZRSetConfig", -9, -9, 7,
         "[SCORRAX] ZRSetConfig() failed - ZRCFG_ENGINE_TLM_CFG - SCORRAX_SCAN_TELEMETRY_DISABLE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // 7 is neither on nor off, so an item that was left alone can be told from one set to 0 or
        // 1. This must precede the injection, or the injected ZRSetConfig failure would be spent
        // here.
        ASSERT_EQ(ZRSetConfig(nullptr, ZRCFG_ENGINE_TLM_CFG, 7, nullptr), 0);
        if (c.fail != nullptr)
            ZRStandin_InjectFailure(c.fail, c.fail_code, 1);
        LogCapture log;
        EXPECT_EQ(am_engine_start_telemetry_service(c.threads, c.enable), c.rc);
        EXPECT_TRUE(log.Has(c.line)) << log.All();
        EXPECT_EQ(Item(), c.item);
        ZRStandin_Reset();
        // A refused item leaves workers running, so each case ends with a stop; it must return 0
        // even where no worker was started.
        EXPECT_EQ(am_engine_stop_telemetry_service(3), 0);
    }
}

TEST_F(Telemetry, AFailedStopIsReportedWithItsCode) {
    ASSERT_EQ(am_engine_start_telemetry_service(2, 1), 0);
    ZRStandin_InjectFailure("ZRStopService", -3, 1);
    {
        LogCapture log;
        EXPECT_EQ(am_engine_stop_telemetry_service(3), -3);
        EXPECT_TRUE(
            log.Has("am_engine_stop_telemetry_service(): ZRStopService() failed. Error: -3."))
            << log.All();
    }
    // The single injected failure is used up, so the second stop gets through and returns 0.
    EXPECT_EQ(am_engine_stop_telemetry_service(3), 0);
}

// Bit 0 stands for the switch, bit 1 for the metrics and bit 2 for the telemetry text; bit 31 is
// set along with any of them. Both texts failing gives 0x80000000 + 2 + 4 = 0x80000006. One failed
// part does not keep the others from being read.
TEST_F(Telemetry, ReadOutBitsNameWhatCouldNotBeRead) {
    struct Case {
        const char *what;
        bool switch_out;
        bool text_outs;
        bool config_fails;
        int generic_failures; // first ZRGetGenericData calls that fail: metrics, then telemetry
        uint32_t result;
        const char *line;
    };
    const Case cases[] = {
        {"everything read", true, true, false, 0, 0, "am_engine_get_telemetry(): Result=0x0"},
        {"no switch output: bit 0, texts still read", false, true, false, 0, 0x80000001u,
         "failed to get scorrax TelemetryEnabled. Error: -1."},
        {"switch unreadable", true, true, true, 0, 0x80000001u,
         "failed to get scorrax TelemetryEnabled. Error: -7."},
        {"metrics unreadable", true, true, false, 1, 0x80000002u,
         "am_engine_get_telemetry(): failed to get scorrax metrics. Error: -7. max_len=6400 len=0"},
        {"both texts unreadable", true, true, false, 2, 0x80000006u,
         "am_engine_get_telemetry(): failed to get scorrax telemetry. Error: -7. max_len=6400 "
         "len=0"},
        {"nothing readable", true, true, true, 2, 0x80000007u,
         "am_engine_get_telemetry(): Result=0x80000007"},
        {"texts read without outputs", true, false, false, 0, 0,
         "am_engine_get_telemetry(): scorrax telemetry: {\"engine\":"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the failures are injected; the value 1 is what makes both the enabled output
        // true and the text contain "telemetry":1.
        ASSERT_EQ(ZRSetConfig(nullptr, ZRCFG_ENGINE_TLM_CFG, 1, nullptr), 0);
        scorrax_scan_config.store(3);
        if (c.config_fails)
            ZRStandin_InjectFailure("ZRGetConfig", -7, 1);
        if (c.generic_failures > 0)
            ZRStandin_InjectFailure("ZRGetGenericData", -7, c.generic_failures);
        // The value 99 shows that both outputs are written in each case, even when nothing else
        // could be read.
        uint32_t flag = 99, reason = 99;
        bool enabled = false;
        // The pointers start as a non-null dummy, so the checks below prove that a failed read
        // stores null and does not just leave the output alone.
        char *metrics = reinterpret_cast<char *>(1), *telemetry = reinterpret_cast<char *>(1);
        LogCapture log;
        uint32_t result = am_engine_get_telemetry(&flag, &reason, c.switch_out ? &enabled : nullptr,
                                                  c.text_outs ? &metrics : nullptr,
                                                  c.text_outs ? &telemetry : nullptr);
        ZRStandin_Reset();
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(log.Has(c.line)) << log.All();
        EXPECT_EQ(flag, 3u);
        EXPECT_EQ(reason, 0u);
        EXPECT_EQ(enabled, c.switch_out && !c.config_fails);
        // Without text outputs the pointers still hold the dummy value 1, so they must be neither
        // inspected nor freed.
        if (!c.text_outs)
            continue;
        bool metrics_read = (c.result & 0x2u) == 0, telemetry_read = (c.result & 0x4u) == 0;
        if (metrics_read) {
            ASSERT_NE(metrics, nullptr);
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(std::string(metrics).rfind("{\"files\":", 0), 0u) << metrics;
            EXPECT_TRUE(
                log.Has(std::string("am_engine_get_telemetry(): scorrax metrics: ") + metrics));
        } else {
            EXPECT_EQ(metrics, nullptr);
        }
        if (telemetry_read) {
            ASSERT_NE(telemetry, nullptr);
            EXPECT_NE(std::string(telemetry).find("\"telemetry\":1"), std::string::npos)
                << telemetry;
        } else {
            EXPECT_EQ(telemetry, nullptr);
        }
        // The texts belong to the caller; free accepts the null that a failed read leaves.
        free(metrics);
        free(telemetry);
    }
}

// The buffer holds 6400 bytes, one of them for the terminator. The length kept is the smallest of
// the text length, the reported length and 6399: 50 characters reported as 20 give 20, and 100
// reported as 4294967295 give 100.
TEST_F(Telemetry, TextsAreCutToTheCapacityMinusOneWhateverLengthTheEngineReports) {
    struct Case {
        const char *what;
        size_t text_len;  // characters the engine writes
        int64_t reported; // length it reports
        size_t want_len;
    };
    const Case cases[] = {
        {"a full buffer reported as 6400", 6400, 6400, 6399},
        {"a text longer than the buffer", 9000, 9000, 6399},
        {"6399 characters fit", 6399, 6399, 6399},
        {"a short text with a huge length", 100, 0xffffffffLL, 100},
        {"a length shorter than the text", 50, 20, 20},
        {"an empty text", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string m(c.text_len, 'm'), t(c.text_len, 't');
        // Selector 1 feeds the metrics and 2 the telemetry; different letters would reveal the two
        // being swapped.
        ZRStandin_SetGenericData(1, m.c_str(), c.reported);
        ZRStandin_SetGenericData(2, t.c_str(), c.reported);
        bool enabled = false;
        char *metrics = nullptr, *telemetry = nullptr;
        EXPECT_EQ(am_engine_get_telemetry(nullptr, nullptr, &enabled, &metrics, &telemetry), 0u);
        // An empty text still comes back as an allocated empty string; null is kept for a failed
        // read.
        ASSERT_NE(metrics, nullptr);
        ASSERT_NE(telemetry, nullptr);
        EXPECT_EQ(strlen(metrics), c.want_len);
        EXPECT_EQ(std::string(metrics), m.substr(0, c.want_len));
        EXPECT_EQ(std::string(telemetry), t.substr(0, c.want_len));
        free(metrics);
        free(telemetry);
    }
}

TEST_F(Telemetry, FileTypeComesFromTheUtilityThroughThePlugin) {
    // None passes a null handle, Live an initialised one, and Quit one that has already been
    // ended.
    enum class Handle { None, Live, Quit };
    struct Case {
        const char *what;
        const char *content;
        Handle handle;    // the engine handle handed to the utility
        const char *fail; // utility step made to fail
        int rc;
        int32_t type;
        const char *logged; // the step whose failure is logged
    };
    const Case cases[] = {
        {"a PDF file", "%PDF-1.4\n", Handle::None, nullptr, 0, 6015, nullptr},
        {"a GIF file on the scan's engine", "GIF89a....", Handle::Live, nullptr, 0, 6005, nullptr},
        {"the engine handle is the one typing", "GIF89a....", Handle::Quit, nullptr,
         CATALOG_ERR_TYPE, -100, "QueryMeta"},
        {"the query fails", "%PDF-1.4\n", Handle::None, "QueryMeta", 9, -100, "QueryMeta"},
        {"the type cannot be read", "%PDF-1.4\n", Handle::None, "GetFileType", 7, -100,
         "GetFileType"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = m_dir.File("object");
        WriteText(path, c.content);
        vesk_ioplugin *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        ASSERT_NE(io, nullptr);
        vesk_scan_result *result = static_cast<vesk_scan_result *>(calloc(1, sizeof *result));
        ASSERT_NE(result, nullptr);
        result->target = strdup(path.c_str());
        result->target_size = strlen(c.content);
        if (c.fail != nullptr)
            catalog_standin_fail(c.fail, c.rc, 1);
        ZRHANDLE h = nullptr;
        if (c.handle != Handle::None) {
            ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
        }
        // Ending the handle before the query makes typing fail, which proves that the utility
        // works with the handle it was given and does not quietly use another.
        if (c.handle == Handle::Quit)
            ZRQuit(h);
        // -100 must survive a failed query: type and subtype are written only on success.
        int32_t type = -100, subtype = -100;
        LogCapture log;
        EXPECT_EQ(am_engine_catalog_filetype_query(h, io, result, path.c_str(), 1, &type, &subtype),
                  c.rc);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(subtype, c.rc == 0 ? 0 : -100);
        // With no step expected, the text becomes " failed: 0 path=...", and the check below then
        // demands that it is not logged.
        std::string line = std::string(c.logged != nullptr ? c.logged : "") +
                           " failed: " + std::to_string(c.rc) + " path=" + path;
        EXPECT_EQ(log.Has(line), c.logged != nullptr) << log.All();
        if (c.handle == Handle::Live)
            ZRQuit(h);
        free(result->target);
        free(result);
        io->Free(io);
    }
}

TEST_F(Telemetry, TimingRecordShowsItsThreeTimes) {
    am_time_info *info = am_time_info_new();
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->timer, nullptr);
    EXPECT_EQ(info->total, 0.0);
    EXPECT_EQ(info->engine_scan, 0.0);
    EXPECT_EQ(info->actions, 0.0);
    // The three values are exact in binary, so four decimals print them without rounding. The
    // total differs from the sum 0.375, which shows that it is printed as stored.
    info->engine_scan = 0.25;
    info->actions = 0.125;
    info->total = 0.5;
    LogCapture log;
    am_time_info_show(42, info, "/data/a.txt");
    EXPECT_TRUE(log.Has("[SCAN] (42) time:(0.2500 0.1250)/ 0.5000 /data/a.txt")) << log.All();
    am_time_info_delete(info);
    // Show and delete both accept a null record and log their own name.
    am_time_info_show(43, nullptr, "x");
    EXPECT_TRUE(log.Has("am_time_info_show"));
    am_time_info_delete(nullptr);
    EXPECT_TRUE(log.Has("am_time_info_delete"));
}

} // namespace
