// The stand-in modules' trace: one line per operation, "0x<id> <text>", to
// "probe-<id>.trace" and to the shared "probes.trace" in the working folder,
// so that tests read one module's operations or everyone's in order.
#ifndef VESK_PROBE_TRACE_H
#define VESK_PROBE_TRACE_H

#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>

__attribute__((format(printf, 2, 3))) inline void ProbeTrace(uint32_t id, const char *fmt, ...) {
    char text[512];
    int n = snprintf(text, sizeof text, "0x%08x ", (unsigned)id);
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(text + n, sizeof text - n - 1, fmt, ap);
    va_end(ap);
    if (n > (int)sizeof text - 2)
        n = (int)sizeof text - 2;
    text[n++] = '\n';
    char own[64];
    snprintf(own, sizeof own, "probe-%08x.trace", (unsigned)id);
    // One append of the whole line: lines of concurrent deliveries never mix.
    for (const char *file : {(const char *)own, "probes.trace"}) {
        int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        if (write(fd, text, n) != n)
            abort();
        close(fd);
    }
}

#endif
