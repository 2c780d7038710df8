// The rule machine's opcodes: the opcode table every emitted instruction is
// checked against, the table instructions, the module names, and the
// opcode tables the compile prepares from them.
#ifndef KVX_ASM_OPTAB_H
#define KVX_ASM_OPTAB_H

#include <stddef.h>
#include <stdint.h>

struct kvx_pinfo;

enum kvx_opcode : uint16_t {
#define X(e, name, code) KVX_OPC_##e = code,
#include "asm_ops.def"
#undef X
    // Not rows of the table: the symbolic jump, replaced by JUMP at
    // assembly, and the counter instruction, which the table check refuses.
    KVX_OPC_LABELJUMP = 0x42,
    KVX_OPC_COUNTER = 0x45,
};

struct kvx_oprow {
    const char *name;
    uint16_t op;
};
constexpr size_t KVX_NOPROWS = 126;
extern const kvx_oprow opinit_tab[KVX_NOPROWS];

// Operand types of the table instructions.
enum : uint8_t { KVX_ARG_NUM = 1, KVX_ARG_STR = 2, KVX_ARG_REG = 4, KVX_ARG_TREG = 8 };
struct kvx_parserow {
    const char *name;
    uint16_t op;
    int nargs;
    uint8_t types[3];
};
constexpr size_t KVX_NPARSEROWS = 6;
extern const kvx_parserow parsetab[KVX_NPARSEROWS];

constexpr size_t KVX_NMODULES = 6;
extern const char *const modnames[KVX_NMODULES]; // module k + 1

constexpr unsigned KVX_OPCHECK_N = 250, KVX_OPBAR_N = 122;

// Fills opcheck, opbar and parsemap of the compile state.
void kvx_optables_init(kvx_pinfo *P);
// Empties them again after the parse.
void kvx_optables_clear(kvx_pinfo *P);

#endif
