/*
 * Builds two host configurations, a minimal one and a rich one that starts from it, and carries
 * them through the writer into plain byte vectors. Everything a configuration points to comes from
 * the C heap, while the top record itself belongs to a ConfigPtr. write_to_bytes takes that
 * pointer by value, so a configuration can be written once. Tests that change stored contents call
 * unscramble_body, edit the bytes, then call scramble_body.
 */
#include "cfg_fixture.h"

#include "kvx_file.h"
#include "kvx_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace {

// Memory is zeroed, so the builders set only the fields that differ from zero. A count of 0 still
// allocates one element, which keeps the pointer distinct from a failed allocation.
template <typename T> T *alloc(size_t n) {
    return static_cast<T *>(calloc(n ? n : 1, sizeof(T)));
}

kvx_topcfg *base_config() {
    auto *top = alloc<kvx_topcfg>(1);
    top->sys_words = KVX_SYS_WORDS;
    top->sys[0] = 7;
    top->micro_count = 1;
    top->micro_dir1 = alloc<kvx_microtab>(KVX_MICRO_MAX);
    top->micro_other = alloc<kvx_microtab>(KVX_MICRO_MAX);
    auto *r = alloc<kvx_ruletab>(1);
    auto *p = alloc<kvx_pkttab>(1);
    top->rules = r;
    top->pkt = p;
    r->ntypes = 1;
    r->type_first_filter = alloc<uint32_t>(1);
    r->type_filter_count = alloc<uint32_t>(1);
    r->type_convars = alloc<uint32_t>(1);
    r->sbtab1 = alloc<uint32_t>(256 * 8);
    r->sbtab2 = alloc<uint32_t>(256 * 8);
    // Slots 1 to 8 are set; slot 0 keeps the zero from calloc.
    for (int i = 1; i < 9; i++)
        r->logband[i] = 0xE0000000u;
    return top;
}

} // namespace

ConfigPtr make_minimal_config() {
    return ConfigPtr(base_config());
}

ConfigPtr make_rich_config() {
    ConfigPtr top(base_config());
    kvx_ruletab *r = top->rules;
    kvx_pkttab *p = top->pkt;
    top->micro_count = 2;
    // Slot 3 gets 1, the highest index a micro_count of 2 allows; the other slots stay 0.
    top->micro_index[3] = 1;
    top->micro_dir1[0].tcp[0] = 1u << 22;
    top->logpolicy_count = 2;
    top->logpolicies = alloc<kvx_logpolicy>(2);
    top->logpolicies[0].id = 5;
    top->logpolicies[0].fields[0].field = 1;
    top->logpolicies[0].fields[0].u.proto.proto = 6;
    top->logpolicies[0].nfields = 1;
    top->logpolicies[1].id = 6;

    r->ntypes = 2;
    // The base configuration sized these three arrays for one type, so each must grow along with
    // ntypes. Going through the address of the field lets the loop free the old array and store
    // the new one in the record itself. Element 0 is 0 and element 1 is 1 in each.
    for (uint32_t **a : {&r->type_first_filter, &r->type_filter_count, &r->type_convars}) {
        free(*a);
        *a = alloc<uint32_t>(2);
        (*a)[1] = 1;
    }
    r->nglobals = 3;
    r->globals = alloc<uint32_t>(3);
    r->napprecs = 2;
    r->apprecs = alloc<kvx_apptype>(2);
    r->apprecs[1].lowport = 80;
    r->apprecs[1].type = 1;
    r->ndynports = 2;
    r->dynports = alloc<uint32_t>(2);
    r->dynports[0] = 65537;
    r->ncontexts = 1;
    r->contexts = alloc<kvx_context>(1);
    r->contexts[0].id = 9;
    r->strpool_len = 5;
    r->strpool = alloc<uint8_t>(5);
    // The literal is split because a hex escape takes in every hex digit after it, and a, b and c
    // are hex digits. Four bytes are copied; the fifth of strpool_len stays zero.
    memcpy(r->strpool,
           "\x1c"
           "abc",
           4);
    r->npairs = 1;
    r->pairs = alloc<kvx_pair>(1);
    r->pairs[0].a = 1;
    r->bytetab_len = KVX_URIOPT_LEN;
    r->bytetab = alloc<uint8_t>(KVX_URIOPT_LEN);
    r->bytetab[0] = 0x55;
    r->nevent_first = 1;
    r->event_first = alloc<uint32_t>(1);
    r->neventrules = 1;
    r->eventrules = alloc<kvx_rule>(1);
    r->eventrules[0].pat = 1;
    r->ninsns = 3;
    r->insns = alloc<kvx_insn>(3);
    r->insns[1].op = 66;
    r->nlexops = 1;
    r->lexops = alloc<kvx_lexop>(1);
    r->nbytesets = 1;
    r->bytesets = alloc<kvx_byteset>(1);
    r->nregexes = 1;
    r->regexes = alloc<kvx_regex>(1);
    r->nstrs = 1;
    r->strs = alloc<kvx_strsearch>(1);
    r->nfltdefs = 2;
    r->fltdefs = alloc<kvx_fltdef>(2);
    r->fltdefs[1].id = 1234;
    r->mode = 1ull << 61;

    r->ndesc = 2; // descriptor 0 has no states and adds no bytes
    kvx_patdesc &d = r->desc[1];
    d.nstates = d.nstates2 = 3;
    d.ndense_rows = d.ndense1 = d.ndense2 = 1;
    d.nsparse = 4;
    d.nmatch = 2;
    d.nmatch_extra = 1;
    d.maxcounter = 1;
    // One dense row is 256 words, so index 255 is its last entry.
    d.dense = alloc<uint32_t>(256);
    d.dense[255] = 2;
    d.start = alloc<uint32_t>(3);
    d.sparse = alloc<uint32_t>(4);
    d.fail = alloc<uint32_t>(3);
    d.firstmatch = alloc<uint32_t>(3);
    d.match = alloc<kvx_rule>(4);
    d.aux = alloc<kvx_matchaux>(4);
    // Two elements, maxcounter + 1, which makes index 1 the last valid one.
    d.counters = alloc<uint32_t>(2);
    d.counters[1] = 0xC0FFEE;

    p->ifcfgs.count = 2;
    p->ifcfgs.ptr = alloc<kvx_ifcfg>(2);
    // The table pointers in kvx_pkttab carry no element type, so each count has to match the
    // record type allocated beside it.
    static_cast<kvx_ifcfg *>(p->ifcfgs.ptr)[0].nsettings = KVX_IFCFG_WORDS;
    p->filters.count = 2;
    auto *f = alloc<kvx_pktfilter>(2);
    f[0].id = 42;
    f[0].priority = 4;
    f[0].dst.port_count = 1;
    f[1].id = 43;
    p->filters.ptr = f;
    p->schedules.count = 2;
    p->schedules.ptr = alloc<kvx_schedule>(2);
    p->macs.count = 1;
    p->macs.ptr = alloc<kvx_macent>(1);
    p->strpool.count = 3;
    p->strpool.ptr = alloc<uint8_t>(3);
    p->users.count = 1;
    p->users.ptr = alloc<kvx_userent>(1);
    p->ports.count = 1;
    p->ports.ptr = alloc<kvx_portent>(1);
    static_cast<kvx_portent *>(p->ports.ptr)[0] = {22, 22};
    p->ranges.count = 1;
    p->ranges.ptr = alloc<kvx_addrent>(1);
    p->addrmasks.count = 1;
    p->addrmasks.ptr = alloc<kvx_addrent>(1);
    return top;
}

// Without rc, a writer result other than 0 fails the calling test; with rc, the result is handed
// over and the caller judges it.
std::vector<uint8_t> write_to_bytes(ConfigPtr top, int *rc) {
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    int r = kvx_write_filters(top.get(), f);
    if (rc)
        *rc = r;
    else
        EXPECT_EQ(r, 0);
    std::vector<uint8_t> bytes;
    // C requires a flush or a seek between writing and reading the same stream. The position at
    // the end gives the size for the single read below.
    fflush(f);
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    bytes.resize((size_t)n);
    EXPECT_EQ(fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    return bytes;
}

// An empty vector still gets a one-byte block, while size stays 0.
Image::Image(const std::vector<uint8_t> &bytes)
    : p(static_cast<uint8_t *>(malloc(bytes.size() ? bytes.size() : 1))), size(bytes.size()) {
    memcpy(p, bytes.data(), bytes.size());
}

void unscramble_body(std::vector<uint8_t> &file) {
    kvx::Scrambler s;
    // The file must hold at least 4 bytes, since the subtraction is unsigned. With 5000 bytes the
    // loop covers offsets 4352 to 4995, which is 644 bytes, and leaves the 4-byte mark alone.
    for (size_t i = 4352; i < file.size() - 4; i++)
        file[i] = s.unscramble(file[i]);
}

void scramble_body(std::vector<uint8_t> &file) {
    kvx::Scrambler s;
    for (size_t i = 4352; i < file.size() - 4; i++)
        file[i] = s.scramble(file[i]);
}

uint32_t be32_at(const uint8_t *p) {
    return kvx_get32(p);
}
void set_be32(uint8_t *p, uint32_t v) {
    kvx::put32(p, v);
}
