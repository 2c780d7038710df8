/*
 * Reads the wall clock, converts between time units in unsigned 64-bit integers, builds absolute
 * deadlines and defines the atomic counter functions. The functions keep no state of their own.
 * Conversions to a smaller unit multiply without a range check, so a product past 64 bits wraps;
 * seconds to nanoseconds holds up to 18446744073 seconds.
 */
#include "vesk_time.h"

namespace {
constexpr uint64_t kNsPerSec = 1000000000ULL;
constexpr uint64_t kUsPerSec = 1000000ULL;
} // namespace

uint64_t VESKTimeGetTimeStampNS(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * kNsPerSec + (uint64_t)ts.tv_nsec;
}

uint64_t VESKTimeNsToSec(uint64_t ns) {
    return ns / 1000000000ULL;
}
uint64_t VESKTimeNsToMs(uint64_t ns) {
    return ns / 1000000ULL;
}
uint64_t VESKTimeNsToUs(uint64_t ns) {
    return ns / 1000ULL;
}
uint64_t VESKTimeSecToMs(uint64_t sec) {
    return sec * 1000ULL;
}
uint64_t VESKTimeSecToUs(uint64_t sec) {
    return sec * 1000000ULL;
}
uint64_t VESKTimeSecToNs(uint64_t sec) {
    return sec * 1000000000ULL;
}
// Truncates rather than rounds: 1999 ms gives 1 s.
uint64_t VESKTimeMsToSec(uint64_t ms) {
    return ms / 1000ULL;
}
uint64_t VESKTimeMsToUs(uint64_t ms) {
    return ms * 1000ULL;
}
uint64_t VESKTimeMsToNs(uint64_t ms) {
    return ms * 1000000ULL;
}
uint64_t VESKTimeUsToSec(uint64_t us) {
    return us / 1000000ULL;
}
uint64_t VESKTimeUsToMs(uint64_t us) {
    return us / 1000ULL;
}
uint64_t VESKTimeUsToNs(uint64_t us) {
    return us * 1000ULL;
}

void VESKTimeStatToNs(const struct stat *st, uint64_t *atime_ns, uint64_t *mtime_ns,
                      uint64_t *ctime_ns) {
    // With a null st the outputs keep their old values, so a caller should set them beforehand.
    if (!st)
        return;
    if (atime_ns)
        *atime_ns = (uint64_t)st->st_atim.tv_sec * kNsPerSec;
    if (mtime_ns)
        *mtime_ns = (uint64_t)st->st_mtim.tv_sec * kNsPerSec;
    if (ctime_ns)
        *ctime_ns = (uint64_t)st->st_ctim.tv_sec * kNsPerSec;
}

void VESKTimeUpdateAddAbsTimeWithUs(struct timespec *ts, uint64_t us) {
    clock_gettime(CLOCK_REALTIME, ts);
    ts->tv_sec += (time_t)(us / kUsPerSec);
    ts->tv_nsec += (long)((us % kUsPerSec) * 1000);
    // One carry is enough, since both parts are below a second. For example, 10 s 900000000 ns
    // plus 1250000 us first gives 11 s 1150000000 ns, then 12 s 150000000 ns. Timed waits reject a
    // nanosecond field of 10^9 or more.
    if (ts->tv_nsec >= (long)kNsPerSec) {
        ts->tv_sec += 1;
        ts->tv_nsec -= (long)kNsPerSec;
    }
}

// Generates four functions per integer type, all sequentially consistent. Reading is an add of 0,
// so it needs writable memory even though the value stays the same. Decrementing an unsigned 0
// wraps to the largest value of the type.
#define VESK_ATOMIC_FAMILY(suffix, type)                                                           \
    type vesk_atomic_add_##suffix(type *v, type n) {                                               \
        return __atomic_add_fetch(v, n, __ATOMIC_SEQ_CST);                                         \
    }                                                                                              \
    type vesk_atomic_increment_##suffix(type *v) {                                                 \
        return __atomic_add_fetch(v, (type)1, __ATOMIC_SEQ_CST);                                   \
    }                                                                                              \
    type vesk_atomic_decrement_##suffix(type *v) {                                                 \
        return __atomic_sub_fetch(v, (type)1, __ATOMIC_SEQ_CST);                                   \
    }                                                                                              \
    type vesk_atomic_read_##suffix(type *v) {                                                      \
        return __atomic_add_fetch(v, (type)0, __ATOMIC_SEQ_CST);                                   \
    }

// Each suffix used here needs its matching declarations in the header.
VESK_ATOMIC_FAMILY(64, int64_t)
VESK_ATOMIC_FAMILY(32, int32_t)
VESK_ATOMIC_FAMILY(u64, uint64_t)
VESK_ATOMIC_FAMILY(u32, uint32_t)
