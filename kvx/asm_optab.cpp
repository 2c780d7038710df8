// The opcode table and the tables built from it.
#include "asm_optab.h"

#include "cfg_parse.h"

// Holds the opcode rows expanded from asm_ops.def and builds the lookup tables the assembler
// relies on. kvx_optables_init must run before any statement is assembled; after
// kvx_optables_clear, opcheck is empty and would refuse every general opcode.
const kvx_oprow opinit_tab[KVX_NOPROWS] = {
#define X(e, name, code) {name, code},
#include "asm_ops.def"
#undef X
};

namespace {
constexpr size_t count_rows() {
    size_t n = 0;
#define X(e, name, code) n++;
#include "asm_ops.def"
#undef X
    return n;
}
} // namespace
// Too few rows would otherwise leave zeroed entries at the end of the array unnoticed.
static_assert(count_rows() == KVX_NOPROWS, "opcode table rows");

const kvx_parserow parsetab[KVX_NPARSEROWS] = {
    {"table_set",
     KVX_OPC_TABLE_SET,
     3,
     {KVX_ARG_TREG, KVX_ARG_STR | KVX_ARG_REG, KVX_ARG_NUM | KVX_ARG_REG}},
    {"table_get", KVX_OPC_TABLE_GET, 3, {KVX_ARG_TREG, KVX_ARG_STR | KVX_ARG_REG, KVX_ARG_REG}},
    {"table_find", KVX_OPC_TABLE_FIND, 3, {KVX_ARG_TREG, KVX_ARG_STR | KVX_ARG_REG, KVX_ARG_TREG}},
    {"packet_debug", KVX_OPC_PACKET_DEBUG, 1, {KVX_ARG_NUM | KVX_ARG_REG, 0, 0}},
    {"table_first", KVX_OPC_TABLE_FIRST, 3, {KVX_ARG_TREG, KVX_ARG_TREG, KVX_ARG_REG}},
    {"table_next", KVX_OPC_TABLE_NEXT, 3, {KVX_ARG_TREG, KVX_ARG_TREG, KVX_ARG_REG}},
};

// Order matters: the module number is the index plus one, and modinsert relies on scan being
// number 2.
const char *const modnames[KVX_NMODULES] = {"top", "scan", "lex", "base64", "uri", "zed"};

void kvx_optables_init(kvx_pinfo *P) {
    P->opcheck.assign(KVX_OPCHECK_N, 0);
    P->opbar.assign(KVX_OPBAR_N, 0);
    // Every kind but a filter's (3): these only stand inside filters.
    static constexpr uint16_t filter_only[] = {
        KVX_OPC_LOG,       KVX_OPC_LOGR,          KVX_OPC_DROP,     KVX_OPC_STARTCOUNT,
        KVX_OPC_EDREPLACE, KVX_OPC_EDREPLACEFILL, KVX_OPC_EDINSERT, KVX_OPC_EDDELETE,
    };
    // -9 is 0xfffffff7, every bit set except bit 3, so only state 3 passes.
    for (uint16_t op : filter_only)
        P->opbar[op] = (uint32_t)-9;
    for (const kvx_oprow &r : opinit_tab) {
        if (r.op >= KVX_OPCHECK_N) {
            errf(P, "internal error in optable, invalid op");
            continue;
        }
        // Also catches two names sharing one code.
        if (P->opcheck[r.op]) {
            errf(P, "internal error in optable, repeat entry");
            continue;
        }
        P->opcheck[r.op] = 1;
    }
    P->parsemap.m.clear();
    for (size_t i = 0; i < KVX_NPARSEROWS; i++)
        smap_add(&P->parsemap, parsetab[i].name, (int)i);
}

void kvx_optables_clear(kvx_pinfo *P) {
    // Swapping with an empty vector releases the memory, which clear() need not do.
    std::vector<uint8_t>().swap(P->opcheck);
    std::vector<uint32_t>().swap(P->opbar);
}
