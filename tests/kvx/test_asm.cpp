// The rule instruction assembler: statements to instruction records,
// table forms, pragmas, edit strings, and the opcode tables the compile
// prepares; through kvc, code in a context, refused and compiled.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "asm_code.h"
#include "asm_optab.h"
#include "cfg_assemble.h"
#include "kvc.h"
#include "kvx_layout.h"
#include "kvx_test_util.h"

namespace {

// Feeds rule code to the assembler and compares what it leaves behind: instruction records, pooled
// strings, the current tag and the error text. prepared() sets up a compile state with the opcode
// tables loaded, feed() hands it text and returns what was printed, and the test then reads the
// state. Records, strings and tags pile up in that state, so a case that counts them from the
// start has to call prepared() again. The tests near the end send whole documents through kvc or
// compile_doc instead, to check reported positions, output files and the finished tables.
struct Ins {
    uint16_t op, flags;
    int32_t a, b;
};
// The expected record goes on the left and the assembled one on the right; no overload is given
// here for the other order.
bool operator==(const Ins &x, const kvx_insn &y) {
    return x.op == y.op && x.flags == y.flags && x.a == y.a && x.b == y.b;
}
// Prints a record in the notation of the expected tables, op and flags in hex and the operands in
// decimal, so a failure can be compared by eye. With fields as wide as those of Ins the text takes
// at most 42 characters.
std::string show(const kvx_insn &i) {
    char buf[64];
    snprintf(buf, sizeof buf, "{0x%x, 0x%x, %d, %d}", i.op, i.flags, i.a, i.b);
    return buf;
}

// Where code stands: a filter's rule (kind 3) or a context body (kind 2).
enum class Where { FilterRule, Context, BetweenElements };

// A compile state as the reader has it inside an element, with the opcode
// tables prepared and instruction 0 in place.
kvx_pinfo *prepared(Where w) {
    kvx_pinfo *P = test_state();
    kvx_reader_reset(P, nullptr);
    // After this the pool holds one byte, so the first string lands at offset 1 and offset 0 never
    // names a string.
    kvx_pool_init(&P->strpool);
    // Takes index 0, which is why the tests look for the first fed statement at ops[1].
    kvx_emit(P, KVX_OP_BREAK, 0, 0);
    kvx_optables_init(P);
    if (w == Where::Context) {
        // In this state the code counts as a context body, where filter instructions are refused.
        P->state = KVX_ST_CONTEXT;
        P->depth = 1;
    } else {
        P->state = KVX_ST_PAYLOAD;
        // Entry 1 serves as the current filter; EditStrings sets its strstart before using replace
        // and insert.
        P->flt.resize(2);
        P->code_rule = w == Where::FilterRule;
    }
    return P;
}

// Returns what this one call printed. The state is not reset, so a second call continues where the
// first ended.
std::string feed(kvx_pinfo *P, const std::string &text) {
    ::testing::internal::CaptureStderr();
    kvx_code_text(P, text.data(), text.size());
    return ::testing::internal::GetCapturedStderr();
}

// want lists the records expected after instruction 0, and err is the complete error output, empty
// for silence.
struct LineCase {
    std::string text;
    Where where;
    std::vector<Ins> want;
    std::string err;
};

// Negation adds 0x80 to the op, as in 0x02 for eq and 0x82 for !eq. The target register sits in
// the top four bits of the flags, with c registers counted from 8, so c3 gives 0xb000. A register
// as source sets 0x800 and puts its number into a: "add c3 t2" becomes flags 0xb800 and a = 2.
TEST(KvxAssembler, StatementToRecord) {
    const std::string s255(255, 'e');
    // Two small operands share the field a. For copy, delete and fill the later one goes into the
    // upper 16 bits, so "delete 5 10" gives 0xa0005; for strset and strsubstr the first is shifted
    // by 8, so "strset r1 2 3" gives 0x203. A jump stores its own index plus the distance: "jump
    // 3" at index 1 gives 4. Each plain pg takes the next number, hence 1 and 2.
    const LineCase cases[] = {
        {"!eq r1 5", Where::FilterRule, {{0x82, 0x1000, 5, 0}}, ""},
        {"eq r1 r2", Where::FilterRule, {{0x02, 0x1800, 2, 0}}, ""},
        {"!add r1 2",
         Where::FilterRule,
         {{0x8b, 0x1000, 2, 0}},
         "0: error: internal op table check failed, instruction add\n"},
        {"load r2 7", Where::FilterRule, {{0x15, 0x2000, 7, 0}}, ""},
        {"loadimm r2 7", Where::FilterRule, {{0x15, 0x2000, 7, 0}}, ""},
        {"setstate 9", Where::FilterRule, {{0x15, 0, 9, 0}}, ""},
        {"loadbe r1 3", Where::FilterRule, {{0x1a, 0x1000, 0, 0}}, "0: error: invalid load size\n"},
        {"loadbe r1 2 r3", Where::FilterRule, {{0x18, 0x1800, 3, 0}}, ""},
        {"loadle r1 4 12", Where::FilterRule, {{0x1b, 0x1000, 12, 0}}, ""},
        {"loadle r1 2", Where::FilterRule, {{0x19, 0x1000, 0, 0}}, ""},
        {"counter 5",
         Where::FilterRule,
         {{0x45, 0, 5, 0}},
         "0: error: internal op table check failed, instruction counter\n"},
        {"jump 0", Where::FilterRule, {{0x40, 0, 1, 0}}, "0: note: invalid non forward jump\n"},
        {"jump 3", Where::FilterRule, {{0x40, 0, 4, 0}}, ""},
        {"modinsert uri 7", Where::FilterRule, {{0x46, 0x5000, 7, 0}}, ""},
        {"modinsert zed r1", Where::FilterRule, {{0x46, 0x6000, 0, 0}}, ""},
        {"modinsert nosuch 1",
         Where::FilterRule,
         {{0x46, 0, 1, 0}},
         "0: error: unrecognised module/type name\n"},
        {"copy 1 2 3", Where::FilterRule, {{0x2e, 0, 0x30002, 0}}, ""},
        {"copy 1 0x12345 1", Where::FilterRule, {{0x2e, 0, 0x12345, 0}}, ""},
        {"strset r1 2 3", Where::FilterRule, {{0x52, 0x1000, 0x203, 0}}, ""},
        {"strsubstr r1 1 255", Where::FilterRule, {{0x55, 0x1000, 0x1ff, 0}}, ""},
        {"add r8 1", Where::FilterRule, {{0x0b, 0, 0, 0}}, "0: error: invalid register\n"},
        {"add r1x 1", Where::FilterRule, {{0x0b, 0, 0, 0}}, "0: error: invalid register r1x\n"},
        {"add c3 t2", Where::FilterRule, {{0x0b, 0xb800, 2, 0}}, ""},
        {"skip r4", Where::FilterRule, {{0x3e, 0x4800, 4, 0}}, ""},
        {"break", Where::FilterRule, {{0x01, 0, 0, 0}}, ""},
        {"pgall", Where::FilterRule, {{0x25, 0, 255, 0}}, ""},
        {"pgnotall", Where::FilterRule, {{0xa5, 0, 255, 0}}, ""},
        {"!pgcnteq r1 2", Where::FilterRule, {{0xa5, 0x1000, 2, 0}}, ""},
        {"!pgcntne r1 2", Where::FilterRule, {{0x25, 0x1000, 2, 0}}, ""},
        {"pg; pg", Where::FilterRule, {{0x21, 0, 1, 0}, {0x21, 0, 2, 0}}, ""},
        {"ifopen uri", Where::FilterRule, {{0x3d, 0, 2, 0}}, ""},
        {"!ifopen 3", Where::FilterRule, {{0xbd, 0, 3, 0}}, ""},
        {"!open 3",
         Where::FilterRule,
         {{0xb9, 0, 3, 0}},
         "0: error: internal op table check failed, instruction open\n"},
        {"drule_proto udp", Where::FilterRule, {{0x5f, 0, 17, 0}}, ""},
        {"drule_incoming true", Where::FilterRule, {{0x61, 0, 1, 0}}, ""},
        {"drule_alloc a; drule_alloc b; drule_alloc a",
         Where::FilterRule,
         {{0x58, 0, 65537, 0}, {0x58, 0, 65538, 0}, {0x58, 0, 65537, 0}},
         ""},
        {"lexregion nosuch",
         Where::FilterRule,
         {{0x44, 0, -1, 0}, {0x3a, 0, 0, 0}, {0x47, 0, 1, 0}},
         "0: error: lex type not defined\n"},
        {"call nosub", Where::FilterRule, {{0x3f, 0, -1, 0}}, "0: error: sub name not found\n"},
        {"signal ev",
         Where::FilterRule,
         {{0x70, 0, -1, 0}},
         "0: error: event name 'ev' not defined\n"},
        {"gloadvar r1 g",
         Where::FilterRule,
         {{0x1e, 0x1000, -1, 0}},
         "0: error: undefined variable name g\n"},
        {"frob 1", Where::FilterRule, {{0, 0, 1, 0}}, "0: error: unrecognised instruction\n"},
        {"delete 5 10", Where::FilterRule, {{0x2d, 0, 0xa0005, 0}}, ""},
        {"fill 5 r2", Where::FilterRule, {{0x2b, 0x800, 0x20005, 0}}, ""},
        // Kinds: the editing and logging instructions belong to filters.
        {"log \"x\"",
         Where::Context,
         {{0x37, 0, 1, 0}},
         "0: error: instruction not allowed in this context\n"},
        {"drop \"x\"",
         Where::Context,
         {{0x33, 0, 1, 0}},
         "0: error: instruction not allowed in this context\n"},
        {"replace \"x\" 1",
         Where::Context,
         {{0x2a, 0, 1, 0}},
         "0: error: unrecognised instruction\n"},
        {"tokcmp", Where::Context, {{0, 0, 0, 0}}, "0: error: unrecognised instruction\n"},
        {"pg",
         Where::Context,
         {{0x21, 0, 1, 0}},
         "0: error: can't use 'pg' in sub, use explicit pgset instead\n"},
        {"startcount r1",
         Where::Context,
         {{0x31, 0x1800, 1, 0}},
         "0: error: cannot use startcount in sub\n"
         "0: error: instruction not allowed in this context\n"},
        {"add 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", Where::FilterRule, {{0x0b, 0, 1, 0}}, ""},
        {"add 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17",
         Where::FilterRule,
         {{0x0b, 0, 1, 0}},
         "0: error: cmd too long in one line\n"},
    };
    for (const LineCase &c : cases) {
        kvx_pinfo *P = prepared(c.where);
        std::string err = feed(P, c.text + "\n");
        // No document is being read here, so the messages carry the position 0.
        EXPECT_EQ(err, c.err) << c.text;
        // Instruction 0 accounts for the extra one. Refused statements still leave records: "frob
        // 1" leaves one with op 0, and "lexregion nosuch" leaves three. The size is asserted first
        // so that the loop cannot index past the end.
        ASSERT_EQ(P->ops.size(), c.want.size() + 1) << c.text;
        for (size_t k = 0; k < c.want.size(); k++)
            EXPECT_TRUE(c.want[k] == P->ops[k + 1])
                << c.text << ": record " << k << " is " << show(P->ops[k + 1]);
    }
}

TEST(KvxAssembler, RecordsSerializeBigEndian) {
    kvx_pinfo *P = prepared(Where::FilterRule);
    // c7 is register 8 + 7 = 15, hence the flag byte 0xf0, and -2 is stored as 0xfffffffe. In the
    // second statement both operands are registers, which sets 0x800 and 0x400 beside table number
    // 3 and gives 0x3c00.
    feed(P, "!eq c7 -2\ntable_set t3 r1 r2\n");
    ASSERT_EQ(P->ops.size(), 3u);
    uint8_t out[12];
    // A record takes 12 bytes, high byte first: two for op, two for flags and four for each
    // operand.
    kvx::ser_insn(out, &P->ops[1], sizeof out);
    const uint8_t eq[12] = {0x00, 0x82, 0xf0, 0x00, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(out, eq, 12));
    kvx::ser_insn(out, &P->ops[2], sizeof out);
    const uint8_t ts[12] = {0x00, 0x75, 0x3c, 0x00, 0, 0, 0, 1, 0, 0, 0, 2};
    EXPECT_EQ(0, memcmp(out, ts, 12));
}

TEST(KvxAssembler, TableForms) {
    // The first argument goes into the top four bits of the flags, 0x800 marks the second as a
    // register or table and 0x400 the third. So "table_first t1 t2 r3" gives 0x1000 + 0x800 +
    // 0x400 = 0x1c00 with operands 2 and 3. Arguments of the wrong type are reported one by one,
    // not just the first.
    const LineCase cases[] = {
        {"table_get t1 \"k\" r2", Where::FilterRule, {{0x74, 0x1400, 1, 2}}, ""},
        {"table_set t1 r5 9", Where::FilterRule, {{0x75, 0x1800, 5, 9}}, ""},
        {"table_first t1 t2 r3", Where::FilterRule, {{0x77, 0x1c00, 2, 3}}, ""},
        {"packet_debug r3", Where::FilterRule, {{0x6f, 0x3000, 0, 0}}, ""},
        {"packet_debug 5", Where::FilterRule, {{0x6f, 0, 0, 0}}, "0: error: dst not reg\n"},
        {"table_get t1 \"k\"",
         Where::FilterRule,
         {{0x74, 0x1000, 1, 0}},
         "0: error: incorrect 2 args for table_get (requires 3)\n"},
        {"table_set r1 \"k\" 5",
         Where::FilterRule,
         {{0x75, 0x1000, 1, 5}},
         "0: error: invalid arg 1 type for table_set\n"},
        {"table_find t1 5 r2",
         Where::FilterRule,
         {{0x76, 0x1400, 5, 2}},
         "0: error: invalid arg 2 type for table_find\n"
         "0: error: invalid arg 3 type for table_find\n"},
        {"table_next 1 2 3",
         Where::FilterRule,
         {{0x78, 0, 2, 3}},
         "0: error: invalid arg 1 type for table_next\n"
         "0: error: invalid arg 2 type for table_next\n"
         "0: error: invalid arg 3 type for table_next\n"
         "0: error: dst not reg\n"},
    };
    for (const LineCase &c : cases) {
        kvx_pinfo *P = prepared(c.where);
        EXPECT_EQ(feed(P, c.text + "\n"), c.err) << c.text;
        // A refused table statement also leaves exactly one record, so later indexes do not shift.
        ASSERT_EQ(P->ops.size(), 2u) << c.text;
        EXPECT_TRUE(c.want[0] == P->ops[1]) << c.text << ": " << show(P->ops[1]);
    }
}

TEST(KvxAssembler, StatementSplitter) {
    kvx_pinfo *P = prepared(Where::FilterRule);
    // A semicolon splits statements even within a comment, but not inside quotes, where "#" is
    // plain text as well. The line with just a tab adds nothing.
    std::string err = feed(P, "  # a comment line; add r1 1\n"
                              "eq r1 1; eq r2 2 # c; eq r3 3\n"
                              "\t\n"
                              "log \"a;b # c\"; log \"q\\\"x\"\n"
                              "log \"open\n");
    // A missing end quote is a note and not an error; the statement is still assembled.
    EXPECT_EQ(err, "0: note: missing end quote on cmd log\n");
    const Ins want[] = {
        {0x0b, 0x1000, 1, 0}, // the ";" inside the comment starts a statement
        {0x02, 0x1000, 1, 0}, {0x02, 0x2000, 2, 0}, {0x02, 0x3000, 3, 0},
        {0x37, 0, 1, 0},      {0x37, 0, 9, 0},      {0x37, 0, 14, 0},
    };
    // Seven statements and instruction 0.
    ASSERT_EQ(P->ops.size(), 8u);
    for (size_t k = 0; k < 7; k++)
        EXPECT_TRUE(want[k] == P->ops[k + 1]) << k << ": " << show(P->ops[k + 1]);
    const char *pool = reinterpret_cast<const char *>(P->strpool.data());
    // The strings lie one after another with a zero byte each: 7 characters from offset 1 put the
    // next at 1 + 8 = 9, and 4 characters there put the third at 9 + 5 = 14.
    EXPECT_STREQ(pool + 1, "a;b # c");
    EXPECT_STREQ(pool + 9, "q\\\"x"); // the backslash stays as written
    // The unclosed string runs to the end of the text and keeps the newline.
    EXPECT_STREQ(pool + 14, "open\n");
}

TEST(KvxAssembler, EditStrings) {
    struct Case {
        std::string lit;
        std::string bytes; // empty with err
        std::string err;
    };
    // The length is kept in one byte, so 255 characters fit and 256 are refused. Between pipes
    // stand hex bytes, with blanks or dashes allowed between them, and a zero byte is legal
    // because the length, not a terminator, marks the end.
    const Case cases[] = {
        {std::string(255, 'e'), std::string(255, 'e'), ""},
        {std::string(256, 'e'), "", "0: error: edit string too long\n"},
        {"a\\x41\\n\\r\\\\\\|\\\"|42 43-44|", "aA\n\r\\|\"BCD", ""},
        {"|00|", std::string(1, '\0'), ""},
        {"\\q", "", "0: error: unrecognised escape char\n"},
        {"ab\\", "", "0: error: missing escape char\n"},
        {"\\x4", "", "0: error: missing hex byte\n"},
        {"\\xg1", "", "0: error: invalid hex byte\n"},
        {"|41", "", "0: error: unterminated hexpipe\n"},
        {"|4z|", "", "0: error: parse error in hexpipe\n"},
    };
    for (const Case &c : cases) {
        kvx_pinfo *P = prepared(Where::FilterRule);
        ::testing::internal::CaptureStderr();
        // The literal is passed without its surrounding quotes and in its raw form; escapes and
        // hex pipes are resolved in this call.
        int32_t off = addprocstr(P, c.lit.data(), c.lit.size());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.lit;
        if (!c.err.empty()) {
            EXPECT_EQ(off, -1) << c.lit;
            // The one byte is what pool setup leaves, so a literal that fails midway must not have
            // added any bytes.
            EXPECT_EQ(P->strpool.size(), 1u) << c.lit << ": nothing half-written";
            continue;
        }
        ASSERT_GT(off, 0);
        // A length byte at off and then the bytes themselves, with no zero byte behind them.
        ASSERT_EQ(P->strpool.size(), (size_t)off + 1 + c.bytes.size());
        EXPECT_EQ(P->strpool[(size_t)off], c.bytes.size());
        EXPECT_EQ(std::string(P->strpool.begin() + off + 1, P->strpool.end()), c.bytes);
    }

    // Through strload: the edit string behind its plain pooled copy.
    kvx_pinfo *P = prepared(Where::FilterRule);
    EXPECT_EQ(feed(P, "strload r1 \"ab|43|\"\n"), "");
    ASSERT_EQ(P->ops.size(), 2u);
    // The plain copy takes offsets 1 to 7, six characters and a zero byte, so the edit string
    // starts at 8. Its length is 3 because |43| stands for one byte.
    EXPECT_EQ(P->ops[1].a, 8); // after 0x1C and "ab|43|\0"
    EXPECT_EQ(P->strpool[8], 3);

    // replace: the offset counts from the filter's first string.
    P = prepared(Where::FilterRule);
    P->flt[1].strstart = 1;
    EXPECT_EQ(feed(P, "replace \"xy\" r3\n"), "");
    // The plain "xy" fills offsets 1 to 3 and the edit string starts at 4. Less strstart 1 this is
    // 3, kept in the lower 16 bits of a; register 3 goes into the upper 16, and 0x800 marks it as
    // a register.
    EXPECT_TRUE((Ins{0x2a, 0x800, (3 << 16) | 3, 0}) == P->ops[1]) << show(P->ops[1]);
    P = prepared(Where::FilterRule);
    P->flt[1].strstart = 1;
    std::string big = "\"" + std::string(200, 'z') + "\"";
    // Two strings of 200 characters in one filter exceed the limit between them, and the message
    // appears once.
    EXPECT_EQ(feed(P, "insert " + big + " 0; insert " + big + " 0\n"),
              "0: error: per filter string data limit exceeded\n");
}

TEST(KvxAssembler, Pragmas) {
    struct Case {
        std::string text;
        int tag;   // current tag after it
        int named; // a tag whose name is checked, or -1
        std::string name;
        std::string err;
    };
    const Case cases[] = {
        {"#pragma declare_tag(5, \"five\")", 0, 5, "five", ""},
        {"   #pragma declare_tag(5, \"five\")", 0, 5, "",
         "0: error: syntax error in declare_tag pragma\n"},
        {"#pragma declare_tag(5, \"five", 0, 5, "",
         "0: error: syntax error in declare_tag pragma\n"},
        {"#pragma declare_tag(16, \"x\")", 0, 1, "x",
         "0: error: invalid tag value\n0: error: tag name already defined\n"},
        {"#pragma declare_tag(2, \"uri\")", 0, 2, "uri", ""},
        {"#pragma use_tag(\"uriquery\")", 3, -1, "", ""},
        {"#pragma use_tag(\"URI\")", 2, -1, "", ""},
        {"#pragma use_tag(\"\")", 0, -1, "", ""},
        {"#pragma use_tag(\"nosuch\")", 0, -1, "", "0: error: invalid tag name\n"},
        {"#pragma use_tag uri", 0, -1, "", "0: error: syntax error in use_tag pragma\n"},
        {"#pragma tag(7)", 7, -1, "", ""},
        {"#pragma tag(16)", 0, -1, "", "0: error: tag out of range\n"},
        {"#pragma tag 7", 0, -1, "", "0: error: syntax error in tag pragma\n"},
        {"#pragma once", 0, -1, "", "note: unrecognised pragma #pragma once\n"},
        {"  # just a comment", 0, -1, "", ""},
        {"   ", 0, -1, "", ""},
        {"stray words", 0, -1, "", "0: note: spurious non comment text between elements\n"},
    };
    for (const Case &c : cases) {
        kvx_pinfo *P = prepared(Where::BetweenElements);
        EXPECT_EQ(feed(P, c.text + "\n"), c.err) << c.text;
        EXPECT_EQ(P->cur_tag, c.tag) << c.text;
        if (c.named >= 0) {
            EXPECT_EQ(P->tag_names[c.named], c.name) << c.text;
        }
        EXPECT_EQ(P->ops.size(), 1u) << c.text << ": pragmas emit nothing";
    }
    // A declared name selects its tag.
    kvx_pinfo *P = prepared(Where::BetweenElements);
    feed(P, "#pragma declare_tag(9, \"mine\")\n");
    // Uses the same state as the declaration above, since a fresh one would not know the name; the
    // capital letter also covers matching by case.
    feed(P, "#pragma use_tag(\"Mine\")\n");
    EXPECT_EQ(P->cur_tag, 9);
}

TEST(KvxOpTables, PreparedFromTheOpcodeTable) {
    kvx_pinfo *P = prepared(Where::FilterRule);
    // The table is indexed by the full op with negation included. The 122 plain ops end at 121,
    // and 121 + 128 = 249 is the last index.
    ASSERT_EQ(P->opcheck.size(), 250u);
    int defined = 0;
    for (uint8_t f : P->opcheck)
        defined += f;
    // The entries are 0 or 1, so their sum is the number of defined ops.
    EXPECT_EQ(defined, 126);
    for (const kvx_oprow &r : opinit_tab)
        EXPECT_EQ(P->opcheck[r.op], 1) << r.name;
    EXPECT_EQ(P->opcheck[0x42], 0); // the symbolic jump
    // This is why "counter 5" and "!add r1 2" fail the internal check in StatementToRecord: their
    // ops have no mark here.
    EXPECT_EQ(P->opcheck[0x45], 0); // counter
    EXPECT_STREQ(opinit_tab[0].name, "NOP");
    EXPECT_STREQ(opinit_tab[3].name, "!EQ");
    EXPECT_STREQ(opinit_tab[62].name, "IFTHEN");
    EXPECT_STREQ(opinit_tab[125].name, "TABLE_ENDFOR");

    // Plain ops only; the negated ones have no entries of their own.
    ASSERT_EQ(P->opbar.size(), 122u);
    const uint16_t filter_only[] = {0x37, 0x38, 0x33, 0x31, 0x2a, 0x2b, 0x2c, 0x2d};
    for (unsigned op = 0; op < 122; op++) {
        bool bar =
            std::find(std::begin(filter_only), std::end(filter_only), op) != std::end(filter_only);
        // A set bit bars the kind of that number. 0xfffffff7 has just bit 3 clear, so these ops
        // are left to kind 3, the filter rule, and 0 bars nothing.
        EXPECT_EQ(P->opbar[op], bar ? 0xfffffff7u : 0u) << op;
    }
    EXPECT_EQ(P->parsemap.m.size(), 6u);
    // The value is the position among the six table forms, 0 to 5.
    EXPECT_EQ(smap_find(&P->parsemap, "table_set"), 0);
    EXPECT_EQ(smap_find(&P->parsemap, "table_next"), 5);
    // The first name given to drule_alloc takes this number, the first above the real ports that
    // the assembler hands out.
    EXPECT_EQ(P->next_dyn, 65537);
}

// --- through kvc ---------------------------------------------------------

TEST(KvxAssemblerKvc, ContextCodeReportsByLineAndPayloadIsRefused) {
    TempRoot t;
    write_file(t.path("bad.xml"), fset("<context id=\"1\" name=\"c\">\n"
                                       "  load r1 5\n"
                                       "  log \"x\"\n"
                                       "  !add r1 1\n"
                                       "</context>\n"));
    RunResult r = run_prog({KVC_BIN, "-r", "-c", "bad.xml"}, t.dir);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "4: error: context=\"c\": instruction not allowed in this context\n"
                     "5: error: context=\"c\": internal op table check failed, instruction add\n"
                     "2 errors during parsing\n");
    EXPECT_FALSE(file_exists(t.path("bad.hnf")));

    write_file(t.path("code.xml"),
               fset("<context id=\"1\" name=\"c\">\n  load r1 5\n</context>\n"));
    r = run_prog({KVC_BIN, "-r", "-c", "code.xml"}, t.dir);
    EXPECT_EQ(r.rc, 0) << r.err;
    // Instruction 0 and the one load.
    EXPECT_NE(r.err.find("total subops 2\n"), std::string::npos) << r.err;
    EXPECT_TRUE(file_exists(t.path("code.hnf")));
    // The -A option lists hidden names too, so a leftover temporary file would show. The failed
    // first document appears as bad.xml alone, without an output file.
    RunResult ls = run_prog({"/bin/sh", "-c", "ls -A | sort"}, t.dir);
    EXPECT_EQ(ls.out, "bad.xml\ncode.hnf\ncode.xml\nroot\n") << "no temporary file";

    // Pragmas and contexts without code are no payload content.
    write_file(t.path("plain.xml"), fset("<filter name=\"f\">\n#pragma tag(3)\n</filter>\n"
                                         "<context id=\"2\" name=\"d\"></context>\n"));
    r = run_prog({KVC_BIN, "-r", "-c", "plain.xml"}, t.dir);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(file_exists(t.path("plain.hnf")));
}

// Through the reader, text is handled line by line: a pragma at the start
// of its line names the tag, an indented one is refused.
TEST(KvxAssemblerKvc, PragmasByLine) {
    TempRoot t;
    write_file(t.path("p.xml"), fset("<filter name=\"f\">\n"
                                     "#pragma declare_tag(5, \"five\")\n"
                                     "  #pragma declare_tag(6, \"six\")\n"
                                     "#pragma use_tag(\"five\")\n"
                                     "#pragma tag(16)\n"
                                     "</filter>\n"));
    RunResult r = run_prog({KVC_BIN, "-r", "-c", "p.xml"}, t.dir);
    EXPECT_EQ(r.rc, 1);
    // The messages name the filter with rule 0, as no rule has been opened in it.
    EXPECT_EQ(r.err, "4: error: filter=\"f\" rule=0: syntax error in declare_tag pragma\n"
                     "6: error: filter=\"f\" rule=0: tag out of range\n"
                     "2 errors during parsing\n");
}

TEST(KvxAssemblerKvc, InstructionsOfAContextReachTheRecords) {
    kvx_topcfg top{};
    compile_doc(fset("<context id=\"1\" name=\"c\">\n  load r1 5; jump 1\n</context>\n"), &top);
    // Instruction 0, the load and the jump; the semicolon makes two statements of one line.
    ASSERT_EQ(top.rules->ninsns, 3);
    EXPECT_TRUE((Ins{0x15, 0x1000, 5, 0}) == top.rules->insns[1]);
    // The jump stands at index 2, so a distance of 1 is stored as 3.
    EXPECT_TRUE((Ins{0x40, 0, 3, 0}) == top.rules->insns[2]);
    // The context keeps the index of its first instruction, which is 1 because instruction 0 is
    // already taken.
    EXPECT_EQ(top.rules->contexts[1].code, 1u);
    EXPECT_TRUE(test_state()->payload_content);
    EXPECT_TRUE(test_state()->opcheck.empty()); // cleared after the parse
    // The records are read through top.rules, so the release has to come after the last check.
    kvx_config_free(&top);
}

} // namespace
