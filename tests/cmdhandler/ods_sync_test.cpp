// Request 5: the request JSON to the record, the report JSON, and the whole
// command against an in-process real-time scan module that answers nothing
// or places a conversion result. The not-started case needs a process
// without that module: tests/e2e.
#include <string.h>

#include <string>

#include "am_ods_sync.h"
#include "forward_fixture.h"
#include "vesk_records_alloc.h"

namespace {

// Owns one request record for the length of a scope. The destructor frees it with whatever a
// conversion has filled in, so a test that an ASSERT ends early still releases it.
struct RequestRecord {
    vesk_ods_sync_request *r = vesk_event_new_ods_sync_request();
    ~RequestRecord() { vesk_event_free_ods_sync_request(r); }
};

// Gives a path of exactly n bytes with the slash counted: Path(1024) is the slash and 1023 times
// 'p'. The tests use it to stand on both sides of the length limit.
std::string Path(size_t n) {
    std::string p = "/";
    p.resize(n, 'p');
    return p;
}

TEST(OdsRequest, ConvertsAllKeys) {
    RequestRecord rec;
    // The unknown key "other" is passed over and does not make the conversion fail. ASSERT is used
    // because the lines below read the record's pointers.
    ASSERT_EQ(convert_ods_sync_request(
                  rec.r, R"({"batchID":"b-1","traceID":"t-1","action":3,"scanLargeFile":1,)"
                         R"("fileLists":["/a","/b/c"],"other":true})"),
              0);
    EXPECT_STREQ(rec.r->batchID, "b-1");
    EXPECT_STREQ(rec.r->traceID, "t-1");
    // The record holds the mapped action, not the number from the JSON: 3 becomes 2. ActionTable
    // below covers the other values.
    EXPECT_EQ(rec.r->action, 2);
    EXPECT_EQ(rec.r->scanLargeFile, 1);
    ASSERT_EQ(rec.r->nr_files, 2u);
    EXPECT_STREQ(rec.r->fileLists[0], "/a");
    EXPECT_STREQ(rec.r->fileLists[1], "/b/c");

    // The lower bounds: both ids may be empty but must be present, a left-out scanLargeFile reads
    // as 0, and an empty list leaves a null array with a count of 0.
    RequestRecord none;
    ASSERT_EQ(convert_ods_sync_request(none.r,
                                       R"({"batchID":"","traceID":"","action":1,"fileLists":[]})"),
              0);
    EXPECT_EQ(none.r->scanLargeFile, 0);
    EXPECT_EQ(none.r->nr_files, 0u);
    EXPECT_EQ(none.r->fileLists, nullptr);
}

// Refusals; the record may be filled in part and its free function copes
// (AddressSanitizer and LeakSanitizer watch each case).
TEST(OdsRequest, RefusesWhatItCannotConvert) {
    // The fragments carry no braces, so each case can put an object together with one key missing,
    // cut off or of the wrong type.
    const char *base = R"("batchID":"b","traceID":"t","action":1)";
    const std::string files = R"("fileLists":["/f"])";
    // A missing batchID, traceID, action or fileLists is refused. scanLargeFile may be left out,
    // but is refused when it is a string. The last case has a path of 1024 bytes, one more than
    // the longest accepted.
    const std::string cases[] = {
        "",
        "not json",
        "[1,2]",
        R"({"batchID":"b","traceID":"t","action":1)", // cut
        std::string("{") + R"("traceID":"t","action":1,)" + files + "}",
        std::string("{") + R"("batchID":"b","action":1,)" + files + "}",
        std::string("{") + R"("batchID":"b","traceID":"t",)" + files + "}",
        std::string("{") + base + "}",
        // Keys of the wrong type.
        std::string("{") + R"("batchID":7,"traceID":"t","action":1,)" + files + "}",
        std::string("{") + R"("batchID":"b","traceID":null,"action":1,)" + files + "}",
        std::string("{") + R"("batchID":"b","traceID":"t","action":"1",)" + files + "}",
        std::string("{") + base + R"(,"scanLargeFile":"yes",)" + files + "}",
        std::string("{") + base + R"(,"fileLists":"/f"})",
        std::string("{") + base + R"(,"fileLists":["/f",3]})",
        std::string("{") + base + R"(,"fileLists":["/f",["/g"]]})",
        // Keys are matched case-sensitively.
        std::string("{") + R"("batchid":"b","traceID":"t","action":1,)" + files + "}",
        std::string("{") + base + R"(,"fileLists":[")" + Path(1024) + R"("]})",
    };
    for (const std::string &json : cases) {
        SCOPED_TRACE(json.substr(0, 120));
        // A fresh record for each case, because a refused conversion may leave some fields set and
        // these must not carry over into the next one.
        RequestRecord rec;
        EXPECT_EQ(convert_ods_sync_request(rec.r, json.c_str()), -1);
    }
    // A null record and a null text are refused with the same -1 as bad JSON.
    EXPECT_EQ(convert_ods_sync_request(nullptr, "{}"), -1);
    RequestRecord rec;
    EXPECT_EQ(convert_ods_sync_request(rec.r, nullptr), -1);
}

TEST(OdsRequest, LongestPathAndTraceId) {
    RequestRecord rec;
    // Longer than the 48 bytes of the traceID field. An overlong trace id is cut, whereas an
    // overlong path makes the whole request fail.
    const std::string trace(60, 'T');
    const std::string json = R"({"batchID":"b","traceID":")" + trace +
                             R"(","action":2,"fileLists":[")" + Path(1023) + R"("]})";
    ASSERT_EQ(convert_ods_sync_request(rec.r, json.c_str()), 0);
    EXPECT_EQ(strlen(rec.r->fileLists[0]), 1023u);
    // 48 bytes kept; the field then holds no NUL.
    EXPECT_EQ(std::string(rec.r->traceID, sizeof rec.r->traceID), trace.substr(0, 48));
    // With the field full there is no terminator, so the report has to bound its read by the
    // field's size; reading it as a C string would run into the bytes behind it. The null response
    // gives zero counts and an empty array.
    EXPECT_EQ(convert_ods_sync_report(0, rec.r, nullptr),
              R"({"errorCode":0,"batchID":"b","traceID":")" + trace.substr(0, 48) +
                  R"(","numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})");
}

TEST(OdsRequest, ActionTable) {
    struct Case {
        // Put into the JSON as raw text, without quotes, so that fractions and exponents can be
        // tried as well as whole numbers.
        const char *action;
        // What the record must hold. 1 to 5 have their own values. Another number, such as 6, 2.5
        // or 1e9, still converts with return code 0 and is stored as 255; only an action that is
        // missing or not a number is refused.
        int16_t mapped;
    } cases[] = {{"1", 25},  {"2", 4},   {"3", 2},    {"4", 3},     {"5", 0},
                 {"6", 255}, {"0", 255}, {"-1", 255}, {"2.5", 255}, {"1e9", 255}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        RequestRecord rec;
        std::string json = std::string(R"({"batchID":"b","traceID":"t","action":)") + c.action +
                           R"(,"fileLists":[]})";
        ASSERT_EQ(convert_ods_sync_request(rec.r, json.c_str()), 0);
        EXPECT_EQ(rec.r->action, c.mapped);
    }
}

// The infected-file entries of a response, built as real-time scan's
// on-demand component would.
struct Infected {
    // A null pointer here leaves the record's field null, which is a different case from an empty
    // string.
    const char *path, *virus;
    // The action and the error are in the scan's own numbering, before the report maps them.
    int32_t major, action;
    const char *qid;
    int32_t error;
};

// Builds a response that the caller owns, to be freed with vesk_event_free_ods_sync_response or
// through the result it is put into. The infected count is taken from the list, while the scanned
// count is free to be anything.
vesk_ods_sync_response *Response(uint32_t scanned, std::initializer_list<Infected> list) {
    vesk_ods_sync_response *r = vesk_event_new_ods_sync_response();
    r->numOfFileScanned = scanned;
    r->numOfFileInfected = (uint32_t)list.size();
    // Points at the link to fill next: first the list head, then the next field of the entry just
    // added. Entries thus stay in the order given, and an empty list needs no special case.
    vesk_ods_sync_infected_file **tail = &r->infectedFiles;
    for (const Infected &i : list) {
        vesk_ods_sync_infected_file *f = vesk_event_new_ods_sync_infected_file();
        // The strings are copied to the heap because the record's free function releases them; a
        // literal could not be freed.
        f->path = i.path ? strdup(i.path) : nullptr;
        f->virusName = i.virus ? strdup(i.virus) : nullptr;
        f->virusMajorType = i.major;
        f->action = i.action;
        f->quarantineID = i.qid ? strdup(i.qid) : nullptr;
        f->errorCode = i.error;
        *tail = f;
        tail = &f->next;
    }
    return r;
}

TEST(OdsReport, KeysAndElementsInOrder) {
    // The first entry goes from action 2 to 3, from id "q" to "q.qtn" and from error 2 to 0. The
    // second has null strings that come out empty, an action 7 without a mapping that gives 0, and
    // an error 9 that is kept. The third has an empty quarantine id, which gets no suffix.
    vesk_ods_sync_response *resp = Response(5, {{"/a", "V1", 2, 2, "q", 2},
                                                {nullptr, nullptr, 0, 7, nullptr, 9},
                                                {"/c", "V3", 1, 0, "", 0}});
    RequestRecord rec;
    ASSERT_EQ(convert_ods_sync_request(
                  rec.r, R"({"batchID":"b","traceID":"t","action":1,"fileLists":[]})"),
              0);
    EXPECT_EQ(convert_ods_sync_report(3, rec.r, resp),
              R"({"errorCode":3,"batchID":"b","traceID":"t","numOfFileScanned":5,)"
              R"("numOfFileInfected":3,"infectedFiles":[)"
              R"({"eventType":"am","event":{"path":"/a","virusName":"V1","virusMajorType":2,)"
              R"("action":3,"quarantineID":"q.qtn","errorCode":0}},)"
              R"({"eventType":"am","event":{"path":"","virusName":"","virusMajorType":0,)"
              R"("action":0,"quarantineID":"","errorCode":9}},)"
              R"({"eventType":"am","event":{"path":"/c","virusName":"V3","virusMajorType":1,)"
              R"("action":1,"quarantineID":"","errorCode":0}}]})");
    vesk_event_free_ods_sync_response(resp);
    // Without a request the batchID and traceID keys are left out altogether, not written as empty
    // strings.
    EXPECT_EQ(convert_ods_sync_report(247, nullptr, nullptr),
              R"({"errorCode":247,"numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})");
}

TEST(OdsReport, ReportActionTable) {
    // Values 2, 3, 4 and 25 go back to the agent's numbers that the request mapping made them
    // from: agent 3 is stored as 2, and 2 is reported as 3. Zero is the exception: agent 5 is
    // stored as 0, but 0 is reported as 1. Values without an entry give 0.
    const int32_t from[] = {0, 2, 3, 4, 5, 25, 1, 6, 255, -1};
    const int32_t to[] = {1, 3, 4, 2, 6, 1, 0, 0, 0, 0};
    for (size_t i = 0; i < sizeof from / sizeof from[0]; ++i)
        EXPECT_EQ(ods_report_action(from[i]), to[i]) << from[i];
}

// ---- the command ----

const char kGood[] = R"({"batchID":"b-9","traceID":"t-9","action":5,"fileLists":["/x"]})";

// Adds nothing to the fixture; it gives the command's tests a suite name of their own.
class OdsCommand : public ForwardTest {};

// No reply is set, so the event comes back without a result. The ids in a report on this path
// would come from the result's request, which is why "b-9" is not echoed.
TEST_F(OdsCommand, SilentModuleGives255WithoutTheEcho) {
    Answer a = Dispatch(5, kGood);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text,
              R"({"errorCode":255,"numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})");
    auto seen = P().All();
    // Exactly one event leaves the command, and its payload is the request record itself, hence
    // the size check below.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].dst, 0x500400u);
    EXPECT_EQ(seen[0].type, 0x500401u);
    EXPECT_EQ(seen[0].src, 0x132000u);
    EXPECT_EQ(seen[0].sync, 1u);
    EXPECT_EQ(seen[0].size, sizeof(vesk_ods_sync_request));
    EXPECT_TRUE(m_log.Has("convert_ods_sync_result is NULL")) << m_log.All();
}

// Tells three outcomes apart: 247 when the stop flag is set, 254 when the request does not
// convert, and 255 when the request was sent but no result came back. When fileLists is missing
// the echoed ids are empty, yet a bad element inside the list leaves them filled in.
TEST_F(OdsCommand, ErrorCodes) {
    struct Case {
        std::string request;
        bool stopping;
        std::string report;
    } cases[] = {
        {kGood, true,
         R"({"errorCode":247,"numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})"},
        {"not json", false,
         R"({"errorCode":254,"batchID":"","traceID":"","numOfFileScanned":0,)"
         R"("numOfFileInfected":0,"infectedFiles":[]})"},
        // What was converted is echoed.
        {R"({"batchID":"b","traceID":"t","action":1,"fileLists":[1]})", false,
         R"({"errorCode":254,"batchID":"b","traceID":"t","numOfFileScanned":0,)"
         R"("numOfFileInfected":0,"infectedFiles":[]})"},
        {R"({"batchID":"b","traceID":"t","action":1})", false,
         R"({"errorCode":254,"batchID":"","traceID":"","numOfFileScanned":0,)"
         R"("numOfFileInfected":0,"infectedFiles":[]})"},
        {R"({"batchID":"b","traceID":"t","action":1,"fileLists":[")" + Path(1024) + R"("]})", false,
         R"({"errorCode":254,"batchID":"b","traceID":"t","numOfFileScanned":0,)"
         R"("numOfFileInfected":0,"infectedFiles":[]})"},
        {R"({"batchID":"b","traceID":"t","action":1,"fileLists":[")" + Path(1023) + R"("]})", false,
         R"({"errorCode":255,"numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.report);
        // Drops the events recorded for the case before, so that the count at the end belongs to
        // this case alone.
        P().Clear();
        am_cmd_handler_stop.store(c.stopping ? 1 : 0);
        Answer a = Dispatch(5, c.request);
        // The flag is shared by the whole process. It is lowered before any check, so neither the
        // next case nor another test starts out stopping.
        am_cmd_handler_stop.store(0);
        // The command itself succeeds in each case; the failure is told only in the report's
        // errorCode.
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.text, c.report);
        // Of the codes in this table only 255 comes from a request that was sent. The other two
        // are decided earlier, so no event may have been recorded for them.
        const bool reachedScan = c.report.find("\"errorCode\":255") != std::string::npos;
        EXPECT_EQ(P().All().size(), reachedScan ? 1u : 0u);
    }
}

TEST_F(OdsCommand, RecordAllocationFailureGives255) {
    // Makes the very next record allocation fail, which is the request record. The setting is
    // global and is taken back straight after the dispatch, before the checks.
    vesk_records_fail_alloc_after(0);
    Answer a = Dispatch(5, kGood);
    vesk_records_fail_alloc_after(-1);
    EXPECT_EQ(a.text,
              R"({"errorCode":255,"numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})");
    EXPECT_TRUE(P().All().empty());
    EXPECT_TRUE(m_log.Has("ods_sync_request is NULL")) << m_log.All();
}

// The module's conversion result: its own code, request and response; the
// request that the command sent is the event's and is freed with it.
TEST_F(OdsCommand, FilledResultIsReported) {
    struct Case {
        int32_t code;
        bool withRequest;
        std::string report;
    } cases[] = {
        {0, true,
         R"({"errorCode":0,"batchID":"echo-b","traceID":"echo-t","numOfFileScanned":4,)"
         R"("numOfFileInfected":1,"infectedFiles":[{"eventType":"am","event":{"path":"/x",)"
         R"("virusName":"Eicar","virusMajorType":1,"action":3,"quarantineID":"q.qtn",)"
         R"("errorCode":0}}]})"},
        {17, false,
         R"({"errorCode":17,"numOfFileScanned":4,"numOfFileInfected":1,"infectedFiles":[)"
         R"({"eventType":"am","event":{"path":"/x","virusName":"Eicar","virusMajorType":1,)"
         R"("action":3,"quarantineID":"q.qtn","errorCode":0}}]})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        P().Clear();
        // Starts at a value that the mapping does not give, so the 0 expected below also shows
        // that the reply ran.
        int16_t sentAction = -1;
        // Captures by reference, which holds because the reply runs during the Dispatch of the
        // same iteration.
        P().Reply([&c, &sentAction](vesk_event *ev, void **, uint64_t *) {
            // The request belongs to the event and goes away with it, so only the number is copied
            // out here.
            sentAction = static_cast<vesk_ods_sync_request *>(ev->data)->action;
            auto *r = vesk_event_new_convert_ods_sync_result();
            r->word = c.code;
            if (c.withRequest) {
                r->request = vesk_event_new_ods_sync_request();
                // Differs from the "b-9" that was sent, so the report can only have taken the ids
                // from the result's request.
                r->request->batchID = strdup("echo-b");
                strcpy(r->request->traceID, "echo-t");
            }
            r->response = Response(4, {{"/x", "Eicar", 1, 2, "q", 2}});
            // The result is handed over to the event together with the function that releases it,
            // including the nested request, response and list. The test must not free it as well.
            ev->result = r;
            ev->result_size = sizeof *r;
            ev->result_free = [](void *p) {
                vesk_event_free_convert_ods_sync_result(
                    static_cast<vesk_convert_ods_sync_result *>(p));
            };
        });
        Answer a = Dispatch(5, kGood);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.text, c.report);
        EXPECT_EQ(sentAction, 0); // agent action 5
    }
}

TEST_F(OdsCommand, ReportThatIsNotUtf8IsEmpty) {
    P().Reply([](vesk_event *ev, void **, uint64_t *) {
        auto *r = vesk_event_new_convert_ods_sync_result();
        // The byte 0xff cannot occur in UTF-8. One such path empties the whole report, not just
        // its own entry, while the command still returns 0.
        r->response = Response(1, {{"/bad\xff", "V", 1, 2, nullptr, 0}});
        ev->result = r;
        ev->result_size = sizeof *r;
        ev->result_free = [](void *p) {
            vesk_event_free_convert_ods_sync_result(static_cast<vesk_convert_ods_sync_result *>(p));
        };
    });
    Answer a = Dispatch(5, kGood);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text, "");
}

} // namespace
