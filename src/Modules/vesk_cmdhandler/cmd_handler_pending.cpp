// Handlers that the event switch and the entry points call but that later
// work fills in: the alerts and the module reports (detection reporting is in
// am_detection_report.cpp). Until then each one does nothing and returns 0,
// which is what the switch answers for its row anyway.
#include "cmd_handler.h"

int handle_agent_event(vesk_event *) {
    return 0;
}

int handle_qtn_full_event(vesk_event *) {
    return 0;
}

int handle_hc_cat_common_event(vesk_event *) {
    return 0;
}

int handle_tessel_connection_event(vesk_event *) {
    return 0;
}

int handle_kvam_get_notification_event(vesk_event *) {
    return 0;
}

int handle_ac_event(vesk_event *) {
    return 0;
}

int handle_ac_inv_report(vesk_event *) {
    return 0;
}

int handle_rtim_report(vesk_event *) {
    return 0;
}

int handle_bm_report(vesk_event *) {
    return 0;
}

int handle_im_event(vesk_event *, int) {
    return 0;
}

int handle_suspicious_event(vesk_event *) {
    return 0;
}
