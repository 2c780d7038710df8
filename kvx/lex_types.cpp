// Connection-type children and lexer types.
#include "lex_types.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "asm_code.h"
#include "asm_optab.h"
#include "cfg_parse.h"
#include "srch_bpreg.h"
#include "srch_hp.h"

// Turns the tags of a rule document into lexer operations, name maps and code entry points, all
// held in the kvx_pinfo that is passed around. Start tags go to parseConType or parseTypedef, and
// end tags to kvx_lex_end, which must see them in nesting order. Operations are appended to
// P->typetab and refer to each other by index. A target that is still ahead is either patched in
// later with set_arg or named by a label whose position is entered in P->labels when the element
// closes. P->blocks carries the open try, while, if, limit and tokbuf elements from the start tag
// to the end tag.
const kvx_plugin kvx_plugtab[KVX_NPLUGINS] = {
    {"http:uri", 1},
    {"http:response", 2},
    {"http:header", 3},
    {"http:value", 4},
    {"http:post", 5},
    {"http:get", 6},
    {"http:method", 7},
    {"http:connect", 8},
    {"http:headers_end", 9},
    {"http:socks", 10},
    {"http:response_status_code", 11},
};

namespace {

// Lexer operation codes.
enum : uint32_t {
    LX_BYTE = 0,
    // Codes 1 to 4 have no name here because int_element computes them: little endian gives 1 for
    // int2 and 2 for int or int4, big endian gives 3 and 4.
    LX_BLOB = 5,
    LX_STRUCT = 6,
    LX_STRING = 7,
    LX_STRING_HOLD = 8,
    LX_DSTRING = 10,
    LX_DSTRING_NOCASE = 11,
    LX_DSTRING_END = 12,
    LX_REGEX = 13,
    LX_BYTESCAN = 14,
    LX_MUNCH = 15,
    LX_TOKDELIM = 16,
    LX_PEEK = 17,
    LX_NUMBER = 18,
    LX_CHOICE = 20,
    LX_CHOICE_END = 21,
    LX_CASE = 22,
    LX_CASE_DEFAULT = 23,
    LX_MIN = 24,
    LX_MAX = 25,
    LX_SCAN_BREAK = 26,
    LX_SCAN = 27,
    LX_SKIP_END = 28,
    LX_SCAN_TAG = 29,
    LX_CODE = 30,
    LX_LOOP = 31,
    LX_REP = 32,
    LX_CASE_END = 33,
    LX_ONERROR = 34,
    // The argument is a label number to be looked up in P->labels, whereas LX_JUMP carries a
    // typetab index.
    LX_LABEL_JUMP = 35,
    LX_JUMP = 36,
    LX_THEN = 37,
    LX_DO = 38,
    LX_UNWIND = 39,
    LX_LIMIT = 40,
    LX_LIMIT_END = 41,
    LX_TRY = 42,
    LX_TRY_END = 43,
    LX_CATCH = 44,
    LX_TRY_LABEL = 45,
    LX_TOKBUF = 46,
    LX_TOKBUF_END = 47,
    LX_TOKCLR = 48,
    LX_TOKCMP = 49,
    LX_NUMSTART = 50,
    LX_PLUG = 51,
    LX_DBG = 52,
    LX_TRUE = 53,
    LX_FALSE = 54,
    // Used at both ends of a type: start_type gives it the pool offset of the name, while ret and
    // the closing tag give it 0.
    LX_TYPE = 55,
};

// The list alternates names and values and ends with a null name. The first match wins, and the
// result points into the caller's list.
const char *attr_of(const char **attr, const char *name) {
    for (int i = 0; attr[i]; i += 2)
        if (strcmp(attr[i], name) == 0)
            return attr[i + 1];
    return nullptr;
}

// The index the next appended operation will get. Taken right after an append, it is the position
// just past that operation, which is how forward targets are found.
int32_t next_op(const kvx_pinfo *P) {
    return (int32_t)P->typetab.size();
}

// An index outside the table is ignored, so callers may pass the -1 that stands for nothing left
// to patch.
void set_arg(kvx_pinfo *P, int32_t idx, int32_t arg) {
    if (idx >= 0 && (size_t)idx < P->typetab.size())
        P->typetab[(size_t)idx].arg = arg;
}

// An edit string into the pool; -1 after its error.
int32_t edit_string(kvx_pinfo *P, const char *v) {
    return addprocstr(P, v, strlen(v));
}

// --- conType children --------------------------------------------------

bool has_colon(const char *name) {
    return strchr(name, ':') != nullptr;
}

// Reports an error for each attribute not in the known list but does not stop the caller, which
// goes on with the attributes it understands.
void only_attrs(kvx_pinfo *P, const char **attr, std::initializer_list<const char *> known) {
    for (int i = 0; attr[i]; i += 2) {
        bool ok = false;
        for (const char *k : known)
            ok = ok || strcmp(attr[i], k) == 0;
        if (!ok)
            errf(P, "unrecognised attribute");
    }
}

void define_var(kvx_pinfo *P, const char **attr) {
    only_attrs(P, attr, {"name", "scope"});
    const char *name = attr_of(attr, "name");
    if (!name) {
        errf(P, "missing <name> for var");
        return;
    }
    if (!has_colon(name))
        errf(P, "variable name %s is not of form prefix:name", name);
    const char *scope = attr_of(attr, "scope");
    bool global = scope && strstr(scope, "global");
    bool conn = scope && (strstr(scope, "connection") || strstr(scope, "local"));
    // Equal flags mean that the scope names neither kind or both kinds; either way it is an error.
    if (global == conn)
        errf(P, "scope=connection|global must be specified for variable %s", name);
    // Globals and connection variables are numbered in separate maps, so allvars is what catches
    // one name used in both.
    if (smap_find(&P->allvars, name) >= 0) {
        errf(P, "variable %s is not globally unique", name);
        return;
    }
    smap_add(&P->allvars, name, 0);
    int rc;
    if (global && !conn) {
        rc = smap_add(&P->gvars, name, (int)P->gvars.m.size());
    } else {
        int t = P->cur_apptype;
        // A connection variable's value holds the connection type in the upper 16 bits and its
        // slot in the lower 16: slot 3 of type 2 is stored as 0x20003. Each type counts its own
        // slots.
        uint32_t slot = P->type_nvars[t]++;
        rc = smap_add(&P->cvars, name, (int)((slot & 0xffff) | (uint32_t)t << 16));
    }
    if (rc != 0)
        errf(P, "duplicate var definition %s", name);
}

void start_type(kvx_pinfo *P, const char **attr) {
    only_attrs(P, attr, {"name"});
    const char *name = attr_of(attr, "name");
    // The state changes before the name is checked, so that after an error the body is still read
    // as a type and the closing tag finds the state it expects.
    P->state = KVX_ST_TYPEDEF;
    P->depth = (uint16_t)(P->depth + 1);
    P->in_type = true;
    P->payload_content = true;
    if (!name) {
        errf(P, "missing <name> for type");
        return;
    }
    if (!has_colon(name))
        errf(P, "type name %s is not of form prefix:name", name);
    int32_t off = addstr_nt(P, name);
    kvx_lexop_add(P, LX_TYPE, off);
    // The map holds the index after the LX_TYPE just added, so a reference enters at the first
    // operation of the body. Registering at the start tag also lets a type refer to itself.
    if (smap_add(&P->types, name, next_op(P)) != 0)
        errf(P, "duplicate type definition %s", name);
    P->ops.back().a = off;
}

// Gives null when no record is current. The pointer leads into a vector and must not be kept while
// records are added.
kvx_apptype *first_record(kvx_pinfo *P) {
    if (P->cur_apprec < 0 || (size_t)P->cur_apprec >= P->apprecs.size())
        return nullptr;
    return &P->apprecs[(size_t)P->cur_apprec];
}

// The end of a fwd or bwd block of a connection type.
void end_init(kvx_pinfo *P, bool fwd) {
    int32_t start = P->init_start;
    P->init_start = -1;
    // No code was added since the start tag noted its position, or no start was noted at all.
    if (start < 0 || (size_t)start >= P->ops.size()) {
        errf(P, fwd ? "empty fwd init code" : "empty bwd init code");
        return;
    }
    kvx_apptype *rec = first_record(P);
    if (!rec)
        return;
    uint32_t &init = fwd ? rec->fwdinit : rec->bwdinit;
    // Several blocks of one direction are chained: the new one ends with a jump to the earlier one
    // and becomes the entry, so the latest runs first. With an earlier block at 10 and a new one
    // at 25, the jump goes to 10 and the record then holds 25. Zero means no block yet.
    if (init != 0)
        kvx_emit(P, KVX_OPC_JUMP, (int32_t)init, 0);
    init = (uint32_t)start;
}

// --- lexer types -------------------------------------------------------

void int_element(kvx_pinfo *P, const char *el, const char **attr) {
    uint32_t op = 0;
    if (strcmp(el, "byte") == 0) {
        kvx_lexop_add(P, LX_BYTE, 1);
    } else {
        bool wide = strcmp(el, "int2") != 0;
        // Zero means that no be or le element has come before, so the width alone can't select an
        // operation.
        if (P->byte_order == 0)
            errf(P, "no preceeding default endian in type");
        op = (uint32_t)P->byte_order + (wide ? 1 : 0);
        kvx_lexop_add(P, op, 0);
    }
    bool has_min = false, has_max = false;
    int32_t mn = 0, mx = 0;
    // The limits become operations of their own, placed after the integer's in the order the
    // attributes are written. They are compared only once both are known.
    for (int i = 0; attr[i]; i += 2) {
        if (strcmp(attr[i], "min") == 0) {
            has_min = true;
            mn = intattr(attr[i + 1]);
            kvx_lexop_add(P, LX_MIN, mn);
        } else if (strcmp(attr[i], "max") == 0) {
            has_max = true;
            mx = intattr(attr[i + 1]);
            kvx_lexop_add(P, LX_MAX, mx);
        } else {
            errf(P, "unrecognised attribute");
        }
    }
    if (has_min && has_max && mx < mn)
        errf(P, "int constraint error min > max");
}

void string_element(kvx_pinfo *P, const char *el, const char **attr) {
    const char *pat = attr_of(attr, "pat");
    if (!pat) {
        errf(P, "missing pat attribute");
        return;
    }
    const char *nc = attr_of(attr, "nocase"), *hold = attr_of(attr, "hold");
    bool nocase = strcmp(el, "istr") == 0 || (nc && intattr(nc) != 0);
    int32_t off = edit_string(P, pat);
    if (off < 0)
        return;
    // A pool entry is a length byte followed by the text, hence off + 1 below. The pool address is
    // taken only after edit_string has added to the pool, as growth can move it.
    kvx_strsearch rec = {};
    uint8_t len = P->strpool[(size_t)off];
    hp_prep(P->strpool.data() + off + 1, len, &rec, nocase);
    rec.w[KVX_HP_POOLOFF] = off;
    P->strs.push_back(rec);
    kvx_lexop_add(P, hold && intattr(hold) != 0 ? LX_STRING_HOLD : LX_STRING,
                  (int32_t)P->strs.size() - 1);
}

// Builds a table indexed by byte value in which nonzero means member. The set "ab" clears the
// table and sets a and b to 1; "^ab" fills it with 255 and sets a and b to 0.
void munch_element(kvx_pinfo *P, const char **attr) {
    const char *pat = attr_of(attr, "pat");
    if (!pat) {
        errf(P, "missing munch set");
        return;
    }
    int32_t off = edit_string(P, pat);
    if (off < 0)
        return;
    kvx_byteset set;
    const uint8_t *b = P->strpool.data() + off + 1;
    size_t n = P->strpool[(size_t)off];
    // The test looks at the attribute as written, while the members come from the pooled text. The
    // loop below then starts at 1 to step over the ^ itself.
    bool negate = pat[0] == '^' && n > 0;
    memset(set.v, negate ? 255 : 0, sizeof set.v);
    for (size_t i = negate ? 1 : 0; i < n; i++)
        set.v[b[i]] = negate ? 0 : 1;
    P->bytesets.push_back(set);
    kvx_lexop_add(P, LX_MUNCH, (int32_t)P->bytesets.size() - 1);
}

void regex_element(kvx_pinfo *P, const char **attr) {
    const char *pat = attr_of(attr, "pat");
    if (!pat) {
        errf(P, "missing <name> for type");
        return;
    }
    kvx_regex rec = {};
    if (bpreg_compile(pat, (int)strlen(pat), &rec) != 0)
        errf(P, "error in regexp");
    // Stored even after a compile error, so that the index in the operation below always names an
    // existing record.
    P->regexes.push_back(rec);
    kvx_lexop_add(P, LX_REGEX, (int32_t)P->regexes.size() - 1);
}

// Walks outward from the innermost block to the nearest while, counting the try, limit and tokbuf
// blocks that the jump leaves, so that they can be unwound first. A break inside a tokbuf inside a
// try gives LX_UNWIND 2 and then the jump. Open if and catch blocks are passed without being
// counted.
void break_continue(kvx_pinfo *P, bool is_break) {
    int passed = 0;
    const kvx_block *loop = nullptr;
    for (auto it = P->blocks.rbegin(); it != P->blocks.rend(); ++it) {
        if (it->kind == KVX_BLK_WHILE) {
            loop = &*it;
            break;
        }
        if (it->kind == KVX_BLK_TRY || it->kind == KVX_BLK_LIMIT || it->kind == KVX_BLK_TOKBUF) {
            passed++;
        } else if (it->kind != KVX_BLK_IF && it->kind != KVX_BLK_CATCH) {
            errf(P, "internal error break/continue inside unexpected scope");
            return;
        }
    }
    if (!loop) {
        errf(P, "break/continue not within loop");
        return;
    }
    int32_t start = loop->start, exit_label = loop->label;
    if (passed > 0)
        kvx_lexop_add(P, LX_UNWIND, passed);
    // The end of the loop is not known yet, so a break goes through the loop's label; a continue
    // can name the start index at once.
    if (is_break)
        kvx_lexop_add(P, LX_LABEL_JUMP, exit_label);
    else
        kvx_lexop_add(P, LX_JUMP, start);
}

void open_block(kvx_pinfo *P, kvx_block_kind kind, int32_t start) {
    kvx_block b{kind, start};
    // These three kinds have an exit that lies ahead and is reached by a label jump, so each gets
    // a fresh label number.
    if (kind == KVX_BLK_TRY || kind == KVX_BLK_WHILE || kind == KVX_BLK_IF)
        b.label = P->next_label++;
    P->blocks.push_back(b);
}

// The pointer stays good while operations are added, but not once a block is pushed or popped.
kvx_block *top_block(kvx_pinfo *P) {
    return P->blocks.empty() ? nullptr : &P->blocks.back();
}

void if_branch(kvx_pinfo *P, const char *el) {
    kvx_block *b = top_block(P);
    bool then = strcmp(el, "then") == 0;
    if (!b || b->kind != KVX_BLK_IF) {
        errf(P, then ? "<then/> not directly inside <if>" : "else/elsif not directly inside <if>");
        return;
    }
    if (then) {
        // A second then needs an elseif in between, which clears then_seen, and none may follow a
        // final else.
        if (b->then_seen || b->final_else) {
            errf(P, "misplaced <then/> clause");
            return;
        }
        b->then_seen = true;
        // The argument is provisional: the next else or elseif, or the closing if, replaces it
        // with the position after this branch.
        b->second = kvx_lexop_add(P, LX_THEN, b->start);
        return;
    }
    if (b->final_else) {
        errf(P, "extraneous else clause");
        return;
    }
    if (!b->then_seen) {
        errf(P, "else without preceding <then> clause");
        return;
    }
    int32_t label = b->label, branch = b->second;
    // The jump that ends the taken branch must be added before the patch, so that the target lies
    // behind it. With LX_THEN at 4, a body at 5 and 6 and this jump at 7, LX_THEN is set to 8.
    kvx_lexop_add(P, LX_LABEL_JUMP, label);
    set_arg(P, branch, next_op(P));
    b = top_block(P);
    // The LX_THEN is now settled; -1 keeps the closing if from patching it a second time.
    b->second = -1;
    if (strcmp(el, "else") == 0)
        b->final_else = true;
    else
        b->then_seen = false; // an elseif takes its own then
}

// Elements that read, match or hand on data need an open type definition.
constexpr const char *kNeedType[] = {
    "string",  "str",    "istr",      "dstring", "regex",        "limit",  "bytescan",
    "munch",   "byte",   "int2",      "int",     "int4",         "blob",   "loop",
    "rep",     "skip",   "scan",      "process", "struct",       "tokbuf", "tokclr",
    "tok",     "tokcmp", "plug",      "dbg",     "ret",          "t",      "f",
    "onerror", "be",     "bigendian", "le",      "littleendian",
};

bool needs_type(const char *el) {
    for (const char *n : kNeedType)
        if (strcmp(n, el) == 0)
            return true;
    return false;
}

} // namespace

// Returns the index of the new operation. Callers keep indexes rather than pointers, since an
// append can move the table. Indexes are 32-bit signed, so a table that reaches that limit ends
// the process with status 1.
int32_t kvx_lexop_add(kvx_pinfo *P, uint32_t op, int32_t arg) {
    if (P->typetab.size() >= (size_t)INT32_MAX) {
        fputs("memory allocation failur\n", stderr);
        exit(1);
    }
    P->typetab.push_back(kvx_lexop{op, arg});
    return (int32_t)P->typetab.size() - 1;
}

void parseConType(kvx_pinfo *P, const char *el, const char **attr) {
    if (strcmp(el, "fwd") == 0 || strcmp(el, "bwd") == 0) {
        only_attrs(P, attr, {});
        // Remembers where the block's code begins; end_init compares it with the code size at the
        // end tag.
        P->init_start = (int32_t)P->ops.size();
    } else if (strcmp(el, "sub") == 0) {
        only_attrs(P, attr, {"name"});
        const char *name = attr_of(attr, "name");
        P->payload_content = true;
        if (!name) {
            errf(P, "missing <name> for sub");
        } else {
            // A sub is known by the index of its first code operation, so it must be entered
            // before its body adds any.
            int rc = smap_add(&P->subs, name, (int)P->ops.size());
            if (rc == -1)
                errf(P, "duplicate sub definition");
            else if (rc == -2)
                errf(P, "out of memory");
        }
        P->state = KVX_ST_CONTEXT;
        P->depth = (uint16_t)(P->depth + 1);
        P->in_sub = true;
    } else if (strcmp(el, "type") == 0) {
        start_type(P, attr);
    } else if (strcmp(el, "event") == 0) {
        only_attrs(P, attr, {"name"});
        const char *name = attr_of(attr, "name");
        if (!name) {
            errf(P, "missing <name> for sub");
            name = "<missing>";
        }
        // Pushing before counting makes event numbers start at 1. A duplicate is taken off again,
        // so the list and the numbers stay in step.
        P->event_names.push_back(name);
        if (smap_add(&P->events, name, (int)P->event_names.size()) != 0) {
            errf(P, "duplicate event definition %s", name);
            P->event_names.pop_back();
        }
    } else if (strcmp(el, "var") == 0) {
        define_var(P, attr);
    } else {
        errf(P, "unrecognised element");
    }
}

void parseTypedef(kvx_pinfo *P, const char *el, const char **attr) {
    // Code between lexer elements is a block of its own.
    if ((int)P->ops.size() > P->blockmark) {
        // Runs before the element itself is looked at, so the code keeps its place ahead of the
        // element's operations. With blockmark at 40 and code up to 42, LX_CODE gets 40; the two
        // breaks close the block and blockmark moves past them.
        kvx_lexop_add(P, LX_CODE, P->blockmark);
        kvx_emit(P, KVX_OP_BREAK, 0, 0);
        kvx_emit(P, KVX_OP_BREAK, 0, 0);
        P->blockmark = (int)P->ops.size();
    }
    if (needs_type(el) && !P->in_type)
        errf(P, "not in type def");

    if (strcmp(el, "exec") == 0) {
        // Both positions are kept for the end tag, which uses them to detect an empty block and to
        // look through the code that was added.
        P->exec_entry = kvx_lexop_add(P, LX_CODE, (int32_t)P->ops.size());
        P->exec_code = (int32_t)P->ops.size();
        P->state = KVX_ST_CONTEXT;
    } else if (strcmp(el, "string") == 0 || strcmp(el, "str") == 0 || strcmp(el, "istr") == 0) {
        string_element(P, el, attr);
    } else if (strcmp(el, "dstring") == 0) {
        const char *reg = attr_of(attr, "reg");
        if (!reg) {
            errf(P, "missing <reg> for dstring");
            return;
        }
        int num = 0;
        int32_t r = isreg(P, reg, &num, false) ? num : intattr(reg);
        const char *nc = attr_of(attr, "nocase"), *hold = attr_of(attr, "hold");
        // A dstring becomes three operations. The middle one is an ordinary string operation with
        // -1 in place of an index into P->strs, as there is no prepared record for it.
        kvx_lexop_add(P, nc && intattr(nc) != 0 ? LX_DSTRING_NOCASE : LX_DSTRING, r);
        kvx_lexop_add(P, hold && intattr(hold) != 0 ? LX_STRING_HOLD : LX_STRING, -1);
        // The slot starts at zero and is counted up where it lies.
        int32_t end = kvx_lexop_add(P, LX_DSTRING_END, 0);
        P->typetab[(size_t)end].arg++;
    } else if (strcmp(el, "regex") == 0) {
        regex_element(P, attr);
    } else if (strcmp(el, "limit") == 0) {
        const char *len = attr_of(attr, "len");
        if (!len) {
            errf(P, "limit missing required len attribute");
            return;
        }
        int32_t at = kvx_lexop_add(P, LX_LIMIT, intattr(len));
        open_block(P, KVX_BLK_LIMIT, at);
    } else if (strcmp(el, "bytescan") == 0) {
        const char *b = attr_of(attr, "byte"), *pat = attr_of(attr, "pat");
        // A byte attribute takes precedence over pat, of which only the first character counts:
        // pat="A" gives 65. The cast keeps characters above 127 positive, and with neither
        // attribute the -1 fails the range check.
        long v = b ? (long)intattr(b) : pat ? (long)(unsigned char)pat[0] : -1;
        if (v < 0 || v > 255) {
            errf(P, "byte scan out of range");
            return;
        }
        kvx_lexop_add(P, LX_BYTESCAN, (int32_t)v);
    } else if (strcmp(el, "munch") == 0) {
        munch_element(P, attr);
    } else if (strcmp(el, "be") == 0 || strcmp(el, "bigendian") == 0) {
        // Adds no operation; the order holds for the integers that follow until another such
        // element changes it, and start_type does not reset it.
        P->byte_order = 3;
    } else if (strcmp(el, "le") == 0 || strcmp(el, "littleendian") == 0) {
        P->byte_order = 1;
    } else if (strcmp(el, "byte") == 0 || strcmp(el, "int2") == 0 || strcmp(el, "int") == 0 ||
               strcmp(el, "int4") == 0) {
        int_element(P, el, attr);
    } else if (strcmp(el, "peek") == 0) {
        kvx_lexop_add(P, LX_PEEK, 1);
    } else if (strcmp(el, "hex") == 0 || strcmp(el, "dec") == 0) {
        kvx_lexop_add(P, LX_NUMSTART, 0);
        kvx_lexop_add(P, LX_NUMBER, el[0] == 'h' ? 16 : 10);
    } else if (strcmp(el, "num") == 0) {
        const char *b = attr_of(attr, "base");
        int32_t base = b ? intattr(b) : 10;
        if (base > 16)
            errf(P, "unsupported base");
        kvx_lexop_add(P, LX_NUMSTART, 0);
        kvx_lexop_add(P, LX_NUMBER, base);
    } else if (strcmp(el, "blob") == 0) {
        const char *len = attr_of(attr, "len");
        kvx_lexop_add(P, LX_BLOB, len ? intattr(len) : 0);
    } else if (strcmp(el, "try") == 0) {
        int32_t at = kvx_lexop_add(P, LX_TRY, 0);
        open_block(P, KVX_BLK_TRY, at);
    } else if (strcmp(el, "catch") == 0) {
        kvx_block *b = top_block(P);
        if (!b || b->kind != KVX_BLK_TRY) {
            errf(P, "catch must be at top level inside try block");
            return;
        }
        int32_t t = b->start;
        // The jump past the handler ends the guarded body, and only then is LX_TRY pointed at the
        // LX_CATCH added next. With LX_TRY at 10, a body at 11 and 12 and the jump at 13, it is
        // set to 14.
        kvx_lexop_add(P, LX_LABEL_JUMP, b->label);
        set_arg(P, t, next_op(P));
        kvx_lexop_add(P, LX_CATCH, t);
        // The changed kind rejects a second catch and tells break_continue that this block no
        // longer needs unwinding.
        top_block(P)->kind = KVX_BLK_CATCH;
    } else if (strcmp(el, "while") == 0) {
        // The start is the first operation of the condition, to which both the closing jump and a
        // continue return.
        open_block(P, KVX_BLK_WHILE, next_op(P));
    } else if (strcmp(el, "do") == 0) {
        kvx_block *b = top_block(P);
        if (!b || b->kind != KVX_BLK_WHILE) {
            errf(P, "do must be inside while loop");
            kvx_lexop_add(P, LX_DO, 0);
            return;
        }
        // Holds the index after the LX_DO, not its own; the end tag subtracts one again to patch
        // it.
        b->second = kvx_lexop_add(P, LX_DO, 0) + 1;
    } else if (strcmp(el, "break") == 0 || strcmp(el, "continue") == 0) {
        break_continue(P, el[0] == 'b');
    } else if (strcmp(el, "if") == 0) {
        open_block(P, KVX_BLK_IF, next_op(P));
    } else if (strcmp(el, "then") == 0 || strcmp(el, "else") == 0 || strcmp(el, "elseif") == 0) {
        if_branch(P, el);
    } else if (strcmp(el, "loop") == 0) {
        // A loop is not kept on the block stack: loop_start alone marks it as open, and rep resets
        // it to -1.
        if (P->loop_start >= 0)
            errf(P, "nested loop not allowed");
        P->loop_start = kvx_lexop_add(P, LX_LOOP, 0);
    } else if (strcmp(el, "rep") == 0) {
        if (P->loop_start < 0) {
            errf(P, "no loop start defined for rep");
            return;
        }
        kvx_lexop_add(P, LX_REP, P->loop_start);
        P->loop_start = -1;
    } else if (strcmp(el, "skip") == 0) {
        const char *lv = attr_of(attr, "levels");
        int32_t n = lv ? intattr(lv) : 0;
        kvx_lexop_add(P, LX_SCAN, n);
        kvx_lexop_add(P, LX_SKIP_END, n);
    } else if (strcmp(el, "scan") == 0 || strcmp(el, "process") == 0) {
        // Only the presence of break matters, not its value. A scan also adds its tag, 0 when it
        // names none; a process does not.
        kvx_lexop_add(P, attr_of(attr, "break") ? LX_SCAN_BREAK : LX_SCAN, 0);
        if (el[0] == 's') {
            const char *tag = attr_of(attr, "tag");
            kvx_lexop_add(P, LX_SCAN_TAG, tag ? get_tag(P, tag) : 0);
        }
    } else if (strcmp(el, "choice") == 0) {
        if (P->in_choice) {
            errf(P, "choices can not be nested");
            return;
        }
        P->in_choice = true;
        // The argument is filled in at the end tag, and so are those of the case ends collected in
        // case_ends.
        P->choice_start = kvx_lexop_add(P, LX_CHOICE, 0);
        P->case_ends.clear();
    } else if (strcmp(el, "case") == 0) {
        if (!P->in_choice) {
            errf(P, "case can only be used inside a choice");
            return;
        }
        const char *val = attr_of(attr, "val");
        // A default attribute, whatever its value, takes precedence over val.
        if (attr_of(attr, "default"))
            kvx_lexop_add(P, LX_CASE_DEFAULT, 0);
        else
            kvx_lexop_add(P, LX_CASE, val ? intattr(val) : 0);
    } else if (strcmp(el, "struct") == 0 || strcmp(el, "onerror") == 0) {
        bool onerror = el[0] == 'o';
        const char *name = attr_of(attr, onerror ? "handler" : "name");
        if (!name) {
            errf(P, onerror ? "missing handler= for <onerror>" : "missing <name> for type");
            return;
        }
        // The lookup happens at once, so a type must have been opened before it is named here.
        int t = smap_find(&P->types, name);
        if (t < 0)
            errf(P, onerror ? "handler struct name not found" : "struct name not found");
        kvx_lexop_add(P, onerror ? LX_ONERROR : LX_STRUCT, t);
    } else if (strcmp(el, "tokbuf") == 0) {
        int32_t at = kvx_lexop_add(P, LX_TOKBUF, 0);
        open_block(P, KVX_BLK_TOKBUF, at);
    } else if (strcmp(el, "tokclr") == 0) {
        kvx_lexop_add(P, LX_TOKCLR, 0);
    } else if (strcmp(el, "tok") == 0) {
        const char *d = attr_of(attr, "pat");
        if (!d)
            d = attr_of(attr, "delim");
        if (!d) {
            errf(P, "missing delim set");
            return;
        }
        if (attr_of(attr, "cont") || attr_of(attr, "append")) {
            int32_t off = edit_string(P, d);
            if (off >= 0)
                kvx_lexop_add(P, LX_TOKDELIM, off);
        } else {
            kvx_lexop_add(P, LX_TOKCLR, 0);
        }
    } else if (strcmp(el, "tokcmp") == 0) {
        const char *pat = attr_of(attr, "pat");
        if (!pat) {
            errf(P, "missing tokcmp pat");
            return;
        }
        int32_t off = edit_string(P, pat);
        if (off >= 0)
            kvx_lexop_add(P, LX_TOKCMP, off);
    } else if (strcmp(el, "plug") == 0) {
        const char *name = attr_of(attr, "plug");
        if (!name) {
            errf(P, "missing plugin name");
            return;
        }
        for (const kvx_plugin &p : kvx_plugtab)
            if (strcmp(p.name, name) == 0) {
                kvx_lexop_add(P, LX_PLUG, p.number);
                return;
            }
        // An unknown name is passed to notef rather than errf, and no operation is added.
        notef(P, "plug name '%s' not known", name);
    } else if (strcmp(el, "dbg") == 0) {
        const char *name = attr_of(attr, "dbg");
        if (!name) {
            errf(P, "missing dbg name");
            return;
        }
        kvx_lexop_add(P, LX_DBG, addstr_nt(P, name));
    } else if (strcmp(el, "ret") == 0) {
        kvx_lexop_add(P, LX_TYPE, 0);
    } else if (strcmp(el, "t") == 0) {
        kvx_lexop_add(P, LX_TRUE, 0);
    } else if (strcmp(el, "f") == 0) {
        kvx_lexop_add(P, LX_FALSE, 0);
    } else {
        // An element named after a known type is short for a struct element with that name. The
        // built-in names are tried first.
        int t = smap_find(&P->types, el);
        if (t >= 0)
            kvx_lexop_add(P, LX_STRUCT, t);
        else
            errf(P, "unrecognised element");
    }
}

// Returns true when the end tag was dealt with, even if that meant reporting an error, and false
// to leave it to the caller.
bool kvx_lex_end(kvx_pinfo *P, const char *el) {
    int state = P->state;
    if (state == KVX_ST_CONTYPE && (strcmp(el, "fwd") == 0 || strcmp(el, "bwd") == 0)) {
        end_init(P, el[0] == 'f');
        return true;
    }
    // Code inside a sub and inside an exec shares one state; a pending exec_entry tells them
    // apart.
    if (strcmp(el, "sub") == 0 && state == KVX_ST_CONTEXT && P->in_sub && P->exec_entry < 0) {
        P->in_sub = false;
        P->depth = (uint16_t)(P->depth - 1);
        P->state = KVX_ST_CONTYPE;
        return true;
    }
    if (strcmp(el, "exec") == 0 && state == KVX_ST_CONTEXT && P->exec_entry >= 0) {
        int32_t entry = P->exec_entry;
        P->exec_entry = -1;
        P->state = KVX_ST_TYPEDEF;
        if ((int32_t)P->ops.size() == P->exec_code) {
            notef(P, "empty exec block");
            // Takes back the LX_CODE added at the start tag, which relies on nothing having been
            // added to typetab since.
            P->typetab.pop_back();
            return true;
        }
        bool modifies = false;
        for (size_t i = (size_t)P->exec_code; i < P->ops.size(); i++)
            modifies =
                modifies || P->ops[i].op == KVX_OPC_MODINSERT || P->ops[i].op == KVX_OPC_MODREMOVE;
        // Inserting moves the LX_CODE up by one: from 20 to 21, with the scan now at 20. Jumps and
        // labels that already point to 20 therefore reach the scan first.
        if (modifies)
            P->typetab.insert(P->typetab.begin() + entry, kvx_lexop{LX_SCAN, 0});
        return true;
    }
    if (state != KVX_ST_TYPEDEF)
        return false;
    if (strcmp(el, "type") == 0) {
        kvx_lexop_add(P, LX_TYPE, 0);
        P->in_type = false;
        P->depth = (uint16_t)(P->depth - 1);
        P->state = KVX_ST_CONTYPE;
        // Blocks still open after errors must not be taken for enclosing blocks of the next type.
        P->blocks.clear();
        return true;
    }
    kvx_block *b = top_block(P);
    if (strcmp(el, "while") == 0) {
        // A negative second means that no do was seen. The block is still removed, so that the
        // stack matches the tags again.
        if (!b || b->kind != KVX_BLK_WHILE || b->second < 0) {
            errf(P, "error in while loop, possible missing <do/> clause?");
            if (b && b->kind == KVX_BLK_WHILE)
                P->blocks.pop_back();
            return true;
        }
        // With the condition at 5, LX_DO at 6 and a body at 7 and 8, this jump lands at 9 and goes
        // back to 5; both the LX_DO and the loop's label then get 10.
        kvx_lexop_add(P, LX_JUMP, b->start);
        // The do leaves the loop past its jump back; so does a break.
        set_arg(P, b->second - 1, next_op(P));
        imap_add(&P->labels, b->label, next_op(P));
        P->blocks.pop_back();
        return true;
    }
    if (strcmp(el, "try") == 0) {
        if (!b || (b->kind != KVX_BLK_TRY && b->kind != KVX_BLK_CATCH) ||
            (size_t)b->start >= P->typetab.size() || P->typetab[(size_t)b->start].op != LX_TRY) {
            errf(P, "internal error parsing try block");
            if (b && (b->kind == KVX_BLK_TRY || b->kind == KVX_BLK_CATCH))
                P->blocks.pop_back();
            return true;
        }
        int32_t t = b->start, label = b->label;
        if (b->kind == KVX_BLK_TRY) { // no catch: an empty handler
            kvx_lexop_add(P, LX_LABEL_JUMP, label);
            set_arg(P, t, next_op(P));
            kvx_lexop_add(P, LX_CATCH, t);
        }
        // Entered before the two closing operations are added, so a jump to the label lands on
        // LX_TRY_LABEL and still passes LX_TRY_END.
        imap_add(&P->labels, label, next_op(P));
        kvx_lexop_add(P, LX_TRY_LABEL, t);
        kvx_lexop_add(P, LX_TRY_END, t);
        P->blocks.pop_back();
        return true;
    }
    if (strcmp(el, "if") == 0) {
        if (!b || b->kind != KVX_BLK_IF) {
            errf(P, "missing <then> clause");
            return true;
        }
        if (!b->then_seen && !b->final_else)
            errf(P, "missing <then> clause");
        // Without an else, a failed condition continues here. After an else, second is -1 and
        // nothing is patched. The label is where the finished branches meet.
        set_arg(P, b->second, next_op(P));
        imap_add(&P->labels, b->label, next_op(P));
        P->blocks.pop_back();
        return true;
    }
    if (strcmp(el, "choice") == 0 && P->in_choice) {
        // Case ends point back to the LX_CHOICE, which in turn holds the position after the whole
        // choice. With the choice at 30 and its end at 41, each case end gets 30 and the LX_CHOICE
        // gets 42.
        int32_t end = kvx_lexop_add(P, LX_CHOICE_END, P->choice_start);
        for (int32_t c : P->case_ends)
            set_arg(P, c, P->choice_start);
        set_arg(P, P->choice_start, end + 1);
        P->case_ends.clear();
        P->in_choice = false;
        return true;
    }
    if (strcmp(el, "case") == 0 && P->in_choice) {
        P->case_ends.push_back(kvx_lexop_add(P, LX_CASE_END, 0));
        return true;
    }
    if (strcmp(el, "tokbuf") == 0 && b && b->kind == KVX_BLK_TOKBUF) {
        kvx_lexop_add(P, LX_TOKBUF_END, b->start);
        P->blocks.pop_back();
        return true;
    }
    if (strcmp(el, "limit") == 0 && b && b->kind == KVX_BLK_LIMIT) {
        // If the last operation is still the LX_LIMIT, the element was empty: a flag is set and no
        // LX_LIMIT_END is added.
        if (!P->typetab.empty() && P->typetab.back().op == LX_LIMIT)
            P->flags |= KVX_PF_PENDING_LIMIT;
        else
            kvx_lexop_add(P, LX_LIMIT_END, b->start);
        P->blocks.pop_back();
        return true;
    }
    return false;
}
