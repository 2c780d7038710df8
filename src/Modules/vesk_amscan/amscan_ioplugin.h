/* Real-time scan's engine I/O plug-in over one open regular file: reads,
 * sizes, attribute blocks, and the replace and delete that the actions need. */
#ifndef AMSCAN_IOPLUGIN_H
#define AMSCAN_IOPLUGIN_H

#include <stdint.h>

#include "vesk_defs.h"
#include "vesk_ioplugin.h"

VESK_C_BEGIN

/* Private context of the plug-in. */
typedef struct amscan_ioplugin_ctx {
    int32_t fd; /* -1 once closed */
    char *path;
    uint32_t process_id;
    uint32_t process_number2;
    char *process_image_path;
    char *extra;
} amscan_ioplugin_ctx;

/* fd -1: the path is opened here, and only when it is a regular file. Any
 * other descriptor is taken over unchecked. NULL on failure. */
VESK_EXPORT vesk_ioplugin *CreateAmscanIOPlugin(const char *path, const char *process_image_path,
                                                uint32_t process_id, uint32_t process_number2,
                                                int fd, const char *extra);
VESK_EXPORT void FreeAmscanIOPlugin(vesk_ioplugin *record);

VESK_C_END

#endif
