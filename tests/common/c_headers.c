/* The public framework headers compile as C, and C sees the records with the
 * same layout as C++. */
#include <stddef.h>

#include "vesk_buffer.h"
#include "vesk_common.h"
#include "vesk_defs.h"
#include "vesk_delivery.h"
#include "vesk_event.h"
#include "vesk_log.h"
#include "vesk_prefix.h"
#include "vesk_profiling.h"
#include "vesk_time.h"
#include "vesk_tunables.h"

size_t vesk_c_layout(int which);

size_t vesk_c_layout(int which) {
    switch (which) {
    case 0:
        return sizeof(vesk_event);
    case 1:
        return offsetof(vesk_event, handle_time_ns);
    case 2:
        return sizeof(vesk_ctx);
    case 3:
        return offsetof(vesk_ctx, pool_common);
    case 4:
        return sizeof(vesk_profiling);
    case 5:
        return sizeof(vesk_buffer);
    default:
        return 0;
    }
}
