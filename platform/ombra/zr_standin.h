/* Test seams of the stand-in engine: version, injected failures, the setter
 * journal, live handles, the last custom defence list, the cloud switch, the
 * last pattern file refused and why, the database build counts and a writer
 * of sealed pattern files. Not part of the ZR interface. */
#ifndef ZR_STANDIN_H
#define ZR_STANDIN_H

#include <stddef.h>
#include <stdint.h>

#include "zr_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZRJOURNALENTRY {
    char func[48];
    uint32_t item;
    intptr_t value;
} ZRJOURNALENTRY;

/* Clears injections, restores the default version and the cloud switch. */
void ZRStandin_Reset(void);
void ZRStandin_SetVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t patch);
/* The next count calls of func (by its name, e.g. "ZRInit") return code;
 * count -1 keeps failing. A data-type failure also reports (-2, -2). */
void ZRStandin_InjectFailure(const char *func, int code, int count);
/* Setter calls of one handle, oldest first; gives the total count. */
size_t ZRStandin_Journal(ZRHANDLE h, ZRJOURNALENTRY *out, size_t max);
int ZRStandin_LiveHandles(void);
/* Copy of the last block handed to ZRLoadBulwarkList; gives its size. */
size_t ZRStandin_LastBulwarkList(void *buf, size_t cap);
/* Cloud entries answer only while online and with a cloud handle set. */
void ZRStandin_SetCloudOnline(int online);
/* Why the last pattern file was refused ("<file>: <family> line N: why"),
 * copied NUL-terminated into buf; gives its length (0: none). */
size_t ZRStandin_LastPatternError(char *buf, size_t cap);
/* The next count backups (count -1: every one) write the header and about
 * half of the body, then fail with code and leave the partial ".qtn" behind,
 * as an engine that does not clean up after itself would. */
void ZRStandin_InjectPartialBackup(int code, int count);
/* Signature databases compiled, and loaded from a cache, in this process. */
void ZRStandin_DatabaseCounts(uint64_t *compiled, uint64_t *loaded);
/* Writes dir/<prefix><minor of version> with the header and checksum around
 * body (the records, one per line). 0 or -1. */
int ZRStandin_WritePatternFile(const char *dir, const char *prefix, uint32_t version,
                               const char *body);
/* ZRGetGenericData of type gives text instead of its own JSON: at most the
 * buffer's capacity of bytes (NUL-ended only when they leave room) and the
 * length reported (reported_len, or the text's length when negative), as an
 * engine that fills the buffer to the last byte would. NULL text restores
 * the engine's own text. ZRStandin_Reset clears every type. */
void ZRStandin_SetGenericData(int type, const char *text, int64_t reported_len);

#ifdef __cplusplus
}
#endif

#endif
