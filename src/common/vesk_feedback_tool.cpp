// Prints the suspicious-log JSON of a metadata record given as KEY=VALUE
// arguments, the artifact feedback JSON of a small record, and the fields of
// an rvx input JSON read from standard input.
#include <cjson/cJSON.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "vesk_feedback_json.h"
#include "vesk_tunables.h"

// The library leaves the platform to its host.
int vesk_running_platform = 1;

namespace {

using M = vesk_feedback_metadata;

// Pairs a command-line key with a pointer to a char * member, so SetField reaches the matching
// text through d->*member without a branch for each key.
struct TextField {
    const char *name;
    char *M::*member;
};
constexpr TextField kTexts[] = {
    {"eventGUID", &M::eventGUID},
    {"infectedFilePath", &M::infectedFilePath},
    {"policyId", &M::policyId},
    {"sectionId", &M::sectionId},
    {"target", &M::target},
    {"fileSha1", &M::fileSha1},
    {"fileSha256", &M::fileSha256},
    {"fileMd5", &M::fileMd5},
    {"commandLine", &M::commandLine},
    {"objFileBaseName", &M::objFileBaseName},
    {"objFilePath", &M::objFilePath},
    {"objFileSize", &M::objFileSize},
    {"objFileSHA1", &M::objFileSHA1},
    {"objFileSHA256", &M::objFileSHA256},
    {"objFileMD5", &M::objFileMD5},
    {"objFileModificationTime", &M::objFileModificationTime},
    {"objCommandLine", &M::objCommandLine},
    {"objProcessUserName", &M::objProcessUserName},
    {"objProcessLaunchTime", &M::objProcessLaunchTime},
    {"operation", &M::operation},
    {"detectionTime", &M::detectionTime},
    {"ombra", &M::ombra_extra_info},
    {"rvx", &M::rvx_extra_info},
};
// Pins the row count: a row added or dropped without changing this number stops the build.
static_assert(sizeof kTexts / sizeof kTexts[0] == 23, "metadata texts");

// The same scheme for the uint32_t members, whose values go through ParseU32 instead of being
// copied.
struct NumberField {
    const char *name;
    uint32_t M::*member;
};
constexpr NumberField kNumbers[] = {
    {"scanType", &M::scanType},
    {"targetType", &M::targetType},
    {"tallyMaturityValue", &M::tallyMaturityValue},
    {"tallyPrevalenceValue", &M::tallyPrevalenceValue},
    {"objFileTrueType", &M::objFileTrueType},
    {"objFileSubTrueType", &M::objFileSubTrueType},
    {"objProcessPid", &M::objProcessPid},
};
static_assert(sizeof kNumbers / sizeof kNumbers[0] == 7, "metadata numbers");

// Returns 2 so that callers can write return Usage(). Metadata gives the same status for a bad
// field, while JSON that cannot be made or rvx input that cannot be parsed gives 1.
int Usage() {
    fprintf(stderr, "usage: vesk_feedback_tool metadata KEY=VALUE...\n"
                    "       vesk_feedback_tool artifact [ACTIONS]\n"
                    "       vesk_feedback_tool parse < input.json\n"
                    "metadata keys: the record's texts and numbers by their JSON names,\n"
                    "objFileRemoteAccess=0|1, process_chain_info=JSON, ombra=JSON, rvx=JSON\n");
    return 2;
}

// Takes the whole text or nothing. Base 0 lets the prefix choose the radix, so "16", "0x10" and
// "020" all give 16, and "12abc" is refused because end stops at the a. out is written only on
// success.
bool ParseU32(const char *text, uint32_t &out) {
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // refuse a good number.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    // strtoull negates in unsigned arithmetic: without the test for a leading minus,
    // "-18446744073709551615" would pass as 1. 4294967295 is the largest value accepted.
    if (*text == '\0' || *end != '\0' || errno != 0 || v > UINT32_MAX || *text == '-')
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Tries the text table, then the number table, then the two keys that need their own handling.
// False means an unknown key, a bad value or a failed copy. The record owns the copies and the
// tree stored here until Metadata frees it.
bool SetField(M *d, const std::string &key, const char *value) {
    for (const TextField &f : kTexts) {
        if (key == f.name) {
            // A key given twice keeps its last value. On first use the member is still null from
            // calloc, and free does nothing.
            free(d->*f.member);
            d->*f.member = strdup(value);
            return d->*f.member != nullptr;
        }
    }
    for (const NumberField &f : kNumbers) {
        if (key == f.name)
            return ParseU32(value, d->*f.member);
    }
    if (key == "objFileRemoteAccess") {
        uint32_t v = 0;
        // Tested before the cast, since 256 would narrow to 0 in a uint8_t.
        if (!ParseU32(value, v) || v > 1)
            return false;
        d->objFileRemoteAccess = static_cast<uint8_t>(v);
        return true;
    }
    // Unlike ombra and rvx, which are stored as text, this value becomes a cJSON tree. A failed
    // parse leaves the member null, not pointing at the deleted tree.
    if (key == "process_chain_info") {
        cJSON_Delete(d->process_chain_info);
        d->process_chain_info = cJSON_Parse(value);
        return d->process_chain_info != nullptr;
    }
    return false;
}

int Metadata(int argc, char **argv) {
    // Zeroed memory matters: SetField frees the old member before it stores a new one.
    auto *d = static_cast<M *>(calloc(1, sizeof(M)));
    if (!d)
        return 1;
    for (int i = 0; i < argc; ++i) {
        const char *eq = strchr(argv[i], '=');
        // Splits at the first '=', so commandLine=a=b stores "a=b" under commandLine. An argument
        // without '=' ends the run, as does a field SetField refuses.
        if (!eq || !SetField(d, std::string(argv[i], eq - argv[i]), eq + 1)) {
            fprintf(stderr, "vesk_feedback_tool: bad field %s\n", argv[i]);
            vesk_event_free_feedback_metadata(d);
            return 2;
        }
    }
    std::string json = vesk_event_convert_feedback_metadata_to_json_string(d);
    // The text is held by its own std::string, so the record can go before the check and both
    // exits below need no cleanup.
    vesk_event_free_feedback_metadata(d);
    if (json.empty()) {
        fprintf(stderr, "vesk_feedback_tool: no JSON made\n");
        return 1;
    }
    printf("%s\n", json.c_str());
    return 0;
}

// Builds a fixed sample of one file and one folder; only the action bits can be changed, by one
// optional number. Without it the preset pair of backup flags stays.
int Artifact(int argc, char **argv) {
    uint32_t actions = VESK_RVX_ACTION_FILE_BACKUP | VESK_RVX_ACTION_FOLDER_BACKUP;
    if (argc > 1 || (argc == 1 && !ParseU32(argv[0], actions)))
        return Usage();
    // This record lives on the stack and points at literals, so it must not go to
    // vesk_event_free_rvx_input_t. Only the returned JSON is freed.
    vesk_rvx_input_t in = {};
    in.eventGUID = const_cast<char *>("00000000-0000-0000-0000-000000000001");
    in.triggerer = const_cast<char *>("agent");
    in.artifactActions = actions;
    vesk_rvx_artifact_info_t file = {"report.doc",
                                     1,
                                     0,
                                     INT64_C(1700000000123456789),
                                     INT64_C(1700000001000000000),
                                     INT64_C(1700000002000000000),
                                     "/home/u/report.doc",
                                     "3f2a"};
    vesk_rvx_artifact_info_t folder = {"docs", 2, 0, 0, 0, 0, "/home/u/docs", ""};
    vesk_rvx_artifact_info_t *arts[] = {&file, &folder};
    vesk_rvx_feedback_t fb = {&in, "1.0.1001", "/var/opt/rvx/artifacts", "2.3", 2, arts};
    char *json = vesk_event_convert_rvx_artifact_info_to_json_char(&fb);
    if (!json) {
        fprintf(stderr, "vesk_feedback_tool: no JSON made\n");
        return 1;
    }
    printf("%s\n", json);
    free(json);
    return 0;
}

// Reads standard input to its end before parsing, then prints one name=value line per field.
int Parse() {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    vesk_rvx_input_t *in = vesk_event_parse_json_to_rvx_input_t(text.c_str());
    if (!in) {
        fprintf(stderr, "vesk_feedback_tool: the input is not rvx input JSON\n");
        return 1;
    }
    // A null text prints as empty, because passing null to %s is undefined.
    printf("triggerer=%s\n", in->triggerer ? in->triggerer : "");
    printf("triggerTime=%" PRIu64 "\n", in->triggerTime);
    printf("actions=%u\n", in->artifactActions);
    printf("subjectPid=%d\n", in->subjectPid);
    printf("objectType=%d\n", in->objectType);
    printf("objectUrl=%s\n", in->objectUrl ? in->objectUrl : "");
    printf("objectFilePath=%s\n", in->objectFilePath ? in->objectFilePath : "");
    printf("objectPid=%d\n", in->objectPid);
    vesk_event_free_rvx_input_t(in);
    return 0;
}

} // namespace

// The handlers get the arguments after the command word, so their argv[0] is the first operand.
// parse takes none, and an extra one leads to the usage text.
int main(int argc, char **argv) {
    // The event GUIDs draw on rand.
    srand(static_cast<unsigned>(time(nullptr)) ^ (static_cast<unsigned>(getpid()) << 16));
    if (argc < 2)
        return Usage();
    std::string cmd = argv[1];
    if (cmd == "metadata")
        return Metadata(argc - 2, argv + 2);
    if (cmd == "artifact")
        return Artifact(argc - 2, argv + 2);
    if (cmd == "parse" && argc == 2)
        return Parse();
    return Usage();
}
