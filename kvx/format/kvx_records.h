/* Native records of the compiled filter configuration, as the compiler fills
 * them. The layout is that of the 64-bit big-endian image in the compiled
 * file (same offsets and sizes), but the values are in host byte order:
 * never fwrite one of these, serialise it field by field. */
#ifndef KVX_RECORDS_H
#define KVX_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define KVX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KVX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

enum {
    KVX_REVISION = 5060,
    KVX_VERSION_0 = 12,
    KVX_VERSION_1 = 6,
    KVX_VERSION_2 = 0,
    KVX_VERSION_3 = 5381,
    KVX_MAGIC = 0xACFEEDAC,
    KVX_SYS_WORDS = 1024, /* value of the word that leads the settings */
    KVX_SYS_SLOTS = 166,  /* settings slots that have a meaning */
    KVX_MICRO_MAX = 32,   /* micro-table entries per array */
    KVX_TAGS = 16,        /* pattern tags */
    KVX_MAX_APPTYPES = 256,
    KVX_IFCFG_WORDS = 11, /* first word of an interface configuration */
    KVX_URIOPT_LEN = 122  /* URI option byte table */
};

struct kvx_logpolicy;
struct kvx_pkttab;
struct kvx_ruletab;

/* Micro packet filter entry: IP protocol, TCP port and UDP port bitmaps.
 * Bit n is bit n%32 of word n/32. */
typedef struct kvx_microtab {
    uint32_t proto[8];
    uint32_t tcp[2048];
    uint32_t udp[2048];
} kvx_microtab;
KVX_STATIC_ASSERT(sizeof(kvx_microtab) == 16416, "micro-table entry");

/* Top record (section 1 of the file). */
typedef struct kvx_topcfg {
    uint32_t revision;                 /* 0 */
    uint32_t zero0;                    /* 4 */
    uint32_t version[4];               /* 8 */
    uint32_t zero1;                    /* 24 */
    uint8_t digest[20];                /* 28 */
    uint32_t mini_len;                 /* 48 */
    uint32_t sys_words;                /* 52: 1024 */
    uint32_t sys[KVX_SYS_WORDS];       /* 56: slot k at 56 + 4k; slots >= 166 are 0 */
    int32_t micro_count;               /* 4152 */
    uint32_t micro_index[32];          /* 4156: per interface bit, 0 for none */
    uint32_t zero2;                    /* 4284 */
    kvx_microtab *micro_dir1;          /* 4288: section 2, filters with direction 1 */
    kvx_microtab *micro_other;         /* 4296: section 3 */
    struct kvx_logpolicy *logpolicies; /* 4304: section 4 */
    int32_t logpolicy_count;           /* 4312 */
    uint32_t pad0;                     /* 4316 */
    struct kvx_pkttab *pkt;            /* 4320: section 6 */
    struct kvx_ruletab *rules;         /* 4328: section 5 */
    uint64_t zero3;                    /* 4336 */
} kvx_topcfg;
KVX_STATIC_ASSERT(sizeof(kvx_topcfg) == 4344, "top record");
KVX_STATIC_ASSERT(offsetof(kvx_topcfg, sys) == 56, "settings slots");
KVX_STATIC_ASSERT(offsetof(kvx_topcfg, micro_count) == 4152, "micro count");
KVX_STATIC_ASSERT(offsetof(kvx_topcfg, micro_dir1) == 4288, "micro arrays");
KVX_STATIC_ASSERT(offsetof(kvx_topcfg, logpolicy_count) == 4312, "policies");
KVX_STATIC_ASSERT(offsetof(kvx_topcfg, pkt) == 4320, "packet tables");
KVX_STATIC_ASSERT(offsetof(kvx_topcfg, rules) == 4328, "rule tables");

/* 32-byte pattern or event rule; also the F match records. */
typedef struct kvx_rule {
    uint16_t serial;   /* 0: filter number within its application type */
    uint8_t apptype;   /* 2 */
    uint8_t len;       /* 3: decoded pattern length */
    int32_t pat;       /* 4: pool offset of the pattern, or event number */
    int32_t code;      /* 8: first instruction */
    int16_t distmin;   /* 12 */
    int16_t distmax;   /* 14 */
    uint8_t skiplead;  /* 16 */
    uint8_t skiptrail; /* 17 */
    uint8_t gap;       /* 18 */
    uint8_t zero0[3];  /* 19 */
    uint8_t state;     /* 22 */
    uint8_t zero1;     /* 23 */
    uint64_t flags;    /* 24 */
} kvx_rule;
KVX_STATIC_ASSERT(sizeof(kvx_rule) == 32, "rule record");
KVX_STATIC_ASSERT(offsetof(kvx_rule, state) == 22, "rule state");

/* G: one zero record per match record. */
typedef struct kvx_matchaux {
    uint8_t zero[16];
} kvx_matchaux;
KVX_STATIC_ASSERT(sizeof(kvx_matchaux) == 16, "match aux");

/* Pattern-table descriptor of one tag. */
typedef struct kvx_patdesc {
    uint32_t *dense;  /* 0: A, 256 words per dense state */
    uint32_t *start;  /* 8: B */
    uint32_t *sparse; /* 16: C */
    uint32_t nsparse; /* 24 */
    uint32_t pad0;
    uint32_t *fail;  /* 32: D */
    int32_t nstates; /* 40: 0: no tables */
    uint32_t pad1;
    uint32_t *firstmatch;  /* 48: E */
    kvx_rule *match;       /* 56: F */
    kvx_matchaux *aux;     /* 64: G */
    uint32_t *counters;    /* 72: H */
    int32_t maxcounter;    /* 80 */
    uint32_t nmatch;       /* 84 */
    uint32_t nmatch_extra; /* 88 */
    int32_t ncounter_base; /* 92 */
    uint32_t nstates2;     /* 96 */
    uint32_t ndense1;      /* 100 */
    uint32_t ndense2;      /* 104 */
    uint32_t ndense_rows;  /* 108 */
} kvx_patdesc;
KVX_STATIC_ASSERT(sizeof(kvx_patdesc) == 112, "pattern descriptor");
KVX_STATIC_ASSERT(offsetof(kvx_patdesc, maxcounter) == 80, "descriptor counts");

/* Application-type record. */
typedef struct kvx_apptype {
    uint32_t lowport;    /* 0 */
    uint32_t highport;   /* 4 */
    int32_t interfaces;  /* 8 */
    uint32_t specificip; /* 12: host value of a network-order address */
    uint32_t flags;      /* 16: flag bits and ICMP type */
    uint32_t sslid;      /* 20 */
    uint16_t type;       /* 24 */
    uint16_t pad0;
    uint32_t fwdinit; /* 28 */
    uint32_t bwdinit; /* 32 */
} kvx_apptype;
KVX_STATIC_ASSERT(sizeof(kvx_apptype) == 36, "application-type record");

/* Filter definition (section 35). The flag word at 24 is 32 bits in the file
 * but its low half is the first two bytes of the hour bitmap, so only its
 * high half is kept here: flag-word bit n (16..31) is bit n-16 of flags_hi. */
typedef struct kvx_fltdef {
    uint16_t apptype;         /* 0 */
    uint16_t number;          /* 2 */
    int16_t init;             /* 4 */
    uint16_t zero0;           /* 6 */
    uint32_t id;              /* 8 */
    uint32_t context;         /* 12 */
    int32_t interfaces;       /* 16 */
    uint32_t zero1;           /* 20 */
    uint16_t flags_hi;        /* 24 */
    uint8_t schedbits[21];    /* 26 */
    uint8_t zero2[3];         /* 47 */
    int16_t tstart_hour;      /* 50 */
    int16_t tstart_min;       /* 52 */
    int16_t year1;            /* 54 */
    int16_t dstart_day;       /* 56 */
    int16_t dstart_mon;       /* 58 */
    int16_t wday1;            /* 60 */
    uint16_t negate;          /* 62: bit 15 */
    int16_t tend_hour;        /* 64 */
    int16_t tend_min;         /* 66 */
    int16_t year2;            /* 68 */
    int16_t dend_day;         /* 70 */
    int16_t dend_mon;         /* 72 */
    int16_t wday2;            /* 74 */
    uint32_t zero3;           /* 76 */
    uint32_t logpdu_interval; /* 80 */
    uint32_t zero4;           /* 84 */
    uint32_t strstart;        /* 88 */
    uint8_t zero5[12];        /* 92 */
} kvx_fltdef;
KVX_STATIC_ASSERT(sizeof(kvx_fltdef) == 104, "filter definition");
KVX_STATIC_ASSERT(offsetof(kvx_fltdef, flags_hi) == 24, "filter flags");
KVX_STATIC_ASSERT(offsetof(kvx_fltdef, schedbits) == 26, "filter schedule");
KVX_STATIC_ASSERT(offsetof(kvx_fltdef, tstart_hour) == 50, "filter time");
KVX_STATIC_ASSERT(offsetof(kvx_fltdef, tend_hour) == 64, "filter time end");
KVX_STATIC_ASSERT(offsetof(kvx_fltdef, logpdu_interval) == 80, "filter interval");
KVX_STATIC_ASSERT(offsetof(kvx_fltdef, strstart) == 88, "filter strings");

/* Flag-word bits of a filter definition (all in the high half). */
#define KVX_FLT_PACKET_RESET (1u << 31)
#define KVX_FLT_MESSAGE_RESET (1u << 30)
#define KVX_FLT_LOG_DISABLED (1u << 29)
#define KVX_FLT_MODIFY (1u << 28)
#define KVX_FLT_DROP (1u << 27)
#define KVX_FLT_PASSIVE (1u << 26)
#define KVX_FLT_DATA (1u << 25)
#define KVX_FLT_SCHEDULE (1u << 24)
#define KVX_FLT_LOG_FIRST_PDU (1u << 23)
#define KVX_FLT_DEBUG (1u << 22)
#define KVX_FLT_INBOUND (1u << 21)
#define KVX_FLT_SCANNER_BYPASS (1u << 20)

static inline uint32_t kvx_fltdef_flags(const kvx_fltdef *d) {
    return (uint32_t)d->flags_hi << 16;
}
static inline void kvx_fltdef_set(kvx_fltdef *d, uint32_t bits) {
    d->flags_hi = (uint16_t)(d->flags_hi | (bits >> 16));
}
static inline void kvx_fltdef_clear(kvx_fltdef *d, uint32_t bits) {
    d->flags_hi = (uint16_t)(d->flags_hi & ~(bits >> 16));
}

/* Context record (section 20). */
typedef struct kvx_context {
    uint32_t id;
    uint32_t cache;
    uint32_t zero[3];
    uint32_t subtree; /* pool offset of the subtree value or table name */
    uint32_t code;    /* first instruction, 0 when it emitted none */
    uint32_t depends; /* index of the context it depends on */
    uint32_t var;     /* pool offset of the variable name */
    uint32_t flags;
} kvx_context;
KVX_STATIC_ASSERT(sizeof(kvx_context) == 40, "context record");
#define KVX_CTX_ON_UPDATE (1u << 30)
#define KVX_CTX_ON_SUBTREE (1u << 29)
#define KVX_CTX_ON_LOCKED (1u << 28)

/* Interface configuration (section 13): word 0 is 11. */
typedef struct kvx_ifcfg {
    uint32_t nsettings;
    uint32_t tcp_inspect;
    uint32_t tcp_log;
    uint32_t udp_inspect;
    uint32_t udp_log;
    uint32_t icmp_inspect;
    uint32_t icmp_log;
    uint32_t in_limit;
    uint32_t out_limit;
    uint32_t halfopen_limit;
    uint32_t deny_frag;
    uint32_t deny_ecn;
    uint32_t zero[2];
} kvx_ifcfg;
KVX_STATIC_ASSERT(sizeof(kvx_ifcfg) == 56, "interface configuration");

/* Endpoint block of a packet filter: IP list (address-and-mask first and
 * count, address-range first and count), port list, MAC list, negations. */
typedef struct kvx_endpoint {
    uint32_t am_first, am_count, rng_first, rng_count;
    uint32_t port_first, port_count;
    uint32_t mac_first, mac_count;
    uint32_t negate; /* bit 31 ip, bit 30 mac, bit 29 port */
} kvx_endpoint;
KVX_STATIC_ASSERT(sizeof(kvx_endpoint) == 36, "endpoint block");

/* Packet filter (section 14): natural alignment in field order, 8 zero
 * bytes at the end. */
typedef struct kvx_pktfilter {
    uint32_t type;                     /* 0 */
    uint32_t id;                       /* 4 */
    uint16_t protocol;                 /* 8 */
    uint16_t protocol2;                /* 10 */
    uint32_t interfaces;               /* 12 */
    uint32_t frametype;                /* 16 */
    uint32_t schedule;                 /* 20 */
    uint32_t context;                  /* 24 */
    uint32_t action;                   /* 28 */
    uint16_t priority;                 /* 32 */
    uint16_t pad0;                     /* 34 */
    kvx_endpoint src;                  /* 36 */
    kvx_endpoint dst;                  /* 72 */
    uint32_t luser_first, luser_count; /* 108 */
    uint32_t ruser_first, ruser_count; /* 116 */
    uint16_t icmptype;                 /* 124 */
    uint16_t icmpcode;                 /* 126 */
    uint16_t tcpflags;                 /* 128 */
    uint16_t flags;                    /* 130 */
    uint32_t loginterval;              /* 132 */
    uint8_t zero[8];                   /* 136 */
} kvx_pktfilter;
KVX_STATIC_ASSERT(sizeof(kvx_pktfilter) == 144, "packet filter");
KVX_STATIC_ASSERT(offsetof(kvx_pktfilter, src) == 36, "packet filter source");
KVX_STATIC_ASSERT(offsetof(kvx_pktfilter, dst) == 72, "packet filter destination");
KVX_STATIC_ASSERT(offsetof(kvx_pktfilter, icmptype) == 124, "packet filter icmp");
KVX_STATIC_ASSERT(offsetof(kvx_pktfilter, loginterval) == 132, "packet filter interval");

typedef struct kvx_schedule { /* section 15 */
    uint8_t bits[21];
    uint8_t pad[3];
} kvx_schedule;
KVX_STATIC_ASSERT(sizeof(kvx_schedule) == 24, "schedule");

typedef struct kvx_macent { /* section 16 */
    uint16_t len;
    uint8_t addr[8];
} kvx_macent;
KVX_STATIC_ASSERT(sizeof(kvx_macent) == 10, "MAC entry");

typedef struct kvx_portent { /* section 17 */
    uint16_t lo, hi;
} kvx_portent;
KVX_STATIC_ASSERT(sizeof(kvx_portent) == 4, "port entry");

typedef struct kvx_addrent { /* sections 18 (range) and 19 (address and mask) */
    uint8_t a[16];           /* address, or first address */
    uint8_t b[16];           /* mask, or last address */
    uint32_t flags;          /* top bit: IPv6 */
} kvx_addrent;
KVX_STATIC_ASSERT(sizeof(kvx_addrent) == 36, "address entry");

typedef struct kvx_userent { /* section 25: packet string pool offsets */
    uint32_t name_off, name_len, uid_off, uid_len;
} kvx_userent;
KVX_STATIC_ASSERT(sizeof(kvx_userent) == 16, "user entry");

/* Logging policy field block. Which view holds depends on the field
 * number: field 1 is the protocol block, IP address fields use 16-bit
 * parts, fields 16 and 17 of simple policies 64-bit bounds. */
typedef struct kvx_logfield {
    uint8_t zero0[3];
    uint8_t field;  /* 3 */
    uint32_t zero1; /* 4 */
    union {
        struct {
            int32_t lo, hi;
            uint64_t zero;
        } v32; /* 8, 12 */
        struct {
            uint16_t p8, p10, p12, p14;
            uint64_t zero;
        } v16; /* 8..15 */
        struct {
            uint32_t zero;
            uint16_t frametype;
            uint8_t proto, sel;
            uint64_t zero2;
        } proto;
        struct {
            uint64_t lo, hi;
        } v64; /* 8, 16 */
    } u;
} kvx_logfield;
KVX_STATIC_ASSERT(sizeof(kvx_logfield) == 24, "log field block");

typedef struct kvx_logpolicy { /* section 4 */
    uint16_t id;               /* 0 */
    uint16_t priority;         /* 2 */
    int32_t w4;                /* 4: -1 at creation */
    int32_t w8;                /* 8 */
    uint32_t pad0;             /* 12 */
    uint64_t options;          /* 16 */
    kvx_logfield fields[20];   /* 24 */
    int32_t nfields;           /* 504 */
    uint32_t pad1;             /* 508 */
} kvx_logpolicy;
KVX_STATIC_ASSERT(sizeof(kvx_logpolicy) == 512, "logging policy");
KVX_STATIC_ASSERT(offsetof(kvx_logpolicy, nfields) == 504, "logging policy count");

typedef struct kvx_insn { /* section 30 */
    uint16_t op;
    uint16_t flags;
    int32_t a;
    int32_t b;
} kvx_insn;
KVX_STATIC_ASSERT(sizeof(kvx_insn) == 12, "instruction");

typedef struct kvx_lexop { /* section 31 */
    uint32_t op;
    int32_t arg;
} kvx_lexop;
KVX_STATIC_ASSERT(sizeof(kvx_lexop) == 8, "lexer operation");

typedef struct kvx_byteset { /* section 32 */
    uint8_t v[256];
} kvx_byteset;
KVX_STATIC_ASSERT(sizeof(kvx_byteset) == 256, "byte set");

typedef struct kvx_regex { /* section 33 */
    uint32_t w[263];
} kvx_regex;
KVX_STATIC_ASSERT(sizeof(kvx_regex) == 1052, "regular expression");

typedef struct kvx_strsearch { /* section 34 */
    int32_t w[259];
} kvx_strsearch;
KVX_STATIC_ASSERT(sizeof(kvx_strsearch) == 1036, "string search");

/* URI option table (the 122-byte byte table of section 27). In the file the
 * flag word at 100 is 32 bits whose low half is detect_pathdepth at 102, so
 * only its high half is kept here, as the filter definition does. */
typedef struct kvx_uriopt {
    uint8_t raw_disallowed[32];   /* 0 */
    uint8_t uri_disallowed[32];   /* 32 */
    uint8_t query_disallowed[32]; /* 64 */
    uint16_t max_pathdepth;       /* 96 */
    uint16_t max_pathlen;         /* 98 */
    uint16_t flags_hi;            /* 100: flag-word bit n (16..31) is bit n-16 */
    uint16_t detect_pathdepth;    /* 102 */
    uint16_t detect_traversal;    /* 104 */
    uint16_t detect_illegalchar;  /* 106 */
    uint16_t pad0;                /* 108 */
    uint16_t detect_invalidutf8;  /* 110 */
    uint16_t detect_invalidhex;   /* 112 */
    uint16_t detect_uripathlen;   /* 114 */
    uint16_t detect_disabledchar; /* 116 */
    uint16_t detect_doubledecode; /* 118 */
    uint16_t pad1;                /* 120 */
} kvx_uriopt;
KVX_STATIC_ASSERT(sizeof(kvx_uriopt) == KVX_URIOPT_LEN, "URI option table");
#define KVX_URI_RAW_SET (1u << 31)
#define KVX_URI_LATIN1_RAW (1u << 30)
#define KVX_URI_CTRL_RAW (1u << 29)
#define KVX_URI_LATIN1_URI (1u << 28)
#define KVX_URI_LATIN1_QUERY (1u << 27)
#define KVX_URI_NOCHECK_TRAVERSAL (1u << 26)

typedef struct kvx_pair { /* section 27 entries */
    uint32_t a, b;
} kvx_pair;
KVX_STATIC_ASSERT(sizeof(kvx_pair) == 8, "pair entry");

/* Rule tables record (section 5). */
typedef struct kvx_ruletab {
    uint32_t mini_magic;        /* 0 */
    int32_t ndesc;              /* 4 */
    kvx_patdesc desc[KVX_TAGS]; /* 8 */
    int32_t ntypes;             /* 1800 */
    uint32_t pad0;
    uint32_t *type_first_filter; /* 1808: section 7 */
    uint32_t *type_filter_count; /* 1816: section 8 */
    uint32_t *type_convars;      /* 1824: section 9 */
    int32_t nglobals;            /* 1832 */
    uint32_t pad1;
    uint32_t *globals; /* 1840: section 10 */
    int32_t napprecs;  /* 1848 */
    uint32_t pad2;
    kvx_apptype *apprecs;                      /* 1856: section 11 */
    uint32_t type_first_rec[KVX_MAX_APPTYPES]; /* 1864 */
    void *unused;                              /* 2888: not a section */
    int32_t ndynports;                         /* 2896: words of section 12 */
    uint32_t pad3;
    uint32_t *dynports; /* 2904: section 12, (id, slot) pairs */
    int32_t nfltdefs;   /* 2912 */
    uint32_t pad4;
    kvx_fltdef *fltdefs; /* 2920: section 35 */
    uint8_t *strpool;    /* 2928: section 26 */
    int32_t strpool_len; /* 2936 */
    uint32_t logband[9]; /* 2940 */
    int16_t npairs;      /* 2976 */
    uint16_t pad5[3];
    kvx_pair *pairs;      /* 2984: section 27 entries */
    uint32_t bytetab_len; /* 2992 */
    uint32_t pad6;
    uint8_t *bytetab;      /* 3000: section 27 byte table */
    uint32_t *event_first; /* 3008: section 28 */
    int32_t nevent_first;  /* 3016 */
    uint32_t pad7;
    kvx_rule *eventrules; /* 3024: section 29 */
    int32_t neventrules;  /* 3032 */
    uint32_t pad8;
    kvx_lexop *lexops; /* 3040: section 31 */
    int32_t nlexops;   /* 3048 */
    uint32_t pad9;
    kvx_insn *insns; /* 3056: section 30 */
    int32_t ninsns;  /* 3064 */
    uint32_t pad10;
    kvx_byteset *bytesets; /* 3072: section 32 */
    int32_t nbytesets;     /* 3080 */
    uint32_t pad11;
    kvx_regex *regexes; /* 3088: section 33 */
    int32_t nregexes;   /* 3096 */
    uint32_t pad12;
    kvx_strsearch *strs;   /* 3104: section 34 */
    int32_t nstrs;         /* 3112 */
    int32_t ncontexts;     /* 3116: section 20 */
    kvx_context *contexts; /* 3120 */
    uint32_t *sbtab1;      /* 3128: section 21, 256 rows of 8 words */
    uint32_t *sbtab2;      /* 3136: section 22 */
    uint64_t mode;         /* 3144 */
} kvx_ruletab;
KVX_STATIC_ASSERT(sizeof(kvx_ruletab) == 3152, "rule tables record");
KVX_STATIC_ASSERT(offsetof(kvx_ruletab, ntypes) == 1800, "rule tables types");
KVX_STATIC_ASSERT(offsetof(kvx_ruletab, type_first_rec) == 1864, "rule tables first records");
KVX_STATIC_ASSERT(offsetof(kvx_ruletab, unused) == 2888, "rule tables unused");
KVX_STATIC_ASSERT(offsetof(kvx_ruletab, nfltdefs) == 2912, "rule tables filters");
KVX_STATIC_ASSERT(offsetof(kvx_ruletab, logband) == 2940, "rule tables log bands");
KVX_STATIC_ASSERT(offsetof(kvx_ruletab, npairs) == 2976, "rule tables pairs");
KVX_STATIC_ASSERT(offsetof(kvx_ruletab, bytetab) == 3000, "rule tables byte table");
KVX_STATIC_ASSERT(offsetof(kvx_ruletab, insns) == 3056, "rule tables instructions");
KVX_STATIC_ASSERT(offsetof(kvx_ruletab, nstrs) == 3112, "rule tables strings");
KVX_STATIC_ASSERT(offsetof(kvx_ruletab, ncontexts) == 3116, "rule tables contexts");
KVX_STATIC_ASSERT(offsetof(kvx_ruletab, mode) == 3144, "rule tables mode");

/* One pointer and count of the packet tables record. */
typedef struct kvx_vec {
    void *ptr;
    uint32_t count;
    uint32_t pad;
} kvx_vec;
KVX_STATIC_ASSERT(sizeof(kvx_vec) == 16, "pointer and count");

/* Packet tables record (section 6), in this order. */
typedef struct kvx_pkttab {
    kvx_vec ifcfgs;    /* section 13, kvx_ifcfg */
    kvx_vec filters;   /* section 14, kvx_pktfilter */
    kvx_vec schedules; /* section 15, kvx_schedule, entry 0 unused */
    kvx_vec macs;      /* section 16, kvx_macent */
    kvx_vec strpool;   /* section 24, bytes */
    kvx_vec users;     /* section 25, kvx_userent */
    kvx_vec ports;     /* section 17, kvx_portent */
    kvx_vec ranges;    /* section 18, kvx_addrent */
    kvx_vec addrmasks; /* section 19, kvx_addrent */
} kvx_pkttab;
KVX_STATIC_ASSERT(sizeof(kvx_pkttab) == 144, "packet tables record");

/* Frees everything the top record points to (the record stays). */
void kvx_config_free(kvx_topcfg *top);

#ifdef __cplusplus
}
#endif

#endif
