/* The engine I/O plug-in record: a table of file operations over one open
 * file, carried by scan requests and used by the engine, scan control and
 * the content analyser instead of opening the file themselves. */
#ifndef VESK_IOPLUGIN_H
#define VESK_IOPLUGIN_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_defs.h"
#include "vesk_layout.h"

VESK_C_BEGIN

/* The size word covers the first nine members only (size word, context and
 * the operations up to cf_GetAttr); peers rely on the value, not on sizeof. */
#define VESK_IOPLUGIN_SIZE 72u

/* Attribute kinds of cf_GetAttr and block ids of GetAttrEx. */
#define VESK_IOPLUGIN_ATTR_FILETIME 1
#define VESK_IOPLUGIN_ATTREX_STAT 0x1000u
#define VESK_IOPLUGIN_ATTREX_BASIC 0x1u
#define VESK_IOPLUGIN_ATTREX_UNSUPPORTED 0x8u
#define VESK_IOPLUGIN_ATTREX_STAT_LEN 104u
#define VESK_IOPLUGIN_ATTREX_BASIC_LEN 72u

/* Block of cf_GetAttr kind 1, supplied by the caller (times in seconds). */
typedef struct FILETIMEDATA {
    uint32_t size;       /* set by the caller, at least sizeof(FILETIMEDATA) */
    uint32_t valid_mask; /* 7: the three times below are set */
    int64_t create_time; /* status-change time */
    int64_t last_access_time;
    int64_t last_write_time;
} FILETIMEDATA;

typedef struct vesk_ioplugin vesk_ioplugin;

/* Every operation returns 0 on success and a negative number on failure;
 * all but Free take the record's context first. The engine resource of
 * cf_Replace is the engine's own handle, opaque here. */
typedef int (*vesk_io_getsize_fn)(void *context, uint32_t *size);
typedef int (*vesk_io_seek_fn)(void *context, int64_t offset, uint32_t *position, int whence);
typedef int (*vesk_io_read_fn)(void *context, void *buffer, uint32_t count, uint32_t *done);
typedef int (*vesk_io_write_fn)(void *context, const void *buffer, uint32_t count, uint32_t *done);
typedef int (*vesk_io_setsize_fn)(void *context, uint32_t length);
typedef int (*vesk_io_replace_fn)(void *context, void *engine_resource);
typedef int (*vesk_io_getattr_fn)(void *context, int kind, FILETIMEDATA *block);
typedef int (*vesk_io_getattr_ex_fn)(void *context, uint32_t block_mask, void *buffer,
                                     uint32_t *length);
typedef void (*vesk_io_free_fn)(vesk_ioplugin *record);
typedef int (*vesk_io_ioctl_fn)(void *context, uint32_t request, void *argument);
typedef int (*vesk_io_getsize_ex_fn)(void *context, uint64_t *size);

struct vesk_ioplugin {
    uint32_t size; /* always VESK_IOPLUGIN_SIZE */
    void *context;
    vesk_io_getsize_fn cf_GetSize; /* clamped to 2147483647 */
    vesk_io_seek_fn cf_Seek;
    vesk_io_read_fn cf_Read;
    vesk_io_write_fn cf_Write;
    vesk_io_setsize_fn cf_SetSize;
    vesk_io_replace_fn cf_Replace; /* NULL resource: delete the file */
    vesk_io_getattr_fn cf_GetAttr;
    vesk_io_getattr_ex_fn GetAttrEx;
    vesk_io_free_fn Free; /* may be NULL: then a plain free() */
    vesk_io_ioctl_fn Ioctl;
    vesk_io_getsize_ex_fn GetSizeEx; /* may be NULL: fall back to cf_GetSize */
};

VESK_LAYOUT_ASSERT(sizeof(FILETIMEDATA) == 32, "FILETIMEDATA is 32 bytes");
VESK_LAYOUT_ASSERT(offsetof(FILETIMEDATA, create_time) == 8, "FILETIMEDATA create time");
VESK_LAYOUT_ASSERT(offsetof(FILETIMEDATA, last_write_time) == 24, "FILETIMEDATA write time");
#if VESK_LAYOUT_LP64
VESK_LAYOUT_ASSERT(offsetof(vesk_ioplugin, context) == 8, "vesk_ioplugin context");
VESK_LAYOUT_ASSERT(offsetof(vesk_ioplugin, GetAttrEx) == VESK_IOPLUGIN_SIZE,
                   "vesk_ioplugin size word covers the first nine members");
VESK_LAYOUT_ASSERT(offsetof(vesk_ioplugin, Free) == 80, "vesk_ioplugin Free");
VESK_LAYOUT_ASSERT(sizeof(vesk_ioplugin) == 104, "vesk_ioplugin has thirteen members");
#endif

VESK_C_END

#endif
