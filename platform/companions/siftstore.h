/* libsiftstore stand-in: the de-duplication cache of suspicious-file copies,
 * one entry per (file SHA-1, path SHA-1) with a time-to-live. */
#ifndef SIFTSTORE_H
#define SIFTSTORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIFTSTORE_HIT 0x20000002u
#define SIFTSTORE_EXPIRED 0x20000003u
#define SIFTSTORE_MISS 0xe0000001u
#define SIFTSTORE_BAD_ARGUMENT 0xe0000002u

/* Hit: the same file is kept. Expired: kept, its time-to-live ran out; name
 * holds the kept copy's name and the entry is renewed. Miss: name holds the
 * name under which to store the copy, and the entry is recorded. */
uint32_t query_copy_file(const char *dir, const uint8_t file_sha1[20], const uint8_t path_sha1[20],
                         int32_t level, const char *virus_name, uint64_t ttl, uint64_t *name_size,
                         char *name);

/* Test seams: forget every entry, fix the clock (0: real time), and make
 * the next call answer code. */
void siftstore_standin_reset(void);
void siftstore_standin_set_time(int64_t now);
void siftstore_standin_inject(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif
