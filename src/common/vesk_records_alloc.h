/* Allocation helpers shared by the payload record functions (C++ only, not
 * for modules), with a narrow seam that lets tests fail the n-th allocation
 * and see what is freed. */
#ifndef VESK_RECORDS_ALLOC_H
#define VESK_RECORDS_ALLOC_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_defs.h"

VESK_C_BEGIN
/* Tests only: after n more successful allocations every further one fails
 * until this is called with a negative n (the default, off). */
VESK_EXPORT void vesk_records_fail_alloc_after(int n);
VESK_C_END

namespace vesk::records {

void *zalloc(size_t size);                            // zeroed, C allocator
char *dup_text(const char *text);                     // NULL stays NULL; see dup_ok
void *dup_bytes(const void *data, size_t size);       // NULL stays NULL
void free_secret(char *text);                         // wipes, then frees
char **copy_text_array(char *const *array, size_t n); // NULL on failure
void free_text_array(char **array, size_t n);

// A duplicate failed when the source was present but the copy is not.
inline bool dup_ok(const void *source, const void *copy) {
    return source == nullptr || copy != nullptr;
}

template <typename T> T *znew() {
    return static_cast<T *>(zalloc(sizeof(T)));
}

} // namespace vesk::records

#endif
