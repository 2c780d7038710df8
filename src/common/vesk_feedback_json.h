/* Suspicious-object reporting in JSON: the metadata record as the agent's
 * suspicious-log event, and the damage-cleanup ("rvx") artifact feedback
 * writer and input reader, for modules built elsewhere. */
#ifndef VESK_FEEDBACK_JSON_H
#define VESK_FEEDBACK_JSON_H

#include <stdint.h>

#include "vesk_defs.h"
#include "vesk_feedback_metadata.h"

VESK_C_BEGIN

enum { VESK_RVX_ACTION_FILE_BACKUP = 1, VESK_RVX_ACTION_FOLDER_BACKUP = 2 };

/* Parsed from the agent's JSON; texts owned (freed by vesk_event_free_rvx_input_t). */
typedef struct vesk_rvx_input_t {
    char *triggerer;
    char *eventGUID;
    uint64_t triggerTime;
    uint32_t artifactActions; /* VESK_RVX_ACTION_* bits */
    int32_t subjectPid;
    int32_t objectType; /* 1 file, 0 otherwise */
    char *objectUrl;
    char *objectFilePath;
    int32_t objectPid;
} vesk_rvx_input_t;

/* One backed-up object; texts borrowed. */
typedef struct vesk_rvx_artifact_info_t {
    const char *fileName;
    uint32_t kind; /* 1 file back-up, otherwise folder back-up */
    int32_t status;
    int64_t creationTime;
    int64_t lastAccessTime;
    int64_t lastWriteTime;
    const char *path;
    const char *hash;
} vesk_rvx_artifact_info_t;

/* Everything borrowed. */
typedef struct vesk_rvx_feedback_t {
    const vesk_rvx_input_t *input;
    const char *templatePatternVersion;
    const char *artifactFolder;
    const char *rvxVersion;
    uint32_t artifactCount;
    vesk_rvx_artifact_info_t **artifacts;
} vesk_rvx_feedback_t;

VESK_EXPORT void vesk_event_free_feedback_metadata(vesk_feedback_metadata *data);
/* Newly allocated compact JSON (free it), or NULL. */
VESK_EXPORT char *vesk_event_convert_rvx_artifact_info_to_json_char(const vesk_rvx_feedback_t *fb);
VESK_EXPORT vesk_rvx_input_t *vesk_event_parse_json_to_rvx_input_t(const char *json);
VESK_EXPORT void vesk_event_free_rvx_input_t(vesk_rvx_input_t *input);
/* Not supported on this platform: always 0, produces nothing. */
VESK_EXPORT int vesk_event_rvx_construct_feedback_metadata(char **json, const char *event_guid);

VESK_C_END

#ifdef __cplusplus
#include <string>
/* The suspicious-log event text; empty on failure. */
VESK_EXPORT std::string
vesk_event_convert_feedback_metadata_to_json_string(const vesk_feedback_metadata *data);
#endif

#endif
