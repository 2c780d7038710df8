// Application (connection) types: the conType and sslConfig elements, their
// records and per-type tables, the merging of equal definitions, dynamic
// ports, and the port checks after the document.
#ifndef KVX_APP_TYPES_H
#define KVX_APP_TYPES_H

#include "kvx_records.h"

struct kvx_pinfo;

// Record flag bits.
#define KVX_APP_SSL (1u << 31)
#define KVX_APP_INBOUND (1u << 30)
#define KVX_APP_TCP (1u << 29)
#define KVX_APP_UDP (1u << 28)
#define KVX_APP_ICMP (1u << 27)
#define KVX_APP_SSLUMKEY (1u << 24)
#define KVX_APP_WIDE (1u << 23)
#define KVX_APP_HTTP_QLT (1u << 22)

// Per-type flags byte.
enum : uint8_t {
    KVX_TF_INBOUND = 1,
    KVX_TF_DIRECTION = 2,
    KVX_TF_TCP = 4,
    KVX_TF_UDP = 8,
};

// Types wider than this many ports are marked wide.
constexpr uint32_t KVX_WIDE_PORTS = 10000;

// Start tag of a top-level conType or sslConfig.
void parse_contype(kvx_pinfo *P, const char *el, const char **attr);

// Orders the records of one definition (low port, then high port).
bool cmp_contype_rule(const kvx_apptype &a, const kvx_apptype &b);
// Compares the runs of records a[0..na) and b[0..nb): <0, 0 or >0.
int cmp_contype(const kvx_apptype *a, size_t na, const kvx_apptype *b, size_t nb);

// After the document: the notes of dynamic ports that were only referenced.
void kvx_dynport_notes(kvx_pinfo *P);
// After the document: the port checks over all records.
void analyze_contypes(kvx_pinfo *P);

#endif
