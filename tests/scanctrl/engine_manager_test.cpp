// The engine manager: pattern families and "pattern.info", version texts,
// major types, custom defence lists, configuration engines and clones, and
// failures at every step with every handle quit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_support.h"
#include "am_engine_manager.h"
#include "sctrl_args.h"
#include "sctrl_manager.h"
#include "zr_standin.h"

namespace {

// The default body for pattern files. The name at its end is what the manager logs as a major
// type.
constexpr const char kRecord[] = "sig T.A 0 3 2 - 5a522d4d475254455354 Trojan\n";

// Returns void because ASSERT needs that. A failed write marks the test as failed and ends this
// helper, but the calling test goes on.
void WritePatterns(const std::string &dir, const std::vector<std::pair<std::string, uint32_t>> &v,
                   const char *body = kRecord) {
    for (const auto &p : v)
        ASSERT_EQ(ZRStandin_WritePatternFile(dir.c_str(), p.first.c_str(), p.second, body), 0)
            << p.first;
}

// The numbers are full pattern versions. The last two digits are the build part and the three
// before them the part that goes into pattern.info: 1234567 reads 12.345.67 and gives 345, 20100
// reads 0.201.00 and gives 201.
const std::vector<std::pair<std::string, uint32_t>> kAllFamilies = {
    {"mxr$vpn.", 1234567}, {"tessel$oth.", 1234567}, {"qjblack.", 20100},
    {"qjwhite.", 30200},   {"kwoptn.", 40300},
};

// Compares the whole prefix, so the trailing dot is part of the argument; a prefix that matches
// nothing returns the full list.
std::vector<std::pair<std::string, uint32_t>> Without(const std::string &prefix) {
    std::vector<std::pair<std::string, uint32_t>> v;
    for (const auto &p : kAllFamilies)
        if (p.first != prefix)
            v.push_back(p);
    return v;
}

// Checks each test for leaked engine handles by comparing the live count with the one taken at the
// start. A derived fixture has to release its own handles before it calls this TearDown.
class EngineManager : public ::testing::Test {
  protected:
    void SetUp() override {
        // Reset comes before counting, so that failures armed earlier do not reach this test and
        // the baseline is taken in a known state.
        ZRStandin_Reset();
        m_live = ZRStandin_LiveHandles();
    }
    void TearDown() override {
        ZRStandin_Reset();
        sctrl_ombra_paging_enable = 1;
        EXPECT_EQ(ZRStandin_LiveHandles(), m_live) << "a handle left behind";
    }
    // Handles opened since SetUp. The tests expect exact numbers: one for the manager's base
    // instance, one for each engine and one for each clone.
    int Extra() const { return ZRStandin_LiveHandles() - m_live; }
    TempDir m_dir;
    int m_live = 0;
};

// The cloud switch selects the base family, mxr$vpn. when off and tessel$oth. when on, and with it
// on kwoptn. is left out. Without the base family there is no manager; without a side family only
// its line is gone from pattern.info.
TEST_F(EngineManager, FamiliesLoadedByTheCloudSwitchGoIntoPatternInfo) {
    struct Case {
        const char *what;
        int cloud;
        std::vector<std::pair<std::string, uint32_t>> files;
        bool built;
        std::string info;
    };
    const Case cases[] = {
        {"cloud off, all", 0, kAllFamilies, true,
         "mxr$vpn.345\nqjblack.201\nqjwhite.302\nkwoptn.403\n"},
        {"cloud on: no kwoptn.", 1, kAllFamilies, true,
         "tessel$oth.345\nqjblack.201\nqjwhite.302\n"},
        {"cloud off without its base family", 0, Without("mxr$vpn."), false, ""},
        {"cloud on without its base family", 1, Without("tessel$oth."), false, ""},
        {"no qjwhite.", 0, Without("qjwhite."), true, "mxr$vpn.345\nqjblack.201\nkwoptn.403\n"},
        {"only the base family", 0, {{"mxr$vpn.", 1234567}}, true, "mxr$vpn.345\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WritePatterns(dir.Path(), c.files);
        // Old content in the file shows that it is emptied even when the manager cannot be built,
        // as the expected empty text demands.
        WriteText(dir.File("pattern.info"), "stale\n");
        // The address is just a recognisable value. It must be kept with the cloud on and replaced
        // by null with the cloud off.
        am_eng_info *m = am_engine_manager_new(c.cloud, reinterpret_cast<void *>(0x1234));
        EXPECT_EQ(m != nullptr, c.built);
        EXPECT_EQ(ReadText(dir.File("pattern.info")), c.info);
        if (m != nullptr) {
            EXPECT_EQ(Extra(), 1);
            EXPECT_EQ(m->tessel_handle, c.cloud ? reinterpret_cast<void *>(0x1234) : nullptr);
            EXPECT_EQ(am_engine_manager_check(m), m);
        }
        // Reached with null in the rows that build nothing, so deleting null has to be harmless.
        am_engine_manager_delete(m);
        EXPECT_EQ(Extra(), 0);
    }
}

// The minor version is filled up with zeros on the right to three digits, like a decimal fraction:
// 7 prints as 700, 45 as 450, and 100 stays as it is.
TEST_F(EngineManager, EngineAndPatternVersionTexts) {
    WritePatterns(m_dir.Path(), kAllFamilies);
    struct Case {
        uint32_t minor;
        const char *line;
    };
    const Case cases[] = {
        {7, "[SCAN] SCORRA engine: 9.700.1234"},
        {45, "[SCAN] SCORRA engine: 9.450.1234"},
        {100, "[SCAN] SCORRA engine: 9.100.1234"},
        {0, "[SCAN] SCORRA engine: 9.000.1234"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.minor);
        // A capture per row, so that a line logged for an earlier version cannot satisfy this one.
        LogCapture log;
        // Must come before the manager is made, because the version lines are logged during its
        // creation.
        ZRStandin_SetVersion(9, c.minor, 1234, 5);
        am_eng_info *m = am_engine_manager_new(0, nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(log.Has(c.line)) << log.All();
        EXPECT_TRUE(log.Has("(1) mxr$vpn Ptn Ver = 12.345.67"));
        EXPECT_TRUE(log.Has("(3) black Ptn Ver = 0.201.00"));
        am_engine_manager_delete(m);
    }
}

// Names are compared in full: "Vantor Adc" is paired with number 15, while "Vantor Adcx", which
// only begins the same way, gets the BUG line. Since only the base family is written, the log also
// names qjblack. as not found, yet the manager is built.
TEST_F(EngineManager, MajorTypesAreComparedWithTheMalwareTypeNames) {
    WritePatterns(m_dir.Path(), {{"mxr$vpn.", 1234567}},
                  "sig T.A 0 3 2 - 5a522d4d475254455354 Trojan\n"
                  "sig T.B 0 3 2 - 5a522d4d4752544553 Vantor Adc\n"
                  "sig T.C 0 3 2 - 5a522d4d47525445 Vantor Adcx\n");
    LogCapture log;
    am_eng_info *m = am_engine_manager_new(0, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(log.Has("[SCAN] SCORRA(0)[Trojan] vesk:(1)[Trojan]")) << log.All();
    EXPECT_TRUE(log.Has("[SCAN] SCORRA(1)[Vantor Adc] vesk:(15)[Vantor Adc]"));
    EXPECT_TRUE(log.Has("[SCAN] BUG!!! (2) Name:Vantor Adcx"));
    EXPECT_TRUE(log.Has("SCORRA pattern qjblack. not found."));
    am_engine_manager_delete(m);
}

// The first four steps are fatal and the caller gets only null, so a handle that ZRInit has
// already opened must be quit inside am_engine_manager_new. The last two failures still give a
// manager.
TEST_F(EngineManager, AFailureAtEachStepGivesNullAndQuitsEveryHandle) {
    WritePatterns(m_dir.Path(), kAllFamilies);
    struct Case {
        const char *func;
        bool built;
        // Null means that no log line is checked, as for the list that fails to load.
        const char *line;
    };
    const Case cases[] = {
        {"ZRInit", false, "am_vm_engine_manager_new(): ZRInit() failed."},
        {"ZRSetPatternPath", false, "am_vm_engine_manager_new(): ZRSetPatternPath() failed."},
        {"ZRFindNewestPattern", false, "SCORRA pattern not found.mxr$vpn."},
        {"ZRReadVirusPattern", false, "ZRReadVirusPattern() failed. error: mxr$vpn. -1"},
        // Lists and paging only log.
        {"ZRLoadBulwarkList", true, nullptr},
        {"ZRSetConfig", true, "ZRSetConfig() failed - ZRCFG_PAGING_FLAG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        LogCapture log;
        // Drops what the previous row armed, so that exactly one function fails in this row.
        ZRStandin_Reset();
        ZRStandin_InjectFailure(c.func, -1, 1);
        am_eng_info *m = am_engine_manager_new(0, nullptr);
        EXPECT_EQ(m != nullptr, c.built);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Has(c.line)) << log.All();
        }
        am_engine_manager_delete(m);
        EXPECT_EQ(Extra(), 0);
    }
}

// Adds a manager with the cloud on but a null cloud handle, and one configuration info. Each test
// creates its engines from these two.
class ConfigEngines : public EngineManager {
  protected:
    void SetUp() override {
        EngineManager::SetUp();
        WritePatterns(m_dir.Path(), kAllFamilies);
        m_manager = am_engine_manager_new(1, nullptr);
        ASSERT_NE(m_manager, nullptr);
        m_info = am_config_info_new(vesk_event_new_am_config());
    }
    void TearDown() override {
        // The manager goes first because deleting it also deletes its engines, which hold
        // references to the info. The handle check in the base TearDown needs both gone.
        am_engine_manager_delete(m_manager);
        am_config_info_delete(m_info);
        EngineManager::TearDown();
    }
    am_eng_info *m_manager = nullptr;
    scanctrl_am_config_info_t *m_info = nullptr;
};

// An engine is linked from three sides: the info points to it and counts one reference, the
// manager lists it, and its handle sees the patterns the manager has loaded.
TEST_F(ConfigEngines, AnEngineSharesThePatternsAndHoldsOneReference) {
    scanctrl_am_engine_t *e = am_engine_new(m_manager, m_info);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(am_engine_check(e), e);
    EXPECT_EQ(m_info->engine, e);
    EXPECT_EQ(__atomic_load_n(&m_info->ref, __ATOMIC_SEQ_CST), 1);
    EXPECT_EQ(e->scan_mode, 3);
    EXPECT_EQ(m_manager->engine_list->data, e);
    uint32_t version = 0;
    // The version is read through the engine's own handle although the manager loaded the file, so
    // the patterns are shared.
    ASSERT_EQ(ZRGetPatternProperty(e->handle, ZRPP_VERSION, "qjblack.", &version, 4), 0);
    EXPECT_EQ(version, 20100u);
    // The journal starts with the creation steps, callbacks in their order.
    std::vector<ZRJOURNALENTRY> j(ZRStandin_Journal(e->handle, nullptr, 0));
    ZRStandin_Journal(e->handle, j.data(), j.size());
    std::vector<std::string> head;
    // The bound on j.size() makes a short journal fail in the comparison below instead of being
    // read past its end.
    for (size_t i = 0; i < j.size() && i < 6; ++i)
        head.push_back(j[i].func);
    EXPECT_EQ(head,
              (std::vector<std::string>{"ZRSetConfig", "ZRSetConfigEx",
                                        "ZRSetProcessFileCallBackFunc", "ZRSetPreExtractArchFunc",
                                        "ZRSetPostExtractArchFunc", "ZRSetOleEmbedCallBackFunc"}));
    EXPECT_EQ(j[0].item, ZRCFG_PAGING_FLAG);
    EXPECT_EQ(j[0].value, 7);
    // The fixture's cloud handle is null, so the ZRSetConfigEx among the first steps is the
    // platform record and not the cloud handle.
    EXPECT_EQ(j[1].item, ZRCFG_PLATFORM_INFO);
    // The manager's base instance and the engine.
    EXPECT_EQ(Extra(), 2);
}

// Uses a second manager beside the fixture's, since that one has no cloud handle.
TEST_F(ConfigEngines, TheCloudHandleGoesToEveryEngine) {
    am_eng_info *cloud = am_engine_manager_new(1, reinterpret_cast<void *>(0x5151));
    ASSERT_NE(cloud, nullptr);
    scanctrl_am_engine_t *e = am_engine_new(cloud, m_info);
    ASSERT_NE(e, nullptr);
    intptr_t got = 0;
    ASSERT_EQ(ZRGetConfigEx(e->handle, ZRCFG_TESSEL_HANDLE, &got, sizeof got), 0);
    EXPECT_EQ(got, 0x5151);
    // Deletes the engine too: the reference drops to 0 and the info's pointer is cleared, while
    // the info itself stays with the fixture.
    am_engine_manager_delete(cloud);
    EXPECT_EQ(__atomic_load_n(&m_info->ref, __ATOMIC_SEQ_CST), 0);
    EXPECT_EQ(m_info->engine, nullptr);
}

// After a failure at any of these steps nothing may remain of the half-made engine: no handle
// beyond the manager's own, no pointer or reference in the info and no entry in the manager's
// list.
TEST_F(ConfigEngines, AFailureAtEachStepGivesNullAndQuitsTheInstance) {
    struct Case {
        const char *func;
        const char *line;
    };
    const Case cases[] = {
        {"ZRInit", "am_vm_engine_manager_init(): ZRInit() failed."},
        {"ZRReadVirusPattern", "am_vm_engine_manager_init(): ZRReadVirusPattern() failed. error "
                               "code: -1"},
        {"ZRSetProcessFileCallBackFunc",
         "sctrl_engine_scanfile_local(): ZRSetProcessFileCallBackFunc() failed. error code: -1"},
        {"ZRSetPreExtractArchFunc",
         "sctrl_engine_scanfile_local(): ZRSetPreExtractArchFunc() failed. error code: -1"},
        {"ZRSetPostExtractArchFunc",
         "sctrl_engine_scanfile_local(): ZRSetPostExtractArchFunc() failed. error code: -1"},
        {"ZRSetOleEmbedCallBackFunc",
         "sctrl_engine_scanfile_local(): ZRSetOleEmbedCallBackFunc() failed. error code: -1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        LogCapture log;
        ZRStandin_InjectFailure(c.func, -1, 1);
        EXPECT_EQ(am_engine_new(m_manager, m_info), nullptr);
        EXPECT_TRUE(log.Has(c.line)) << log.All();
        EXPECT_TRUE(log.Has("[SCAN] am_engine_new()"));
        EXPECT_EQ(Extra(), 1);
        EXPECT_EQ(m_info->engine, nullptr);
        EXPECT_EQ(__atomic_load_n(&m_info->ref, __ATOMIC_SEQ_CST), 0);
        EXPECT_EQ(m_manager->engine_list, nullptr);
    }
    // A refused cloud handle fails creation too; a refused platform record does not.
    am_eng_info *cloud = am_engine_manager_new(1, reinterpret_cast<void *>(0x5151));
    // The same function is made to fail twice with opposite outcomes. With a cloud handle the
    // failure makes creation give null; the fixture's manager has no such handle, so there it hits
    // the platform record, which is not fatal. The engine that survives is deleted with m_manager
    // in TearDown.
    ZRStandin_InjectFailure("ZRSetConfigEx", -1, 1);
    EXPECT_EQ(am_engine_new(cloud, m_info), nullptr);
    ZRStandin_InjectFailure("ZRSetConfigEx", -1, 1);
    EXPECT_NE(am_engine_new(m_manager, m_info), nullptr);
    am_engine_manager_delete(cloud);
}

// On success the caller owns the clone and must quit it. On failure it gets 14 and a null handle,
// and nothing is left open.
TEST_F(ConfigEngines, ACloneIsLeftToTheCallerOrNoHandleIsLeft) {
    scanctrl_am_engine_t *e = am_engine_new(m_manager, m_info);
    ASSERT_NE(e, nullptr);
    ZRHANDLE clone = nullptr;
    ASSERT_EQ(am_engine_clone_zrc(&clone, e), 0);
    ASSERT_NE(clone, nullptr);
    // Starts at -1 so that the 1 checked below must have been written by the call.
    int flag = -1;
    ASSERT_EQ(ZRGetProcessAllFileFlag(clone, &flag), 0);
    EXPECT_EQ(flag, 1);
    // Base instance, engine and clone.
    EXPECT_EQ(Extra(), 3);
    ZRQuit(clone);
    for (const char *func : {"ZRInit", "ZRReadVirusPattern"}) {
        SCOPED_TRACE(func);
        ZRStandin_InjectFailure(func, -1, 1);
        // A non-null start value shows that the failing call clears the output itself.
        clone = reinterpret_cast<ZRHANDLE>(0x1);
        EXPECT_EQ(am_engine_clone_zrc(&clone, e), 14);
        EXPECT_EQ(clone, nullptr);
        EXPECT_EQ(Extra(), 2);
    }
}

// The dump takes over the clone: the count falls from 3 to 2 without a ZRQuit here, both when it
// succeeds and when it stops early with -1.
TEST_F(ConfigEngines, TheDumpPrintsTheSettingsAndReleasesTheCloneOnEveryReturn) {
    scanctrl_am_engine_t *e = am_engine_new(m_manager, m_info);
    ASSERT_NE(e, nullptr);
    struct Case {
        const char *inject; // nullptr: none
        int rc;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {nullptr,
         0,
         {"[ZRC]===================== [Version] =====================", "[ZRC]Process Ext(0): ",
          "[ZRC]ProcessAllFile:   enabled.", "[ZRC]ProcessAllArc:    enabled.",
          "[ZRC]DecompressLayer: 20", "[ZRC]Config - Greyware: 000000FF",
          "[ZRC]Config - Greyware[ZRGREY_JOKE]:         enable", "[ZRC]TempPath: ./scorra/tmp",
          "[ZRC]ExtractFileSizeLimit: 7FFFFFFF", "[ZRC]HeuristicLevel: 0002",
          "[ZRC]SCORRA can detect"}},
        {"ZRGetConfig", -1, {"[ZRC]ZRGetConfig() failed. exit."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rc);
        ZRHANDLE clone = nullptr;
        ASSERT_EQ(am_engine_clone_zrc(&clone, e), 0);
        ASSERT_EQ(Extra(), 3);
        // Armed only after cloning, so that the failure reaches the dump's own calls.
        if (c.inject != nullptr)
            ZRStandin_InjectFailure(c.inject, -1, 1);
        // The dump writes to standard output. The capture has to be ended in each row before the
        // next one can begin.
        testing::internal::CaptureStdout();
        EXPECT_EQ(scanctrl_dump_zrc(clone), c.rc);
        std::string out = testing::internal::GetCapturedStdout();
        for (const std::string &line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        EXPECT_EQ(Extra(), 2);
    }
}

// Four threads take 50 clones each from one engine while this thread creates and deletes 20 others
// on the same manager. Afterwards the handle count must be back at 2.
TEST_F(ConfigEngines, ClonesOnManyThreadsBesideEngineCreationAndDeletion) {
    scanctrl_am_engine_t *e = am_engine_new(m_manager, m_info);
    ASSERT_NE(e, nullptr);
    // An info has room for one engine pointer and m_info's is in use by e, so the short-lived
    // engines get an info of their own.
    scanctrl_am_config_info_t *other = am_config_info_new(vesk_event_new_am_config());
    std::atomic<int> failures{0};
    std::vector<std::thread> scans;
    for (int t = 0; t < 4; ++t)
        scans.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                ZRHANDLE clone = nullptr;
                if (am_engine_clone_zrc(&clone, e) != 0)
                    failures++;
                // Taken only after the cloning call has returned. Here the test calls ZRQuit
                // directly and therefore has to hold the engine mutex itself.
                std::lock_guard<std::mutex> g(am_engine_mutex);
                ZRQuit(clone);
            }
        });
    for (int i = 0; i < 20; ++i) {
        scanctrl_am_engine_t *x = am_engine_new(m_manager, other);
        ASSERT_NE(x, nullptr);
        // The engine is taken off the manager's list and out of the info by hand before it is
        // deleted; otherwise the manager's deletion in TearDown would meet a freed engine.
        m_manager->engine_list = g_list_remove(m_manager->engine_list, x);
        other->engine = nullptr;
        am_engine_delete(x);
    }
    for (std::thread &t : scans)
        t.join();
    // Failures are counted in an atomic and checked here, after the join, when no thread can still
    // add to them.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(__atomic_load_n(&other->ref, __ATOMIC_SEQ_CST), 0);
    EXPECT_EQ(Extra(), 2);
    am_config_info_delete(other);
}

// The check compares the address of the type string, not its text. A copy with equal characters at
// another address must therefore be refused, for the engine and for the manager.
TEST_F(ConfigEngines, TypeMarksAreCheckedByAddress) {
    scanctrl_am_engine_t *e = am_engine_new(m_manager, m_info);
    ASSERT_NE(e, nullptr);
    std::string copy = SCANCTRL_AM_ENGINE_T;
    // A shallow copy that shares the real engine's handle. It is only passed to the check and must
    // never be deleted.
    scanctrl_am_engine_t fake = *e;
    fake.type = copy.c_str();
    LogCapture log;
    EXPECT_EQ(am_engine_check(&fake), nullptr);
    EXPECT_EQ(am_engine_check(nullptr), nullptr);
    EXPECT_TRUE(log.Has("am_engine_check() faile, pam_engine = NULL."));
    am_eng_info fake_manager = *m_manager;
    std::string mcopy = SCANCTRL_AM_ENGINE_MANAGER_T;
    fake_manager.type = mcopy.c_str();
    EXPECT_EQ(am_engine_manager_check(&fake_manager), nullptr);
}

// Follows the two ways to an engine: infos added before the start get theirs from the start call,
// and a new info added later gets one at once.
TEST_F(ConfigEngines, StartMakesAnEngineForEveryInfoAndAddMakesOneForANewInfo) {
    sctrl_obj obj = {};
    obj.engine_manager = m_manager;
    sctrl_manager sm = {};
    // Links the configuration manager to the engine manager through the current object, so that a
    // later add can find it.
    sm.current_index = 0;
    sm.objs[0] = &obj;
    scanctrl_am_config_manager_t *cm = scanctrl_am_config_manager_new();
    vesk_am_config *a = vesk_event_new_am_config();
    scanctrl_am_config_info_t *ia = scanctrl_am_config_add(cm, a);
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->engine, nullptr); // no engine object yet
    cm->sctrl_M = &sm;
    EXPECT_EQ(am_vm_engine_manager_start(cm, m_manager), 0);
    EXPECT_NE(ia->engine, nullptr);
    // Changes the caller's configuration after it was added. The next add must give a different
    // info, so the first one has to have kept the old values.
    a->scan_mode = 1;
    scanctrl_am_config_info_t *ib = scanctrl_am_config_add(cm, a);
    ASSERT_NE(ib, ia);
    ASSERT_NE(ib->engine, nullptr);
    EXPECT_EQ(ib->engine->scan_mode, 1);
    // Equal content returns the existing info and makes no further engine, so the list stays at
    // two entries.
    EXPECT_EQ(scanctrl_am_config_add(cm, a), ib);
    EXPECT_EQ(g_list_length(m_manager->engine_list), 2u);
    EXPECT_EQ(Extra(), 3);
    EXPECT_EQ(am_vm_engine_manager_start(nullptr, m_manager), 0);
    // Deleted before the configuration manager because the engines refer to its infos. Setting
    // m_manager to null keeps TearDown from deleting it a second time.
    am_engine_manager_delete(m_manager);
    m_manager = nullptr;
    EXPECT_EQ(__atomic_load_n(&ia->ref, __ATOMIC_SEQ_CST), 0);
    scanctrl_am_config_manager_delete(cm);
    vesk_event_free_am_config(a);
}

// Bulwark list files: a native count, then 64-byte entries (CRC at 0, action
// at 8, SHA-1 at 24, name at 44).
struct FileEntry {
    uint32_t crc;
    uint32_t action;
    uint8_t sha1[20];
    std::string name;
};

// The count is written as given, whatever the number of entries, so a file can claim more than it
// holds. A cut removes bytes from the end.
std::string BulwarkFile(int32_t count, const std::vector<FileEntry> &entries, size_t cut = 0) {
    std::string s(reinterpret_cast<const char *>(&count), 4);
    for (const FileEntry &e : entries) {
        // The filler is not zero, so padding copied by mistake or a field read at a wrong offset
        // shows up in the block.
        std::string b(64, '\x7f');
        memcpy(&b[0], &e.crc, 4);
        memcpy(&b[8], &e.action, 4);
        memcpy(&b[24], e.sha1, 20);
        // At most 20 bytes fit, from 44 to the end of the entry. "first" takes 6 with its NUL, and
        // filler follows it.
        memcpy(&b[44], e.name.c_str(), std::min<size_t>(e.name.size() + 1, 20));
        s += b;
    }
    return s.substr(0, s.size() - cut);
}

// The first call, with a null buffer, gives the size; the second copies the list that the engine
// was handed last.
std::vector<uint8_t> LastList() {
    std::vector<uint8_t> b(ZRStandin_LastBulwarkList(nullptr, 0));
    ZRStandin_LastBulwarkList(b.data(), b.size());
    return b;
}

// Reads with memcpy, so the offset need not be aligned. The caller has to keep at + 4 within the
// vector.
uint32_t U32(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v;
    memcpy(&v, &b[at], 4);
    return v;
}

// The block has a 12-byte header and 48 bytes for each counted entry: 60 for one, 108 for two and
// 156 for three. The count 89478486 is the first whose size, 4294967340, no longer fits in 32
// bits, so it is refused like a negative one.
TEST_F(EngineManager, BulwarkListsIntoTheEngineBlock) {
    ZRHANDLE h = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    const FileEntry one = {0xa1b2c3d4,
                           3,
                           {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
                           "first"};
    const FileEntry two = {0x11223344, 4, {0xff}, "SIXTEEN_CHARS_XY"};
    const FileEntry longname = {5, 6, {0}, "SEVENTEEN_CHARS_X"};
    struct Case {
        const char *what;
        std::string file; // empty: no file
        int rc;
        size_t size; // 0: no list handed to the engine
        uint32_t count;
        const char *log; // a line the load logs, level included
    };
    const Case cases[] = {
        {"missing", "", 0, 0, 0, "[kv_am/6] | [load_bulwark_list] No CDF rules configured."},
        {"count 0", BulwarkFile(0, {}), 0, 12, 0,
         "[kv_am/5] | [load_bulwark_list] Total CDF entries is 0"},
        {"two entries", BulwarkFile(2, {one, two}), 0, 108, 2,
         "[kv_am/5] | [load_bulwark_list] Total CDF entries is 2"},
        {"count 3 with 2 entries", BulwarkFile(3, {one, two}), 0, 156, 3,
         "[kv_am/5] | [load_bulwark_list] Total CDF entries is 3"},
        {"the last entry cut short", BulwarkFile(2, {one, two}, 1), 0, 108, 2,
         "[kv_am/5] | [load_bulwark_list] Total CDF entries is 2"},
        {"a name without its NUL", BulwarkFile(1, {longname}), 0, 60, 1,
         "[kv_am/5] | [load_bulwark_list] Total CDF entries is 1"},
        {"negative count", BulwarkFile(-1, {one}), -EINVAL, 0, 0,
         "[kv_am/3] | [load_bulwark_list] CDF entry count -1 out of range, no list loaded"},
        {"count whose size passes 32 bits", BulwarkFile(89478486, {one}), -EINVAL, 0, 0,
         "[kv_am/3] | [load_bulwark_list] CDF entry count 89478486 out of range, no list loaded"},
        {"short count", std::string("\1\0", 2), -EIO, 0, 0,
         "[kv_am/3] | [load_bulwark_list] Read bulwark list count failed: rc=-5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Removes the previous row's file, since a row with an empty text writes none.
        unlink("BulwarkListCDF.dat");
        if (!c.file.empty())
            WriteText(m_dir.File("BulwarkListCDF.dat"), c.file);
        // A known list first, to see whether another one replaced it.
        std::vector<uint8_t> marker(12, 0);
        // The marker is a bare header: its size of 12, a count of 0, then 1 at byte 8 and 2 at
        // byte 10.
        uint32_t twelve = 12;
        memcpy(&marker[0], &twelve, 4);
        marker[8] = 1;
        marker[10] = 2;
        ASSERT_EQ(ZRLoadBulwarkList(h, 12, marker.data()), 0);
        // The file is written through m_dir but opened by its bare name, so both must lead to the
        // same directory.
        EXPECT_EQ(load_bulwark_list(h, "BulwarkListCDF.dat", SCTRL_BULWARK_CDF), c.rc);
        EXPECT_TRUE(log.Has(c.log)) << log.All();
        std::vector<uint8_t> got = LastList();
        // Nothing may have been handed over, so the last list is still the marker, byte for byte.
        // This holds for refused files and for an absent one.
        if (c.size == 0) {
            EXPECT_EQ(got, marker);
            continue;
        }
        ASSERT_EQ(got.size(), c.size);
        EXPECT_EQ(U32(got, 0), 12u);
        EXPECT_EQ(U32(got, 4), c.count);
        // Two 16-bit fields, put together from single bytes with the low one first.
        EXPECT_EQ(got[8] | got[9] << 8, 1);
        EXPECT_EQ(got[10] | got[11] << 8, SCTRL_BULWARK_CDF);
        EXPECT_TRUE(log.Has("ZRLoadBulwarkList() succeeded, rc=0"));
    }
    // The fields move from 0/8/24/44 to +0/+24/+4/+28, and missing entries stay zero.
    WriteText(m_dir.File("BulwarkListCDF.dat"), BulwarkFile(3, {one, two}));
    ASSERT_EQ(load_bulwark_list(h, "BulwarkListCDF.dat", SCTRL_BULWARK_CDF), 0);
    std::vector<uint8_t> got = LastList();
    ASSERT_EQ(got.size(), 156u);
    const uint8_t *e0 = &got[12];
    EXPECT_EQ(U32(got, 12), one.crc);
    EXPECT_EQ(memcmp(e0 + 4, one.sha1, 20), 0);
    EXPECT_EQ(U32(got, 12 + 24), one.action);
    EXPECT_STREQ(reinterpret_cast<const char *>(e0 + 28), "first");
    // The second entry starts at 60, which is 12 for the header and 48 for the first entry.
    EXPECT_STREQ(reinterpret_cast<const char *>(&got[60 + 28]), "SIXTEEN_CHARS_XY");
    // The name field takes bytes 28 to 47 of an entry. Sixteen characters and the NUL end at 44,
    // and the three bytes after that must be zero, not the filler from the file.
    EXPECT_EQ(got[60 + 45] | got[60 + 46] | got[60 + 47], 0);
    // The third entry was counted but not in the file, so its 48 bytes stay zero.
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 108, got.end()), std::vector<uint8_t>(48, 0));
    // A cut entry stays zero; a 17-character name ends in a NUL at byte 16.
    WriteText(m_dir.File("BulwarkListCDF.dat"), BulwarkFile(2, {one, two}, 1));
    ASSERT_EQ(load_bulwark_list(h, "BulwarkListCDF.dat", SCTRL_BULWARK_CDF), 0);
    got = LastList();
    // One lost byte is enough to drop the whole second entry; no part of it is kept.
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 60, got.end()), std::vector<uint8_t>(48, 0));
    WriteText(m_dir.File("BulwarkListCDF.dat"), BulwarkFile(1, {longname}));
    ASSERT_EQ(load_bulwark_list(h, "BulwarkListCDF.dat", SCTRL_BULWARK_CDF), 0);
    got = LastList();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&got[12 + 28])), "SEVENTEEN_CHARS_");
    {
        LogCapture log;
        unlink("BulwarkListUDF.dat");
        EXPECT_EQ(load_bulwark_list(h, "BulwarkListUDF.dat", SCTRL_BULWARK_UDF), 0);
        EXPECT_TRUE(log.Has("[load_bulwark_list] No UDF rules configured."));
    }
    ZRQuit(h);
}

// With only the UDF file present, the last list must be that one: one entry, so 12 + 48 = 60
// bytes, with its kind at byte 10. The CDF list is tried too and logs that nothing is configured.
TEST_F(EngineManager, TheManagerLoadsBothListsIntoItsBaseInstance) {
    WritePatterns(m_dir.Path(), kAllFamilies);
    const FileEntry one = {7, 3, {0}, "udfname"};
    WriteText(m_dir.File("BulwarkListUDF.dat"), BulwarkFile(1, {one}));
    LogCapture log;
    am_eng_info *m = am_engine_manager_new(0, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(log.Has("[load_bulwark_list] No CDF rules configured."));
    std::vector<uint8_t> got = LastList();
    ASSERT_EQ(got.size(), 60u);
    EXPECT_EQ(got[10], SCTRL_BULWARK_UDF);
    am_engine_manager_delete(m);
}

} // namespace
