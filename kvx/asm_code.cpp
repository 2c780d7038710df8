// The rule instruction assembler: pragmas, the statement splitter, operand
// decoding and the encoding of each mnemonic.
#include "asm_code.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "asm_optab.h"
#include "cfg_parse.h"
#include "kvc.h"
#include "kvx_hex.h"
#include "pay_filters.h"

namespace {

constexpr size_t kMaxOperands = 16;
// An edit string's length is stored in a single byte, so 255 is the largest that can be written.
constexpr size_t kMaxEditString = 255;
// When set, field a or b of an instruction holds a register number instead of a literal. Both bits
// lie below the top four, where set_dst keeps the destination register.
constexpr uint16_t kAReg = 0x800, kBReg = 0x400;

bool def_body(const kvx_pinfo *P) {
    return P->depth > 0;
}

// --- pragmas -----------------------------------------------------------

void pragma(kvx_pinfo *P, const std::string &t) {
    const char *c = t.c_str();
    int num = 0, end = -1;
    char name[33] = {0};
    // The name takes 1 to 32 characters without a quote or closing parenthesis. An empty or longer
    // name fails here and is reported as a syntax error by the next test.
    if (sscanf(c, "#pragma declare_tag(%d, \"%32[^)\"]\")%n", &num, name, &end) == 2 && end >= 0) {
        if (num < 0 || num >= (int)KVX_TAGS) {
            errf(P, "invalid tag value");
            num = 1;
        }
        std::string &slot = P->tag_names[num];
        // Repeating a declaration with the same name is accepted. A different name is reported and
        // then replaces the old one.
        if (!slot.empty() && slot != name)
            errf(P, "tag name already defined");
        slot = name;
        return;
    }
    if (sscanf(c, " #pragma declare_tag%32s", name) == 1) {
        errf(P, "syntax error in declare_tag pragma");
        return;
    }
    end = -1;
    // A %[ conversion needs at least one character, so the empty name cannot match the next format
    // and has its own, which selects tag 0.
    sscanf(c, "#pragma use_tag(\"\")%n", &end);
    if (end >= 0) {
        P->cur_tag = 0;
        return;
    }
    // The name ends at the closing quote: it is the text inside the quotes.
    if (sscanf(c, "#pragma use_tag(\"%32[^)\"]\")%n", name, &end) == 1 && end >= 0) {
        P->cur_tag = get_tag(P, name);
        return;
    }
    if (sscanf(c, "#pragma use_tag%32s", name) == 1) {
        errf(P, "syntax error in use_tag pragma");
        return;
    }
    end = -1;
    if (sscanf(c, "#pragma tag(%d)%n", &num, &end) == 1 && end >= 0) {
        // An out of range number is reported and falls back to tag 0, which keeps cur_tag below
        // KVX_TAGS.
        if (num < 0 || num >= (int)KVX_TAGS) {
            errf(P, "tag out of range");
            num = 0;
        }
        P->cur_tag = num;
        return;
    }
    if (sscanf(c, "#pragma tag%32s", name) == 1) {
        errf(P, "syntax error in tag pragma");
        return;
    }
    if (kvc_stdout) {
        std::string shown = t;
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
            shown.pop_back();
        fprintf(stderr, "note: unrecognised pragma %s\n", shown.c_str());
    }
}

void between_elements(kvx_pinfo *P, const char *s, size_t n) {
    std::string t(s, n);
    if (t.find("#pragma") != std::string::npos) {
        pragma(P, t);
        return;
    }
    size_t i = 0;
    while (i < n && isspace((unsigned char)s[i]))
        i++;
    if (i < n && s[i] != '#')
        notef(P, "spurious non comment text between elements");
}

// --- statements --------------------------------------------------------

struct Operand {
    std::string text; // as written; for a string, the text inside the quotes
    bool quoted = false;
    uint8_t type = KVX_ARG_NUM;
    // Depends on type: the pool offset of a quoted string, the number of a register, or the result
    // of intattr. A bare name that is no register is typed as a number too, so encodings that
    // expect a name read text instead.
    int32_t val = 0;
    bool reg() const { return type == KVX_ARG_REG || type == KVX_ARG_TREG; }
};

// next_statement appends operands and only ever sets the flags, so it needs a fresh Statement each
// time or the previous contents carry over.
struct Statement {
    std::string mnemonic;
    bool negated = false;
    std::vector<Operand> ops;
    bool too_long = false;
    bool open_quote = false;
};

// Newline is left out because it ends a statement instead of separating words.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Reads one statement from s[*pos..n); false when only separators,
// comments and blanks were left.
bool next_statement(const char *s, size_t n, size_t *pos, Statement *st) {
    size_t i = *pos;
    for (;;) {
        while (i < n && (blank(s[i]) || s[i] == '\n' || s[i] == ';'))
            i++;
        // A comment stops at ';' as well as at the line end, so in "# old; drop" the word drop is
        // assembled. The loop then goes round again to skip the separator and further comments.
        if (i < n && s[i] == '#') {
            while (i < n && s[i] != '\n' && s[i] != ';')
                i++;
            continue;
        }
        break;
    }
    if (i >= n) {
        *pos = i;
        return false;
    }
    std::vector<Operand> words;
    while (i < n) {
        while (i < n && blank(s[i]))
            i++;
        if (i >= n)
            break;
        if (s[i] == '\n' || s[i] == ';') {
            i++;
            break;
        }
        if (s[i] == '#') { // a comment to the line end or the next ";"
            while (i < n && s[i] != '\n' && s[i] != ';')
                i++;
            if (i < n)
                i++;
            break;
        }
        Operand w;
        if (s[i] == '"') {
            size_t j = i + 1;
            // A backslash takes the following character with it, so \" does not close the string.
            // The escapes stay in the text as written, and addprocstr decodes them for edit
            // strings. Newlines, ';' and '#' within the quotes are ordinary text.
            while (j < n && s[j] != '"')
                j += (s[j] == '\\' && j + 1 < n) ? 2 : 1;
            w.text.assign(s + i + 1, (j < n ? j : n) - (i + 1));
            w.quoted = true;
            // Without a closing quote the rest of the piece becomes the string. assemble reports
            // this with a note and still encodes the statement.
            if (j >= n)
                st->open_quote = true;
            i = j < n ? j + 1 : n;
        } else {
            size_t j = i;
            // A quote also ends a bare word, so log"x" splits into the mnemonic log and a string
            // operand.
            while (j < n && !blank(s[j]) && s[j] != '\n' && s[j] != ';' && s[j] != '#' &&
                   s[j] != '"')
                j++;
            w.text.assign(s + i, j - i);
            i = j;
        }
        words.push_back(std::move(w));
    }
    *pos = i;
    st->mnemonic = words.empty() ? std::string() : words[0].text;
    // The '!' counts only when attached to the mnemonic. In "! eq" the mnemonic becomes empty and
    // eq turns into an operand.
    if (!st->mnemonic.empty() && st->mnemonic[0] == '!') {
        st->negated = true;
        st->mnemonic.erase(0, 1);
    }
    for (size_t k = 1; k < words.size(); k++) {
        // The seventeenth operand sets too_long and the rest are dropped. The position has already
        // moved past the whole statement, so the next one still starts in the right place.
        if (st->ops.size() == kMaxOperands) {
            st->too_long = true;
            break;
        }
        st->ops.push_back(std::move(words[k]));
    }
    return true;
}

// Runs before the mnemonic is looked up, so every quoted operand enters the string pool here,
// whatever the instruction later does with it. The register test comes before intattr, and a
// leading 't' tells the two register kinds apart.
void decode_operands(kvx_pinfo *P, Statement *st) {
    for (Operand &o : st->ops) {
        int num = 0;
        if (o.quoted) {
            o.type = KVX_ARG_STR;
            o.val = addstr_nt(P, o.text.c_str());
        } else if (isreg(P, o.text.c_str(), &num, false)) {
            o.type = o.text[0] == 't' ? KVX_ARG_TREG : KVX_ARG_REG;
            o.val = num;
        } else {
            o.type = KVX_ARG_NUM;
            o.val = intattr(o.text.c_str());
        }
    }
}

// How a mnemonic adjusts the general operands.
enum class Enc : uint8_t {
    General,
    SetState,
    ConVar,
    GlobalVar,
    LoadBE,
    LoadLE,
    TagArg,
    Break,
    SkipCount,
    StartCount,
    Jump,
    PoolString,
    ClearA,
    Counter,
    Pg,
    PgNone,
    PgAll,
    Call,
    Lex,
    LexRegion,
    ModInsert,
    StrSet,
    StrLoad,
    Copy,
    DruleAlloc,
    DruleIncoming,
    DruleProto,
    Signal,
    EditString,
    EditNumber,
    TokCmp,
};

struct Mnemonic {
    const char *name;
    uint16_t op;
    Enc enc;
};

// The order of rows is free because find_mnemonic sorts pointers to them. Names may share an
// opcode and differ in enc: pgnone and pgall both use PGCMPEQ but compare with 0 and 255. A new
// row must also raise the count in the assertion below.
constexpr Mnemonic mnemonics[] = {
    {"tokcmp", KVX_OPC_NOP, Enc::TokCmp},
    {"break", KVX_OPC_BREAK, Enc::Break},
    {"eq", KVX_OPC_EQ, Enc::General},
    {"mask", KVX_OPC_MASK, Enc::General},
    {"gt", KVX_OPC_GT, Enc::General},
    {"lt", KVX_OPC_LT, Enc::General},
    {"ugt", KVX_OPC_UGT, Enc::General},
    {"ult", KVX_OPC_ULT, Enc::General},
    {"mgt", KVX_OPC_MGT, Enc::General},
    {"mlt", KVX_OPC_MLT, Enc::General},
    {"and", KVX_OPC_AND, Enc::General},
    {"add", KVX_OPC_ADD, Enc::General},
    {"xor", KVX_OPC_XOR, Enc::General},
    {"sub", KVX_OPC_SUB, Enc::General},
    {"or", KVX_OPC_OR, Enc::General},
    {"mul", KVX_OPC_MUL, Enc::General},
    {"div", KVX_OPC_DIV, Enc::General},
    {"mod", KVX_OPC_MOD, Enc::General},
    {"shiftl", KVX_OPC_SHIFTL, Enc::General},
    {"shiftr", KVX_OPC_SHIFTR, Enc::General},
    {"loadimm", KVX_OPC_LOADIMM, Enc::General},
    {"load", KVX_OPC_LOADIMM, Enc::General},
    {"setstate", KVX_OPC_LOADIMM, Enc::SetState},
    {"stateset", KVX_OPC_LOADIMM, Enc::SetState},
    {"loadimmh", KVX_OPC_LOADIMMH, Enc::General},
    {"load1", KVX_OPC_LOAD1, Enc::General},
    {"loadbe", KVX_OPC_LOAD4BE, Enc::LoadBE},
    {"loadle", KVX_OPC_LOAD4LE, Enc::LoadLE},
    {"loadvar", KVX_OPC_LOADVAR, Enc::ConVar},
    {"storevar", KVX_OPC_STOREVAR, Enc::ConVar},
    {"gloadvar", KVX_OPC_GLOADVAR, Enc::GlobalVar},
    {"gstorevar", KVX_OPC_GSTOREVAR, Enc::GlobalVar},
    {"gadd", KVX_OPC_GADD, Enc::GlobalVar},
    {"pgset", KVX_OPC_PGSET, Enc::General},
    {"pg", KVX_OPC_PGSET, Enc::Pg},
    {"pgclr", KVX_OPC_PGCLR, Enc::General},
    {"pgtest", KVX_OPC_PGTEST, Enc::General},
    {"pgreset", KVX_OPC_PGRESET, Enc::General},
    {"pgcnteq", KVX_OPC_PGCMPEQ, Enc::General},
    {"pgnone", KVX_OPC_PGCMPEQ, Enc::PgNone},
    {"pgall", KVX_OPC_PGCMPEQ, Enc::PgAll},
    {"pgcntne", KVX_OPC_NPGCMPEQ, Enc::General},
    {"pgany", KVX_OPC_NPGCMPEQ, Enc::PgNone},
    {"pgnotall", KVX_OPC_NPGCMPEQ, Enc::PgAll},
    {"pgcnteqx", KVX_OPC_PGCMPEQNODUP, Enc::General},
    {"replace", KVX_OPC_EDREPLACE, Enc::EditString},
    {"fill", KVX_OPC_EDREPLACEFILL, Enc::EditNumber},
    {"insert", KVX_OPC_EDINSERT, Enc::EditString},
    {"delete", KVX_OPC_EDDELETE, Enc::EditNumber},
    {"copy", KVX_OPC_EDCOPY, Enc::Copy},
    {"startcount", KVX_OPC_STARTCOUNT, Enc::StartCount},
    {"clrcount", KVX_OPC_CLRCOUNT, Enc::General},
    {"drop", KVX_OPC_DROP, Enc::PoolString},
    {"dropq", KVX_OPC_DROPQ, Enc::PoolString},
    {"setdrop", KVX_OPC_SETDROP, Enc::PoolString},
    {"clrdrop", KVX_OPC_CLRDROP, Enc::ClearA},
    {"log", KVX_OPC_LOG, Enc::PoolString},
    {"logr", KVX_OPC_LOGR, Enc::General},
    {"jump", KVX_OPC_JUMP, Enc::Jump},
    {"open", KVX_OPC_OPEN, Enc::TagArg},
    {"close", KVX_OPC_CLOSE, Enc::TagArg},
    {"cancel", KVX_OPC_CANCEL, Enc::General},
    {"flush", KVX_OPC_FLUSH, Enc::General},
    {"ifopen", KVX_OPC_IFOPEN, Enc::TagArg},
    {"skip", KVX_OPC_SKIP, Enc::SkipCount},
    {"call", KVX_OPC_CALL, Enc::Call},
    {"lex", KVX_OPC_LEX, Enc::Lex},
    {"lexregion", KVX_OPC_LEXREGION, Enc::LexRegion},
    {"modinsert", KVX_OPC_MODINSERT, Enc::ModInsert},
    {"modremove", KVX_OPC_MODREMOVE, Enc::General},
    {"modscope", KVX_OPC_MODSCOPE, Enc::General},
    {"stralloc", KVX_OPC_STRALLOC, Enc::General},
    {"strfree", KVX_OPC_STRFREE, Enc::General},
    {"strcat", KVX_OPC_STRCAT, Enc::General},
    {"strload", KVX_OPC_STRLOAD, Enc::StrLoad},
    {"strtod", KVX_OPC_STRTOD, Enc::General},
    {"strtox", KVX_OPC_STRTOX, Enc::General},
    {"strfmtx", KVX_OPC_STRFMTX, Enc::General},
    {"strfmtd", KVX_OPC_STRFMTD, Enc::General},
    {"strget", KVX_OPC_STRGET, Enc::General},
    {"strset", KVX_OPC_STRSET, Enc::StrSet},
    {"strlen", KVX_OPC_STRLEN, Enc::General},
    {"strtrunk", KVX_OPC_STRTRUNK, Enc::General},
    {"strsubstr", KVX_OPC_STRSUBSTR, Enc::StrSet},
    {"strnote2", KVX_OPC_STRNOTE2, Enc::General},
    {"strnote2_ip", KVX_OPC_STRNOTE2_IP, Enc::General},
    {"drule_alloc", KVX_OPC_DRULE_ALLOC, Enc::DruleAlloc},
    {"drule_source_ip", KVX_OPC_DRULE_SOURCE_IP, Enc::General},
    {"drule_source_ip_mask", KVX_OPC_DRULE_SOURCE_IP_MASK, Enc::General},
    {"drule_dest_ip", KVX_OPC_DRULE_DEST_IP, Enc::General},
    {"drule_dest_ip_mask", KVX_OPC_DRULE_DEST_IP_MASK, Enc::General},
    {"drule_source_ports", KVX_OPC_DRULE_SOURCE_PORTS, Enc::General},
    {"drule_dest_ports", KVX_OPC_DRULE_DEST_PORTS, Enc::General},
    {"drule_proto", KVX_OPC_DRULE_PROTO, Enc::DruleProto},
    {"drule_timeout", KVX_OPC_DRULE_TIMEOUT, Enc::General},
    {"drule_incoming", KVX_OPC_DRULE_INCOMING, Enc::DruleIncoming},
    {"drule_add", KVX_OPC_DRULE_ADD, Enc::General},
    {"connection_source_port", KVX_OPC_SOURCE_PORT, Enc::General},
    {"connection_dest_port", KVX_OPC_DEST_PORT, Enc::General},
    {"connection_source_ip", KVX_OPC_SOURCE_IP, Enc::General},
    {"connection_dest_ip", KVX_OPC_DEST_IP, Enc::General},
    {"connection_proto", KVX_OPC_CONN_PROTO, Enc::General},
    {"packet_ip_proto", KVX_OPC_PACKET_IP_PROTO, Enc::General},
    {"packet_interface", KVX_OPC_PACKET_INTERFACE, Enc::General},
    {"packet_ip_header_len", KVX_OPC_PACKET_IP_HEADER_LEN, Enc::General},
    {"packet_transport_header_len", KVX_OPC_PACKET_TRANSPORT_HEADER_LEN, Enc::General},
    {"packet_transport_data_len", KVX_OPC_PACKET_TRANSPORT_DATA_LEN, Enc::General},
    {"packet_transport_header_lex", KVX_OPC_PACKET_TRANSPORT_HEADER_LEX, Enc::Lex},
    {"packet_ip_header_lex", KVX_OPC_PACKET_IP_HEADER_LEX, Enc::Lex},
    {"signal", KVX_OPC_SIGNAL, Enc::Signal},
    {"debug", KVX_OPC_DEBUG, Enc::General},
    {"dump", KVX_OPC_DUMP, Enc::PoolString},
    {"offset", KVX_OPC_OFFSET, Enc::General},
    {"counter", KVX_OPC_COUNTER, Enc::Counter},
};
static_assert(sizeof mnemonics / sizeof mnemonics[0] == 114, "mnemonics");

// Every statement looks its mnemonic up: by binary search in the names
// sorted once.
const Mnemonic *find_mnemonic(const std::string &name) {
    // Built on the first call and kept. The pointers stay valid because the table is static, and
    // strcmp and std::string::compare both order by unsigned bytes, so the sort and the search
    // agree.
    static const std::vector<const Mnemonic *> sorted = [] {
        std::vector<const Mnemonic *> v;
        for (const Mnemonic &m : mnemonics)
            v.push_back(&m);
        std::sort(v.begin(), v.end(), [](const Mnemonic *a, const Mnemonic *b) {
            return strcmp(a->name, b->name) < 0;
        });
        return v;
    }();
    auto it = std::lower_bound(
        sorted.begin(), sorted.end(), name,
        [](const Mnemonic *m, const std::string &n) { return n.compare(m->name) > 0; });
    // lower_bound gives the first name not less than the wanted one, which may be a different
    // name, so equality is tested as well.
    return it != sorted.end() && name == (*it)->name ? *it : nullptr;
}

// The destination register takes bits 12 to 15 and the other flags are kept: register 3 on flags
// 0x0800 gives 0x3800. Only the low four bits of reg are used.
void set_dst(kvx_insn *r, int reg) {
    r->flags = (uint16_t)((r->flags & 0x0fff) | ((reg & 15) << 12));
}

int dst_of(const kvx_insn *r) {
    return r->flags >> 12;
}

// Table form: fixed operand count and types. Returns false on errors,
// which are reported.
void table_form(kvx_pinfo *P, const Statement &st, const kvx_parserow &row, kvx_insn *r) {
    const char *name = row.name;
    if ((int)st.ops.size() != row.nargs)
        errf(P, "incorrect %d args for %s (requires %d)", (int)st.ops.size(), name, row.nargs);
    // Each entry of types is a bit mask of accepted operand types. KVX_ARG_STR | KVX_ARG_REG is 6,
    // so a string (2) or plain register (4) passes while a 't' register (8) is refused. The double
    // bound keeps k within the row when too many operands were written.
    for (size_t k = 0; k < st.ops.size() && k < (size_t)row.nargs; k++)
        if (!(st.ops[k].type & row.types[k]))
            errf(P, "invalid arg %d type for %s", (int)k + 1, name);
    r->op = row.op;
    // The first operand is the destination; the second and third go to a and b, each with its
    // register flag when it is a register.
    if (st.ops.empty() || !st.ops[0].reg())
        errf(P, "dst not reg");
    else
        set_dst(r, st.ops[0].val);
    if (st.ops.size() >= 2) {
        r->a = st.ops[1].val;
        if (st.ops[1].reg())
            r->flags |= kAReg;
    }
    if (st.ops.size() >= 3) {
        r->b = st.ops[2].val;
        if (st.ops[2].reg())
            r->flags |= kBReg;
    }
}

int32_t lookup(const smap *m, const std::string &name) {
    return smap_find(m, name.c_str());
}

// The filter being read, if any.
const kvx_fltdef *open_filter(const kvx_pinfo *P) {
    // nflt is the index of the filter being read, so it lies inside flt only while that filter's
    // entry exists. Callers must allow for null.
    return (size_t)P->nflt < P->flt.size() ? &P->flt[(size_t)P->nflt] : nullptr;
}

// Offset of an edit string within the open filter's strings, or -1.
int32_t filter_string(kvx_pinfo *P, const Operand *o) {
    // A missing operand is stored as an empty string, which is just a zero length byte.
    int32_t off = o ? addprocstr(P, o->text.data(), o->text.size()) : addprocstr(P, "", 0);
    if (off < 0)
        return -1;
    const kvx_fltdef *f = open_filter(P);
    // Makes the pool offset relative to the filter: with strstart 100, a string stored at 130
    // yields 30. With no open filter the offset stays absolute.
    return off - (f ? (int32_t)f->strstart : 0);
}

// startcount: the rule counts with the next counter of its tag, which the
// next rule element (a counter) then takes.
void start_counter(kvx_pinfo *P) {
    kvx_rule *r = kvx_current_rule(P);
    if (!r)
        return;
    int tag = P->cur_rule_tag;
    // The check precedes the increment, so 8190 is the highest counter number a tag can reach.
    if (P->tag_counters[tag] >= 8190) {
        errf(P, "too many counters");
        return;
    }
    int32_t n = ++P->tag_counters[tag];
    r->flags |= KVX_RULE_COUNTS;
    // The counter number sits in the top 16 bits of the rule flags. The old value is masked out
    // first, so a second startcount in the same rule replaces it instead of mixing bits.
    r->flags = (r->flags & ~(0xffffull << 48)) | (uint64_t)(uint16_t)n << 48;
    // These three fields carry the tag and number over to the counter element that follows.
    P->counter_pending = true;
    P->pending_tag = tag;
    P->pending_counter = n;
}

void assemble(kvx_pinfo *P, Statement &st) {
    if (st.open_quote)
        notef(P, "missing end quote on cmd %s", st.mnemonic.c_str());
    if (st.too_long)
        errf(P, "cmd too long in one line");
    decode_operands(P, &st);
    // The slot this instruction will occupy, read before anything is pushed; jump targets are
    // computed from it.
    size_t idx = P->ops.size();
    kvx_insn rec = {};
    const size_t nops = st.ops.size();
    const Operand *op1 = nops >= 1 ? &st.ops[0] : nullptr;
    const Operand *op2 = nops >= 2 ? &st.ops[1] : nullptr;
    const Operand *op3 = nops >= 3 ? &st.ops[2] : nullptr;
    std::vector<kvx_insn> extra;

    // The table is searched with the '!' included and its names have none, so a negated table
    // instruction is not found here and ends as unrecognised below.
    std::string written = (st.negated ? "!" : "") + st.mnemonic;
    int row = smap_find(&P->parsemap, written.c_str());
    if (row >= 0) {
        table_form(P, st, parsetab[row], &rec);
        P->ops.push_back(rec);
        P->payload_content = true;
        return;
    }

    // General operands.
    const Operand *src = op1;
    // A leading register is the destination and the source is then the second operand. With a
    // register alone, it serves as both: register 5 by itself gives destination 5 and a = 5 with
    // kAReg set. With a leading literal the destination stays 0 and that literal is the source.
    if (op1 && op1->reg()) {
        set_dst(&rec, op1->val);
        if (op2)
            src = op2;
    }
    if (src) {
        rec.a = src->val;
        if (src->reg())
            rec.flags |= kAReg;
    }
    int32_t second = op2 ? op2->val : 0;
    const std::string srcname = src ? src->text : std::string();

    const Mnemonic *m = find_mnemonic(st.mnemonic);
    // Cleared when the mnemonic is refused, so that the context and table checks at the end do not
    // report the same statement again.
    bool checks = true;
    if (!m) {
        errf(P, "unrecognised instruction");
        checks = false;
    } else {
        rec.op = m->op;
        switch (m->enc) {
        case Enc::General:
            break;
        case Enc::SetState:
            // The operand is a state name that get_state turns into a number, and the target is
            // fixed as register 0. Whatever the general step stored is overwritten.
            set_dst(&rec, 0);
            rec.flags &= (uint16_t)~kAReg;
            rec.a = op1 ? get_state(op1->text.c_str()) : 0;
            break;
        case Enc::ConVar: {
            int32_t v = lookup(&P->cvars, srcname);
            // The plain name wins. Only if it is unknown, and only inside a filter, is it tried
            // with the filter id in front: x in filter 7 is looked up as "7:x".
            if (v < 0 && !def_body(P) && open_filter(P)) {
                char q[64];
                snprintf(q, sizeof q, "%d:", (int)open_filter(P)->id);
                v = lookup(&P->cvars, q + srcname);
            }
            if (v < 0)
                errf(P, "undefined variable name %s", srcname.c_str());
            rec.a = v;
            rec.flags &= (uint16_t)~kAReg;
            break;
        }
        case Enc::GlobalVar:
            rec.a = lookup(&P->gvars, srcname);
            if (rec.a < 0)
                errf(P, "undefined variable name %s", srcname.c_str());
            rec.flags &= (uint16_t)~kAReg;
            break;
        case Enc::LoadBE:
        case Enc::LoadLE: {
            int32_t size = src ? src->val : 0;
            bool be = m->enc == Enc::LoadBE;
            // The table row stands for the four byte load, and a size of 2 switches the opcode to
            // the two byte form of the same byte order.
            if (size == 2)
                rec.op = be ? KVX_OPC_LOAD2BE : KVX_OPC_LOAD2LE;
            else if (size != 4)
                errf(P, "invalid load size");
            // The general step left the size in a. It is cleared here because a carries the third
            // operand, or 0 without one.
            rec.flags &= (uint16_t)~kAReg;
            rec.a = 0;
            if (nops == 3) {
                rec.a = op3->val;
                if (op3->reg())
                    rec.flags |= kAReg;
            }
            break;
        }
        case Enc::TagArg:
            rec.a = src ? get_tag(P, src->text.c_str()) : 0;
            rec.flags &= (uint16_t)~kAReg;
            break;
        case Enc::Break:
        case Enc::ClearA:
            rec.a = 0;
            rec.flags &= (uint16_t)~kAReg;
            break;
        case Enc::StartCount:
            // After an error the statement is still encoded, but no counter number is used up.
            if (def_body(P) || P->event_rule)
                errf(P, "cannot use startcount in sub");
            else
                start_counter(P);
            [[fallthrough]];
        case Enc::SkipCount:
            // A zero or missing count means that it comes from the destination register: "skip 0"
            // reads register 0, while "skip 5" keeps the literal 5.
            if (rec.a == 0) {
                rec.a = dst_of(&rec);
                rec.flags |= kAReg;
            }
            break;
        case Enc::Jump: {
            int32_t off = src ? src->val : 0;
            if (off < 1)
                notef(P, "invalid non forward jump");
            // Offsets count instruction slots from this one, and a stores the absolute index:
            // offset 3 at slot 10 gives 13. jump_max keeps the furthest target. An offset below 1
            // draws only a note and is encoded all the same.
            rec.a = (int32_t)idx + off;
            if (rec.a > P->jump_max)
                P->jump_max = rec.a;
            break;
        }
        case Enc::PoolString:
            // A quoted operand was pooled by decode_operands, so its offset is reused; only a bare
            // word has to be added here.
            rec.a = !op1 ? 0 : op1->quoted ? op1->val : addstr_nt(P, op1->text.c_str());
            rec.flags &= (uint16_t)~kAReg;
            break;
        case Enc::Counter:
            rec.a = op1 ? intattr(op1->text.c_str()) : 0;
            break;
        case Enc::Pg:
            if (def_body(P))
                errf(P, "can't use 'pg' in sub, use explicit pgset instead");
            // Each use takes the next number, replacing any operand, and marks the rule as using
            // the pg form. With pg_count at 2 this instruction gets 3.
            rec.a = ++P->pg_count;
            rec.flags &= (uint16_t)~kAReg;
            if (kvx_rule *r = kvx_current_rule(P))
                r->flags |= KVX_RULE_PG;
            break;
        case Enc::PgNone:
        case Enc::PgAll:
            // The opcode decides between equal and not equal, so pgany is "not equal to 0" and
            // pgnotall is "not equal to 255". The destination set from a leading register is kept.
            rec.a = m->enc == Enc::PgAll ? 255 : 0;
            rec.flags &= (uint16_t)~kAReg;
            break;
        case Enc::Call:
            rec.a = op1 ? lookup(&P->subs, op1->text) : -1;
            if (rec.a < 0)
                errf(P, "sub name not found");
            rec.flags &= (uint16_t)~kAReg;
            break;
        case Enc::Lex:
        case Enc::LexRegion:
            rec.a = lookup(&P->types, srcname);
            if (rec.a < 0)
                errf(P, "lex type not defined");
            rec.flags &= (uint16_t)~kAReg;
            // One lexregion statement becomes three instructions, the other two being appended
            // right after it. A jump across it has to count all three slots.
            if (m->enc == Enc::LexRegion) {
                extra.push_back(kvx_insn{KVX_OPC_CLOSE, 0, 0, 0});
                extra.push_back(kvx_insn{KVX_OPC_MODREMOVE, 0, 1, 0});
            }
            break;
        // The destination bits hold a module number here instead of a register. Modules count from
        // 1 in modnames order, so base64 is 4. A name that is no module is tried as a lex type,
        // which selects module 2 (scan) with the type in b.
        case Enc::ModInsert: {
            int module = 0;
            for (size_t k = 0; op1 && k < KVX_NMODULES; k++)
                if (op1->text == modnames[k])
                    module = (int)k + 1;
            if (module) {
                set_dst(&rec, module);
            } else {
                int32_t type = op1 ? lookup(&P->types, op1->text) : -1;
                if (type >= 0) {
                    set_dst(&rec, 2);
                    rec.b = type;
                } else {
                    errf(P, "unrecognised module/type name");
                    set_dst(&rec, 0);
                }
            }
            rec.a = op2 ? intattr(op2->text.c_str()) : 0;
            rec.flags &= (uint16_t)~kAReg;
            break;
        }
        case Enc::StrSet:
            // Packs the second and third operands into one value: 5 and 65 give 5 * 256 + 65 =
            // 1345.
            rec.a = (int32_t)(((uint32_t)second << 8) | (uint32_t)(op3 ? op3->val : 0));
            break;
        case Enc::StrLoad:
            // The operand goes through addprocstr, so escapes are decoded and the bytes are stored
            // with a length in front. A missing operand or a failed decode leaves -1.
            rec.a = op2 ? addprocstr(P, op2->text.data(), op2->text.size()) : -1;
            rec.flags &= (uint16_t)~kAReg;
            break;
        case Enc::Copy:
            // The third operand fills the upper 16 bits and the second the lower: 4 and 8 give
            // 0x00080004. The mask stops a negative second operand from overrunning the upper
            // half.
            rec.a = (int32_t)(((uint32_t)(op3 ? op3->val : 0) << 16) | ((uint32_t)second & 0xffff));
            break;
        case Enc::DruleAlloc: {
            // A rule may be named here before it is defined. The first such use takes a new number
            // and records it in dyn_referenced, so later uses of the name get the same number.
            int32_t n = lookup(&P->dyn_defined, srcname);
            if (n < 0)
                n = lookup(&P->dyn_referenced, srcname);
            if (n < 0) {
                n = P->next_dyn++;
                smap_add(&P->dyn_referenced, srcname.c_str(), n);
            }
            rec.a = n;
            rec.flags &= (uint16_t)~kAReg;
            break;
        }
        case Enc::DruleIncoming:
            rec.a = op1 && boolattr(op1->text.c_str()) ? 1 : 0;
            rec.flags &= (uint16_t)~kAReg;
            break;
        case Enc::DruleProto:
            // The two names become their IP protocol numbers. Any other operand keeps the value
            // and register flag of the general step.
            if (srcname == "tcp" || srcname == "udp") {
                rec.a = srcname == "tcp" ? 6 : 17;
                rec.flags &= (uint16_t)~kAReg;
            }
            break;
        case Enc::Signal:
            if (P->event_rule)
                errf(P, "cannot signal another event from inside an event rule");
            rec.a = lookup(&P->events, srcname);
            if (rec.a < 0)
                errf(P, "event name '%s' not defined", srcname.c_str());
            rec.flags &= (uint16_t)~kAReg;
            break;
        case Enc::EditString:
        case Enc::EditNumber: {
            // Edit strings are addressed relative to an open filter, and a definition body lies
            // outside that, so these mnemonics are refused there.
            if (def_body(P)) {
                errf(P, "unrecognised instruction");
                checks = false;
                break;
            }
            uint32_t low;
            if (m->enc == Enc::EditString) {
                int32_t rel = filter_string(P, op1);
                if (rel > 255)
                    errf(P, "per filter string data limit exceeded");
                // A failed decode was already reported by addprocstr and is encoded as offset 0.
                low = rel < 0 ? 0 : (uint32_t)rel & 0xffff;
            } else {
                low = (uint32_t)(src ? src->val : 0) & 0xffff;
            }
            // The position goes in the upper half and the string offset or number in the lower:
            // offset 12 with position -4 gives 0xfffc000c. If the second operand is a register,
            // the upper half is its number and kAReg says so.
            rec.a = (int32_t)((((uint32_t)second & 0xffff) << 16) | low);
            rec.flags &= (uint16_t)~kAReg;
            if (op2 && op2->reg())
                rec.flags |= kAReg;
            break;
        }
        case Enc::TokCmp:
            if (def_body(P)) {
                errf(P, "unrecognised instruction");
                checks = false;
            }
            break;
        }
    }

    if (checks) {
        // Dropping bit 0x80 makes the negated form share the context rule of the plain one. Each
        // opbar entry has one bit per state, and the range test on state keeps the shift defined.
        unsigned base = rec.op & 0x7f;
        if (base < P->opbar.size() && P->state >= 0 && P->state < 32 &&
            (P->opbar[base] >> P->state & 1))
            errf(P, "instruction not allowed in this context");
        // Negation flips bit 0x80, so it must precede the opcheck test, which then refuses an
        // instruction whose negated form has no row in the opcode table.
        if (st.negated)
            rec.op ^= 0x80;
        if (rec.op >= P->opcheck.size() || !P->opcheck[rec.op])
            errf(P, "internal op table check failed, instruction %s", st.mnemonic.c_str());
    }
    // Pushed even after errors, so that later slots and jump targets keep their numbering.
    P->ops.push_back(rec);
    P->ops.insert(P->ops.end(), extra.begin(), extra.end());
    P->payload_content = true;
}

} // namespace

bool kvx_text_is_code(const kvx_pinfo *P) {
    return P->depth > 0 || P->code_rule;
}

// Each piece is split by itself: a statement or quoted string cannot continue into the next call.
void kvx_code_text(kvx_pinfo *P, const char *s, size_t n) {
    if (!kvx_text_is_code(P)) {
        between_elements(P, s, n);
        return;
    }
    size_t pos = 0;
    Statement st;
    while (next_statement(s, n, &pos, &st)) {
        // A lone "!" or an empty pair of quotes leaves nothing to encode and is skipped.
        if (!st.mnemonic.empty() || !st.ops.empty())
            assemble(P, st);
        st = Statement{};
    }
}

// The text is decoded completely into a local buffer before the pool is touched, so a failing
// string adds no partial entry here.
int32_t addprocstr(kvx_pinfo *P, const char *t, size_t len) {
    std::string out;
    size_t i = 0;
    while (i < len) {
        char c = t[i];
        if (c == '|') {
            // hexpipe decodes the hex section into out and returns the index at which to go on, or
            // a negative value on failure.
            long next = hexpipe(P, t, len, i, &out);
            if (next < 0)
                return -1;
            i = (size_t)next;
        } else if (c == '\\') {
            if (i + 1 >= len) {
                errf(P, "missing escape char");
                return -1;
            }
            char e = t[i + 1];
            if (e == '"' || e == '\\' || e == '|') {
                out.push_back(e);
                i += 2;
            } else if (e == 'n' || e == 'r') {
                out.push_back(e == 'n' ? '\n' : '\r');
                i += 2;
            } else if (e == 'x') {
                // A hex escape takes four characters, so the last digit at i + 3 must exist. \x41
                // becomes 4 * 16 + 1 = 65.
                if (i + 3 >= len) {
                    errf(P, "missing hex byte");
                    return -1;
                }
                int hi = kvx_hexdigit(t[i + 2]), lo = kvx_hexdigit(t[i + 3]);
                if (hi < 0 || lo < 0) {
                    errf(P, "invalid hex byte");
                    return -1;
                }
                out.push_back((char)(hi << 4 | lo));
                i += 4;
            } else {
                errf(P, "unrecognised escape char");
                return -1;
            }
        } else {
            out.push_back(c);
            i++;
        }
        // Tested after each step, so the length is known to fit the one byte cast below.
        if (out.size() > kMaxEditString) {
            errf(P, "edit string too long");
            return -1;
        }
    }
    // The length byte goes in first and its offset is the result. A length is needed in place of a
    // terminator because \x00 may put a zero byte in the middle.
    uint8_t n = (uint8_t)out.size();
    int32_t off = addstrn(P, &n, 1);
    addstrn(P, out.data(), out.size());
    return off;
}
