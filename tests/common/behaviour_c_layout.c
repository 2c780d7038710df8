/* The behaviour records as a C hook module sees them: strict C, and the
 * sizes the C++ side must agree with. */
#include <stddef.h>

#include "vesk_object_event.h"

size_t behaviour_c_size(int which) {
    switch (which) {
    case 0:
        return sizeof(vesk_object_common);
    case 1:
        return sizeof(vesk_file_common_t);
    case 2:
        return sizeof(vesk_process_suspicious_t);
    case 3:
        return sizeof(vesk_bm_report_event_t);
    case 4:
        return sizeof(vesk_object_process_t);
    case 5:
        return sizeof(vesk_object_tag);
    case 6:
        return offsetof(vesk_object_tag, next);
    case 7:
        return offsetof(vesk_object_process_t, file);
    }
    return 0;
}
