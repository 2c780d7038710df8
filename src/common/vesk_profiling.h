/* Profiling records that sum measured intervals, and the scope timer that
 * logs how long a block took. */
#ifndef VESK_PROFILING_H
#define VESK_PROFILING_H

#include <stdint.h>
#include <time.h>

#include "vesk_defs.h"

VESK_C_BEGIN

typedef struct vesk_profiling {
    int32_t count;         /* measured intervals */
    struct timespec start; /* high-resolution monotonic clock */
    struct timespec stop;
    struct timespec total; /* tv_nsec kept below 10^9 */
    char name[32];
} vesk_profiling;

VESK_EXPORT void profilingInit(vesk_profiling *p, const char *name);
VESK_EXPORT void profilingTimeStart(vesk_profiling *p);
VESK_EXPORT void profilingTimeStop(vesk_profiling *p);
VESK_EXPORT void profilingTimeDiff(vesk_profiling *p);
VESK_EXPORT void profileTimeAdd(vesk_profiling *p, const struct timespec *t);
VESK_EXPORT int64_t profilingGetEscapedTimeNS(const vesk_profiling *p);
VESK_EXPORT double profilingGetEscapedTimeMS(const vesk_profiling *p);
VESK_EXPORT double profilingGetAverageTimeNS(const vesk_profiling *p);
VESK_EXPORT double profilingGetAverageTimeMS(const vesk_profiling *p);

VESK_C_END

#ifdef __cplusplus
/* A profiling record on the stack: measures its own lifetime when enabled. */
class VESK_EXPORT ScopeTimer : public vesk_profiling {
  public:
    static bool ScopeTimerEnabled;

    ScopeTimer();
    explicit ScopeTimer(const char *name);
    ~ScopeTimer();

    ScopeTimer(const ScopeTimer &) = delete;
    ScopeTimer &operator=(const ScopeTimer &) = delete;
};
#endif

#endif
