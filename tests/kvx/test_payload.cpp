// Payload filters: rule and event records, variables, options, the control
// elements of rule code, and the determinism of what the parsers collect.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "asm_optab.h"
#include "cfg_assemble.h"
#include "kvx_layout.h"
#include "kvx_test_util.h"
#include "pay_filters.h"

namespace {

// Compiles a document for the life of the object and frees the configuration at the end of scope.
// The tables that end up in the configuration are read through rt(). What stays in the parser,
// such as the rules of each tag, is read through test_state(), which holds the results of the
// latest compile only, so a test must look at it before it compiles again.
struct Compiled {
    kvx_topcfg top{};
    explicit Compiled(const std::string &xml) { compile_doc(xml, &top); }
    ~Compiled() { kvx_config_free(&top); }
    const kvx_ruletab &rt() const { return *top.rules; }
};

const std::string kTcpType = "<conType ctype=\"1\" tcp=\"1\" port=\"80\" name=\"web\">\n"
                             "<event name=\"e1\"/>\n<event name=\"e2\"/>\n</conType>\n";

// The body starts on a line of its own. The default id 7 also shows up as the prefix of the
// filter's variable names, as in 7:n, so tests that look variables up depend on it.
std::string filter(const std::string &body, const std::string &attrs = "ctype=\"1\" id=\"7\"") {
    return "<filter name=\"f\" " + attrs + ">\n" + body + "</filter>\n";
}

// Reads a document without the compile's end (which stops at errors), so
// that a test can look at what was collected after an error.
struct ReadOnly {
    // The tables are allocated by the constructor and freed by the destructor, while P is the
    // shared parser state. Its collected instructions can be read through P as long as this object
    // lives.
    kvx_topcfg top{};
    std::string err;
    kvx_pinfo *P = test_state();
    explicit ReadOnly(const std::string &xml) {
        top.rules = static_cast<kvx_ruletab *>(calloc(1, sizeof(kvx_ruletab)));
        top.pkt = static_cast<kvx_pkttab *>(calloc(1, sizeof(kvx_pkttab)));
        // The reset ties the parser state to this object's tables, so the tables must be allocated
        // before it. The instruction tables are set up after the reset and before the first line
        // of the document is read.
        kvx_reader_reset(P, &top);
        kvx_optables_init(P);
        // A memory BIO reads straight from the string's buffer without a copy. That is enough
        // here, because the BIO is freed before the constructor returns and the string outlives
        // the call.
        BIO *b = BIO_new_mem_buf(xml.data(), (int)xml.size());
        ::testing::internal::CaptureStderr();
        kvx_read_document(P, b);
        err = ::testing::internal::GetCapturedStderr();
        BIO_free(b);
    }
    // The parser state is reset to no configuration first and the tables are freed second, so that
    // the shared state is not left tied to freed memory for the next test.
    ~ReadOnly() {
        kvx_reader_reset(P, nullptr);
        kvx_config_free(&top);
    }
};

TEST(KvxPayload, RuleRecordBytes) {
    Compiled c(fset(kTcpType + filter("<rule pat=\"ab|43|\" dist=\"5,10\" case=\"1\" state=\"3\" "
                                      "cmask=\"2\" ctest=\"1\">\nload r1 1\n</rule>\n")));
    const kvx_pinfo *P = test_state();
    ASSERT_EQ(P->tag_rules[0].size(), 1u);
    const kvx_rule &r = P->tag_rules[0][0];
    uint8_t out[32];
    kvx::ser_rule(out, &r, sizeof out);
    const uint8_t *pool = c.rt().strpool;
    // A pattern is an offset into the string pool and is read here by its length, not up to a
    // terminator. Hex between bars becomes raw bytes: 43 is the letter C, so the seven characters
    // written give three stored bytes.
    EXPECT_EQ(std::string((const char *)pool + r.pat, 3), "abC");
    // Serial 0, type 1, length 3; the pattern; code at 1; dist 5,10; no
    // skips or gap; state 3; cmask 2 and ctest 1, bits 37 (case) and 33 (tcp).
    const uint8_t p0 = (uint8_t)(r.pat >> 24), p1 = (uint8_t)(r.pat >> 16),
                  p2 = (uint8_t)(r.pat >> 8), p3 = (uint8_t)r.pat;
    // Numbers are written with the high byte first. The flag word fills bytes 24 to 31, so byte 27
    // holds bits 39 to 32, and bits 37 and 33 give 0x20 + 0x02 = 0x22. The byte before it, 0x21,
    // comes from cmask 2 and ctest 1.
    const uint8_t want[32] = {0, 0, 1, 3, p0, p1, p2, p3, 0, 0, 0,    1,    0, 5, 0, 10,
                              0, 0, 0, 0, 0,  0,  3,  0,  0, 0, 0x21, 0x22, 0, 0, 0, 0};
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(out[i], want[i]) << i;
    // A tag 0 rule marks its application type's record.
    EXPECT_NE(c.rt().apprecs[0].flags & KVX_APP_TAG0_RULES, 0u);
    EXPECT_EQ(c.rt().apprecs[0].flags & KVX_APP_TAG1_RULES, 0u);
    // Entry 0 is always taken, so one filter with rules makes two definitions. The descriptor
    // count is the highest tag in use plus one, here tag 0.
    EXPECT_EQ(c.rt().nfltdefs, 2);
    EXPECT_EQ(c.rt().ndesc, 1);
}

TEST(KvxPayload, TagChoiceAndFlags) {
    struct Case {
        std::string type_attrs, pre, rule;
        int tag;
        uint64_t bits; // of the flag word, among the mask below
    };
    // The flag word carries more than these bits, so only the ones the cases are about are
    // compared.
    const uint64_t mask =
        KVX_RULE_OFFSET | KVX_RULE_CASE | KVX_RULE_INIT | KVX_RULE_TYPE_TCP | KVX_RULE_TYPE_UDP;
    const Case cases[] = {
        {"tcp=\"1\"", "", "<rule pat=\"a\">", 0, KVX_RULE_TYPE_TCP},
        {"udp=\"1\"", "", "<rule pat=\"a\">", 0, KVX_RULE_TYPE_UDP},
        {"tcp=\"1\"", "", "<uri pat=\"a\">", 2, KVX_RULE_TYPE_TCP},
        {"tcp=\"1\"", "#pragma tag(5)\n", "<uri pat=\"a\">", 2, KVX_RULE_TYPE_TCP},
        {"tcp=\"1\"", "", "<uriquery pat=\"a\">", 3, KVX_RULE_TYPE_TCP},
        {"tcp=\"1\"", "", "<bwd pat=\"a\">", 1, KVX_RULE_TYPE_TCP},
        {"tcp=\"1\"", "", "<rev pat=\"a\">", 1, KVX_RULE_TYPE_TCP},
        {"tcp=\"1\"", "", "<rule pat=\"a\" reverse=\"1\">", 1, KVX_RULE_TYPE_TCP},
        {"tcp=\"1\"", "", "<rule pat=\"a\" tag=\"uriquery\">", 3, KVX_RULE_TYPE_TCP},
        {"tcp=\"1\"", "#pragma tag(5)\n", "<rule pat=\"a\">", 5, KVX_RULE_TYPE_TCP},
        {"tcp=\"1\"", "#pragma declare_tag(9, \"x\")\n#pragma use_tag(\"x\")\n", "<bwd pat=\"a\">",
         9, KVX_RULE_TYPE_TCP},
        {"tcp=\"1\"", "", "<rule pat=\"a\" offset=\"7\">", 0, KVX_RULE_TYPE_TCP | KVX_RULE_OFFSET},
        {"tcp=\"1\"", "", "<rule pat=\"a\" case=\"3\">", 0, KVX_RULE_TYPE_TCP | KVX_RULE_CASE},
        {"tcp=\"1\"", "", "<init>", 0, KVX_RULE_TYPE_TCP | KVX_RULE_INIT},
        // Inbound types move tags 0 and 1 to 6 and 7.
        {"tcp=\"1\" inbound=\"1\"", "", "<rule pat=\"a\">", 6, KVX_RULE_TYPE_TCP},
        {"tcp=\"1\" inbound=\"1\"", "", "<bwd pat=\"a\">", 7, KVX_RULE_TYPE_TCP},
        {"tcp=\"1\" inbound=\"1\"", "", "<uri pat=\"a\">", 2, KVX_RULE_TYPE_TCP},
    };
    for (const Case &c : cases) {
        // The closing tag needs the bare element name, which ends at the first space or bracket:
        // both <rule pat="a"> and <init> have that end at position 5, which leaves the four
        // letters rule and init.
        std::string el = c.rule.substr(1, c.rule.find_first_of(" >") - 1);
        Compiled d(fset("<conType ctype=\"1\" port=\"80\" " + c.type_attrs + "/>\n" +
                        filter(c.pre + c.rule + "load r1 1\n</" + el + ">\n")));
        const kvx_pinfo *P = test_state();
        int found = -1;
        // The loop keeps the highest tag that has rules, the same one that sets the descriptor
        // count checked below. It stays at -1 if no rule was collected, and the assertion then
        // stops the test before the value is used as an index.
        for (int t = 0; t < (int)KVX_TAGS; t++)
            if (!P->tag_rules[t].empty())
                found = t;
        ASSERT_EQ(found, c.tag) << c.rule;
        ASSERT_EQ(P->tag_rules[found].size(), 1u);
        EXPECT_EQ(P->tag_rules[found][0].flags & mask, c.bits) << c.rule;
        EXPECT_EQ(d.rt().ndesc, c.tag + 1) << c.rule;
        // The current tag ends with the filter.
        EXPECT_EQ(P->cur_tag, 0);
    }
    // An offset is stored as a distance range of one value, so 7 becomes both minimum and maximum.
    // The second rule gives its bounds as dist and distmin and must still end up with 1 to 3.
    Compiled off(
        fset(kTcpType + filter("<rule pat=\"a\" offset=\"7\">load r1 1\n</rule>\n"
                               "<rule pat=\"b\" dist=\"3\" distmin=\"1\">load r1 1\n</rule>\n")));
    const auto &rules = test_state()->tag_rules[0];
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].distmin, 7);
    EXPECT_EQ(rules[0].distmax, 7);
    EXPECT_EQ(rules[1].distmin, 1); // in the order written
    EXPECT_EQ(rules[1].distmax, 3);
}

TEST(KvxPayload, PatternsAndTheirLength) {
    Compiled c(fset(kTcpType + filter("<rule pat=\"\\d\\dab\\Wc\">load r1 1\n</rule>\n"
                                      "<rule pat=\"" +
                                      std::string(255, 'p') + "\">load r1 1\n</rule>\n")));
    const auto &rules = test_state()->tag_rules[0];
    ASSERT_EQ(rules.size(), 2u);
    // Each class escape takes one byte of the stored pattern, so two digits, ab, a non-word class
    // and c make 6. Skipping 2 bytes at the front and 2 at the back leaves just the literal ab.
    EXPECT_EQ(rules[0].len, 6);
    EXPECT_EQ(rules[0].skiplead, 2);
    EXPECT_EQ(rules[0].skiptrail, 2); // the extended part marks a suffix
    // The literal is split because a hex escape in C++ takes in every hex digit that follows.
    // Unsplit, the letters a, b and c would become part of the escapes.
    EXPECT_EQ(std::string((const char *)c.rt().strpool + rules[0].pat, 6), "\x02\x02"
                                                                           "ab\xfc"
                                                                           "c");
    // The length takes one byte in the rule record, so 255 is the longest pattern that fits. One
    // character more must be refused with an error, which the next document checks.
    EXPECT_EQ(rules[1].len, 255);

    ReadOnly r(fset(kTcpType +
                    filter("<rule pat=\"" + std::string(256, 'p') + "\">load r1 1\n</rule>\n")));
    EXPECT_EQ(r.err, "7: error: filter=\"f\" rule=0: pattern too long\n");
}

TEST(KvxPayload, EventRules) {
    Compiled c(fset(kTcpType + filter("<rule event=\"e2\">\nload r1 1\n</rule>\n")));
    // The rule and the closing rule of event 3 (the two events plus 1).
    ASSERT_EQ(c.rt().neventrules, 2);
    uint8_t out[32];
    kvx::ser_rule(out, &c.rt().eventrules[0], sizeof out);
    // An event rule has no pattern, and its pattern field holds the event number instead, again
    // with the high byte first. That is why a pattern attribute on such a rule is an error in the
    // cases below.
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[7], 2); // the event number
    EXPECT_EQ(out[11], 1);
    EXPECT_EQ(c.rt().eventrules[1].pat, 3);

    // Each case pairs a filter body with the complete error output it must give. An empty text
    // means that the body is read without any message.
    struct Case {
        std::string body, err;
    };
    const Case cases[] = {
        {"<rule event=\"e1\" pat=\"x\">load r1 1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: pattern cannot be specified for event rule\n"},
        {"<rule event=\"nope\">load r1 1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: event name 'nope' not defined\n"},
        {"<rule event=\"e1\">signal e2\n</rule>\n",
         "7: error: filter=\"f\" rule=0: cannot signal another event from inside an event "
         "rule\n"},
        {"<rule event=\"e1\">startcount r1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: cannot use startcount in sub\n"},
        {"<rule pat=\"a\">jump 5\n</rule>\n",
         "8: error: filter=\"f\" rule=0: jump outside instruction block\n"},
        {"<rule pat=\"a\">jump 1\n</rule>\n", ""}, // to the closing BREAK
        {"<counter>load r1 1\n</counter>\n",
         "7: error: filter=\"f\" rule=0: counter without rule\n"
         "7: note: filter=\"f\" rule=0: spurious non comment text "
         "between elements\n"},
        {"<rule pat=\"a\" gap=\"d\">load r1 1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: must specify (max)distance constraint with gap\n"},
        {"<rule pat=\"a\" gap=\"q\" distmax=\"4\">load r1 1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: invalid gap class\n"},
        {"<rule pat=\"a\" odd=\"1\">load r1 1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: unrecognised attribute\n\n"},
        {"<rule pat=\"a\">startcount r1\n</rule>\n<rule pat=\"b\">load r1 1\n</rule>\n",
         "9: error: filter=\"f\" rule=0: missing counter\n"},
        {"<log_options band=\"#9\" drop=\"1\"/>\n<rule pat=\"a\">load r1 1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: invalid log band\n"},
        {"<log_options drop=\"1\" odd=\"2\"/>\n<rule pat=\"a\">load r1 1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: unrecognised log option\n"
         "7: error: filter=\"f\" rule=0: no log band specified\n"},
        {"<urioptions raw_disallowed=\"41\" odd=\"1\"/>\n<rule pat=\"a\">load r1 1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: invalid hex char list\n"
         "7: error: filter=\"f\" rule=0: unrecognised attribute\n"},
        {"<filter_options reset=\"1\"/>\n<rule pat=\"a\">load r1 1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: unrecognised attribute\n"},
        {"<bogus/>\n<rule pat=\"a\">load r1 1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: unexpected element\n"},
        {"<var name=\"a:b\" scope=\"filter\"/>\n<rule pat=\"a\">load r1 1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: filter scoped variable 'a:b' does not have prefix:name "
         "form\n"},
        {"<var name=\"g\" scope=\"global\"/>\n<rule pat=\"a\">load r1 1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: global variable 'g' must be defined in conType\n"},
        {"<var name=\"v\"/>\n<rule pat=\"a\">load r1 1\n</rule>\n",
         "7: error: filter=\"f\" rule=0: scope=filter|local must be specified for variable 'v'\n"},
        {"<var name=\"v\" scope=\"local\"/>\n<var name=\"v\" scope=\"filter\"/>\n"
         "<rule pat=\"a\">load r1 1\n</rule>\n",
         "8: error: filter=\"f\" rule=0: variable '7:v' is not globally unique\n"},
    };
    for (const Case &k : cases) {
        // A full compile would end the process at these errors, so the body is only read and its
        // messages are compared as a whole.
        ReadOnly r(fset(kTcpType + filter(k.body)));
        EXPECT_EQ(r.err, k.err) << k.body;
    }
}

TEST(KvxPayload, VariablesByScope) {
    Compiled c(fset(kTcpType +
                    filter("<var name=\"n\" scope=\"filter\"/>\n<var name=\"m\" scope=\"local\"/>\n"
                           "<rule pat=\"a\">\nloadvar r1 n\nstorevar r2 m\n</rule>\n") +
                    "<context id=\"1\" name=\"c\">\n<var name=\"g:x\" scope=\"global\"/>\n"
                    "gloadvar r1 g:x\n</context>\n"));
    const kvx_pinfo *P = test_state();
    // Filter and local variables share one numbering and one set of names, with the filter's id as
    // prefix. Here n gets 0 and m gets 1 in the low bits, both with bit 16 set, and application
    // type 1 counts two variables. The global one is counted apart from them.
    EXPECT_EQ(smap_find(&P->cvars, "7:n"), 0 | 1 << 16);
    EXPECT_EQ(smap_find(&P->cvars, "7:m"), 1 | 1 << 16);
    EXPECT_EQ(c.rt().type_convars[1], 2u);
    EXPECT_EQ(c.rt().nglobals, 1);
    // Filter variables are found under the filter's id.
    EXPECT_EQ(c.rt().insns[1].a, 1 << 16);
    // The operand of a variable instruction is the same number that the name map holds, so
    // storevar on m carries 1 with bit 16 set.
    EXPECT_EQ(c.rt().insns[2].a, 1 | 1 << 16);

    struct Case {
        std::string body, err;
    };
    const Case cases[] = {
        {"<var name=\"g:x\"/>\n", "3: error: context=\"c\": scope=global must be specified for "
                                  "variable g:x\n"},
        {"<var name=\"g:x\" scope=\"connection\"/>\n",
         "3: error: context=\"c\": variable name g:x only global scope allowed in sub/context\n"},
        {"<var name=\"gx\" scope=\"global\"/>\n",
         "3: error: context=\"c\": variable name gx is not of form prefix:name\n"},
        {"<rule pat=\"a\"/>\n", "3: error: context=\"c\": unrecognised element rule\n"},
    };
    for (const Case &k : cases) {
        ReadOnly r(fset("<context id=\"1\" name=\"c\">\n" + k.body + "</context>\n"));
        EXPECT_EQ(r.err, k.err) << k.body;
    }
}

TEST(KvxPayload, ControlElements) {
    Compiled c(fset(kTcpType + filter("<rule pat=\"a\">\n<if>\neq r1 1\n<then/>\nload r2 1\n"
                                      "<elseif/>\neq r1 2\n<then/>\nload r2 2\n<else/>\nload r2 3\n"
                                      "</if>\n</rule>\n")));
    const kvx_ruletab &rt = c.rt();
    // 1 eq, 2 NOP, 3 IFTHEN, 4 load, 5 NOP, 6 jump, 7 eq, 8 NOP, 9 IFTHEN,
    // 10 load, 11 NOP, 12 jump, 13 load, 14 NOP (the end), 15-16 BREAKs;
    // final assembly turned the symbolic jumps into JUMPs to their labels
    ASSERT_EQ(rt.ninsns, 17);
    // Traced through the listing above: if r1 is 1, instruction 4 runs and the jump at 6 goes to
    // 14. If it is 2, the branch at 3 goes to 7, the second test holds and 10 runs. For other
    // values the branch at 9 goes to 13, the else part.
    const uint16_t ops[] = {0x01, 0x02, 0x00, 0x41, 0x15, 0x00, 0x40, 0x02, 0x00,
                            0x41, 0x15, 0x00, 0x40, 0x15, 0x00, 0x01, 0x01};
    for (int i = 0; i < 17; i++)
        EXPECT_EQ(rt.insns[i].op, ops[i]) << i;
    EXPECT_EQ(rt.insns[3].a, 7); // the then's branch continues past the jump
    EXPECT_EQ(rt.insns[9].a, 13);
    EXPECT_EQ(rt.insns[6].a, rt.insns[12].a); // both jumps name the if's end
    EXPECT_EQ(rt.insns[6].a, 14);

    // In the loop, a takes the register of i and b that of v, on TABLE_FIRST as well as on
    // TABLE_NEXT. TABLE_FIRST runs once. After that TABLE_NEXT at 5 fetches the next entry and the
    // jump at 6 goes back to the test at 2.
    Compiled f(fset(kTcpType + filter("<rule pat=\"a\">\n<for map=\"t1\" i=\"t2\" v=\"t3\">\n"
                                      "load r1 1\n<break/>\n</for>\n</rule>\n")));
    const kvx_ruletab &ft = f.rt();
    // 1 TABLE_FIRST, 2 IFTHEN, 3 load, 4 jump, 5 TABLE_NEXT, 6 JUMP, 7 ENDFOR
    ASSERT_EQ(ft.ninsns, 10);
    EXPECT_TRUE(ft.insns[1].op == 0x77 && ft.insns[1].flags == 0x1400 && ft.insns[1].a == 2 &&
                ft.insns[1].b == 3);
    // The test's exit and the break share the target 8, the first instruction after ENDFOR.
    EXPECT_TRUE(ft.insns[2].op == 0x41 && ft.insns[2].a == 8);
    EXPECT_TRUE(ft.insns[4].op == 0x40 && ft.insns[4].a == 8);
    EXPECT_TRUE(ft.insns[5].op == 0x78 && ft.insns[5].flags == 0x1400 && ft.insns[5].a == 2 &&
                ft.insns[5].b == 3);
    EXPECT_TRUE(ft.insns[6].op == 0x40 && ft.insns[6].a == 2);
    EXPECT_EQ(ft.insns[7].op, 0x79);

    ReadOnly two(fset(kTcpType + filter("<rule pat=\"a\">\n<if>\n<then/>\n<else/>\n<else/>\n</if>\n"
                                        "</rule>\n")));
    EXPECT_EQ(two.err, "11: error: filter=\"f\" rule=0: extraneous else clause\n");

    ReadOnly nov(fset(kTcpType + filter("<rule pat=\"a\">\n<for map=\"t1\" i=\"t2\">\n</for>\n"
                                        "</rule>\n")));
    EXPECT_EQ(nov.err,
              "8: error: filter=\"f\" rule=0: for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">\n");
    // The instructions are looked up in the parser state, because the step that moves them to the
    // rule table is part of the compile's end and has not run. The size is asserted first so that
    // the indexing below stays in range.
    ASSERT_GE(nov.P->ops.size(), 3u);
    EXPECT_EQ(nov.P->ops[1].op, 0x77); // still emitted
    EXPECT_EQ(nov.P->ops[1].a, 2);
    EXPECT_EQ(nov.P->ops[1].b, 0);
    EXPECT_EQ(nov.P->ops[2].op, 0x41);

    ReadOnly brk(fset(kTcpType + filter("<rule pat=\"a\">\n<break/>\n</rule>\n")));
    EXPECT_EQ(brk.err, "8: error: filter=\"f\" rule=0: <break/continue> not inside <for>\n"
                       "9: note: filter=\"f\" rule=0: rule does not have code block\n");
}

TEST(KvxPayload, UriTableAndBands) {
    Compiled c(
        fset(kTcpType + filter("<urioptions raw_disallowed=\"|41 0a|\" query_disallowed=\"|ff|\" "
                               "latin1_uri=\"1\" ctrl_raw=\"3\" detect_pathdepth=\"0x1234\" "
                               "max_pathlen=\"7\" detect_doubledecode=\"9\"/>\n"
                               "<log_options band=\"uri\" drop=\"0\" data=\"1\"/>\n"
                               "<log_options band=\"#8\" drop=\"1\"/>\n"
                               "<log_options band=\"global\" drop=\"1\"/>\n"
                               "<rule pat=\"a\">load r1 1\n</rule>\n")));
    const kvx_ruletab &rt = c.rt();
    // The table of one filter with URI options takes 122 bytes, and the offsets checked below are
    // positions within it.
    ASSERT_EQ(rt.bytetab_len, 122u);
    const uint8_t *u = rt.bytetab;
    // The disallowed characters form a bit map with the lowest bit first: character c is bit c % 8
    // of byte c / 8. So 0x41, which is 65, sets bit 1 of byte 8. The query map starts at byte 64,
    // where 0xff sets the top bit of its last byte, number 31.
    EXPECT_EQ(u[0x41 / 8], 1 << (0x41 % 8));
    EXPECT_EQ(u[1], 1 << 2); // 0x0a
    EXPECT_EQ(u[64 + 31], 0x80);
    EXPECT_EQ(u[98], 0);
    EXPECT_EQ(u[99], 7);
    // The flag word's high half (bits 31, 29, 28), then detect_pathdepth.
    EXPECT_EQ(u[100], 0xb0);
    EXPECT_EQ(u[101], 0x00);
    EXPECT_EQ(u[102], 0x12);
    EXPECT_EQ(u[103], 0x34);
    EXPECT_EQ(u[119], 9);
    EXPECT_EQ(rt.npairs, 1);
    // An option changes only the bits it names. With drop as bit 31 and data as bit 30, band 8 was
    // given drop alone and still ends as 0xe0000000, because bits 30 and 29 were set beforehand.
    // In band 0 they were clear, so the same option gives 0x80000000.
    EXPECT_EQ(rt.logband[5], 0x40000000u); // drop off, data on; bit 29 was clear
    EXPECT_EQ(rt.logband[8], 0xe0000000u);
    EXPECT_EQ(rt.logband[0], 0x80000000u);

    ReadOnly bad(fset(kTcpType + filter("<log_options band=\"#9\" drop=\"1\"/>\n")));
    EXPECT_EQ(bad.top.rules->logband[0], 0x80000000u); // band 0 is used
}

TEST(KvxPayload, SameDocumentSameBytes) {
    const std::string doc =
        fset(kTcpType +
             "<conType ctype=\"2\" udp=\"1\" port=\"53\">\n<type name=\"d:t\">\n"
             "<dstring reg=\"r1\"/><istr pat=\"Ab\"/><regex pat=\"a+b\"/>"
             "<munch pat=\"xy\"/>\n</type>\n</conType>\n" +
             filter("<rule pat=\"GET\" dist=\"1,2\">\nload r1 1\nlog \"hit\"\n</rule>\n"
                    "<rule event=\"e1\">\nload r2 2\n</rule>\n"));
    // Puts all the tables that the document fills into one byte string, in a fixed order, so that
    // one comparison covers them all.
    auto bytes = [&](const kvx_ruletab &rt) {
        std::vector<uint8_t> b;
        // The given size is both the step between records in memory and the number of bytes
        // written for each, so it has to match the record's real size.
        auto add = [&](kvx::Serializer ser, const void *p, size_t n, size_t size) {
            for (size_t i = 0; i < n; i++) {
                size_t at = b.size();
                // Growing the vector can move its storage, so the position is kept as an index and
                // the pointer for the serializer is taken after the resize.
                b.resize(at + size);
                ser(&b[at], static_cast<const uint8_t *>(p) + i * size, size);
            }
        };
        add(kvx::ser_insn, rt.insns, (size_t)rt.ninsns, 12);
        add(kvx::ser_words, rt.lexops, (size_t)rt.nlexops, 8);
        add(kvx::ser_words, rt.strs, (size_t)rt.nstrs, 1036);
        add(kvx::ser_words, rt.regexes, (size_t)rt.nregexes, 1052);
        add(kvx::ser_bytes, rt.bytesets, (size_t)rt.nbytesets, 256);
        add(kvx::ser_rule, rt.eventrules, (size_t)rt.neventrules, 32);
        add(kvx::ser_apptype, rt.apprecs, (size_t)rt.napprecs, 36);
        b.insert(b.end(), rt.strpool, rt.strpool + rt.strpool_len);
        b.insert(b.end(), rt.bytetab, rt.bytetab + rt.bytetab_len);
        // Pattern rules stay in the parser state and not in the rule table. They must therefore be
        // copied before another document is compiled.
        const auto &tag0 = test_state()->tag_rules[0];
        add(kvx::ser_rule, tag0.data(), tag0.size(), 32);
        return b;
    };
    // The inner block ends the first compile and frees its tables before the second begins. The
    // second then runs on the parser state that the first one used, so leftovers would show up as
    // a difference.
    std::vector<uint8_t> first;
    {
        Compiled c(doc);
        first = bytes(c.rt());
    }
    Compiled again(doc);
    EXPECT_EQ(bytes(again.rt()), first);
    // Two compiles that collected nothing would also be equal. The lower bound makes sure that the
    // tables were really filled.
    EXPECT_GT(first.size(), 2500u);
}

std::string sha256_hex(const std::string &data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), md);
    std::string hex;
    // Room for two hex digits and the terminator that snprintf adds. A digest of 32 bytes gives 64
    // characters.
    char b[3];
    for (unsigned char c : md) {
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex;
}

TEST(KvxPayloadKvc, PayloadContentCompiles) {
    TempRoot t;
    write_file(t.path("payload.xml"),
               fset(kTcpType + filter("<rule pat=\"GET\">\nload r1 1\n</rule>\n")));
    RunResult r = run_prog({KVC_BIN, "-r", "-c", "payload.xml"}, t.dir);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("tag 0: rules=1 pattern chars=3;"), std::string::npos) << r.err;
    // The -A option lists hidden files too, so a leftover temporary file would appear whatever its
    // name.
    RunResult ls = run_prog({"/bin/sh", "-c", "ls -A | sort"}, t.dir);
    EXPECT_EQ(ls.out, "payload.hnf\npayload.xml\nroot\n") << "no temporary file";

    // A filter whose rules are all plain compiles too.
    write_file(t.path("plain.xml"), fset(filter("<rule>\n</rule>\n", "id=\"1\"")));
    r = run_prog({KVC_BIN, "-r", "-c", "plain.xml"}, t.dir);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(file_exists(t.path("plain.hnf")));
}

// A document of settings, packet filters and empty payload elements gives
// the same bytes on every compile (the digest of the file with the
// built-in filters, the closing event rule and the pair list).
TEST(KvxPayloadKvc, PlainDocumentKeepsItsBytes) {
    TempRoot t;
    // The program writes its output next to its input, so the document is copied to the temporary
    // directory to keep the test inputs unchanged.
    write_file(t.path("rules.xml"), read_file(std::string(KVX_TEST_INPUTS) + "/plain_rules.xml"));
    RunResult r = run_prog({KVC_BIN, "-r", "-c", "rules.xml"}, t.dir);
    ASSERT_EQ(r.rc, 0) << r.err;
    // A digest shows only that something differs, not where. Every intended change to the output
    // format or to the built-in filters needs a new value here.
    EXPECT_EQ(sha256_hex(read_file(t.path("rules.hnf"))),
              "0cf29c65d5b6e8e48edf428322763bea5af81ddbaa26a75408b2e8ccebac3cb8");
}

} // namespace
