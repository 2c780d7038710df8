/* Time stamps and unit conversions, and the atomic counters shared by the
 * framework, the modules and the host. */
#ifndef VESK_TIME_H
#define VESK_TIME_H

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include "vesk_defs.h"

VESK_C_BEGIN

/* Wall clock (CLOCK_REALTIME) in nanoseconds. */
VESK_EXPORT uint64_t VESKTimeGetTimeStampNS(void);

/* Conversions to a larger unit drop the remainder. */
VESK_EXPORT uint64_t VESKTimeNsToSec(uint64_t ns);
VESK_EXPORT uint64_t VESKTimeNsToMs(uint64_t ns);
VESK_EXPORT uint64_t VESKTimeNsToUs(uint64_t ns);
VESK_EXPORT uint64_t VESKTimeSecToMs(uint64_t sec);
VESK_EXPORT uint64_t VESKTimeSecToUs(uint64_t sec);
VESK_EXPORT uint64_t VESKTimeSecToNs(uint64_t sec);
VESK_EXPORT uint64_t VESKTimeMsToSec(uint64_t ms);
VESK_EXPORT uint64_t VESKTimeMsToUs(uint64_t ms);
VESK_EXPORT uint64_t VESKTimeMsToNs(uint64_t ms);
VESK_EXPORT uint64_t VESKTimeUsToSec(uint64_t us);
VESK_EXPORT uint64_t VESKTimeUsToMs(uint64_t us);
VESK_EXPORT uint64_t VESKTimeUsToNs(uint64_t us);

/* The three file times in whole seconds x 10^9 (the sub-second part is not
 * added); any output may be NULL. */
VESK_EXPORT void VESKTimeStatToNs(const struct stat *st, uint64_t *atime_ns, uint64_t *mtime_ns,
                                  uint64_t *ctime_ns);

/* *ts = now (CLOCK_REALTIME) + us, normalised: the deadline of a timed wait. */
VESK_EXPORT void VESKTimeUpdateAddAbsTimeWithUs(struct timespec *ts, uint64_t us);

/* Each is one atomic add that returns the new value; read adds 0. */
VESK_EXPORT int64_t vesk_atomic_add_64(int64_t *v, int64_t n);
VESK_EXPORT int64_t vesk_atomic_increment_64(int64_t *v);
VESK_EXPORT int64_t vesk_atomic_decrement_64(int64_t *v);
VESK_EXPORT int64_t vesk_atomic_read_64(int64_t *v);
VESK_EXPORT int32_t vesk_atomic_add_32(int32_t *v, int32_t n);
VESK_EXPORT int32_t vesk_atomic_increment_32(int32_t *v);
VESK_EXPORT int32_t vesk_atomic_decrement_32(int32_t *v);
VESK_EXPORT int32_t vesk_atomic_read_32(int32_t *v);
VESK_EXPORT uint64_t vesk_atomic_add_u64(uint64_t *v, uint64_t n);
VESK_EXPORT uint64_t vesk_atomic_increment_u64(uint64_t *v);
VESK_EXPORT uint64_t vesk_atomic_decrement_u64(uint64_t *v);
VESK_EXPORT uint64_t vesk_atomic_read_u64(uint64_t *v);
VESK_EXPORT uint32_t vesk_atomic_add_u32(uint32_t *v, uint32_t n);
VESK_EXPORT uint32_t vesk_atomic_increment_u32(uint32_t *v);
VESK_EXPORT uint32_t vesk_atomic_decrement_u32(uint32_t *v);
VESK_EXPORT uint32_t vesk_atomic_read_u32(uint32_t *v);

VESK_C_END

#endif
