/*
 * Turns suspicious-object records into JSON text for the agent, and reads the agent's rvx request
 * into a struct. The metadata writer walks a key table through member pointers and nests a second
 * JSON document, already printed to text, inside the event. A parsed rvx input can then be
 * referenced by a feedback record, from which the artifact writer makes its report. Both writers
 * build a cJSON tree, print it and delete it, so callers receive text that is independent of the
 * tree. The free functions release the records member by member with free, so the texts in them
 * must come from the malloc family.
 */
#include "vesk_feedback_json.h"

#include <cjson/cJSON.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk_common.h"
#include "vesk_log.h"
#include "vesk_time.h"

namespace {

// One row per key of the event, in the order they are written.
struct KeyRow {
    const char *key;
    // Exactly one of text and number is set in a row. The writer tests text first and uses number
    // without a check otherwise, so a row with neither would go through a null member pointer.
    char *vesk_feedback_metadata::*text;
    uint32_t vesk_feedback_metadata::*number;
};

using M = vesk_feedback_metadata;
// Table order is output order. scanType is not a row because it has a condition of its own and is
// written just before these.
constexpr KeyRow kRowsAfterScanType[] = {
    {"policyId", &M::policyId, nullptr},
    {"sectionId", &M::sectionId, nullptr},
    {"target", &M::target, nullptr},
    {"targetType", nullptr, &M::targetType},
    {"fileSha1", &M::fileSha1, nullptr},
    {"fileSha256", &M::fileSha256, nullptr},
    {"fileMd5", &M::fileMd5, nullptr},
    {"commandLine", &M::commandLine, nullptr},
    {"tallyMaturityValue", nullptr, &M::tallyMaturityValue},
    {"tallyPrevalenceValue", nullptr, &M::tallyPrevalenceValue},
    {"objFileBaseName", &M::objFileBaseName, nullptr},
    {"objFilePath", &M::objFilePath, nullptr},
    {"objFileSize", &M::objFileSize, nullptr},
    {"objFileSHA1", &M::objFileSHA1, nullptr},
    {"objFileSHA256", &M::objFileSHA256, nullptr},
    {"objFileMD5", &M::objFileMD5, nullptr},
    {"objFileTrueType", nullptr, &M::objFileTrueType},
    {"objFileSubTrueType", nullptr, &M::objFileSubTrueType},
    {"objFileModificationTime", &M::objFileModificationTime, nullptr},
    {"objProcessPid", nullptr, &M::objProcessPid},
    {"objCommandLine", &M::objCommandLine, nullptr},
    {"objProcessUserName", &M::objProcessUserName, nullptr},
    {"objProcessLaunchTime", &M::objProcessLaunchTime, nullptr},
};
// Trips when a row is added or lost; update the number together with the table.
static_assert(sizeof kRowsAfterScanType / sizeof kRowsAfterScanType[0] == 23, "event keys");

// The texts that the free function releases in a loop. The process chain and the two extra texts
// are released separately there. A new owned text in the record needs an entry here, or it leaks.
char *M::*const kOwnedTexts[] = {
    &M::eventGUID,
    &M::infectedFilePath,
    &M::policyId,
    &M::sectionId,
    &M::target,
    &M::fileSha1,
    &M::fileSha256,
    &M::fileMd5,
    &M::commandLine,
    &M::objFileBaseName,
    &M::objFilePath,
    &M::objFileSize,
    &M::objFileSHA1,
    &M::objFileSHA256,
    &M::objFileMD5,
    &M::objFileModificationTime,
    &M::objCommandLine,
    &M::objProcessUserName,
    &M::objProcessLaunchTime,
    &M::operation,
    &M::detectionTime,
};
static_assert(sizeof kOwnedTexts / sizeof kOwnedTexts[0] == 21, "metadata texts");

// A NULL value leaves the key out, while an empty string is still written as "".
void add_text(cJSON *obj, const char *key, const char *value) {
    if (value)
        cJSON_AddStringToObject(obj, key, value);
}

// Attaches the text as parsed JSON, not as a string: {"a":1} becomes a nested object. NULL gives
// an empty object, so the key is still present in that case.
void add_extra(cJSON *extra, const char *key, const char *text) {
    if (!text) {
        cJSON_AddItemToObject(extra, key, cJSON_CreateObject());
        return;
    }
    // Text that is not JSON is left out rather than sent half-parsed.
    cJSON *parsed = cJSON_Parse(text);
    if (parsed)
        cJSON_AddItemToObject(extra, key, parsed);
}

// The additionalData text, or NULL (logged) when it cannot be made.
char *additional_data(const vesk_feedback_metadata *d) {
    cJSON *outer = cJSON_CreateObject();
    if (!outer) {
        VESK_LOG(3, "[SuspEvt] Failed to create additionalData object");
        return nullptr;
    }
    // Deep copy, because the record keeps its own tree. Attaching the original would let the
    // delete of outer free it a second time.
    if (d->process_chain_info)
        cJSON_AddItemToObject(outer, "process_chain_info",
                              cJSON_Duplicate(d->process_chain_info, 1));
    cJSON *extra = cJSON_CreateObject();
    if (!extra) {
        VESK_LOG(3, "[SuspEvt] Failed to create extraInfo object");
        cJSON_Delete(outer);
        return nullptr;
    }
    add_extra(extra, "ombra", d->ombra_extra_info);
    add_extra(extra, "rvx", d->rvx_extra_info);
    // From here outer owns extra, so the single delete below releases both.
    cJSON_AddItemToObject(outer, "extra_info", extra);
    char *text = cJSON_PrintUnformatted(outer);
    if (!text)
        VESK_LOG(3, "[SuspEvt] Failed to convert additionalData to string");
    cJSON_Delete(outer);
    return text;
}

// Clears ok on failure and leaves it alone on success, so one flag can collect the outcome of
// several copies.
char *dup_or_fail(const char *s, bool &ok) {
    char *copy = strdup(s);
    if (!copy)
        ok = false;
    return copy;
}

// Matches a prefix, not the whole word: "files" passes for "file".
bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

cJSON *add_time(cJSON *obj, const char *key, int64_t value) {
    // Raw decimal text: a double would lose precision above 2^53.
    char buf[24];
    // The longest value, -9223372036854775808, takes 20 characters plus the terminator, which fits
    // in 24.
    snprintf(buf, sizeof buf, "%" PRId64, value);
    return cJSON_AddRawToObject(obj, key, buf);
}

} // namespace

// Builds the event key by key, in output order. Texts that are NULL are skipped, and a missing
// additionalData does not stop the event; just a missing input, a failed root or a failed print
// gives an empty string.
std::string vesk_event_convert_feedback_metadata_to_json_string(const vesk_feedback_metadata *d) {
    if (!d) {
        VESK_LOG(3, "[SuspEvt] Input data is NULL!");
        return std::string();
    }
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        VESK_LOG(3, "[SuspEvt] JSON object creation failed!");
        return std::string();
    }
    char date[26];
    // logDate is the current time in whole seconds, written as decimal text. A 64-bit value has at
    // most 20 digits, so it fits with its terminator.
    int n = snprintf(date, sizeof date, "%llu",
                     static_cast<unsigned long long>(VESKTimeNsToSec(VESKTimeGetTimeStampNS())));
    if (n < 0 || n > 25)
        VESK_LOG(3, "Error formatting time string");
    // A new identifier for this report, separate from the record's eventGUID. It is ours to free
    // at the end; if it is NULL, add_text leaves its key out.
    char *guid = vesk_gen_guid();

    cJSON_AddStringToObject(root, "eventType", "SuspiciousLogEvent");
    add_text(root, "eventGUID", d->eventGUID);
    add_text(root, "suspiciousLogEventGUID", guid);
    add_text(root, "infectedFilePath", d->infectedFilePath);
    // Left out when the record carries rvx text. Otherwise it is written even when 0, unlike the
    // numbers in the table.
    if (!d->rvx_extra_info)
        cJSON_AddNumberToObject(root, "scanType", d->scanType);
    // A number of 0 counts as not set: targetType 0 produces no key, targetType 3 produces
    // "targetType":3.
    for (const KeyRow &row : kRowsAfterScanType) {
        if (row.text)
            add_text(root, row.key, d->*row.text);
        else if (d->*row.number)
            cJSON_AddNumberToObject(root, row.key, d->*row.number);
    }
    cJSON_AddBoolToObject(root, "objFileRemoteAccess", d->objFileRemoteAccess ? 1 : 0);
    add_text(root, "operation", d->operation);
    add_text(root, "detectionTime", d->detectionTime);
    cJSON_AddStringToObject(root, "logDate", date);
    // The nested document goes in as a string, with its quotes escaped, so a reader has to parse
    // additionalData a second time.
    char *extra = additional_data(d);
    if (extra) {
        cJSON_AddStringToObject(root, "additionalData", extra);
        // Printed text comes from cJSON's allocator, so it goes back through cJSON_free and not
        // free.
        cJSON_free(extra);
    }
    std::string out;
    char *text = cJSON_PrintUnformatted(root);
    if (text) {
        VESK_LOG(7, "[SuspEvt] Generated JSON -> %s", text);
        out = text;
        cJSON_free(text);
    } else {
        VESK_LOG(3, "[SuspEvt] JSON object creation failed!");
    }
    cJSON_Delete(root);
    free(guid);
    return out;
}

// Releases the record itself as well as its contents, so the record must be a heap block and not a
// member or a local.
extern "C" void vesk_event_free_feedback_metadata(vesk_feedback_metadata *d) {
    if (!d) {
        VESK_LOG(3, "[SuspEvt] Received NULL data pointer");
        return;
    }
    for (char *M::*member : kOwnedTexts)
        free(d->*member);
    cJSON_Delete(d->process_chain_info);
    free(d->ombra_extra_info);
    free(d->rvx_extra_info);
    free(d);
}

// Works in two stages. A failure reported in the header fields or arrays abandons the whole
// document and returns NULL; a failure within one artifact costs just that entry or field.
extern "C" char *vesk_event_convert_rvx_artifact_info_to_json_char(const vesk_rvx_feedback_t *fb) {
    if (!fb || !fb->input) {
        VESK_LOG(3, "[RVX] Invalid input data");
        return nullptr;
    }
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        VESK_LOG(3, "[RVX] Failed to create JSON object");
        return nullptr;
    }
    const vesk_rvx_input_t *in = fb->input;
    // Message of the first failure, and also the guard for the later steps: while it is NULL,
    // actions is known to exist.
    const char *fail = nullptr;
    cJSON *actions = nullptr;
    cJSON *infos = nullptr;
    if (!cJSON_AddStringToObject(root, "eventGuid", in->eventGUID ? in->eventGUID : ""))
        fail = "[RVX] Failed to add eventGuid";
    else if (!cJSON_AddStringToObject(root, "triggerer", in->triggerer ? in->triggerer : ""))
        fail = "[RVX] Failed to add triggerer";
    else {
        // A failure here is tolerated and the document goes out without rvtPtn; the keys around it
        // abort the conversion instead.
        cJSON_AddStringToObject(root, "rvtPtn",
                                fb->templatePatternVersion ? fb->templatePatternVersion : "");
        if (!cJSON_AddStringToObject(root, "rvxArtifactFolder",
                                     fb->artifactFolder ? fb->artifactFolder : ""))
            fail = "[RVX] Failed to add rvxArtifactFolder";
        else if (!cJSON_AddStringToObject(root, "rvxVer", fb->rvxVersion ? fb->rvxVersion : ""))
            fail = "[RVX] Failed to add rvxVer";
        else if (!(actions = cJSON_AddArrayToObject(root, "rvxArtifactActions")))
            fail = "[RVX] Failed to create RVXArtifactActions array";
    }
    // Bits, so that both actions together (3) are written as both texts.
    if (!fail && (in->artifactActions & VESK_RVX_ACTION_FILE_BACKUP) &&
        !cJSON_AddItemToArray(actions, cJSON_CreateString("file_backup")))
        fail = "[RVX] Failed to add file_backup to array";
    if (!fail && (in->artifactActions & VESK_RVX_ACTION_FOLDER_BACKUP) &&
        !cJSON_AddItemToArray(actions, cJSON_CreateString("folder_backup")))
        fail = "[RVX] Failed to add folder_backup to array";
    // Created before the artifacts are looked at, so a report with none still carries an empty
    // array.
    if (!fail && !(infos = cJSON_AddArrayToObject(root, "rvxArtifactInfo")))
        fail = "[RVX] Failed to create rvxArtifactInfo array";
    if (fail) {
        VESK_LOG(3, "%s", fail);
        cJSON_Delete(root);
        return nullptr;
    }
    // A NULL artifacts pointer is treated as an empty list, whatever the count says.
    for (uint32_t i = 0; fb->artifacts && i < fb->artifactCount; ++i) {
        const vesk_rvx_artifact_info_t *a = fb->artifacts[i];
        // NULL entries are skipped, so the output array can be shorter than artifactCount.
        if (!a)
            continue;
        cJSON *obj = cJSON_CreateObject();
        if (!obj) {
            VESK_LOG(3, "[RVX] Failed to create rvxArtifactInfo object");
            continue;
        }
        // File name, action and status are required: if one cannot be added, the entry is dropped
        // and the loop goes on. The fields after them are optional and a failure is just logged.
        const char *drop = nullptr;
        if (!cJSON_AddStringToObject(obj, "rvxArtifactFileName", a->fileName ? a->fileName : ""))
            drop = "[RVX] Failed to add rvxArtifactFileName field";
        else if (!cJSON_AddStringToObject(obj, "action",
                                          a->kind == 1 ? "file_backup" : "folder_backup"))
            drop = "[RVX] Failed to add action field";
        else if (!cJSON_AddNumberToObject(obj, "status", a->status))
            drop = "[RVX] Failed to add status field";
        if (drop) {
            VESK_LOG(3, "%s", drop);
            cJSON_Delete(obj);
            continue;
        }
        if (!add_time(obj, "oriFileCreationTime", a->creationTime))
            VESK_LOG(3, "[RVX] Failed to add oriFileCreationTime field");
        if (!add_time(obj, "oriFileLastAccessTime", a->lastAccessTime))
            VESK_LOG(3, "[RVX] Failed to add oriFileLastAccessTime field");
        if (!add_time(obj, "oriFileLastWriteTime", a->lastWriteTime))
            VESK_LOG(3, "[RVX] Failed to add oriFileLastWriteTime field");
        if (!cJSON_AddStringToObject(obj, "oriFilePath", a->path ? a->path : ""))
            VESK_LOG(3, "[RVX] Failed to add oriFilePath field");
        if (!cJSON_AddStringToObject(obj, "oriFileHash", a->hash ? a->hash : ""))
            VESK_LOG(3, "[RVX] Failed to add oriFileHash field");
        // The array owns obj only once the add succeeds, so on failure it has to be deleted here.
        if (!cJSON_AddItemToArray(infos, obj)) {
            VESK_LOG(3, "[RVX] Failed to add rvxArtifactInfo object to array");
            cJSON_Delete(obj);
        }
    }
    char *printed = cJSON_PrintUnformatted(root);
    // The printed text does not depend on the tree, so deleting it before the check covers both
    // outcomes.
    cJSON_Delete(root);
    if (!printed) {
        VESK_LOG(3, "[RVX] Failed to print JSON to string");
        return nullptr;
    }
    // Ours to hand out with free, whatever allocator cJSON was built with.
    char *out = strdup(printed);
    cJSON_free(printed);
    return out;
}

// Keys that are missing or of the wrong type are ignored and leave their field at zero or NULL.
// NULL is returned for missing input, text that does not parse, or a failed allocation. The caller
// owns the result and releases it with vesk_event_free_rvx_input_t.
extern "C" vesk_rvx_input_t *vesk_event_parse_json_to_rvx_input_t(const char *json) {
    if (!json) {
        VESK_LOG(3, "[RVX] ctx is NULL!");
        return nullptr;
    }
    // Zeroed, so that a partly filled record can be passed to the free function at any point.
    auto *in = static_cast<vesk_rvx_input_t *>(calloc(1, sizeof(vesk_rvx_input_t)));
    if (!in) {
        VESK_LOG(3, "[RVX] Memory allocation failed!");
        return nullptr;
    }
    cJSON *root = cJSON_Parse(json);
    if (!root) {
        VESK_LOG(3, "[RVX] JSON parsing failed!");
        // Points into the text being parsed and is shared by the whole of cJSON, so it is read
        // before another parse can replace it.
        const char *err = cJSON_GetErrorPtr();
        VESK_LOG(7, "[RVX] Error before %s", err ? err : "");
        free(in);
        return nullptr;
    }
    // Goes false when a text copy fails. The later steps are then skipped and the partial record
    // is freed at the end.
    bool ok = true;
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, "triggerer");
    if (cJSON_IsString(item)) {
        in->triggerer = dup_or_fail(item->valuestring, ok);
        if (!ok)
            VESK_LOG(3, "[RVX] Failed to allocate memory for triggerer");
    }
    item = cJSON_GetObjectItemCaseSensitive(root, "eventTriggerTime");
    // The time arrives as decimal text, not as a JSON number: "1700000000" becomes 1700000000.
    // Text that does not start with a number gives 0.
    if (ok && cJSON_IsString(item))
        in->triggerTime = strtoull(item->valuestring, nullptr, 10);
    item = cJSON_GetObjectItemCaseSensitive(root, "subjectPID");
    // cJSON limits valueint to the int range, so 3000000000 arrives as 2147483647.
    if (ok && cJSON_IsNumber(item))
        in->subjectPid = item->valueint;
    item = cJSON_GetObjectItemCaseSensitive(root, "objectType");
    // An unknown type is logged but not rejected; objectType then stays 0, the same value that
    // proc and url give.
    if (ok && cJSON_IsString(item)) {
        const char *t = item->valuestring;
        if (starts_with(t, "file"))
            in->objectType = 1;
        else if (starts_with(t, "proc") || starts_with(t, "url"))
            in->objectType = 0;
        else
            VESK_LOG(3, "[RVX] Unknown object type %s", t);
    }
    item = cJSON_GetObjectItemCaseSensitive(root, "rvxArtifactActions");
    // Actions are collected as bits, so repeats do no harm: file_backup and folder_backup together
    // give 1 | 2 = 3.
    if (ok && cJSON_IsArray(item)) {
        const cJSON *a;
        cJSON_ArrayForEach(a, item) {
            if (!cJSON_IsString(a))
                continue;
            const char *s = a->valuestring;
            if (starts_with(s, "file_backup")) {
                in->artifactActions |= VESK_RVX_ACTION_FILE_BACKUP;
            } else if (starts_with(s, "folder_backup")) {
                // The two process dump names tested next are accepted quietly but set no bit.
                in->artifactActions |= VESK_RVX_ACTION_FOLDER_BACKUP;
            } else if (strcmp(s, "subject_process_dump") != 0 &&
                       strcmp(s, "object_process_dump") != 0) {
                VESK_LOG(3, "[RVX] Unknown rvxArtifactAction type %s", s);
                // One unknown name cancels the whole list, including bits already set: file_backup
                // followed by an unknown name ends as 0. Entries that are not strings are merely
                // skipped.
                in->artifactActions = 0;
                break;
            }
        }
    }
    // The object's path, URL and PID sit one level down; without this object the three fields keep
    // their zero values.
    const cJSON *info = cJSON_GetObjectItemCaseSensitive(root, "objectInfo");
    if (ok && cJSON_IsObject(info)) {
        item = cJSON_GetObjectItemCaseSensitive(info, "objectFilepath");
        if (cJSON_IsString(item)) {
            in->objectFilePath = dup_or_fail(item->valuestring, ok);
            if (!ok)
                VESK_LOG(3, "[RVX] Failed to allocate memory for objectFilepath");
        }
        item = cJSON_GetObjectItemCaseSensitive(info, "objectUrl");
        if (ok && cJSON_IsString(item)) {
            in->objectUrl = dup_or_fail(item->valuestring, ok);
            if (!ok)
                VESK_LOG(3, "[RVX] Failed to allocate memory for objectUrl");
        }
        item = cJSON_GetObjectItemCaseSensitive(info, "objectPID");
        if (ok && cJSON_IsNumber(item))
            in->objectPid = item->valueint;
    }
    // The texts were copied out with strdup, so nothing in the record points into the tree any
    // more.
    cJSON_Delete(root);
    if (!ok) {
        vesk_event_free_rvx_input_t(in);
        return nullptr;
    }
    return in;
}

// Frees the record as well as its texts. Members that were not filled are NULL, which free
// accepts.
extern "C" void vesk_event_free_rvx_input_t(vesk_rvx_input_t *in) {
    if (!in)
        return;
    free(in->triggerer);
    free(in->eventGUID);
    free(in->objectUrl);
    free(in->objectFilePath);
    free(in);
}

// Each branch just logs. Nothing is written through json, so the caller's pointer keeps the value
// it had.
extern "C" int vesk_event_rvx_construct_feedback_metadata(char **json, const char *event_guid) {
    if (!json)
        VESK_LOG(3, "[RVX] json is NULL!");
    else if (!event_guid)
        VESK_LOG(3, "[RVX] eventGuid is NULL!");
    else
        VESK_LOG(3, "[RVX] Unsupported platform");
    return 0;
}
