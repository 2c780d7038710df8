// The items of the packet engine's lists: addresses, ports, MAC addresses
// and the hour-of-week schedule bitmap.
#ifndef KVX_PKT_LISTS_H
#define KVX_PKT_LISTS_H

#include <stdint.h>

#include "pkt_state.h"

struct kvx_pinfo;

// Item parsers: append to the shared arrays and give the first index and
// count. parseIp fills a 16-byte address and mask and returns where it
// stopped (nullptr when the address is invalid).
void parseIpv4List(kvx_pinfo *P, const char *text, kvx_iplist *out);
void parsePortList(kvx_pinfo *P, const char *text, kvx_span *out);
void parseMacList(kvx_pinfo *P, const char *text, kvx_span *out);
bool isIPv6(const char *text);
const char *parseIp(kvx_pinfo *P, const char *text, uint8_t addr[16], uint8_t mask[16]);
const char *parseIpv4(kvx_pinfo *P, const char *text, uint8_t addr[16], uint8_t mask[16]);
const char *parseIpv6(kvx_pinfo *P, const char *text, uint8_t addr[16], uint8_t mask[16]);

// The hour-of-week bitmap with its messages: true when it restricts anything.
bool schedattr(kvx_pinfo *P, const char *v, uint8_t bits[21]);

#endif
