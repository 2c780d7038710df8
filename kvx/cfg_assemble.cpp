// The parse driver: prepares the compiled configuration and the reader
// state, reads the document and turns what the parsers collected into the
// records of the compiled configuration.
#include "cfg_assemble.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "app_types.h"
#include "asm_optab.h"
#include "cfg_builtin.h"
#include "cfg_preload.h"
#include "cfg_settings.h"
#include "cfg_tags.h"
#include "kvc.h"
#include "kvx_layout.h"
#include "pkt_filter.h"

namespace {

// Type-definition table kinds of a symbolic and a resolved jump.
constexpr uint32_t kLexLabelJump = 35, kLexJump = 36;
// Settings slots of debugMode and profileMode; the bits of the mode word.
constexpr int kDebugModeSlot = 44, kProfileModeSlot = 62;
// mode_word owns these three top bits and leaves the rest of the word as it finds it.
constexpr uint64_t kModeDebug = 1ull << 63, kModeDebugLog = 1ull << 62, kModeProfile = 1ull << 61;

// Clears the bytes without running constructors, so T must be a plain record for which zero bytes
// are a valid start.
template <typename T> T *zalloc(size_t n) {
    T *p = static_cast<T *>(xrealloc(nullptr, sizeof(T) * n));
    memset(p, 0, sizeof(T) * n);
    return p;
}

// Puts the filters of one application type next to each other, so that a first index and a count
// describe them.
bool cmpfltdef(const kvx_fltdef &a, const kvx_fltdef &b) {
    if (a.apptype != b.apptype)
        return a.apptype < b.apptype;
    return a.number < b.number;
}

// Builds the table that is indexed by interface id, with id 0 as the global configuration. It has
// at least that one entry, even when no interface was read.
void interface_table(kvx_pinfo *P) {
    int n = P->maxifid + 1 > 0 ? P->maxifid + 1 : 1;
    kvx_ifcfg *tab = zalloc<kvx_ifcfg>((size_t)n);
    int idx0 = imap_find(&P->ifids, 0);
    if (idx0 >= 0) {
        tab[0] = P->ifc[(size_t)idx0];
    } else {
        tab[0].nsettings = KVX_IFCFG_WORDS;
        notef(P, "no global interface config provided, using default");
        // kvx_builtin_filters reads this flag for the DNS answers, so this function has to run
        // before it.
        P->udp_unstateful = true;
    }
    for (int id = 1; id < n; id++) {
        int idx = imap_find(&P->ifids, id);
        // An id without a configuration of its own gets a copy of the global entry, which leaves
        // no gap in the table: with ids 0 and 3 defined, entries 1 and 2 repeat entry 0.
        tab[id] = idx >= 0 ? P->ifc[(size_t)idx] : tab[0];
    }
    if (P->syscfg.posture == 1 && tab[0].tcp_inspect == 0) {
        notef(P, "overriding disabled global stateful configuration because of strict mode");
        tab[0].tcp_inspect = 1;
        tab[0].tcp_log = 1;
    }
    P->pt->ifcfgs.ptr = tab;
    P->pt->ifcfgs.count = (uint32_t)n;
    // The entries have been copied into tab. Swapping with an empty vector also gives back the
    // memory, which clear() need not do.
    std::vector<kvx_ifcfg>().swap(P->ifc);
}

// Symbolic jumps of the type-definition table name labels: each becomes a
// jump to the label's position.
void symbol_fixups(kvx_pinfo *P) {
    for (kvx_lexop &op : P->typetab) {
        if (op.op != kLexLabelJump)
            continue;
        // A negative result means the label is unknown. The entry then keeps its symbolic form and
        // the loop goes on, so one run reports each missing label.
        int pos = imap_find(&P->labels, op.arg);
        if (pos < 0) {
            errf_check(P, "internal symbol fixup error");
            continue;
        }
        op.op = kLexJump;
        op.arg = pos;
    }
}

// Resolves operands in place in the final instruction array. Nothing is inserted or removed, so
// the label positions collected earlier still hold.
void instruction_pass(kvx_pinfo *P) {
    kvx_ruletab *rt = P->rt;
    int32_t last_alloc = 0;
    for (int32_t i = 0; i < rt->ninsns; i++) {
        kvx_insn &in = rt->insns[i];
        switch (in.op) {
        case KVX_OPC_DRULE_ALLOC: {
            int id = imap_find(&P->dyn_ids, in.a);
            if (id < 0)
                notef(P, "could not map virtual port %d", in.a);
            else
                in.a = id;
            // Remembered for the KVX_OPC_DRULE_ADD instructions that follow, up to the next
            // allocation. After a failed lookup this is the number as it was written.
            last_alloc = in.a;
            break;
        }
        case KVX_OPC_DRULE_ADD:
            in.a = last_alloc;
            break;
        case KVX_OPC_LABELJUMP: {
            int at = imap_find(&P->ilabels, in.a);
            if (at < 0) {
                errf_check(P, "internal symbol fixup error");
                break;
            }
            // Opcode and operand change together: a is a label number before and an instruction
            // index after.
            in.op = KVX_OPC_JUMP;
            in.a = at;
            break;
        }
        default:
            // The size test comes first, so an opcode beyond the table is reported without reading
            // past its end.
            if (in.op >= P->opcheck.size() || !P->opcheck[in.op])
                errf_check(P, "internal consistency error on opcode %d\n", in.op);
            break;
        }
    }
}

void mode_word(kvx_pinfo *P) {
    // The debug bits are worked out afresh, while a profile bit that is already set stays.
    uint64_t m = P->rt->mode & ~(kModeDebug | kModeDebugLog);
    if (P->sys[kDebugModeSlot]) {
        // Debug mode sets exactly one of the two debug bits and turns on profiling with it: with
        // KVX_PF_DEBUG_LOG the result has bits 62 and 61.
        m |= (P->flags & KVX_PF_DEBUG_LOG) ? kModeDebugLog : kModeDebug;
        m |= kModeProfile;
    }
    if (P->sys[kProfileModeSlot])
        m |= kModeProfile;
    P->rt->mode = m;
}

} // namespace

void kvx_reader_reset(kvx_pinfo *P, kvx_topcfg *top) {
    kvx_pkt_reset(&P->pkt);
    // The parser has to be freed before the assignment below overwrites the only pointer to it
    // that this state holds.
    if (P->parser)
        XML_ParserFree(P->parser);
    bool keep_going = P->keep_going;
    *P = kvx_pinfo{};
    // The one setting that outlives a reset; it belongs to the caller and not to a single compile.
    P->keep_going = keep_going;
    P->top = top;
    // A null top asks for emptying only, which is how parsefilters ends a compile.
    if (!top)
        return;
    P->rt = top->rules;
    P->pt = top->pkt;
    P->sys = top->sys;
    kvx_pool_init(&P->strpool);
    kvx_pool_init(&P->pktpool);
    kvx_emit(P, KVX_OP_BREAK, 0, 0);
    // Instruction 0 is no element's code: no block holds it.
    P->blockmark = (int)P->ops.size();
}

extern "C" int parsefilters(const char *dir, BIO *in, kvx_topcfg *top) {
    kvx_pinfo state;
    // The reset after this call frees what the state still holds, on the error return as well as
    // on success.
    int rc = kvx_compile(&state, dir, in, top);
    kvx_reader_reset(&state, nullptr);
    return rc;
}

int kvx_compile(kvx_pinfo *P, const char *dir, BIO *in, kvx_topcfg *top) {
    // Preparation.
    top->rules = zalloc<kvx_ruletab>(1);
    top->pkt = zalloc<kvx_pkttab>(1);
    // Entry 0 stands for all interfaces and is taken from the start, so a micro_index of 0 can
    // mean that no entry has been assigned yet.
    top->micro_count = 1;
    memset(top->micro_index, 0, sizeof top->micro_index);
    top->micro_dir1 = zalloc<kvx_microtab>(KVX_MICRO_MAX);
    top->micro_other = zalloc<kvx_microtab>(KVX_MICRO_MAX);
    top->sys_words = KVX_SYS_WORDS;
    kvx_settings_defaults(top->sys);

    // Must follow the allocations above, because it copies the rules and pkt pointers out of top
    // into P.
    kvx_reader_reset(P, top);
    kvx_ruletab *rt = top->rules;
    for (int w = 1; w <= 8; w++)
        rt->logband[w] = w == 5 ? 0xC0000000u : 0xE0000000u;

    kvx_optables_init(P);

    kvx_preload(P, dir);
    kvx_read_document(P, in);
    kvx_packet_collect(P);

    kvx_dynport_notes(P);

    // The records take what the parsers collected (the port checks read
    // the application types before they move).
    symbol_fixups(P);
    analyze_contypes(P);
    // The count is read before the vector is handed to kvx_c_array, so it holds whatever that call
    // does to the vector. The pairs below keep the same order.
    rt->ndynports = (int32_t)P->dynpairs.size();
    rt->dynports = kvx_c_array(P->dynpairs);
    rt->nfltdefs = P->nflt;
    rt->fltdefs = kvx_c_array(P->flt);
    rt->ntypes = P->ntypes;
    rt->napprecs = (int32_t)P->apprecs.size();
    rt->apprecs = kvx_c_array(P->apprecs);
    // Entry 0 stays where it is, since index 0 means no filter in the per-type table. The sort
    // must come before the first indices are taken.
    std::sort(rt->fltdefs + 1, rt->fltdefs + rt->nfltdefs, cmpfltdef);
    // Filled from the last filter to the first, so the lowest index is written last and stays. If
    // filters 1 to 3 have types 4, 4 and 7, entry 7 becomes 3 and entry 4 first 2, then 1.
    rt->type_first_filter = zalloc<uint32_t>((size_t)rt->ntypes);
    rt->type_filter_count = zalloc<uint32_t>((size_t)rt->ntypes);
    rt->type_convars = zalloc<uint32_t>((size_t)rt->ntypes);
    // The per-type tables hold the defined types only; a filter of a type
    // beyond them has no entry to record.
    for (int i = rt->nfltdefs - 1; i >= 1; i--)
        if (rt->fltdefs[i].apptype < rt->ntypes)
            rt->type_first_filter[rt->fltdefs[i].apptype] = (uint32_t)i;
    for (int t = 0; t < rt->ntypes; t++) {
        rt->type_filter_count[t] = P->type_nfilters[t];
        rt->type_convars[t] = P->type_nvars[t];
    }

    if (P->nerrors > 0) {
        if (kvc_stdout)
            fprintf(stderr, "%d errors during parsing\n", P->nerrors);
        // With keep_going the caller gets 1 and a record that is only partly filled; otherwise the
        // process ends here.
        if (P->keep_going)
            return 1;
        exit(1);
    }

    // These two steps come before the instructions, strings and contexts are turned into arrays,
    // so what they add to those vectors is still taken along.
    kvx_event_rules(P);
    kvx_build_tags(P);

    if (kvc_stdout)
        fprintf(stderr, "total subops %d\n", (int)P->ops.size());
    rt->ninsns = (int32_t)P->ops.size();
    rt->insns = kvx_c_array(P->ops);
    rt->nlexops = (int32_t)P->typetab.size();
    rt->lexops = kvx_c_array(P->typetab);
    rt->nbytesets = (int32_t)P->bytesets.size();
    rt->bytesets = kvx_c_array(P->bytesets);
    rt->nregexes = (int32_t)P->regexes.size();
    rt->regexes = kvx_c_array(P->regexes);
    rt->nstrs = (int32_t)P->strs.size();
    rt->strs = kvx_c_array(P->strs);
    rt->ndesc = P->ntags_used;
    rt->bytetab_len = KVX_URIOPT_LEN;
    rt->bytetab = zalloc<uint8_t>(KVX_URIOPT_LEN);
    kvx::ser_uriopt(rt->bytetab, P->uriopt);
    rt->npairs = 1;
    rt->pairs = zalloc<kvx_pair>(1);
    rt->pairs[0] = kvx_pair{1, 0};
    // One zero word per global variable.
    rt->nglobals = (int32_t)P->gvars.m.size();
    rt->globals = rt->nglobals > 0 ? zalloc<uint32_t>((size_t)rt->nglobals) : nullptr;
    rt->ncontexts = (int32_t)P->ctx.size();
    rt->contexts = kvx_c_array(P->ctx);
    rt->strpool_len = (int32_t)P->strpool.size();
    rt->strpool = kvx_c_array(P->strpool);
    top->pkt->strpool.count = (uint32_t)P->pktpool.size();
    top->pkt->strpool.ptr = kvx_c_array(P->pktpool);

    // The order from here on matters: the interface table sets a flag for the built-in filters,
    // and these must be in the list before it is sorted.
    interface_table(P);
    override_system_settings(P);
    kvx_builtin_filters(P);
    // Works on rt->insns and not on P->ops, so it has to follow the conversion above.
    instruction_pass(P);
    mode_word(P);

    // build_microtables stops at the first filter that is no bypass rule of the built-in priority,
    // so it relies on this sort.
    kvx_packet_sort(P);
    build_microtables(P);
    kvx_pkt_reset(&P->pkt);
    kvx_optables_clear(P);
    XML_ParserFree(P->parser);
    // Cleared so that a later kvx_reader_reset does not free the parser a second time.
    P->parser = nullptr;
    // The checks after the error count fail the compile before any file.
    if (P->nfailed_checks > 0) {
        if (P->keep_going)
            return 1;
        exit(1);
    }
    return 0;
}
