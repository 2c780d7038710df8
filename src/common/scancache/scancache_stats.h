/* The four scan-result cache kinds and their statistics areas. A worker
 * process points each area into the shared state block, so the counts
 * survive a restart and both daemon processes can print them. */
#ifndef SCANCACHE_STATS_H
#define SCANCACHE_STATS_H

#include <stdint.h>

#include "vesk_defs.h"

VESK_C_BEGIN

typedef enum scancache_type_t {
    SCANCACHE_AM = 0,    /* on demand */
    SCANCACHE_AM_S = 1,  /* scheduled: own configurations, entries in cache 0 */
    SCANCACHE_AM_RT = 2, /* real time */
    SCANCACHE_IM = 3,    /* integrity monitoring */
} scancache_type_t;

enum { SCANCACHE_KINDS = 4, SCANCACHE_DEFAULT_CAPACITY = 100000 };

/* One statistics area: nine counters, in this order, in the state file. */
typedef struct scancache_stats {
    uint32_t max;
    uint32_t size;
    uint32_t add;
    uint32_t expire;
    uint32_t evict;
    uint32_t collision;
    uint32_t query;
    uint32_t hit;
    uint32_t miss;
} scancache_stats;

/* Makes area the statistics of cache kind (0 to 3; others are ignored) and
 * writes its max with the cache's capacity. NULL detaches the area, so the
 * cache counts nowhere. */
void scancache_cfgstats(scancache_type_t kind, scancache_stats *area);

VESK_C_END

#endif
