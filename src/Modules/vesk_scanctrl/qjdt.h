/* The data-type table: the engine's (data type, subtype) pairs mapped to MIME
 * types and the file extensions that fit them. Built in, changed or extended
 * by "./dt.ini" at module start, read by scans without a lock. */
#ifndef QJDT_H
#define QJDT_H

#include <stdint.h>

#include "vesk_defs.h"

typedef struct DataTypeRow {
    uint32_t type;    /* 0xFFFFFFFF and 0xFFFFFFFE are values like any other */
    uint32_t subtype; /* 0xFFFFFFFF matches any subtype in a lookup */
    const char *mime_type;
    const char *ext_list;      /* ";doc;dot;", lower case; "*": any extension */
    const char *true_ext_list; /* extensions that name this type; "*": none */
} DataTypeRow;

#define QJDT_BUILTIN_ROWS 220

/* The current table: the built-in one, or a loaded heap copy. */
extern const DataTypeRow *DataTypeTable;
extern uint32_t g_ulNumOfDtTable;

/* The built-in rows, whatever is loaded. */
VESK_EXPORT const DataTypeRow *qjdt_builtin_table(void);

/* Resets, then applies the override file at path when it opens. */
VESK_EXPORT void InitDataTypeTable(const char *path);
/* Frees a loaded table; the built-in one is current again. */
VESK_EXPORT void ResetDataTypeTable(void);
/* Writes the current table in the form InitDataTypeTable reads back. 0, or
 * -1 when path is NULL or the file could not be written (nothing replaced). */
VESK_EXPORT int DumpDataTypeTable(const char *path);

/* The MIME type of the first row of type whose subtype is subtype or any;
 * without such a row, the first row's, and no extension test. With an
 * extension and a matched row, *mismatch (initialised by the caller) is set to
 * 1 when the extension does not fit the row and cleared when it names exactly
 * this type. Data types come sign-extended from the engine's 16 bits. */
VESK_EXPORT const char *qjdt_lookup(int32_t type, int32_t subtype, const char *extension,
                                    int *mismatch);

#endif
