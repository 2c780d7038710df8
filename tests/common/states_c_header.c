/* The state block's header compiles as C, with the layout C++ sees. */
#include <stddef.h>

#include "scancache_stats.h"
#include "vesk_states.h"

size_t vesk_states_c_layout(int which);

size_t vesk_states_c_layout(int which) {
    switch (which) {
    case 0:
        return sizeof(vesk_states_block);
    case 1:
        return offsetof(vesk_states_block, restart_reason);
    case 2:
        return sizeof(vesk_restart_reason_count_t);
    default:
        return sizeof(scancache_stats);
    }
}
