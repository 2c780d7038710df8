// System settings: the named slots of the settings block, their value
// parsers and defaults, the special names, the logging presets and the
// adjustments made once the document has been read.
#include "cfg_settings.h"

#include "cfg_parse.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <strings.h>

namespace {

void set_slot(kvx_pinfo *P, int slot, int32_t v) {
    P->sys[slot] = (uint32_t)v;
}
int32_t slot_value(kvx_pinfo *P, int slot) {
    return (int32_t)P->sys[slot];
}

// Base 0 lets the text choose its radix: "0x10" gives 16, "010" gives 8 and "10" gives 10. Text
// without a leading number stores 0 with no message, and the result is cut to 32 bits.
void parse_syssetting_num(kvx_pinfo *P, const kvx_setting &row, const char *v) {
    P->sys[row.slot] = (uint32_t)strtoul(v, nullptr, 0);
}

// The number is stored as written, with no scaling.
void parse_syssetting_msec(kvx_pinfo *P, const kvx_setting &row, const char *v) {
    parse_syssetting_num(P, row, v);
}

// Only the two words are accepted, in any letter case. Anything else counts as an error and still
// stores 0, so the slot does not keep its default.
void parse_syssetting_bool(kvx_pinfo *P, const kvx_setting &row, const char *v) {
    if (strcasecmp(v, "true") == 0) {
        P->sys[row.slot] = 1;
    } else if (strcasecmp(v, "false") == 0) {
        P->sys[row.slot] = 0;
    } else {
        errf(P, "invalid syntax for bool true/false setting");
        P->sys[row.slot] = 0;
    }
}

// The words map to the ends of the range, false to 0 and true to 3, and the numbers 0 to 3 are
// taken as they are. When intattr returns -1 the slot keeps its earlier value, with no further
// message from here.
void parse_syssetting_check(kvx_pinfo *P, const kvx_setting &row, const char *v) {
    if (strcasecmp(v, "false") == 0) {
        P->sys[row.slot] = 0;
    } else if (strcasecmp(v, "true") == 0) {
        P->sys[row.slot] = 3;
    } else {
        int32_t n = intattr(v);
        if (n == -1)
            return;
        if (n >= 0 && n <= 3)
            P->sys[row.slot] = (uint32_t)n;
        else
            errf(P, "invalid check setting value");
    }
}

// Signed 32-bit arithmetic that wraps: multiply and subtract unsigned.
void parse_syssetting_throttle(kvx_pinfo *P, const kvx_setting &row, const char *v) {
    int32_t n = intattr(v);
    if (n < 10)
        errf(P, "invalid throttle setting");
    // The setting fills two slots, the low mark at 80 percent and then the limit itself. A value
    // of 1000 stores 800 and 1000, and a twentieth of the gap, 200 / 20 = 10, is the candidate for
    // slot 38.
    int32_t low = (int32_t)((uint32_t)n * 8u) / 10;
    set_slot(P, row.slot, low);
    set_slot(P, row.slot + 1, n);
    int32_t cleanup = (int32_t)((uint32_t)n - (uint32_t)low) / 20;
    // Slot 38 is shared by the throttle settings and only rises here, so it ends up serving the
    // one with the widest gap.
    if (slot_value(P, 38) < cleanup)
        set_slot(P, 38, cleanup);
}

// The low word goes into the row's slot and the high word into the next: 0x100000002 stores 2,
// then 1. The slot after such a row must therefore stay free of other settings.
void parse_syssetting_num64(kvx_pinfo *P, const kvx_setting &row, const char *v) {
    unsigned long long n = strtoull(v, nullptr, 0);
    P->sys[row.slot] = (uint32_t)n;
    P->sys[row.slot + 1] = (uint32_t)(n >> 32);
}

void parse_syssetting_ip(kvx_pinfo *P, const kvx_setting &row, const char *v) {
    P->sys[row.slot] = ntohl(inet_addr(v));
}

kvx_setting_parser parser_of(kvx_setting_kind k) {
    switch (k) {
    case KVX_SET_NUM:
        return parse_syssetting_num;
    case KVX_SET_MSEC:
        return parse_syssetting_msec;
    case KVX_SET_BOOL:
        return parse_syssetting_bool;
    case KVX_SET_CHECK:
        return parse_syssetting_check;
    case KVX_SET_THROTTLE:
        return parse_syssetting_throttle;
    case KVX_SET_NUM64:
        return parse_syssetting_num64;
    case KVX_SET_IP:
        return parse_syssetting_ip;
    }
    return parse_syssetting_num;
}

// Preset logging policies: priority, protocol, selector, the two status
// values, option bits (0x100: a placeholder that builds nothing).
struct preset_row {
    int prio, proto, sel;
    int32_t st1, st2;
    int opts;
};
// The row index is also the bit number in the logRules mask and the offset of the policy id from
// 100, so rows must not be moved or removed. The placeholders keep 7 and 15 occupied.
constexpr preset_row preset_logpolicy[] = {
    {1, 0, -1, 0, -1, 0x08},    {2, 1, 0, 0, -1, 0x08},     {3, 6, 0, 0, -1, 0x08},
    {4, 17, 0, 0, -1, 0x08},    {5, 1, 2, 0, -1, 0x08},     {6, 6, 2, 0, -1, 0x08},
    {7, 17, 2, 0, -1, 0x08},    {0, 0, 0, 0, 0, 0x100},     {1, 0, -1, 0, -1, 0x1c},
    {2, 1, 0, 0, -1, 0x1c},     {3, 6, 0, 0, -1, 0x1c},     {4, 17, 0, 0, -1, 0x1c},
    {5, 1, 2, 0, -1, 0x1c},     {6, 6, 2, 0, -1, 0x1c},     {7, 17, 2, 0, -1, 0x1c},
    {0, 0, 0, 0, 0, 0x100},     {10, 0, -1, 100, 100, 2},   {10, 0, -1, 101, 103, 2},
    {10, 0, -1, 121, 123, 2},   {10, 0, -1, 105, 119, 2},   {10, 0, -1, 126, 134, 2},
    {10, 0, -1, -200, -207, 2}, {10, 0, -1, -300, -314, 2}, {10, 0, -1, -500, -508, 2},
    {10, 0, -1, -700, -714, 2}, {10, 0, -1, -801, -806, 2}, {10, 0, -1, 137, 139, 2},
    {10, 0, -1, 139, 139, 2},   {10, 0, -1, 100, 139, 2},
};
static_assert(sizeof preset_logpolicy / sizeof preset_logpolicy[0] == 29, "preset rows");

// For the row -200, -207 the bounds are swapped, since -207 is 0xFFFFFF31 and -200 is 0xFFFFFF38.
// The pair 0, -1 stays as it is and spans the whole unsigned range; a signed comparison would
// shrink it to -1 to 0. The builder pointer must be set before this is called.
void simple_policy(kvx_pinfo *P, int id, int prio, int proto, int sel, int32_t a, int32_t b,
                   int opts) {
    // The builder gets the lower bound first, compared as unsigned numbers.
    int32_t lo = (uint32_t)a <= (uint32_t)b ? a : b;
    int32_t hi = (uint32_t)a <= (uint32_t)b ? b : a;
    kvx_build_simple_policy(P, id, prio, proto, sel, lo, hi, opts);
}

bool eq_any_case(const char *a, const char *b) {
    return strcasecmp(a, b) == 0;
}

} // namespace

// Rows are generated from the .def list, and the null name of the last row is what stops the loops
// over the table.
const kvx_setting systemsettings[] = {
#define KVX_SETTING(name, slot, kind, d1, d2)                                                      \
    {slot, #name, KVX_SET_##kind, (int32_t)(d1), (int32_t)(d2)},
#include "cfg_settings.def"
#undef KVX_SETTING
    {0, nullptr, KVX_SET_NUM, 0, 0},
};
static_assert(sizeof systemsettings / sizeof systemsettings[0] == KVX_NSETTINGS + 1,
              "156 named settings and the end row");

// The block must hold KVX_SYS_WORDS words. Slots without a row start at zero, and the two-slot
// kinds take their second default for the following slot.
void kvx_settings_defaults(uint32_t *sys) {
    memset(sys, 0, sizeof(uint32_t) * KVX_SYS_WORDS);
    for (const kvx_setting *r = systemsettings; r->name; r++) {
        sys[r->slot] = (uint32_t)r->def;
        if (r->kind == KVX_SET_THROTTLE || r->kind == KVX_SET_NUM64)
            sys[r->slot + 1] = (uint32_t)r->def2;
    }
    // These fixed values come after the loop, so they win over a table default for the same slot.
    sys[29] = 4096;
    sys[30] = 16182;
    sys[49] = 60;
}

void parse_system_setting(kvx_pinfo *P, const char *, const char **attr) {
    const char *name = nullptr, *value = nullptr;
    for (int i = 0; attr[i]; i += 2) {
        if (eq_any_case(attr[i], "name"))
            name = attr[i + 1];
        else if (eq_any_case(attr[i], "value"))
            value = attr[i + 1];
        else
            notef(P, "unrecognised attribute");
    }
    if (!name || !value) {
        errf(P, "invalid system setting");
        return;
    }
    kvx_syscfg &s = P->syscfg;
    // There is no return here: the name still goes through the table, so a row of that name would
    // be filled as well.
    if (eq_any_case(name, "userFwEnabled"))
        s.userfw = eq_any_case(value, "true") ? 1 : 0;
    // The table is searched before the special names below, and the first match ends the call.
    for (const kvx_setting *r = systemsettings; r->name; r++) {
        if (eq_any_case(r->name, name)) {
            parser_of(r->kind)(P, *r, value);
            return;
        }
    }
    if (eq_any_case(name, "managerPort")) {
        s.has_manager_port = true;
        s.manager_port = value;
    } else if (eq_any_case(name, "agentPort")) {
        s.has_agent_port = true;
        s.agent_port = value;
    } else if (eq_any_case(name, "securityPosture")) {
        s.posture = intattr(value);
        // A posture writes its slots at once, so document order matters: a later setting of the
        // same slot replaces the posture's value, an earlier one is lost. Other numbers are only
        // recorded.
        switch (s.posture) {
        case 1:
            P->sys[113] = 0;
            for (int k : {70, 71, 97, 101, 107, 108, 109})
                P->sys[k] = 3;
            break;
        case 2:
            for (int k : {71, 101, 107, 108})
                P->sys[k] = 0;
            P->sys[113] = 1;
            break;
        case 100:
        case 101:
            P->sys[71] = P->sys[114] = s.posture == 100 ? 2 : 0;
            for (int k = 97; k <= 106; k++)
                P->sys[k] = s.posture == 100 ? 2 : 0;
            break;
        }
    } else if (eq_any_case(name, "failureHandlingMode")) {
        s.failmode = intattr(value);
        // Mode 4 is recorded but leaves the three slots as they were.
        if (s.failmode != 4)
            P->sys[110] = P->sys[111] = P->sys[112] = (uint32_t)s.failmode;
    } else if (eq_any_case(name, "logRules")) {
        s.logrules = intattr(value);
    } else if (eq_any_case(name, "ignoreStatus0") || eq_any_case(name, "ignoreStatus1") ||
               eq_any_case(name, "ignoreStatus2")) {
        // "ignoreStatus" has 12 characters, so name[12] is the digit; the comparisons above limit
        // it to 0 to 2.
        s.ignore[name[12] - '0'] = intattr(value);
    } else if (eq_any_case(name, "pduStatefulPeriod")) {
        // Whole division drops the remainder: 60000 gives 60, and 999 gives 0.
        P->sys[49] = (uint32_t)(intattr(value) / 1000);
    } else if (eq_any_case(name, "forceAllowDhcpDns")) {
        s.dhcpdns = intattr(value);
    } else if (eq_any_case(name, "forceAllowIcmpT3C4")) {
        s.icmpt3c4 = intattr(value);
    } else {
        // Settings hold no secrets: the value helps find the typing error.
        notef(P, "unrecognised system setting %s=%s", name, value);
    }
}

void kvx_log_presets(kvx_pinfo *P) {
    // The presets are built by the logging-policy builder; a build without
    // it has no policies to add.
    if (!kvx_build_simple_policy)
        return;
    // A zero mask ends the function, so the ignore policies further down also need a nonzero
    // logRules.
    uint32_t mask = (uint32_t)P->syscfg.logrules;
    if (mask == 0)
        return;
    // The value -1 selects a default set instead of every bit: rows 0 to 6, plus rows 16, 17 and
    // 26 when slot 16 is nonzero.
    if (P->syscfg.logrules == -1)
        mask = P->sys[16] != 0 ? 0x403007Fu : 0x7Fu;
    for (int i = 0; i <= 28; i++) {
        if (!(mask & (1u << i)))
            continue;
        notef(P, "adding preset log policy %d", i);
        const preset_row &r = preset_logpolicy[i];
        simple_policy(P, 100 + i, r.prio, r.proto, r.sel, r.st1, r.st2, r.opts);
    }
    for (int i = 0; i < 3; i++) {
        // Zero means no code was given. Otherwise the code serves as both bounds, so the policy
        // covers that single status.
        int32_t code = P->syscfg.ignore[i];
        if (code == 0)
            continue;
        notef(P, "adding log ignore policy %d: code=%d", i, code);
        simple_policy(P, 200 + i, 100, 0, -1, code, code, 2);
    }
}

// This must run after the filters and application records have been counted, because both counts
// decide slots here and overrule what the document set.
void override_system_settings(kvx_pinfo *P) {
    if (P->pt->filters.count > 0) {
        P->sys[90] = 1;
    } else {
        for (int k : {90, 20, 76, 77, 85, 86, 87, 88})
            P->sys[k] = 0;
    }
    P->sys[91] = P->rt->napprecs > 0 ? 1 : 0;
    // Unless both slots have their two low bits set, the values from failureHandlingMode are
    // replaced by 3; 3 and 2, for example, force it.
    if ((P->sys[116] & 3) != 3 || (P->sys[117] & 3) != 3)
        P->sys[110] = P->sys[111] = P->sys[112] = 3;
}
