/* The scan-cache header as a C caller compiles it (strict C11). */
#include <stddef.h>

#include "scancache.h"

size_t scancache_c_attr_offset(int which) {
    switch (which) {
    case 0:
        return offsetof(_vesk_file_attr_basic, ctime);
    case 1:
        return offsetof(_vesk_file_attr_basic, mtime);
    case 2:
        return offsetof(_vesk_file_attr_basic, size);
    case 3:
        return offsetof(_vesk_file_attr_basic, usn);
    default:
        return sizeof(_vesk_file_attr_basic);
    }
}

/* A miss through the C interface: the outputs are cleared. */
int scancache_c_get_miss(void) {
    _vesk_file_attr_basic attr = {0};
    void *blob = &attr;
    uint32_t size = 9;
    int hit = scancache_get("c-caller", SCANCACHE_AM, "/c", &attr, NULL, 0, &blob, &size);
    return hit == 0 && blob == NULL && size == 0;
}
