// A stand-in command handler for the report tests: every event it receives
// becomes one line of "reports.trace" in the working folder, with the event's
// addressing, flags and the scan result it carries. A report whose target is
// "/hold" waits in its delivery until the file "go" exists, so that a test
// can keep it in flight.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>

#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_module.h"
#include "vesk_scan_result.h"

namespace {

int g_ctx;

void Append(const char *line, int n) {
    int fd = open("reports.trace", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, (size_t)n) != n)
        perror("reports.trace");
    close(fd);
}

void *rec_init(const char *) {
    return &g_ctx;
}
void rec_destroy(void *) {}
int rec_start(void *) {
    return 0;
}
int rec_stop(void *) {
    return 0;
}
uint32_t rec_interested_event(void *) {
    return 0x132000;
}

int rec_receive_event(void *, struct _vesk_event *ev, void **, uint64_t *) {
    const auto *r = static_cast<const vesk_scan_result *>(ev->data);
    const char *target = r != nullptr && r->target != nullptr ? r->target : "-";
    if (strcmp(target, "/hold") == 0) {
        for (int i = 0; i < 2000 && access("go", F_OK) != 0; ++i)
            g_usleep(5000);
    }
    char line[512];
    int n = snprintf(line, sizeof line,
                     "dst=0x%08x src=0x%08x type=0x%08x flags=%u sync=%u size=%llu target=%s "
                     "rc=%d chain=%zu\n",
                     ev->dst_id, ev->src_id, ev->type, ev->flags, ev->sync,
                     (unsigned long long)ev->data_size, target, r != nullptr ? r->result_code : -1,
                     r != nullptr && r->process_chain != nullptr ? strlen(r->process_chain) : 0);
    if (n > (int)sizeof line - 1)
        n = (int)sizeof line - 1;
    Append(line, n);
    return 0;
}

uint32_t rec_module_id(void) {
    return 0x132000;
}

vesk_module_ops rec_ops = {
    rec_init,          rec_destroy,   rec_start, rec_stop, rec_interested_event,
    rec_receive_event, rec_module_id, nullptr,   nullptr,
};

} // namespace

extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operations(void) {
    return &rec_ops;
}
