/* The dispatch client's header and the id list compile as C, and C sees the
 * records with the same layout as C++. */
#include <stddef.h>

#include "EventDispatch.h"
#include "vesk_ids.h"

size_t vesk_dispatch_c_layout(int which);

size_t vesk_dispatch_c_layout(int which) {
    switch (which) {
    case 0:
        return sizeof(EventDispatchResult);
    case 1:
        return sizeof(EventDispatchResultMetrics);
    case 2:
        return offsetof(EventDispatchResultMetrics, engine_telemetry);
    case 3:
        return sizeof(vesk_dispatch_register_list);
    case 4:
        return VESK_EVENT_DISPATCHER_RT_FILE_1C3;
    case 5:
        return VESK_MODULE_IPC_HANG_TEST;
    default:
        return 0;
    }
}
