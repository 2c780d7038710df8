// The rule document reader: the expat loop, the start and end handlers that
// keep the reader state, the top-level elements and the error reporter.
#include "cfg_parse.h"

#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "app_types.h"
#include "asm_code.h"
#include "cfg_settings.h"
#include "kvc.h"
#include "lex_types.h"
#include "log_policy.h"
#include "pay_filters.h"
#include "pkt_filter.h"

kvx_simple_policy_fn kvx_build_simple_policy = buildSimpleLoggingPolicy;

namespace {

int cur_line(kvx_pinfo *P) {
    return P->parser ? (int)XML_GetCurrentLineNumber(P->parser) : 0;
}

void unrecognised(kvx_pinfo *P, const char *, const char **) {
    errf(P, "unrecognised element");
}

void parse_toplevel(kvx_pinfo *P, const char *el, const char **attr);

// Start tags by reader state. The parsers of the later parts of the
// compiler take their places here as they join:
//   1 parseTypedef, 6 parseConType (connection types),
//   2 and 3 parsePayloadFilter (payload filters),
//   4 parsePacketFilter, 5 parsePacketRule, 9 parseUserList (packet filters),
//   7 parseLoggingPolicy (logging policies).
// A state without its parser reports its elements as unrecognised.
kvx_elem_fn const state_parsers[KVX_NSTATES] = {
    parse_toplevel,     // 0 top level
    parseTypedef,       // 1 type definition
    parsePayloadFilter, // 2 context, sub, exec
    parsePayloadFilter, // 3 payload filter
    parsePacketFilter,  // 4 packet engine
    parsePacketRule,    // 5 packet filter
    parseConType,       // 6 connection type
    parseLoggingPolicy, // 7 logging policy
    unrecognised,       // 8 nothing enters it
    parseUserList,      // 9 user list
};
static_assert(sizeof state_parsers / sizeof state_parsers[0] == KVX_NSTATES,
              "one parser per state");

// Top-level conType and sslConfig: the application-type reader.
kvx_elem_fn const contype_parser = parse_contype;

// End tags of the payload languages (rule, fwd, bwd, uri, init, uriquery,
// counter, rev, if, for, while, try, exec, choice, case, tokbuf, limit, int,
// loop, rep, struct, sub, type), and the completion of a PacketFilter,
// LoggingPolicy or UserList (the reader then returns to the packet engine
// itself): their parts supply these. Each returns whether it took the tag.
typedef bool (*end_fn)(kvx_pinfo *P, const char *el);
end_fn const language_end = kvx_language_end;
end_fn const packet_end = kvx_packet_end;

// Character data of code-bearing elements goes to the assembler.
typedef void (*text_fn)(kvx_pinfo *P, const char *s, size_t n);
text_fn const code_text = kvx_code_text;

void processTextData(kvx_pinfo *P) {
    if (P->text.empty())
        return;
    code_text(P, P->text.data(), P->text.size());
    OPENSSL_cleanse(&P->text[0], P->text.size());
    P->text.clear();
}

bool neg_prefix(const char **v) {
    if (**v != '!')
        return false;
    (*v)++;
    return true;
}

// --- filter and payloadfilter ------------------------------------------

void filter_log_options(kvx_pinfo *P, kvx_fltdef *d, const char *v) {
    struct opt {
        const char *word;
        uint32_t bit;
    };
    static constexpr opt opts[] = {
        {"disable", KVX_FLT_LOG_DISABLED},
        {"modify", KVX_FLT_MODIFY},
        {"drop", KVX_FLT_DROP},
        {"data", KVX_FLT_DATA},
        {"passive", KVX_FLT_PASSIVE},
        {"debug", KVX_FLT_DEBUG},
    };
    static_assert(sizeof opts / sizeof opts[0] == 6, "log options");
    std::string s(v);
    size_t pos = 0;
    uint32_t bits = 0;
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        if (comma == std::string::npos)
            comma = s.size();
        std::string w = s.substr(pos, comma - pos);
        pos = comma + 1;
        if (w.empty())
            continue;
        bool known = false;
        for (const opt &o : opts)
            if (w == o.word) {
                bits |= o.bit;
                known = true;
            }
        if (!known)
            errf(P, "unrecognised log option");
    }
    if ((bits & KVX_FLT_DEBUG) != 0)
        P->flags |= KVX_PF_DEBUG_LOG;
    if ((bits & KVX_FLT_LOG_DISABLED) != 0 && bits != KVX_FLT_LOG_DISABLED) {
        notef(P,
              "can't specify log_disabled with other log options. Remove \"Disable Event Logging\" "
              "and using other log options instead.");
        bits &= ~KVX_FLT_LOG_DISABLED;
    }
    kvx_fltdef_set(d, bits);
}

// The time, day, date and year windows: two or four numbers each, and one
// negation flag for all of them.
struct window_attr {
    const char *name;
    const char *format;
    int count;
    const char *error;
    int16_t kvx_fltdef::*field[4];
};
constexpr window_attr window_attrs[] = {
    {"time",
     "%d:%d,%d:%d%c",
     4,
     "expected time attribute time hh:mm,hh:mm",
     {&kvx_fltdef::tstart_hour, &kvx_fltdef::tstart_min, &kvx_fltdef::tend_hour,
      &kvx_fltdef::tend_min}},
    {"day",
     "%d,%d%c",
     2,
     "expected day attribute day dd,dd",
     {&kvx_fltdef::wday1, &kvx_fltdef::wday2}},
    {"date",
     "%d-%d,%d-%d%c",
     4,
     "expected date attribute day mm-dd,mm-dd",
     {&kvx_fltdef::dstart_mon, &kvx_fltdef::dstart_day, &kvx_fltdef::dend_mon,
      &kvx_fltdef::dend_day}},
    {"yr", "%d,%d%c", 2, "expected yr attribute yy,yy", {&kvx_fltdef::year1, &kvx_fltdef::year2}},
};
static_assert(sizeof window_attrs / sizeof window_attrs[0] == 4, "window attributes");

const window_attr *find_window(const char *name) {
    for (const window_attr &w : window_attrs)
        if (strcmp(w.name, name) == 0)
            return &w;
    return nullptr;
}

void read_window(kvx_pinfo *P, kvx_fltdef *d, const window_attr &w, const char *v) {
    if (neg_prefix(&v))
        d->negate |= 0x8000;
    int n[5] = {0, 0, 0, 0, 0};
    char tail;
    int got = w.count == 4 ? sscanf(v, w.format, &n[0], &n[1], &n[2], &n[3], &tail)
                           : sscanf(v, w.format, &n[0], &n[1], &tail);
    if (got != w.count) {
        errf(P, "%s", w.error);
        return;
    }
    for (int i = 0; i < w.count; i++)
        d->*w.field[i] = (int16_t)n[i];
}

void start_filter(kvx_pinfo *P, const char **attr) {
    if (P->flt.size() <= (size_t)P->nflt)
        P->flt.resize((size_t)P->nflt + 1);
    kvx_fltdef *d = &P->flt[(size_t)P->nflt];
    memset(d, 0, sizeof *d);
    d->apptype = 1;
    d->init = 1;
    d->interfaces = -1;
    d->tstart_hour = d->tstart_min = d->year1 = d->dstart_day = d->dstart_mon = d->wday1 = -1;
    d->tend_hour = d->tend_min = d->year2 = d->dend_day = d->dend_mon = d->wday2 = -1;
    d->strstart = (uint32_t)P->strpool.size();
    P->cmask = P->ctest = 0;
    P->cur_state = 255;
    P->cur_rules = 0;
    P->pg_count = 0;
    P->counter_pending = false;
    P->next_ext = 1;
    P->erfu.in_filter = false;
    P->erfu.rule = 0;

    const char *name = nullptr;
    for (int i = 0; attr[i]; i += 2) {
        const char *a = attr[i], *v = attr[i + 1];
        if (strcmp(a, "init") == 0) {
            d->init = (int16_t)intattr(v);
        } else if (strcmp(a, "state") == 0) {
            P->cur_state = get_state(v);
        } else if (strcmp(a, "cmask") == 0) {
            P->cmask = (uint32_t)intattr(v);
        } else if (strcmp(a, "ctest") == 0) {
            P->ctest = (uint32_t)intattr(v);
        } else if (strcmp(a, "ctype") == 0) {
            int t = imap_find(&P->ctypes, intattr(v));
            if (t < 0) {
                errf(P, "filter using contype which has not been defined");
                t = 0;
            }
            d->apptype = (uint16_t)t;
        } else if (const window_attr *w = find_window(a)) {
            read_window(P, d, *w, v);
        } else if (strcmp(a, "interfaces") == 0) {
            d->interfaces = intattr(v);
            if (d->interfaces == 0)
                errf(P, "filter defined for 0 interfaces");
        } else if (strcmp(a, "schedbits") == 0) {
            if (schedattr(P, v, d->schedbits))
                kvx_fltdef_set(d, KVX_FLT_SCHEDULE);
        } else if (strcmp(a, "log") == 0) {
            filter_log_options(P, d, v);
        } else if (strcmp(a, "id") == 0) {
            d->id = (uint32_t)intattr(v);
            P->erfu.rule = 0;
        } else if (strcmp(a, "name") == 0) {
            name = v;
            P->erfu.filter = v;
            P->erfu.in_filter = true;
            P->ops.back().a = addstr_nt(P, v);
            if (strcmp(v, "Bypass Network Scanner Traffic") == 0)
                kvx_fltdef_set(d, KVX_FLT_SCANNER_BYPASS);
        } else if (strcmp(a, "log_first_pdu") == 0) {
            if (boolattr(v))
                kvx_fltdef_set(d, KVX_FLT_LOG_FIRST_PDU);
        } else if (strcmp(a, "log_first_pdu_time_interval") == 0) {
            d->logpdu_interval = (uint32_t)intattr(v);
        } else if (strcmp(a, "context") == 0 || strcmp(a, "ruleContextId") == 0) {
            int idx = a[0] == 'c' ? smap_find(&P->ctxnames, v) : imap_find(&P->ctxids, intattr(v));
            if (idx < 0)
                errf(P, "undefined context %s\n", v);
            else
                d->context = (uint32_t)idx;
        } else {
            errf(P, "unrecognised attribute");
        }
    }
    int type = d->apptype;
    // Filter numbers are 16 bits in the file: the last one is not reused.
    if (P->type_nfilters[type] == UINT16_MAX)
        errf(P, "too many filters for application type %d", type);
    else
        d->number = P->type_nfilters[type]++;
    if (P->type_flags[type] & 1)
        kvx_fltdef_set(d, KVX_FLT_INBOUND);
    if (name)
        fltmap_add(&P->fltnames, type, d->number, name);
    P->state = KVX_ST_PAYLOAD;
}

void end_filter(kvx_pinfo *P) {
    kvx_fltdef *d = &P->flt[(size_t)P->nflt];
    if (P->counter_pending)
        errf(P, "missing counter");
    if (P->cur_rules > 0) {
        P->nflt++;
        P->payload_content = true;
    } else {
        P->type_nfilters[d->apptype]--;
        P->fltnames.m.erase(std::make_pair((int)d->apptype, (int)d->number));
    }
    P->erfu.filter.clear();
    P->erfu.in_filter = false;
    P->cur_tag = 0;
    P->state = KVX_ST_TOP;
}

// --- context -----------------------------------------------------------

int g_cur_ctx = 0;

void start_context(kvx_pinfo *P, const char **attr) {
    kvx_context c = {};
    bool has_id = false;
    const char *name = nullptr;
    for (int i = 0; attr[i]; i += 2) {
        const char *a = attr[i], *v = attr[i + 1];
        if (strcmp(a, "id") == 0) {
            c.id = (uint32_t)intattr(v);
            has_id = true;
        } else if (strcmp(a, "on_update") == 0) {
            if (boolattr(v))
                c.flags |= KVX_CTX_ON_UPDATE;
        } else if (strcmp(a, "on_locked") == 0) {
            if (boolattr(v))
                c.flags |= KVX_CTX_ON_LOCKED;
        } else if (strcmp(a, "on_context") == 0) {
            int dep = smap_find(&P->ctxnames, v);
            if (dep < 0)
                errf(P, "dependent context %s not previously defined", v);
            else
                c.depends = (uint32_t)dep;
        } else if (strcmp(a, "on_subtree") == 0) {
            c.flags |= KVX_CTX_ON_SUBTREE;
            c.subtree = (uint32_t)addstr_nt(P, v);
        } else if (strcmp(a, "byvar") == 0) {
            const char *slash = strrchr(v, '/');
            if (!slash) {
                errf(P, "missing '/' in tbl var %s", v);
            } else {
                std::string tbl(v, (size_t)(slash - v));
                c.subtree = (uint32_t)addstr_nt(P, tbl.c_str());
                c.var = (uint32_t)addstr_nt(P, slash + 1);
            }
        } else if (strcmp(a, "name") == 0) {
            name = v;
        } else if (strcmp(a, "cache") == 0) {
            c.cache = (uint32_t)intattr(v);
        } else {
            errf(P, "unrecognised context attribute");
        }
    }
    g_cur_ctx = 0;
    if (!has_id) {
        errf(P, "missing id attribute");
        c.id = (uint32_t)-1;
    }
    if (!name) {
        errf(P, "missing name attribute");
        return;
    }
    int idx = (int)P->ctx.size();
    c.code = (uint32_t)P->ops.size();
    P->ctx.push_back(c);
    imap_add(&P->ctxids, (int)c.id, idx);
    smap_add(&P->ctxnames, name, idx);
    g_cur_ctx = idx;
    P->depth = 1;
    P->state = KVX_ST_CONTEXT;
    P->erfu.context = name;
    P->erfu.in_context = true;
}

void end_context(kvx_pinfo *P) {
    P->depth = (uint16_t)(P->depth - 1);
    P->state = KVX_ST_TOP;
    if (g_cur_ctx > 0 && P->ctx[g_cur_ctx].code == (uint32_t)P->ops.size())
        P->ctx[g_cur_ctx].code = 0;
    g_cur_ctx = 0;
    P->erfu.context.clear();
    P->erfu.in_context = false;
}

// --- InterfaceConfig ---------------------------------------------------

struct ifc_attr {
    const char *name;
    size_t word; // word of the record, 0: ignored, (size_t)-1: no longer supported
    bool is_bool;
};
constexpr size_t kDropped = (size_t)-1;
constexpr ifc_attr ifc_attrs[] = {
    {"interfaceName", 0, false},
    {"name", 0, false},
    {"statefulConfiguration", 0, false},
    {"id", 0, false},
    {"EnableTCPStatefulInspection", 1, true},
    {"EnableTCPStatefulLogging", 2, true},
    {"EnableUDPStatefulInspection", 3, true},
    {"EnableUDPStatefulLogging", 4, true},
    {"EnableICMPStatefulInspection", 5, true},
    {"EnableICMPStatefulLogging", 6, true},
    {"IncomingConnectionLimit", 7, false},
    {"OutgoingConnectionLimit", 8, false},
    {"HalfOpenConnectionLimit", 9, false},
    {"DenyFragmentedPackets", 10, true},
    {"DenyTcpEcnFlags", 11, true},
    {"AllowIncomingActiveFTP", kDropped, false},
    {"AllowOutgoingActiveFTP", kDropped, false},
    {"AllowIncomingPassiveFTP", kDropped, false},
    {"AllowOutgoingPassiveFTP", kDropped, false},
    {"SynFloodProtectionThreshold", kDropped, false},
    {"AckStormDropConnection", kDropped, false},
    {"AckStormProtectionThreshold", kDropped, false},
};
static_assert(sizeof ifc_attrs / sizeof ifc_attrs[0] == 22, "interface attributes");

// The largest interface id an InterfaceConfig may name.
constexpr int KVX_MAX_IFID = 1023;

void interface_config(kvx_pinfo *P, const char **attr) {
    uint32_t w[14] = {KVX_IFCFG_WORDS};
    bool has_if = false;
    int ifid = 0;
    for (int i = 0; attr[i]; i += 2) {
        const char *a = attr[i], *v = attr[i + 1];
        if (strcasecmp(a, "interface") == 0) {
            ifid = intattr(v);
            has_if = true;
            continue;
        }
        const ifc_attr *row = nullptr;
        for (const ifc_attr &r : ifc_attrs)
            if (strcasecmp(a, r.name) == 0)
                row = &r;
        if (!row) {
            errf(P, "unexpected attribute");
        } else if (row->word == kDropped) {
            notef(P, "Interface setting is no longer supported '%s'", a);
        } else if (row->word != 0) {
            w[row->word] = row->is_bool ? (boolattr(v) ? 1 : 0) : (uint32_t)intattr(v);
            if (row->word == 3 && !boolattr(v))
                P->udp_unstateful = true;
        }
    }
    if (!has_if) {
        errf(P, "no interface id specified");
        return;
    }
    // The interface table has one record per id up to the largest: a
    // negative id has no slot and a huge one would take gigabytes.
    if (ifid < 0 || ifid > KVX_MAX_IFID) {
        errf(P, "interface id %d out of range 0-%d", ifid, KVX_MAX_IFID);
        return;
    }
    kvx_ifcfg rec;
    memcpy(&rec, w, sizeof w);
    imap_add(&P->ifids, ifid, (int)P->ifc.size());
    P->ifc.push_back(rec);
    if (ifid > P->maxifid)
        P->maxifid = ifid;
}

// --- top level ---------------------------------------------------------

void parse_toplevel(kvx_pinfo *P, const char *el, const char **attr) {
    if (strcmp(el, "conType") == 0 || strcmp(el, "sslConfig") == 0) {
        contype_parser(P, el, attr);
    } else if (strcmp(el, "filter") == 0 || strcasecmp(el, "payloadfilter") == 0) {
        start_filter(P, attr);
    } else if (strcmp(el, "fset") == 0) {
        // accepted, nothing to do
    } else if (strcasecmp(el, "PacketEngine") == 0) {
        P->state = KVX_ST_PKTENGINE;
    } else if (strcasecmp(el, "SystemSetting") == 0) {
        parse_system_setting(P, el, attr);
    } else if (strcmp(el, "context") == 0) {
        start_context(P, attr);
    } else if (strcasecmp(el, "InterfaceConfig") == 0) {
        interface_config(P, attr);
    } else {
        errf(P, "unrecognised element");
    }
}

void XMLCALL on_start(void *ud, const XML_Char *el, const XML_Char **attr) {
    kvx_pinfo *P = static_cast<kvx_pinfo *>(ud);
    processTextData(P);
    // Room for what the parsers of one element add to the table.
    if (P->typetab.capacity() < P->typetab.size() + 16)
        P->typetab.reserve(std::max(P->typetab.size() + 16, P->typetab.capacity() * 3 / 2));
    kvx_elem_fn fn = state_parsers[P->state];
    if (fn)
        fn(P, el, attr);
    else
        errf(P, "unrecognised element");
}

void typetab_add(kvx_pinfo *P, uint32_t kind, int32_t arg) {
    P->typetab.push_back(kvx_lexop{kind, arg});
}

void XMLCALL on_end(void *ud, const XML_Char *el) {
    kvx_pinfo *P = static_cast<kvx_pinfo *>(ud);
    processTextData(P);
    if (P->flags & KVX_PF_PENDING_LIMIT) {
        typetab_add(P, 41, 0);
        P->flags &= ~KVX_PF_PENDING_LIMIT;
    }
    if ((int)P->ops.size() > P->blockmark && P->state == KVX_ST_TYPEDEF &&
        !(!P->typetab.empty() && P->typetab.back().op == 30))
        typetab_add(P, 30, P->blockmark);
    int state = P->state;

    if ((strcmp(el, "filter") == 0 || strcasecmp(el, "payloadfilter") == 0) &&
        state == KVX_ST_PAYLOAD) {
        end_filter(P);
    } else if (strcmp(el, "context") == 0 && state == KVX_ST_CONTEXT) {
        end_context(P);
    } else if (strcasecmp(el, "PacketEngine") == 0 && state == KVX_ST_PKTENGINE) {
        P->state = KVX_ST_TOP;
        kvx_log_presets(P);
    } else if ((strcmp(el, "conType") == 0 || strcmp(el, "sslConfig") == 0) &&
               state == KVX_ST_CONTYPE) {
        P->depth = (uint16_t)(P->depth - 1);
        P->state = KVX_ST_TOP;
        P->erfu.apptype.clear();
        P->erfu.in_apptype = false;
    } else if ((strcmp(el, "PacketFilter") == 0 && state == KVX_ST_PKTFILTER) ||
               (strcmp(el, "LoggingPolicy") == 0 && state == KVX_ST_LOGPOLICY) ||
               (strcmp(el, "UserList") == 0 && state == KVX_ST_USERLIST)) {
        packet_end(P, el);
        P->state = KVX_ST_PKTENGINE;
    } else {
        language_end(P, el);
    }

    if ((state == KVX_ST_TYPEDEF || state == KVX_ST_CONTYPE) && (int)P->ops.size() > P->blockmark) {
        kvx_emit(P, KVX_OP_BREAK, 0, 0);
        kvx_emit(P, KVX_OP_BREAK, 0, 0);
    }
    P->blockmark = (int)P->ops.size();
}

// Text is handled line by line, so that messages carry its own line and a
// pragma is read from the start of its line.
void XMLCALL on_text(void *ud, const XML_Char *s, int len) {
    if (len <= 0)
        return;
    kvx_pinfo *P = static_cast<kvx_pinfo *>(ud);
    P->text.append(s, (size_t)len);
    if (s[len - 1] == '\n')
        processTextData(P);
}

void read_error(void) {
    fputs("Error reading input data:\n", stderr);
    const char *data = nullptr;
    int flags = 0;
    unsigned long e;
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (data && (flags & ERR_TXT_STRING))
            fprintf(stderr, "%s [%s]\n", buf, data);
        else
            fprintf(stderr, "%s\n", buf);
    }
    exit(1);
}

// A failed last block otherwise just ends the read, and the tail of the
// document would be lost without a word.
bool stream_failed(BIO *in, int n) {
    if (n < 0)
        return true;
    BIO *c = BIO_find_type(in, BIO_TYPE_CIPHER);
    if (c && BIO_get_cipher_status(c) != 1)
        return true;
    BIO *f = BIO_find_type(in, BIO_TYPE_FILE);
    FILE *fp = nullptr;
    if (f && BIO_get_fp(f, &fp) == 1 && fp && ferror(fp))
        return true;
    return false;
}

} // namespace

namespace {
// One line of the reporter; notes have no context form.
void report(kvx_pinfo *P, const char *kind, bool context_form, const char *fmt, va_list ap) {
    char msg[1024];
    vsnprintf(msg, sizeof msg, fmt, ap);
    if (!kvc_stdout)
        return;
    int line = cur_line(P);
    const kvx_erfu &e = P->erfu;
    if (e.in_filter)
        fprintf(stderr, "%d: %s: filter=\"%s\" rule=%d: %s\n", line, kind, e.filter.c_str(), e.rule,
                msg);
    else if (e.in_apptype)
        fprintf(stderr, "%d: %s: apptype=\"%s\": %s\n", line, kind, e.apptype.c_str(), msg);
    else if (e.in_context && context_form)
        fprintf(stderr, "%d: %s: context=\"%s\": %s\n", line, kind, e.context.c_str(), msg);
    else
        fprintf(stderr, "%d: %s: %s\n", line, kind, msg);
}
} // namespace

void errf(kvx_pinfo *P, const char *fmt, ...) {
    P->nerrors++;
    va_list ap;
    va_start(ap, fmt);
    report(P, "error", true, fmt, ap);
    va_end(ap);
    if (P->nerrors > 10 && !P->keep_going) {
        fprintf(stderr, "exit after %d errs\n", P->nerrors);
        exit(1);
    }
}

void errf_check(kvx_pinfo *P, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    P->nfailed_checks++;
    errf(P, "%s", buf);
}

void notef(kvx_pinfo *P, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report(P, "note", false, fmt, ap);
    va_end(ap);
}

namespace {
// expat keeps its own copies of the decrypted text (its input buffer, names
// and attribute values); they are wiped before the memory goes back.
void *xml_malloc(size_t n) {
    return malloc(n);
}

void xml_free(void *p) {
    if (!p)
        return;
    OPENSSL_cleanse(p, malloc_usable_size(p));
    free(p);
}

void *xml_realloc(void *p, size_t n) {
    if (!p)
        return malloc(n);
    void *q = malloc(n ? n : 1);
    if (!q)
        return nullptr;
    size_t old = malloc_usable_size(p);
    memcpy(q, p, old < n ? old : n);
    xml_free(p);
    return q;
}

const XML_Memory_Handling_Suite xml_memory = {xml_malloc, xml_realloc, xml_free};

} // namespace

namespace {

// The document is taken from the stream in pieces of one line (at most 1023
// bytes), and messages count those pieces: after a syntax error every further
// piece repeats it. expat, though, reads an unfinished token again from its
// start at every piece, so a long token would cost the square of its length.
// Pieces go to expat one by one as long as no long token is pending; behind
// a long one they are gathered and handed over in chunks at least as long as
// the token so far. A second parser without handlers reads everything first,
// and a chunk it rejects is handed over piece by piece from the piece
// holding the error on, as before.
class Feeder {
  public:
    Feeder(kvx_pinfo *P, XML_Parser real, XML_Parser probe) : P_(P), real_(real), probe_(probe) {}
    ~Feeder() { OPENSSL_cleanse(chunk_.data(), chunk_.size()); }

    void add(const char *piece, int n) {
        if (target_ == 0) {
            if (!rejected_ && XML_Parse(probe_, piece, n, 0) == XML_STATUS_ERROR)
                probe_ok_ = false;
            one(piece, (size_t)n);
            fed_ += (size_t)n;
            follow_long_token();
            return;
        }
        chunk_.insert(chunk_.end(), piece, piece + n);
        ends_.push_back(chunk_.size());
        if (chunk_.size() >= target_)
            flush();
    }

    void flush() {
        if (ends_.empty())
            return;
        size_t from = 0;
        if (!rejected_ && probe_ok_) {
            if (XML_Parse(probe_, chunk_.data(), (int)chunk_.size(), 0) != XML_STATUS_ERROR) {
                one(chunk_.data(), chunk_.size());
                from = ends_.size();
            } else {
                // The piece that holds the error: no earlier piece can show it.
                probe_ok_ = false;
                XML_Index at = XML_GetCurrentByteIndex(probe_) - (XML_Index)fed_;
                while (from < ends_.size() && at >= 0 && (XML_Index)ends_[from] <= at)
                    from++;
                if (from > 0)
                    one(chunk_.data(), ends_[from - 1]);
            }
        }
        for (size_t i = from; i < ends_.size(); i++) {
            size_t b = i ? ends_[i - 1] : 0;
            one(chunk_.data() + b, ends_[i] - b);
        }
        fed_ += chunk_.size();
        OPENSSL_cleanse(chunk_.data(), chunk_.size());
        chunk_.clear();
        ends_.clear();
        target_ = 0;
        follow_long_token();
    }

    bool rejected() const { return rejected_; }

  private:
    static constexpr size_t kLongToken = 64 * 1024, kMaxChunk = size_t(1) << 30;

    // The gathered text is decrypted text: wiped before its memory goes back.
    template <typename T> struct Wiping {
        using value_type = T;
        Wiping() = default;
        template <typename U> Wiping(const Wiping<U> &) {}
        T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
        void deallocate(T *p, size_t n) {
            OPENSSL_cleanse(p, n * sizeof(T));
            std::allocator<T>().deallocate(p, n);
        }
        bool operator==(const Wiping &) const { return true; }
        bool operator!=(const Wiping &) const { return false; }
    };

    // Gathers behind a long unfinished token until the chunk is as long.
    void follow_long_token() {
        if (rejected_ || !probe_ok_)
            return;
        XML_Index at = XML_GetCurrentByteIndex(real_);
        size_t pending = at >= 0 && (size_t)at <= fed_ ? fed_ - (size_t)at : 0;
        if (pending > kLongToken)
            target_ = std::min(pending, kMaxChunk);
    }

    void one(const char *s, size_t len) {
        if (XML_Parse(real_, s, (int)len, 0) == XML_STATUS_ERROR) {
            rejected_ = true;
            errf(P_, "XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(real_)));
        }
    }

    kvx_pinfo *P_;
    XML_Parser real_, probe_;
    std::vector<char, Wiping<char>> chunk_;
    std::vector<size_t> ends_; // end of each piece in chunk_
    size_t fed_ = 0;           // bytes handed to expat before chunk_
    size_t target_ = 0;        // gathering up to this length; 0: piece by piece
    bool rejected_ = false, probe_ok_ = true;
};

XML_Parser new_parser(void) {
    XML_Parser p = XML_ParserCreate_MM(nullptr, &xml_memory, nullptr);
    if (!p) {
        fputs("memory allocation failur\n", stderr);
        exit(1);
    }
    return p;
}

} // namespace

void kvx_read_document(kvx_pinfo *P, BIO *in) {
    XML_Parser p = new_parser();
    P->parser = p;
    XML_SetUserData(p, P);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    XML_Parser probe = new_parser();
    bool rejected;
    {
        Feeder feed(P, p, probe);
        char buf[1024];
        for (;;) {
            int n = BIO_gets(in, buf, sizeof buf);
            if (n <= 0) {
                // What was read before a failed read is handled first.
                feed.flush();
                if (stream_failed(in, n))
                    read_error();
                break;
            }
            feed.add(buf, n);
            OPENSSL_cleanse(buf, sizeof buf);
        }
        rejected = feed.rejected();
    }
    XML_ParserFree(probe);
    // A document cut short is only seen at the final piece.
    if (XML_Parse(p, "", 0, 1) == XML_STATUS_ERROR && !rejected)
        errf(P, "XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(p)));
}
