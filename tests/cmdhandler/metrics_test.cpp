// Request 22 in the test's process: the metrics query through the real
// framework to an in-process dispatcher that fills the block (with the
// probes' pattern, or not at all), the tree read back with tinyxml2; the
// block reader on hand-made blocks; the process status, peaks, restart
// counters and thread pools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "am_do_rq.h"
#include "am_metrics.h"
#include "cmdhandler_fixture.h"
#include "metrics_pattern.h"
#include "vesk_prefix.h"
#include "vesk_states.h"
#include "vesk_tunables.h"
#include "xml_path.h"

using namespace KvaPluginAm;

namespace {

// What the in-process dispatcher does with a metrics query.
enum class Answer { kPattern, kNothing, kDropResult };
// Atomic because the test thread sets it while, in the socket test, a server thread may be the one
// running Dispatcher. Both fixtures put it back to kPattern in SetUp, so a test that chooses
// another answer does not affect the next.
std::atomic<Answer> g_answer{Answer::kPattern};

// Runs inside the request, so whatever it leaves in ev->result is what the metrics code gets back.
// Other event types pass through untouched, which matters because the registration covers the
// whole process.
int Dispatcher(void *, vesk_event *ev, void **, uint64_t *) {
    if (ev->type != VESK_EVENT_DISPATCHER_GET_METRICS)
        return 0;
    switch (g_answer.load()) {
    case Answer::kPattern:
        // The typed lookup can give null, and then the event goes back unfilled. The fill's own
        // success is checked here, since a half-written pattern would otherwise show up only as
        // many wrong attributes later.
        if (EventDispatchResult *r = EventDispatchResultOf(ev, VESK_DISPATCH_RESULT_TYPE_METRICS)) {
            EXPECT_TRUE(probe_pattern::Fill(static_cast<EventDispatchResultMetrics *>(r->data)));
        }
        break;
    case Answer::kNothing:
        break;
    case Answer::kDropResult: {
        // A subscriber that broke the reply: no block comes back.
        auto *r = static_cast<EventDispatchResult *>(ev->result);
        // Only the type tag is cleared and the data stays where it is, so the asking side has to
        // notice from the tag that this is no metrics reply.
        r->type = 0;
        break;
    }
    }
    return 0;
}

// The strings that Attr returns point into doc, so they are good only while the Report lives. That
// is why Ask hands the whole object over by pointer and the tests hold it to their end.
struct Report {
    int result = 0;
    std::string text;
    tinyxml2::XMLDocument doc;
    // The element at a path of child names below the root.
    const tinyxml2::XMLElement *At(const std::string &path) const { return XmlAt(doc, path); }
    // "path/@name": the value, or nullptr when the attribute is absent.
    const char *Attr(const std::string &ref) const {
        // The reference splits at its last '@'. For "IM/@imengine" that is index 3, giving path
        // "IM" and name "imengine". For "@KvspState" it is index 0, giving an empty path, which
        // means the root element itself. The reference must contain an '@'.
        const size_t at = ref.rfind('@');
        const tinyxml2::XMLElement *e = At(at == 0 ? "" : ref.substr(0, at - 1));
        // A missing element is a test failure of its own, so a null result without a failure means
        // that the element is there and only the attribute is absent. The absence checks below
        // depend on that difference.
        EXPECT_NE(e, nullptr) << ref;
        return e != nullptr ? e->Attribute(ref.substr(at + 1).c_str()) : nullptr;
    }
};

// The framework's context and the in-process dispatcher, once per process.
void AddDispatcher() {
    // A failed assertion leaves only this function, not the SetUp that called it, but googletest
    // then skips the test body because a fatal failure has been recorded.
    ASSERT_NE(init_vesk_ctx(), nullptr);
    // The flag is set only after a successful registration, so a failed one is tried again by the
    // next fixture instead of being taken as done.
    static bool added = false;
    if (!added) {
        ASSERT_EQ(vesk_delivery_register(VESK_MODULE_DISPATCHER, Dispatcher, nullptr), 0);
        added = true;
    }
}

class MetricsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AddDispatcher();
        // The stop gate is a process-wide variable. It is opened before each test of this fixture
        // because a closed gate makes do_rq return -1 with no text.
        am_cmd_handler_stop.store(0);
        g_answer = Answer::kPattern;
    }
    // Request 22 as the dispatch runs it.
    static std::unique_ptr<Report> Ask() {
        auto r = std::make_unique<Report>();
        KvAmRqHdr hdr = {};
        hdr.code = 22;
        char *bin = nullptr;
        int32_t binLen = 0;
        r->result = do_rq(&hdr, nullptr, 0, r->text, &bin, &binLen);
        // Request 22 answers in text alone, so the binary output must stay as null as it went in.
        // A buffer returned here would have no one to free it.
        EXPECT_EQ(bin, nullptr);
        // A refused request leaves the text empty, and tinyxml2 reports an empty document as an
        // error, so only real text is parsed. After a refusal doc has no root to look things up
        // in.
        if (!r->text.empty()) {
            EXPECT_EQ(r->doc.Parse(r->text.c_str()), tinyxml2::XML_SUCCESS) << r->text;
        }
        return r;
    }
    // As a member it is built before SetUp runs and dropped with the fixture, so a test sees the
    // log lines of its own run only.
    LogCapture m_log;
};

std::string Num(uint64_t v) {
    return std::to_string(v);
}

struct Expect {
    std::string attr;
    std::string value;
};

// The order is that of the block's words, not an arbitrary list: entry i is expected to hold 41 +
// i, from evtPostClose at word 41 to scanFailedDirs at word 55. Moving a name changes the value
// expected for it.
const char *const kIm[] = {
    "evtPostClose",    "evtPostRename",       "evtPostDelete",   "evtPostCHOWN", "evtPostCHMOD",
    "evtQFullDropped", "evtDedupDropped",     "filterExtension", "filterFolder", "filterExclusion",
    "ctrlSendReport",  "ctrlSendReportError", "scanSuccess",     "scanRetries",  "scanFailedDirs"};

// The pattern stores in a numeric word that word's own index, so an expected value tells which
// position feeds the attribute. When a check fails, the number received names the word that was
// read by mistake. To find a word from a byte offset, divide by 8.
std::vector<Expect> PatternExpectations() {
    std::vector<Expect> e;
    for (size_t i = 0; i < 15; ++i)
        e.push_back({std::string("IM/@") + kIm[i], Num(41 + i)});
    e.push_back({"IM/@imengine", "im-engine 1.0"});
    e.push_back({"Catalog/@engineVersion", probe_pattern::kInventoryEngineVersion});
    // A full field without a NUL stops at its end, not in word 61 beyond.
    e.push_back({"Catalog/@processTableVersion", probe_pattern::kProcessTableVersion});
    // The version field before this starts at byte 456 and is 32 bytes long, so it ends at byte
    // 488, which is word 61. The counters start right there.
    e.push_back({"Catalog/@numOfCacheQuery", "61"});
    e.push_back({"Catalog/@numOfCacheNodeWipeOut", "66"});
    e.push_back({"Catalog/@numOfFileTypeCacheHit", "67"});
    e.push_back({"Catalog/@numOfFileTypeHelpFuncCalled", "71"});
    e.push_back({"Catalog/@numOfProcessClone", "76"});
    e.push_back({"Catalog/@numOfProcessInfoTableRebuild", "86"});
    e.push_back({"Catalog/@numOfHelpFuncCalled", "87"});
    e.push_back({"Catalog/@numOfWaitInHashCalculation", "88"});
    e.push_back({"Sensor/@metricsReport", probe_pattern::kOwnedTexts[1].text});
    // Bytes 16584-16587 are word 2073 (0x819) in host order: 0x19, 0x08, 0, 0.
    e.push_back(
        {"AM/scanConfiguration/realtimeScan/machineLearning/@quorixFileScanEnabled", "true"});
    // The four flags take one byte each of the word described above: 0x19 and 0x08 are non-zero
    // and read true, the two zero bytes read false.
    e.push_back({"AM/scanConfiguration/realtimeScan/behaviorMonitor/@pikaEnabled", "true"});
    e.push_back({"AM/scanConfiguration/realtimeScan/behaviorMonitor/@pikaReportEnabled", "false"});
    e.push_back({"AM/scanConfiguration/realtimeScan/@scanEnabled", "false"});
    e.push_back({"AM/scanConfiguration/realtimeScan/@scanSchedule", probe_pattern::Schedule()});
    e.push_back({"Platform/Telemetry/@topNScannedFiles", probe_pattern::kOwnedTexts[5].text});
    e.push_back({"Platform/Telemetry/@topNBusyProcess", probe_pattern::kOwnedTexts[6].text});
    e.push_back({"Platform/Telemetry/@topNDirPath", probe_pattern::kOwnedTexts[7].text});
    // Byte 312 is word 39's low byte; 316 its high half; 320 word 40.
    e.push_back({"Platform/AM/OdsScan/@mtOdsEnabled", "true"});
    // Word 39 holds the value 39, which fits in its low half, so the high half read for this count
    // is 0.
    e.push_back({"Platform/AM/OdsScan/@numOfThreadScanCount", "0"});
    e.push_back({"Platform/AM/OdsScan/@numOfQueuedTask", "40"});
    e.push_back({"Platform/AM/OdsScan/@numOfBypassScan", "0"});
    // Byte 16792 divided by 8 is word 2099, and the flag takes its low 32 bits.
    e.push_back({"AM/scorra/scorraEngine/@scanFlag", "2099"});
    e.push_back({"AM/scorra/scorraEngine/@disableReason", "0"});
    // Only one byte is read here. Word 2100 is 0x834, so its low byte is 0x34 and the attribute
    // reads 52.
    e.push_back({"AM/scorra/scorraEngine/@telemetryEnable", Num(2100 & 0xff)});
    e.push_back({"AM/scorra/scorraEngine/@metrics", probe_pattern::kOwnedTexts[9].text});
    e.push_back({"AM/scorra/scorraEngine/@telemetry", probe_pattern::kOwnedTexts[10].text});
    // Providers: group totals, then 32 words per item from the group's word + 4.
    const std::string sf = "Platform/EventProvider/Sync/FileEvents";
    // The group's own four totals are words 90 to 93. The first item then starts at 94 and takes
    // eight runs of four words, ending with its own totals at 122 to 125, so the second item
    // starts at 126.
    e.push_back({sf + "/@totalCount", "90"});
    e.push_back({sf + "/@otherNsTotalTimeInUs", "93"});
    e.push_back({sf + "/fileCreated/Am/@count", "94"});
    e.push_back({sf + "/fileCreated/Am/@otherNsTotalTimeInUs", "97"});
    e.push_back({sf + "/fileCreated/Ac/@count", "98"});
    e.push_back({sf + "/fileCreated/Sensor/@count", "106"});
    e.push_back({sf + "/fileCreated/Catalog/@count", "110"});
    e.push_back({sf + "/fileCreated/Catalog/@totalTimeInUs", "111"});
    e.push_back({sf + "/fileCreated/BmEngine/@count", "114"});
    e.push_back({sf + "/fileCreated/BmEngine/@totalTimeInUs", "115"});
    e.push_back({sf + "/fileCreated/Tally/@otherNsTotalTimeInUs", "121"});
    e.push_back({sf + "/fileCreated/@count", "122"});
    e.push_back({sf + "/fileCreated/@otherNsTotalTimeInUs", "125"});
    e.push_back({sf + "/fileTryOpen/Am/@count", "126"});
    // A group's start follows from the size of the one before it. FileEvents has 12 items, so 90 +
    // 4 + 12 * 32 gives 478. ProcessEvents has 13, so 478 + 4 + 13 * 32 gives 898.
    e.push_back({"Platform/EventProvider/Sync/ProcessEvents/@totalCount", "478"});
    e.push_back({"Platform/EventProvider/Sync/NetworkEvents/@totalCount", "898"});
    e.push_back({"Platform/EventProvider/Async/FileEvents/@totalCount", "1030"});
    e.push_back({"Platform/EventProvider/Async/ProcessEvents/@totalCount", "1418"});
    const std::string an = "Platform/EventProvider/Async/NetworkEvents";
    e.push_back({an + "/@totalCount", "1838"});
    // This is the fourth and last item of the group: 1838 + 4 + 3 * 32 is 1938. Its last word is
    // 1938 + 31 = 1969, directly before the application control words.
    e.push_back({an + "/netAcceptPost/Am/@count", "1938"});
    e.push_back({an + "/netAcceptPost/@otherNsTotalTimeInUs", "1969"});
    // Application control from word 1970, the table's order, not the class's.
    e.push_back({"AC/@inventoryBuildStatus", "1970"});
    e.push_back({"AC/@inventoryScanTimeEnd", "1972"});
    e.push_back({"AC/@inventoryDriveVisited", "1974"});
    e.push_back({"AC/@evtPreCreateProcessHandled", "1995"});
    e.push_back({"AC/@acProcessErrorHash", "2002"});
    e.push_back({"AC/@acProcessAllow", "2006"});
    e.push_back({"AC/@acProcessBlockUnrecognized", "2009"});
    e.push_back({"AC/@evtFilePreCreate", "2010"});
    e.push_back({"AC/@evtFilePreCreateHandled", "2011"});
    e.push_back({"AC/@evtFilePostClose", "2012"});
    e.push_back({"AC/@ctrlNotInFixedDriveForWL", "2039"});
    e.push_back({"AC/@engStart", "2040"});
    e.push_back({"AC/@engFlushDbBufferError", "2059"});
    e.push_back({"AC/@acScanSuccess", "true"}); // byte 16480: word 2060's low byte
    e.push_back({"AC/@acScanRetries", "2061"});
    e.push_back({"AC/@acScanFailedDirs", "2062"});
    e.push_back({"AC/@acengine", "ac-engine 2.0"});
    e.push_back({"@KvspState", "0"});
    return e;
}

} // namespace

// ---- the patterned block ----

TEST_F(MetricsTest, PatternedBlockReachesEachAttribute) {
    auto r = Ask();
    ASSERT_EQ(r->result, 0);
    for (const Expect &e : PatternExpectations()) {
        SCOPED_TRACE(e.attr);
        const char *got = r->Attr(e.attr);
        // Must be fatal, because the next line builds a std::string from the pointer and that is
        // undefined for null.
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), e.value);
    }
    EXPECT_EQ(std::string(r->Attr("@startTimeInUs")), Num(vesk_started_time_us));
    EXPECT_TRUE(m_log.Has("[kv_am/6] | Got Sensor Metrics |")) << m_log.All();
    // No block position feeds these: they stay out, while every other
    // attribute of AC is written.
    for (const char *unfed :
         {"eventId", "recordTime", "evtPreCreateProcessEx", "acProcessHashCount", "acFileHashCount",
          "ctrlDropFileEvtReportQueueFull", "ctrlDropProcessEvtReportQueueFull"})
        EXPECT_EQ(r->Attr(std::string("AC/@") + unfed), nullptr) << unfed;
    // Counting what was written catches an attribute that the table of expectations does not name.
    // The 93 are the 92 numbers and flags that the zero-block test counts, plus the text acengine.
    size_t acWritten = 0;
    for (auto *a = r->At("AC")->FirstAttribute(); a; a = a->Next())
        ++acWritten;
    EXPECT_EQ(acWritten, 93u);
    // What is never filled stays out of the report.
    EXPECT_EQ(r->Attr("AM/scorra/scorraEngine/@psmetric"), nullptr);
    EXPECT_EQ(r->Attr("Platform/ProcessStatus/@cpuLabel"), nullptr);
    for (const char *quiet : {"Platform/RealTimeHook", "Platform/Bm", "Platform/Config/Container",
                              "Platform/Config/KernelExclusion"}) {
        // The element must still be in the tree, only without attributes. Checking it first also
        // keeps the next line from going through a null pointer.
        ASSERT_NE(r->At(quiet), nullptr) << quiet;
        EXPECT_EQ(r->At(quiet)->FirstAttribute(), nullptr) << quiet;
    }
}

// Where the pattern test samples positions, this one recomputes the word of every provider
// counter. It relies on the report listing a group's items in the order the block stores them,
// since k is just the position among the child elements.
TEST_F(MetricsTest, EveryProviderItemTakesItsQuadruples) {
    auto r = Ask();
    ASSERT_EQ(r->result, 0);
    struct Group {
        const char *path;
        uint32_t word;
    };
    const Group groups[] = {
        {"Sync/FileEvents", 90},    {"Sync/ProcessEvents", 478},   {"Sync/NetworkEvents", 898},
        {"Async/FileEvents", 1030}, {"Async/ProcessEvents", 1418}, {"Async/NetworkEvents", 1838},
    };
    // Block quadruple q goes to this child (the block has Catalog before BmEngine).
    const char *const target[] = {"Am", "Ac", "Im", "Sensor", "Catalog", "BmEngine", "Tally", ""};
    const char *const attrs[] = {"count", "totalTimeInUs", "otherNsCount", "otherNsTotalTimeInUs"};
    size_t items = 0;
    for (const Group &g : groups) {
        const tinyxml2::XMLElement *ge = r->At(std::string("Platform/EventProvider/") + g.path);
        ASSERT_NE(ge, nullptr) << g.path;
        uint32_t k = 0;
        // The group's own totals are attributes, so a walk over child elements meets the items
        // alone and k starts at 0 with the first of them.
        for (auto *item = ge->FirstChildElement(); item; item = item->NextSiblingElement(), ++k) {
            ++items;
            // The expected value is the group's word, plus 4 for its totals, 32 per item, 4 per
            // run and 1 per field. For the last counter of Async/NetworkEvents that is 1838 + 4 +
            // 32 * 3 + 4 * 7 + 3 = 1969.
            for (uint32_t q = 0; q < 8; ++q) {
                // The empty last name stands for the item element itself, whose own totals are the
                // eighth run.
                const tinyxml2::XMLElement *to =
                    *target[q] ? item->FirstChildElement(target[q]) : item;
                ASSERT_NE(to, nullptr);
                for (uint32_t a = 0; a < 4; ++a)
                    EXPECT_EQ(to->Unsigned64Attribute(attrs[a]), g.word + 4 + 32 * k + 4 * q + a)
                        << g.path << " item " << k << " " << target[q] << " " << attrs[a];
            }
        }
    }
    // The sum 12 + 13 + 4 + 12 + 13 + 4 over the six groups. Without it a group that lost items at
    // its end would pass, because the loops check only what they find.
    EXPECT_EQ(items, 58u);
}

// Here a block does come back, but nobody wrote to it. The test fixes which texts then vanish from
// the report and which are written as an empty string, a difference that a reader of the XML can
// see.
TEST_F(MetricsTest, NoSubscriberGivesZerosAndLeavesAbsentTextsOut) {
    g_answer = Answer::kNothing;
    auto r = Ask();
    ASSERT_EQ(r->result, 0);
    for (const char *absent :
         {"IM/@imengine", "AC/@acengine", "Sensor/@metricsReport",
          "Platform/Telemetry/@topNScannedFiles", "Platform/Telemetry/@topNBusyProcess",
          "Platform/Telemetry/@topNDirPath"})
        EXPECT_EQ(r->Attr(absent), nullptr) << absent;
    for (const char *empty :
         {"AM/scorra/scorraEngine/@metrics", "AM/scorra/scorraEngine/@telemetry",
          "Catalog/@engineVersion", "Catalog/@processTableVersion",
          "AM/scanConfiguration/realtimeScan/@scanSchedule"}) {
        const char *got = r->Attr(empty);
        // EXPECT_STREQ treats null and "" as different, but the assertion gives the name of the
        // attribute and stops before the comparison.
        ASSERT_NE(got, nullptr) << empty;
        EXPECT_STREQ(got, "") << empty;
    }
    EXPECT_TRUE(m_log.Has("[kv_am/3] | No Sensor Metrics |")) << m_log.All();
    // Every number the block feeds reads 0 (false for the flags).
    size_t numbers = 0;
    // A std::function rather than a plain lambda, since the body has to call itself by name to go
    // down the tree.
    std::function<void(const tinyxml2::XMLElement *, const std::string &)> walk =
        [&](const tinyxml2::XMLElement *e, const std::string &path) {
            for (auto *a = e->FirstAttribute(); a; a = a->Next()) {
                const std::string v = a->Value();
                // Empty strings are the texts checked above and are not numbers, so they stay out
                // of the count.
                if (v.empty())
                    continue;
                ++numbers;
                EXPECT_TRUE(v == "0" || v == "false") << path << "/@" << a->Name() << "=" << v;
            }
            for (auto *c = e->FirstChildElement(); c; c = c->NextSiblingElement())
                walk(c, path + "/" + c->Name());
        };
    // Only subtrees fed by the block are walked. Others, such as the process status, hold live
    // values like the process id that are not 0. The provider part of the total is 58 items of 32
    // counters plus 6 groups of 4 totals, which makes 1880.
    for (const char *blockFed : {"IM", "Catalog", "Sensor", "AC", "AM", "Platform/AM",
                                 "Platform/Telemetry", "Platform/EventProvider"}) {
        ASSERT_NE(r->At(blockFed), nullptr) << blockFed;
        walk(r->At(blockFed), blockFed);
    }
    // IM 15, Catalog 24, AC 92, AM 7, OdsScan 4 and the 1880 provider counters.
    EXPECT_EQ(numbers, 15u + 24u + 92u + 7u + 4u + 1880u);
}

TEST_F(MetricsTest, ARefusedGateOrABrokenReplyWritesNothingOrTheEmptyTree) {
    // With the gate closed the request must fail before it writes anything: the result is -1 and
    // the text is empty, not a tree with no values.
    am_cmd_handler_stop.store(1);
    auto refused = Ask();
    EXPECT_EQ(refused->result, -1);
    EXPECT_EQ(refused->text, "");
    am_cmd_handler_stop.store(0);

    // Unlike the silent dispatcher above, which still yields a tree full of zeros, a reply of the
    // wrong type leaves the tree unfilled. The request itself still succeeds.
    g_answer = Answer::kDropResult;
    auto r = Ask();
    EXPECT_EQ(r->result, 0);
    // The unfilled tree: its only attribute is the platform's name.
    CMetricsEvent fresh;
    // The expected text is printed from a fresh tree by the same PrintTo, so the comparison covers
    // the whole report and keeps holding when the tree gains elements.
    std::string expected;
    fresh.PrintTo(expected, 0, true);
    EXPECT_EQ(r->text, expected);
}

// ---- the block reader on hand-made blocks ----

TEST(MetricsBlock, InlineTextsStopAtTheirFieldOrTheirNul) {
    struct Case {
        const char *name;
        std::string schedule; // bytes written from 16588, up to 172
        std::string version;  // bytes written from 456, up to 32
        std::string wantSchedule, wantVersion;
    };
    const std::string full172(172, '1');
    // The first case passes explicit lengths because a std::string made from a literal alone would
    // end at the NUL and lose the bytes behind it. In the last case one broken sequence empties
    // the whole text: "caf" is valid, yet it is not kept.
    const Case cases[] = {
        {"nul inside", std::string("0101\0xyz", 8), std::string("v1\0junk", 7), "0101", "v1"},
        {"whole fields", full172, std::string(32, 'v'), full172, std::string(32, 'v')},
        {"empty", "", "", "", ""},
        {"not utf-8", "\xff\xfe", "caf\xc3", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto block = std::make_unique<EventDispatchResultMetrics>();
        memset(block.get(), 0, sizeof *block);
        // Non-zero text bytes right after both fields.
        memset(reinterpret_cast<char *>(block.get()) + 488, 'X', 8);
        block->top10_files = nullptr;
        // Copies exactly the bytes of the case and adds no NUL. With 172 bytes the field is full,
        // so the reader has to stop by the field's size. Longer case strings would write past the
        // field.
        memcpy(block->rts_schedule, c.schedule.data(), c.schedule.size());
        memcpy(block->inventory_engine_version, c.version.data(), c.version.size());
        auto tree = std::make_unique<CMetricsEvent>();
        am_metrics_fill_from_block(*tree, *block);
        EXPECT_EQ(tree->m_am.m_scanConfiguration.m_realtimeScan.m_scanSchedule.utf8_string(),
                  c.wantSchedule);
        EXPECT_EQ(tree->m_catalog.m_engineVersion.utf8_string(), c.wantVersion);
    }
}

// The pattern holds small positive numbers, which read the same at several widths and signs. These
// values are chosen so that a wrong width, a wrong sign or a flag taken for a number gives a
// different result.
TEST(MetricsBlock, NumbersAreReadInHostOrderAtTheirWidth) {
    auto block = std::make_unique<EventDispatchResultMetrics>();
    memset(block.get(), 0, sizeof *block);
    // The top and bottom bits are both set, so a read cut to 32 bits would give 1. Read whole, the
    // value is negative as an int64_t.
    const uint64_t big = 0x8000000000000001ull;
    block->im_counters[0] = big;           // word 41, all 64 bits
    block->outside_words[0] = 0xfffffffeu; // byte 316, signed 32 bits
    block->outside_byte = 0x80;            // byte 312, any non-zero byte is true
    block->engine_scan_flag = 0x7fffffff;  // byte 16792
    block->telemetry_enabled = 0xff;       // byte 16800, as a number
    block->rts_config[3] = 2;              // byte 16587
    // Word 1970: its low 32 bits, signed.
    const uint64_t status = 0x00000001fffffffeull;
    // Copies the bytes into the first eight of ac_counters, which is word 1970.
    memcpy(block->ac_counters, &status, sizeof status);
    auto tree = std::make_unique<CMetricsEvent>();
    am_metrics_fill_from_block(*tree, *block);
    EXPECT_EQ(tree->m_im.m_evtPostClose, static_cast<int64_t>(big));
    EXPECT_EQ(tree->m_platform.m_am.m_odsScan.m_numOfThreadScanCount, -2);
    EXPECT_TRUE(tree->m_platform.m_am.m_odsScan.m_mtOdsEnabled);
    EXPECT_EQ(tree->m_am.m_scorra.m_scorraEngine.m_scanFlag, 0x7fffffff);
    EXPECT_EQ(tree->m_am.m_scorra.m_scorraEngine.m_telemetryEnable, 255);
    EXPECT_TRUE(tree->m_am.m_scanConfiguration.m_realtimeScan.m_scanEnabled);
    EXPECT_EQ(tree->m_ac.m_inventoryBuildStatus, -2);
}

// ---- the process ----

TEST(MetricsProcess, StatusFileLinesGiveSizes) {
    struct Case {
        const char *text;
        bool ok;
        int32_t vm, rss;
    };
    // The parse is all or nothing: if one of the two sizes is missing or malformed, both come out
    // as 0, even when the other line was good. Too large is not malformed: 2147483648 is one above
    // INT32_MAX and is clamped to it, with success.
    const Case cases[] = {
        {"Name:\tkv_am\nVmSize:\t  123 kB\nVmRSS:\t     456 kB\n", true, 123, 456},
        {"VmRSS:\t456 kB\nVmSize:\t123 kB", true, 123, 456}, // any order, no final newline
        {"", false, 0, 0},
        {"VmSize:\t123 kB\n", false, 0, 0},                             // no resident size
        {"VmSize:\tabc kB\nVmRSS:\t456 kB\n", false, 0, 0},             // not a number
        {"VmSize:\t-1 kB\nVmRSS:\t456 kB\n", false, 0, 0},              // negative
        {"VmSize:\t2147483648 kB\nVmRSS:\t1 kB\n", true, INT32_MAX, 1}, // beyond int32
        {"VmSize:\t99999999999999999999999 kB\nVmRSS:\t1 kB\n", true, INT32_MAX, 1},
        {"VmSize:\t123 MB\nVmRSS:\t456 kB\n", false, 0, 0}, // another unit
        {"VmSizeX:\t1 kB\nVmSize:\t7 kB\nVmRSS:\t8 kB\n", true, 7, 8},
        {"VmPeak:\t999 kB\nVmHWM:\t998 kB\nVmSize:\t7 kB\nVmRSS:\t8 kB\n", true, 7, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from -1 shows that the function writes its outputs on failure too, since the
        // failing cases expect 0 and not the old value.
        int32_t vm = -1, rss = -1;
        EXPECT_EQ(am_metrics_parse_status(c.text, &vm, &rss), c.ok);
        EXPECT_EQ(vm, c.vm);
        EXPECT_EQ(rss, c.rss);
    }
}

// The sizes of this process as /proc tells them, read the way a tool would.
static bool ProcSizes(long *vm, long *rss) {
    std::ifstream f("/proc/self/status");
    std::string line;
    *vm = *rss = -1;
    while (std::getline(f, line)) {
        // A space in a scanf format matches any run of white space, tabs included. A line that
        // does not match leaves the variable alone, so a size that was never found stays -1 and
        // the function returns false.
        sscanf(line.c_str(), "VmSize: %ld kB", vm);
        sscanf(line.c_str(), "VmRSS: %ld kB", rss);
    }
    return *vm > 0 && *rss > 0;
}

TEST(MetricsProcess, StatusComesFromThisProcessAndPeaksOnlyRise) {
    CPlatformSpecifiedProcessStatusMetricsEvent first, second;
    long vm = 0, rss = 0;
    // This second reading goes through separate parsing code, so a mistake in the parser under
    // test cannot hide itself by appearing on both sides.
    ASSERT_TRUE(ProcSizes(&vm, &rss));
    get_vesk_process_status_metrics(first);
    EXPECT_EQ(first.m_pid, getpid());
    EXPECT_EQ(first.m_ppid, getppid());
    EXPECT_EQ(first.m_heapMemLimitSizeInKb, vesk_mem_limit / 1024);
    // The same file a moment apart: within a small margin.
    // (a sanitizer's address space is larger than the attribute holds)
    EXPECT_NEAR(first.m_virtualMemSizeInKb, std::min<long>(vm, INT32_MAX), 64 * 1024);
    // The margin is 64 * 1024 kB, that is 64 MiB, to allow for memory that comes and goes between
    // the two readings.
    EXPECT_NEAR(first.m_physicalMemSizeInKb, rss, 64 * 1024);
    EXPECT_GE(first.m_virtualMemMaxSizeInKb, first.m_virtualMemSizeInKb);
    EXPECT_GE(first.m_physicalMemMaxSizeInKb, first.m_physicalMemSizeInKb);
    EXPECT_TRUE(first.IsAttributeNull(&first.m_cpuLabel));
    for (const int32_t *zero :
         {&first.m_threads, &first.m_heapMemAllocatedSizeInKb, &first.m_heapMemAllocatedMaxSizeInKb,
          &first.m_heapMemAllocatedInUsedSizeInKb, &first.m_heapMemFreedSizeInKb}) {
        // Zero and null are different states: a value set to 0 is written to the report, while a
        // null attribute such as cpuLabel is left out of it.
        EXPECT_EQ(*zero, 0);
        EXPECT_FALSE(first.IsAttributeNull(zero));
    }
    // A large allocation in between: the second request's peaks are at least the first's.
    std::vector<char> hold(32 << 20, 1);
    get_vesk_process_status_metrics(second);
    EXPECT_GE(second.m_virtualMemMaxSizeInKb, first.m_virtualMemMaxSizeInKb);
    EXPECT_GE(second.m_physicalMemMaxSizeInKb, first.m_physicalMemMaxSizeInKb);
    EXPECT_GE(second.m_physicalMemMaxSizeInKb, second.m_physicalMemSizeInKb);
    EXPECT_EQ(hold[hold.size() - 1], 1);
}

TEST(MetricsProcess, ConcurrentRequestsKeepTheLargestPeak) {
    int32_t vm0 = 0, rss0 = 0;
    // Raising by 0 changes nothing and so serves as a way to read the peaks. They belong to the
    // process and may already have been raised by earlier tests, which is why the final checks
    // take the maximum with these values.
    am_metrics_raise_peaks(0, 0, &vm0, &rss0);
    std::vector<std::thread> threads;
    std::atomic<int32_t> top{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &top] {
            std::mt19937 rng(t);
            for (int i = 0; i < 20000; ++i) {
                // Gives values from 1999000000 to 1999999999, below INT32_MAX and far above the
                // usual size of a test process in kB, so the threads compete with each other for
                // the peak.
                int32_t v = static_cast<int32_t>(rng() % 1000000) + 2000000000 - 1000000;
                int32_t seen = top.load();
                // When the exchange fails, it loads the current value into seen, so the loop ends
                // either once v is stored or once another thread has stored something at least as
                // large. The result is the reference maximum.
                while (v > seen && !top.compare_exchange_weak(seen, v)) {
                }
                int32_t a, b;
                am_metrics_raise_peaks(v, v, &a, &b);
                // Another thread may have raised the peak further in the meantime, so equality
                // cannot be expected, but the returned peak must never be below the value just
                // given.
                EXPECT_GE(a, v);
            }
        });
    for (auto &t : threads)
        t.join();
    int32_t vm = 0, rss = 0;
    am_metrics_raise_peaks(0, 0, &vm, &rss);
    EXPECT_EQ(vm, std::max(top.load(), vm0));
    EXPECT_EQ(rss, std::max(top.load(), rss0));
}

// Sets the install root once for the process: the shared block lives under it.
TEST(MetricsProcess, RestartCountersFromTheSharedBlockOrZerosWithTheirLine) {
    TempDir dir;
    ASSERT_EQ(vesk_prefix_set_install_root(dir.Path().c_str()), 0)
        << "runs in a process of its own";
    ASSERT_EQ(g_mkdir_with_parents((dir.Path() + "/var/opt/kv_agent/am").c_str(), 0755), 0);
    const std::string shm = VESKPrefix::GetInstance()->GetUnixSHMPath();
    // The four 32-bit counters are the last 16 bytes of the block, from 148 up to 164. They get
    // different values so that a swapped pair is noticed.
    std::string bytes(164, '\0');
    const uint32_t counts[4] = {3, 5, 7, 9};
    memcpy(&bytes[148], counts, sizeof counts);
    WriteText(shm, bytes);
    ASSERT_EQ(chmod(shm.c_str(), 0600), 0);
    ASSERT_TRUE(VESKStates::GetInstance()->InitStates());
    CPlatformSpecifiedProcessStatusMetricsEvent ps;
    get_vesk_process_status_metrics(ps);
    EXPECT_EQ(ps.m_outOfMemRestartCount, 3);
    EXPECT_EQ(ps.m_cmdThreadHangedRestartCount, 5);
    EXPECT_EQ(ps.m_threadPoolModeChangedRestartCount, 7);
    EXPECT_EQ(ps.m_fdLeaksRestartCount, 9);
    // Letting go of the shared block is what makes the next query fail. The file is still on disk,
    // so the zeros below come from the missing states and not from the file's content.
    VESKStates::GetInstance()->DeinitStates();

    // Capture starts only now, after the successful query, so the line it finds belongs to the
    // failing one.
    LogCapture log;
    CPlatformSpecifiedProcessStatusMetricsEvent missing;
    get_vesk_process_status_metrics(missing);
    EXPECT_TRUE(log.Has("[kv_am/3] | Get restart reason count failed |")) << log.All();
    for (const int32_t *c :
         {&missing.m_outOfMemRestartCount, &missing.m_cmdThreadHangedRestartCount,
          &missing.m_threadPoolModeChangedRestartCount, &missing.m_fdLeaksRestartCount}) {
        EXPECT_EQ(*c, 0);
        EXPECT_FALSE(missing.IsAttributeNull(c));
    }
}

// ---- thread pools ----

TEST(MetricsPools, TheRunningModeChoosesWhichPoolsAreWritten) {
    ASSERT_NE(init_vesk_ctx(), nullptr);
    // The mode is a global that other tests in the process also see. The loop has only non-fatal
    // checks, so the line that restores it at the end is reached even after a failure.
    const int saved = vesk_thread_pool_mode;
    struct Case {
        int mode;
        std::vector<size_t> written;
    };
    const Case cases[] = {
        {1, {kSyncThreadPool, kAsyncThreadPool, kSingleThreadPool}},
        {2,
         {kSingleThreadPool, kSyncProcessThreadPool, kSyncFileThreadPool, kAsyncCommonThreadPool}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        vesk_thread_pool_mode = c.mode;
        CPlatformSpecifiedThreadPoolEvent tp;
        am_metrics_fill_thread_pools(tp);
        EXPECT_EQ(tp.m_mode, c.mode);
        EXPECT_EQ(tp.m_maxConcurrentEventCount, vesk_max_event);
        EXPECT_FALSE(tp.IsAttributeNull(&tp.m_dropEventCount));
        // Goes through all slots, not just the expected ones, so a pool written in the wrong mode
        // fails as well. The fields minAllowedThreads and totalDequeueTimeInUs stand for a pool's
        // limits and its counters.
        for (size_t slot = 0; slot < kThreadPools; ++slot) {
            const bool want =
                std::find(c.written.begin(), c.written.end(), slot) != c.written.end();
            EXPECT_EQ(!tp.m_pools[slot].IsAttributeNull(&tp.m_pools[slot].m_minAllowedThreads),
                      want)
                << slot;
            EXPECT_EQ(!tp.m_pools[slot].IsAttributeNull(&tp.m_pools[slot].m_totalDequeueTimeInUs),
                      want)
                << slot;
        }
        // This pool is in the list of both modes, and its limits are fixed at one thread.
        EXPECT_EQ(tp.m_pools[kSingleThreadPool].m_minAllowedThreads, 1);
        EXPECT_EQ(tp.m_pools[kSingleThreadPool].m_maxAllowedThreads, 1);
    }
    vesk_thread_pool_mode = saved;
}

// ---- over the socket ----

class MetricsSocketTest : public ServerTest {
  protected:
    void SetUp() override {
        // The dispatcher and its answer are put in place before the server fixture starts, so no
        // request can arrive while they are still missing.
        AddDispatcher();
        g_answer = Answer::kPattern;
        ServerTest::SetUp();
    }
};

// The connection that asks is the one live command thread.
TEST_F(MetricsSocketTest, ReplyCarriesTheTreeAndTheAskingConnection) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    kvagent::Reply reply;
    ASSERT_EQ(::Ask(fd, 22, 7, reply), kvagent::ReplyStatus::kOk);
    close(fd);
    EXPECT_EQ(reply.result, 0);
    tinyxml2::XMLDocument doc;
    const std::string text(reply.body.begin(), reply.body.end());
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    const tinyxml2::XMLElement *ipc =
        doc.RootElement()->FirstChildElement("Platform")->FirstChildElement("IPCStatus");
    ASSERT_NE(ipc, nullptr);
    // The default of -1 tells a missing attribute from a real 0, which matters most for the
    // overtime count on the next line.
    EXPECT_EQ(ipc->IntAttribute("numOfActiveCmdThreads", -1), 1);
    EXPECT_EQ(ipc->IntAttribute("numOfActiveCmdThreadsOverTimeout", -1), 0);
    // The value 41 is the pattern's word for this counter, so the block's data has come through
    // the socket and not just a well-formed tree.
    EXPECT_EQ(doc.RootElement()->FirstChildElement("IM")->IntAttribute("evtPostClose"), 41);
}

// The report is larger than a small thread stack: request 22 builds it on
// the heap, so a connection thread with 64 KiB of stack serves it.
TEST_F(MetricsTest, ASmallThreadStackServesTheReport) {
    // If the tree ever became smaller than the stack, this test would pass without proving
    // anything, so that case stops the build instead.
    static_assert(sizeof(CMetricsEvent) > 64 * 1024, "the tree alone outgrows the stack");
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    struct Out {
        // A value that differs from both success (0) and refusal (-1), so a thread that never got
        // to the assignment is noticed.
        int result = -99;
        size_t bytes = 0;
    } out;
    pthread_t th;
    // The lambda captures nothing, as it must to convert to the plain function pointer
    // pthread_create takes. The results therefore travel through the void pointer to out.
    ASSERT_EQ(pthread_create(
                  &th, &attr,
                  [](void *p) -> void * {
                      KvAmRqHdr hdr = {};
                      hdr.code = 22;
                      std::string text;
                      char *bin = nullptr;
                      int32_t binLen = 0;
                      auto *o = static_cast<Out *>(p);
                      o->result = do_rq(&hdr, nullptr, 0, text, &bin, &binLen);
                      o->bytes = text.size();
                      return nullptr;
                  },
                  &out),
              0);
    // The join has to come before out is read: it makes the thread's writes visible here and keeps
    // out alive for as long as the thread uses it.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(out.result, 0);
    // A rough lower bound: an empty or unfilled report would be far shorter.
    EXPECT_GT(out.bytes, 10000u);
}
