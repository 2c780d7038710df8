/* The metadata of one suspicious object, as the framework turns it into the
 * suspicious-log JSON for the agent. Texts are owned, NUL-terminated and may
 * be NULL; the process chain and the two extra texts are owned too. Shared
 * layout: modules built elsewhere fill it. */
#ifndef VESK_FEEDBACK_METADATA_H
#define VESK_FEEDBACK_METADATA_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_defs.h"
#include "vesk_layout.h"

VESK_C_BEGIN

struct cJSON;

typedef struct vesk_feedback_metadata {
    char *eventGUID;
    char *infectedFilePath;
    char *policyId;
    char *sectionId;
    char *target;
    char *fileSha1;
    char *fileSha256;
    char *fileMd5;
    char *commandLine;
    char *objFileBaseName;
    char *objFilePath;
    char *objFileSize;
    char *objFileSHA1;
    char *objFileSHA256;
    char *objFileMD5;
    char *objFileModificationTime;
    char *objCommandLine;
    char *objProcessUserName;
    char *objProcessLaunchTime;
    char *operation;
    char *detectionTime;
    uint32_t scanType;
    uint32_t targetType;
    uint32_t tallyMaturityValue;
    uint32_t tallyPrevalenceValue;
    uint32_t objFileTrueType;
    uint32_t objFileSubTrueType;
    uint32_t objProcessPid;
    uint8_t objFileRemoteAccess;      /* boolean */
    struct cJSON *process_chain_info; /* owned tree, "additionalData" */
    char *ombra_extra_info;           /* owned JSON text, "extra_info" */
    char *rvx_extra_info;             /* owned JSON text, "extra_info" */
} vesk_feedback_metadata;

#if VESK_LAYOUT_LP64
VESK_LAYOUT_ASSERT(offsetof(vesk_feedback_metadata, detectionTime) == 160, "metadata texts");
VESK_LAYOUT_ASSERT(offsetof(vesk_feedback_metadata, scanType) == 168, "metadata scan type");
VESK_LAYOUT_ASSERT(offsetof(vesk_feedback_metadata, objProcessPid) == 192, "metadata pid");
VESK_LAYOUT_ASSERT(offsetof(vesk_feedback_metadata, objFileRemoteAccess) == 196,
                   "metadata remote access");
VESK_LAYOUT_ASSERT(offsetof(vesk_feedback_metadata, process_chain_info) == 200,
                   "metadata process chain");
VESK_LAYOUT_ASSERT(sizeof(vesk_feedback_metadata) == 224, "metadata size");
#endif

VESK_C_END

#endif
