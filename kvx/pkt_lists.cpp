// Address, port and MAC item parsers, the hour-of-week bitmap, and the
// shared entry arrays the packet-filter lists point into.
#include "pkt_lists.h"

#include "cfg_parse.h"

#include "kvx_hex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Marks a stored address entry as IPv6. parseIpv4List sets it from the item's text, because IPv4
// and IPv6 entries share the same 16-byte fields and an IPv4 address fills just the first four
// bytes.
constexpr uint32_t kIpv6Bit = 0x80000000u;

// Where an item of a comma-separated list ends.
const char *item_end(const char *p) {
    // Stops at the comma or at the closing NUL, so the result can be dereferenced; the list loops
    // test it to decide whether there is a comma to step over.
    return p + strcspn(p, ",");
}

// A terminator of an address inside an item.
bool addr_end(char c) {
    return c == '\0' || c == ',' || c == '-' || c == '/';
}

// Decimal digits at p, the value capped so that it cannot overflow.
const char *decimal(const char *p, long *v) {
    *v = 0;
    while (*p >= '0' && *p <= '9') {
        // Further digits are consumed but no longer added, so an overlong number stays too large
        // for the callers' range checks instead of wrapping: "4294967297" yields 429496, not 1.
        if (*v < 100000)
            *v = *v * 10 + (*p - '0');
        p++;
    }
    return p;
}

// Sets the leading bits of the mask and clears the rest: 20 bits over 4 bytes give ff ff f0 00.
void prefix_mask(uint8_t *mask, int bytes, long bits) {
    memset(mask, 0, (size_t)bytes);
    for (int i = 0; i < bytes && bits > 0; i++, bits -= 8)
        mask[i] = bits >= 8 ? 0xff : (uint8_t)(0xff << (8 - bits));
}

// The meaning of b depends on the array: a mask in addrmasks, the last address in ranges.
void add_addr(std::vector<kvx_addrent> &arr, const uint8_t *a, const uint8_t *b, uint32_t flags) {
    kvx_addrent e;
    memset(&e, 0, sizeof e);
    memcpy(e.a, a, 16);
    memcpy(e.b, b, 16);
    e.flags = flags;
    arr.push_back(e);
}

} // namespace

// Looks no further than the current item, so an IPv6 address later in the list does not change how
// this one is read.
bool isIPv6(const char *text) {
    const char *end = item_end(text);
    return memchr(text, ':', (size_t)(end - text)) != nullptr;
}

const char *parseIpv4(kvx_pinfo *P, const char *text, uint8_t addr[16], uint8_t mask[16]) {
    memset(addr, 0, 16);
    memset(mask, 0, 16);
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        if (*p == '*') {
            p++;
        } else if (*p >= '0' && *p <= '9') {
            long v;
            p = decimal(p, &v);
            if (v > 255) {
                errf(P, "invalid ip - field out of range 1-255");
                return nullptr;
            }
            addr[i] = (uint8_t)v;
            mask[i] = 0xff;
        } else if (!addr_end(*p)) {
            errf(P, "invalid ip field");
            return nullptr;
        } // a field missing at the end matches any value, as "*" does
        if (i < 3) {
            // The dot may be left out only before a "*", so "10.1**" reads like "10.1.*.*".
            if (*p == '.')
                p++;
            else if (*p != '*') {
                errf(P, "invalid ip field seperator");
                return nullptr;
            }
        }
    }
    return p;
}

// Collects the groups in reading order and notes in gap how many came before "::"; the groups are
// spread over the eight places only once their number is known.
const char *parseIpv6(kvx_pinfo *P, const char *text, uint8_t addr[16], uint8_t mask[16]) {
    memset(addr, 0, 16);
    memset(mask, 0, 16);
    const char *p = text;
    uint16_t groups[8] = {0};
    int n = 0, gap = -1;
    if (p[0] == ':' && p[1] != ':') {
        errf(P, "invalid start sequence\n");
        return nullptr;
    }
    if (p[0] == ':') {
        gap = 0;
        p += 2;
    }
    while (!addr_end(*p)) {
        const char *start = p;
        unsigned v = 0;
        int digits = 0;
        while (kvx_hexdigit(*p) >= 0) {
            v = v * 16 + (unsigned)kvx_hexdigit(*p++);
            // Four digits at most keep the value within the 16 bits of a group.
            if (++digits > 4)
                return nullptr;
        }
        if (*p == '.') { // a dotted IPv4 tail takes the last two groups
            uint8_t a4[16], m4[16];
            const char *q = parseIpv4(P, start, a4, m4);
            if (q == nullptr || n + 2 > 8)
                return nullptr;
            groups[n++] = (uint16_t)(a4[0] << 8 | a4[1]);
            groups[n++] = (uint16_t)(a4[2] << 8 | a4[3]);
            p = q;
            break;
        }
        if (digits == 0) {
            errf(P, "IPv6 addr error");
            return nullptr;
        }
        if (n == 8)
            return nullptr;
        groups[n++] = (uint16_t)v;
        if (*p == ':' && p[1] == ':') {
            if (gap >= 0)
                return nullptr;
            gap = n;
            p += 2;
        } else if (*p == ':') {
            p++;
            // A single colon must be followed by another group; only "::" may end an address.
            if (addr_end(*p)) {
                errf(P, "IPv6 input buffer error");
                return nullptr;
            }
        } else if (!addr_end(*p)) {
            errf(P, "IPv6 addr error");
            return nullptr;
        }
    }
    // Matters after a dotted tail, which leaves the loop without its terminator having been
    // tested.
    if (!addr_end(*p)) {
        errf(P, "IPv6 addr error");
        return nullptr;
    }
    uint16_t full[8] = {0};
    if (gap >= 0) {
        // "::" has to stand for at least one zero group, so eight written groups leave no room for
        // it.
        if (n == 8) {
            errf(P, "IPv6 address len error");
            return nullptr;
        }
        for (int i = 0; i < gap; i++)
            full[i] = groups[i];
        // Groups after the gap are aligned to the end: "fe80::1:2" has gap 1 and n 3, so 1 goes to
        // place 6 and 2 to place 7.
        for (int i = gap; i < n; i++)
            full[8 - (n - i)] = groups[i];
    } else {
        if (n != 8)
            return nullptr;
        memcpy(full, groups, sizeof full);
    }
    for (int i = 0; i < 8; i++) {
        addr[2 * i] = (uint8_t)(full[i] >> 8);
        addr[2 * i + 1] = (uint8_t)full[i];
    }
    memset(mask, 0xff, 16);
    if (*p == '-')
        return p;
    // The prefix is consumed here, unlike in parseIpv4, so parseIpv4List finds the item already at
    // its end and stores it with this mask. "fe80::/10" gives ff c0 followed by zeros.
    if (*p == '/') {
        long bits;
        p = decimal(p + 1, &bits);
        if (bits > 128) {
            errf(P, "invalid cidr > 128");
            bits = 128;
        }
        if (bits > 0)
            prefix_mask(mask, 16, bits);
    }
    return p;
}

const char *parseIp(kvx_pinfo *P, const char *text, uint8_t addr[16], uint8_t mask[16]) {
    return isIPv6(text) ? parseIpv6(P, text, addr, mask) : parseIpv4(P, text, addr, mask);
}

// Takes both address families despite its name. Single addresses and masked ones go to addrmasks,
// "from-to" items to ranges. The counts are the growth of the arrays since entry, so nothing else
// may append to them meanwhile; an empty text gives two zero counts.
void parseIpv4List(kvx_pinfo *P, const char *text, kvx_iplist *out) {
    kvx_pktstate *S = &P->pkt;
    out->am_first = (uint32_t)S->addrmasks.size();
    out->rng_first = (uint32_t)S->ranges.size();
    for (const char *p = text; *p;) {
        const char *end = item_end(p);
        uint32_t flags = memchr(p, ':', (size_t)(end - p)) ? kIpv6Bit : 0;
        uint8_t a[16], m[16], b[16], mb[16];
        const char *q = parseIp(P, p, a, m);
        // A mask, prefix or last address must fill the rest of the item:
        // "/24x" or "/" alone would otherwise read as a wider match.
        const char *after = q; // where the item's last part stopped
        bool mask_text = q != nullptr && *q == '/' && memchr(q, '.', (size_t)(end - q));
        long bits = 0;
        if (q != nullptr && (mask_text || *q == '-'))
            after = parseIp(P, q + 1, b, mb);
        else if (q != nullptr && *q == '/' && (after = decimal(q + 1, &bits)) == q + 1)
            after = q; // no digits
        if (q == nullptr || after == nullptr) {
            // The address was reported; the item is left out.
        } else if (after != end) {
            errf(P, "invalid ip format, cidr/mask expected");
            // Ends the whole list: later items are not read, while entries already stored stay
            // counted. An item whose address fails to parse is merely skipped.
            break;
        } else if (q == end) {
            add_addr(S->addrmasks, a, m, flags);
        } else if (mask_text) {
            add_addr(S->addrmasks, a, b, flags);
        } else if (*q == '/') {
            // A longer prefix is reported and then stored as a single-host mask.
            if (bits > 32) {
                errf(P, "invalid cidr > 32");
                bits = 32;
            }
            prefix_mask(m, 4, bits);
            add_addr(S->addrmasks, a, m, flags);
        } else {
            add_addr(S->ranges, a, b, flags);
        }
        p = *end == ',' ? end + 1 : end;
    }
    out->am_count = (uint32_t)S->addrmasks.size() - out->am_first;
    out->rng_count = (uint32_t)S->ranges.size() - out->rng_first;
}

// Stores each item as an inclusive low and high port, a single port having both equal. A rejected
// item adds no entry and parsing goes on with the next one.
void parsePortList(kvx_pinfo *P, const char *text, kvx_span *out) {
    kvx_pktstate *S = &P->pkt;
    out->first = (uint32_t)S->ports.size();
    for (const char *p = text; *p;) {
        const char *end = item_end(p);
        char *e;
        // Base 0 also accepts hex and octal, so "0x50" is port 80 and "010" is port 8. strtol
        // stops at the "-" of a range, and a number too big for long saturates and fails the range
        // check below.
        long lo = strtol(p, &e, 0), hi = lo;
        bool ok = e != p;
        if (ok && *e == '-') {
            const char *s = e + 1;
            hi = strtol(s, &e, 0);
            ok = e != s;
        }
        // Anything left between the last number and the end of the item, as in "80x", makes it
        // invalid.
        if (!ok || e != end)
            errf(P, "invalid port/port range format");
        else if (lo < 0 || lo > 65535 || hi < 0 || hi > 65535)
            errf(P, "port out of range 0-65535");
        else {
            S->ports.push_back(kvx_portent{(uint16_t)lo, (uint16_t)hi});
        }
        p = *end == ',' ? end + 1 : end;
    }
    out->count = (uint32_t)S->ports.size() - out->first;
}

// Each entry records how many bytes were given, so "00:1a:2b" is stored with length 3.
void parseMacList(kvx_pinfo *P, const char *text, kvx_span *out) {
    kvx_pktstate *S = &P->pkt;
    out->first = (uint32_t)S->macs.size();
    for (const char *p = text; *p;) {
        const char *end = item_end(p);
        kvx_macent e{};
        for (const char *q = p; q < end;) {
            if (e.len >= 7) {
                errf(P, "mac address too long");
                break;
            }
            unsigned v = 0;
            int digits = 0;
            for (; q < end && kvx_hexdigit(*q) >= 0; q++, digits++)
                v = (v & 0xfff) * 16 + (unsigned)kvx_hexdigit(*q);
            if (digits == 0 || v > 0xff)
                errf(P, "invalid mac address");
            e.addr[e.len++] = (uint8_t)v;
            if (q < end && *q == ':')
                q++;
            else if (q < end) {
                errf(P, "invalid mac seperator");
                break;
            }
        }
        S->macs.push_back(e);
        p = *end == ',' ? end + 1 : end;
    }
    out->count = (uint32_t)S->macs.size() - out->first;
}

// The 168 characters are the 24 hours of 7 days, packed into 21 bytes. The result is true only
// when both "0" and "1" occur; an all-ones map restricts nothing and returns false without a
// message about its content.
bool schedattr(kvx_pinfo *P, const char *v, uint8_t bits[21]) {
    memset(bits, 0, 21);
    size_t n = strlen(v), read = 0;
    bool same = true, invalid = false;
    for (size_t i = 0; i < n && i < 168; i++, read++) {
        char c = v[i];
        if (c != '0' && c != '1') {
            errf(P, "invalid bit in bitmap");
            invalid = true;
            break;
        }
        if (c != v[0])
            same = false;
        // The lowest bit of a byte comes first: character 9 sets bit 1 of bits[1].
        if (c == '1')
            bits[i / 8] = (uint8_t)(bits[i / 8] | 1u << (i % 8));
    }
    if (!invalid && n < 168)
        errf(P, "bitmap attribute too short");
    else if (!invalid && n > 168)
        errf(P, "bitmap schedule too long");
    if (!same)
        return true;
    // read is 0 for an empty text or a bad first character, and then there is no uniform value to
    // judge.
    if (read > 0 && v[0] == '0')
        errf(P, "schedule makes filter null");
    return false;
}
