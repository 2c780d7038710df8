/*
 * Sums measured intervals in a record and derives totals and averages from it; ScopeTimer runs one
 * such measurement over its own lifetime and logs it. A caller runs init once, then start, stop
 * and diff for each interval, since diff is what adds the interval and counts it.
 */
#include "vesk_profiling.h"

#include <string.h>

#include "vesk_log.h"

namespace {
constexpr long kNsPerSec = 1000000000L;
}

void profilingInit(vesk_profiling *p, const char *name) {
    memset(p, 0, sizeof(*p));
    // The zeroed record and the size minus one keep the name terminated; at most 31 characters
    // fit.
    if (name)
        strncpy(p->name, name, sizeof(p->name) - 1);
}

void profilingTimeStart(vesk_profiling *p) {
    clock_gettime(CLOCK_MONOTONIC, &p->start);
}

void profilingTimeStop(vesk_profiling *p) {
    clock_gettime(CLOCK_MONOTONIC, &p->stop);
}

void profilingTimeDiff(vesk_profiling *p) {
    struct timespec d;
    d.tv_sec = p->stop.tv_sec - p->start.tv_sec;
    d.tv_nsec = p->stop.tv_nsec - p->start.tv_nsec;
    // Borrow a second: 1.9 s to 3.2 s gives 2 s and -700000000 ns, which becomes 1 s and 300000000
    // ns.
    if (d.tv_nsec < 0) {
        d.tv_sec -= 1;
        d.tv_nsec += kNsPerSec;
    }
    profileTimeAdd(p, &d);
    p->count++;
}

void profileTimeAdd(vesk_profiling *p, const struct timespec *t) {
    p->total.tv_sec += t->tv_sec;
    p->total.tv_nsec += t->tv_nsec;
    // One carry is enough while both parts are below 10^9: 0.8 s plus 0.3 s gives 1 s and
    // 100000000 ns.
    if (p->total.tv_nsec > kNsPerSec - 1) {
        p->total.tv_sec += 1;
        p->total.tv_nsec -= kNsPerSec;
    }
}

int64_t profilingGetEscapedTimeNS(const vesk_profiling *p) {
    return (int64_t)p->total.tv_sec * kNsPerSec + p->total.tv_nsec;
}

double profilingGetEscapedTimeMS(const vesk_profiling *p) {
    return (double)profilingGetEscapedTimeNS(p) / 1000000.0;
}

double profilingGetAverageTimeNS(const vesk_profiling *p) {
    return p->count == 0 ? 0.0 : (double)profilingGetEscapedTimeNS(p) / p->count;
}

double profilingGetAverageTimeMS(const vesk_profiling *p) {
    return p->count == 0 ? 0.0 : profilingGetEscapedTimeMS(p) / p->count;
}

bool ScopeTimer::ScopeTimerEnabled = false;

ScopeTimer::ScopeTimer() : ScopeTimer(nullptr) {}

ScopeTimer::ScopeTimer(const char *name) : vesk_profiling() {
    if (!ScopeTimerEnabled)
        return;
    profilingInit(this, name);
    profilingTimeStart(this);
}

ScopeTimer::~ScopeTimer() {
    if (!ScopeTimerEnabled)
        return;
    profilingTimeStop(this);
    profilingTimeDiff(this);
    VESK_LOG(5, "[PROFILING] %s used %ld ns, %.3f ms", name, (long)profilingGetEscapedTimeNS(this),
             profilingGetEscapedTimeMS(this));
}
