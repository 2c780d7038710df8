// Suspicious-log JSON and the rvx artifact writer and input reader, as the
// outside modules that fill the records call them.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "records_log_capture.h"
#include "text_match.h"
#include "vesk_feedback_json.h"

namespace {

// Checks three conversions: a feedback record to JSON, JSON to an rvx input record, and rvx
// feedback to JSON, along with the log lines for bad input. Feedback records start zeroed and get
// heap-allocated texts, because the library's free function releases the texts with the record.
// Parsed rvx inputs go back through their own free function, while the writer's returned text is
// released with free(). One test feeds the reader's result to the writer, tying the two sides to
// the same action bits.
vesk_feedback_metadata *new_record() {
    return static_cast<vesk_feedback_metadata *>(calloc(1, sizeof(vesk_feedback_metadata)));
}

// Shows which keys survive in an almost empty record: scanType and objFileRemoteAccess are written
// even when zero, while unset texts are left out. additionalData is a string holding JSON, hence
// the escaped quotes inside it.
TEST(FeedbackMetadataJson, OnlyEventGuid) {
    vesk_feedback_metadata *d = new_record();
    d->eventGUID = strdup("E1");
    std::string json = vesk_event_convert_feedback_metadata_to_json_string(d);
    // A pattern is needed because the second GUID and the date change from run to run.
    const std::string want(
        R"(\{"eventType":"SuspiciousLogEvent","eventGUID":"E1","suspiciousLogEventGUID":"[0-9A-Fa-f-]{36}","scanType":0,"objFileRemoteAccess":false,"logDate":"[0-9]+","additionalData":"\{\\"extra_info\\":\{\\"ombra\\":\{\},\\"rvx\\":\{\}\}\}"\})");
    EXPECT_TRUE(textmatch::FullMatch(json, want)) << json;
    // Each call makes a new GUID.
    EXPECT_NE(json, vesk_event_convert_feedback_metadata_to_json_string(d));
    vesk_event_free_feedback_metadata(d);
}

// Joins the key names in document order, so one comparison checks which keys exist, which are
// missing and how they are ordered.
std::string keys_of(const cJSON *obj) {
    std::string out;
    const cJSON *it;
    cJSON_ArrayForEach(it, obj) {
        out += it->string;
        out += ',';
    }
    return out;
}

TEST(FeedbackMetadataJson, FullRecordKeysAndAdditionalData) {
    vesk_feedback_metadata *d = new_record();
    d->eventGUID = strdup("E");
    d->infectedFilePath = strdup("/x");
    d->policyId = strdup("p");
    d->target = strdup("t");
    d->objFileSize = strdup("12");
    d->operation = strdup("op");
    d->targetType = 3;
    d->objProcessPid = 77;
    d->tallyMaturityValue = 0; // left out
    d->objFileRemoteAccess = 1;
    // The record takes over this tree, so the test must not delete it itself.
    d->process_chain_info = cJSON_Parse(R"([{"pid":1},{"pid":2}])");
    // Text that does not parse drops the "ombra" key altogether, whereas a null pointer yields an
    // empty object, as the second half of this test shows.
    d->ombra_extra_info = strdup("not json");
    std::string json = vesk_event_convert_feedback_metadata_to_json_string(d);
    cJSON *root = cJSON_Parse(json.c_str());
    ASSERT_NE(root, nullptr) << json;
    EXPECT_EQ(keys_of(root), "eventType,eventGUID,suspiciousLogEventGUID,infectedFilePath,scanType,"
                             "policyId,target,targetType,objFileSize,objProcessPid,"
                             "objFileRemoteAccess,operation,logDate,additionalData,");
    EXPECT_EQ(cJSON_GetObjectItem(root, "targetType")->valueint, 3);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(root, "objFileRemoteAccess")));
    // Points into root, so it must not be used after root is deleted below.
    const cJSON *add = cJSON_GetObjectItem(root, "additionalData");
    ASSERT_TRUE(cJSON_IsString(add));
    EXPECT_STREQ(add->valuestring,
                 R"({"process_chain_info":[{"pid":1},{"pid":2}],"extra_info":{"rvx":{}}})");
    cJSON_Delete(root);

    // rvx information set: no scanType, its JSON inside extra_info.
    d->rvx_extra_info = strdup(R"({"a":1})");
    // The record owned this text, so it is freed before the pointer is cleared; the null then
    // brings "ombra" back as {}.
    free(d->ombra_extra_info);
    d->ombra_extra_info = nullptr;
    root = cJSON_Parse(vesk_event_convert_feedback_metadata_to_json_string(d).c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(root, "scanType"), nullptr);
    EXPECT_STREQ(
        cJSON_GetObjectItem(root, "additionalData")->valuestring,
        R"({"process_chain_info":[{"pid":1},{"pid":2}],"extra_info":{"ombra":{},"rvx":{"a":1}}})");
    cJSON_Delete(root);
    vesk_event_free_feedback_metadata(d); // frees the tree and texts (LeakSanitizer)
}

// A null record gives an empty string and a log line, and the free function accepts null as well.
TEST(FeedbackMetadataJson, NullRecords) {
    MaskedLogCapture log(0xff);
    EXPECT_EQ(vesk_event_convert_feedback_metadata_to_json_string(nullptr), "");
    EXPECT_TRUE(log.contains("[SuspEvt] Input data is NULL!"));
    vesk_event_free_feedback_metadata(nullptr);
    EXPECT_TRUE(log.contains("[SuspEvt] Received NULL data pointer"));
}

// One input text with the fields expected from it. In actions, file_backup is 1 and folder_backup
// is 2, so both together make 3. A null log_part means that the log is not checked.
struct ReadCase {
    const char *json;
    uint32_t actions;
    int32_t object_type;
    const char *log_part;
};

// An unknown action clears the whole set, even with valid names on either side, giving 0.
// "subject_process_dump" adds no bit but leaves the others alone, so file_backup beside it still
// gives 1. An action value that is no array, or an object type that is no string, leaves the field
// at 0.
TEST(RvxInputReader, Table) {
    const ReadCase cases[] = {
        {R"({"rvxArtifactActions":["file_backup","folder_backup"]})", 3, 0, nullptr},
        {R"({"rvxArtifactActions":["folder_backup"]})", 2, 0, nullptr},
        {R"({"rvxArtifactActions":["file_backup","unknown","folder_backup"]})", 0, 0,
         "[RVX] Unknown rvxArtifactAction type unknown"},
        {R"({"rvxArtifactActions":["subject_process_dump","file_backup"]})", 1, 0, nullptr},
        {R"({"rvxArtifactActions":"file_backup"})", 0, 0, nullptr},
        {R"({"objectType":"fileObject"})", 0, 1, nullptr},
        {R"({"objectType":"process"})", 0, 0, nullptr},
        {R"({"objectType":"url"})", 0, 0, nullptr},
        {R"({"objectType":"registry"})", 0, 0, "[RVX] Unknown object type registry"},
        {R"({"objectType":1})", 0, 0, nullptr},
    };
    for (const ReadCase &c : cases) {
        MaskedLogCapture log(0xff);
        vesk_rvx_input_t *in = vesk_event_parse_json_to_rvx_input_t(c.json);
        // Unknown names still yield a record; null is kept for text that cannot be parsed.
        ASSERT_NE(in, nullptr) << c.json;
        EXPECT_EQ(in->artifactActions, c.actions) << c.json;
        EXPECT_EQ(in->objectType, c.object_type) << c.json;
        if (c.log_part) {
            EXPECT_TRUE(log.contains(c.log_part)) << c.json;
        }
        vesk_event_free_rvx_input_t(in);
    }
}

TEST(RvxInputReader, FieldsAndWrongTypesSkipped) {
    // The trigger time travels as a string because cJSON holds numbers as doubles, which cannot
    // represent 2^64-1 exactly.
    vesk_rvx_input_t *in = vesk_event_parse_json_to_rvx_input_t(
        R"({"triggerer":"agent","eventTriggerTime":"18446744073709551615","subjectPID":42,)"
        R"("objectInfo":{"objectFilepath":"/f","objectUrl":"http://u","objectPID":7}})");
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->triggerer, "agent");
    EXPECT_EQ(in->triggerTime, UINT64_MAX);
    EXPECT_EQ(in->subjectPid, 42);
    EXPECT_STREQ(in->objectFilePath, "/f");
    EXPECT_STREQ(in->objectUrl, "http://u");
    EXPECT_EQ(in->objectPid, 7);
    vesk_event_free_rvx_input_t(in);

    in = vesk_event_parse_json_to_rvx_input_t(
        R"({"triggerer":5,"subjectPID":"42","objectInfo":{"objectFilepath":1,"objectPID":"7"}})");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->triggerer, nullptr);
    EXPECT_EQ(in->subjectPid, 0);
    EXPECT_EQ(in->objectFilePath, nullptr);
    EXPECT_EQ(in->objectPid, 0);
    vesk_event_free_rvx_input_t(in);
    vesk_event_free_rvx_input_t(nullptr);
}

// Truncated text and a null pointer both return null, each with its own log line.
TEST(RvxInputReader, BadJsonGivesNull) {
    MaskedLogCapture log(0xff);
    EXPECT_EQ(vesk_event_parse_json_to_rvx_input_t(R"({"triggerer":)"), nullptr);
    EXPECT_TRUE(log.contains("[RVX] JSON parsing failed!"));
    EXPECT_TRUE(log.contains("[RVX] Error before "));
    EXPECT_EQ(vesk_event_parse_json_to_rvx_input_t(nullptr), nullptr);
    EXPECT_TRUE(log.contains("[RVX] ctx is NULL!"));
}

TEST(RvxArtifactWriter, ArtifactsActionsAndExactTimes) {
    // This record sits on the stack and points at literals, so it must not go to
    // vesk_event_free_rvx_input_t.
    vesk_rvx_input_t in = {};
    in.eventGUID = const_cast<char *>("G");
    in.triggerer = const_cast<char *>("T");
    // 9007199254740993 is 2^53+1, the first whole number a double cannot hold; written through one
    // it would end in 992. INT64_MAX in the next record tests the same at the upper limit.
    vesk_rvx_artifact_info_t a1 = {"one", 1, 0, INT64_C(9007199254740993), -1, 0, "/p1", "h1"};
    vesk_rvx_artifact_info_t a2 = {"two", 7, -3, 1, 2, INT64_MAX, "/p2", "h2"};
    vesk_rvx_artifact_info_t *arts[] = {&a1, &a2};
    // The count 2 must match the number of pointers in arts.
    vesk_rvx_feedback_t fb = {&in, "1.2", "/art", "3.4", 2, arts};

    // Each set bit becomes one name, in bit order; no bits give an empty array, not a missing key.
    const struct {
        uint32_t actions;
        const char *text;
    } rows[] = {{0, "[]"},
                {1, R"(["file_backup"])"},
                {2, R"(["folder_backup"])"},
                {3, R"(["file_backup","folder_backup"])"}};
    for (const auto &row : rows) {
        in.artifactActions = row.actions;
        char *json = vesk_event_convert_rvx_artifact_info_to_json_char(&fb);
        ASSERT_NE(json, nullptr);
        std::string want =
            std::string(R"({"eventGuid":"G","triggerer":"T","rvtPtn":"1.2",)"
                        R"("rvxArtifactFolder":"/art","rvxVer":"3.4","rvxArtifactActions":)") +
            row.text +
            R"(,"rvxArtifactInfo":[{"rvxArtifactFileName":"one","action":"file_backup",)"
            R"("status":0,"oriFileCreationTime":9007199254740993,"oriFileLastAccessTime":-1,)"
            R"("oriFileLastWriteTime":0,"oriFilePath":"/p1","oriFileHash":"h1"},)"
            R"({"rvxArtifactFileName":"two","action":"folder_backup","status":-3,)"
            R"("oriFileCreationTime":1,"oriFileLastAccessTime":2,)"
            R"("oriFileLastWriteTime":9223372036854775807,"oriFilePath":"/p2",)"
            R"("oriFileHash":"h2"}]})";
        // want is a std::string, so this compares contents, including key order, and not pointers.
        EXPECT_EQ(json, want) << row.actions;
        free(json);
    }
}

// Parses each action list and writes it back, which fails if reader and writer ever disagree on a
// bit.
TEST(RvxArtifactWriter, ReaderActionsWrittenBackUnchanged) {
    const char *texts[] = {R"(["file_backup"])", R"(["folder_backup"])",
                           R"(["file_backup","folder_backup"])"};
    for (const char *t : texts) {
        std::string input = std::string(R"({"rvxArtifactActions":)") + t + "}";
        vesk_rvx_input_t *in = vesk_event_parse_json_to_rvx_input_t(input.c_str());
        ASSERT_NE(in, nullptr);
        // fb borrows the parsed input, so it is freed only after the text has been written. Zero
        // artifacts with a null array is accepted.
        vesk_rvx_feedback_t fb = {in, "", "", "", 0, nullptr};
        char *json = vesk_event_convert_rvx_artifact_info_to_json_char(&fb);
        ASSERT_NE(json, nullptr);
        // The key is part of the search, so a match elsewhere in the text cannot pass.
        EXPECT_NE(std::string(json).find(std::string("\"rvxArtifactActions\":") + t),
                  std::string::npos)
            << json;
        free(json);
        vesk_event_free_rvx_input_t(in);
    }
}

// The writer refuses a null pointer as well as a record without input data. The constructor
// returns 0 in all three calls, so the log line tells the cases apart, and out stays null.
TEST(RvxArtifactWriter, InvalidInputAndConstructor) {
    MaskedLogCapture log(0xff);
    EXPECT_EQ(vesk_event_convert_rvx_artifact_info_to_json_char(nullptr), nullptr);
    vesk_rvx_feedback_t fb = {};
    EXPECT_EQ(vesk_event_convert_rvx_artifact_info_to_json_char(&fb), nullptr);
    EXPECT_TRUE(log.contains("[RVX] Invalid input data"));
    char *out = nullptr;
    EXPECT_EQ(vesk_event_rvx_construct_feedback_metadata(&out, "G"), 0);
    EXPECT_TRUE(log.contains("[RVX] Unsupported platform"));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(vesk_event_rvx_construct_feedback_metadata(nullptr, "G"), 0);
    EXPECT_TRUE(log.contains("[RVX] json is NULL!"));
    EXPECT_EQ(vesk_event_rvx_construct_feedback_metadata(&out, nullptr), 0);
    EXPECT_TRUE(log.contains("[RVX] eventGuid is NULL!"));
}

} // namespace
