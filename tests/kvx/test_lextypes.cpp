// Lexer types and the other children of a connection type: the exact
// operation lists, the records they refer to, the blocks and the names.
#include <gtest/gtest.h>

#include <openssl/bio.h>

#include <string>
#include <vector>

#include "cfg_assemble.h"
#include "kvx_layout.h"
#include "kvx_test_util.h"
#include "lex_types.h"
#include "srch_hp.h"

namespace {

// The tests wrap XML fragments in a minimal document, compile it in this process through Compiled,
// and compare the finished tables number by number: operations, string, byte set and regex
// records, and instructions. Compiled owns the tables and frees them when it goes out of scope.
// Names and labels are not in the tables, so they are read from test_state after a compile and
// before the next one. Exact error texts come from running the real program, and one test drives
// the reader by hand to see what is encoded after an error.
struct Compiled {
    kvx_topcfg top{};
    explicit Compiled(const std::string &xml) { compile_doc(xml, &top); }
    ~Compiled() { kvx_config_free(&top); }
    // The reference is valid only while this object lives, since the destructor frees the tables.
    const kvx_ruletab &rt() const { return *top.rules; }
};

std::string in_contype(const std::string &children) {
    return fset("<conType ctype=\"1\" tcp=\"1\" port=\"80\">\n" + children + "</conType>\n");
}
std::string in_type(const std::string &body) {
    return in_contype("<type name=\"p:t\">\n" + body + "</type>\n");
}

using Ops = std::vector<std::pair<uint32_t, int32_t>>;
// One expected instruction, with its fields in the order the tables below list them.
struct Ins {
    uint16_t op, flags;
    int32_t a, b;
};

// The operations of the only type, without its name and end entries.
Ops body_ops(const kvx_ruletab &rt) {
    // Entry 0 holds the name and the last one the end, both with operation 55. The first body
    // operation therefore stands at position 1, and jump arguments count from there.
    Ops out;
    EXPECT_GE(rt.nlexops, 2);
    EXPECT_EQ(rt.lexops[0].op, 55u);
    EXPECT_EQ(rt.lexops[rt.nlexops - 1].op, 55u);
    EXPECT_EQ(rt.lexops[rt.nlexops - 1].arg, 0);
    for (int i = 1; i + 1 < rt.nlexops; i++)
        out.emplace_back(rt.lexops[i].op, rt.lexops[i].arg);
    return out;
}

std::string show(const Ops &ops) {
    std::string s;
    for (const auto &o : ops)
        s += "{" + std::to_string(o.first) + "," + std::to_string(o.second) + "}";
    return s;
}

TEST(KvxLexTypes, ElementToOperations) {
    struct Case {
        std::string body;
        Ops want;
    };
    // The be and le elements add no operation; they choose the code of the integer that follows,
    // so int2 gives 3 after be and 1 after littleendian. Limits come out in the order of the
    // attributes, as the max-before-min row shows. Jump arguments are absolute positions. In the
    // continue row peek is at 1, the exit test at 2 leads to 5, the continue at 3 and the loop's
    // own jump at 4 both lead back to 1, and 5 is the first position after the loop.
    const Case cases[] = {
        {"<string pat=\"ab\"/>", {{7, 0}}},
        {"<str pat=\"ab\" hold=\"1\"/>", {{8, 0}}},
        {"<dstring reg=\"r2\"/>", {{10, 2}, {7, -1}, {12, 1}}},
        {"<dstring reg=\"r2\" nocase=\"1\" hold=\"1\"/>", {{11, 2}, {8, -1}, {12, 1}}},
        {"<regex pat=\"ab*c\"/>", {{13, 0}}},
        {"<munch pat=\"^a\"/>", {{15, 0}}},
        {"<bytescan byte=\"0x41\"/><bytescan pat=\"Bc\"/>", {{14, 65}, {14, 66}}},
        {"<byte/>", {{0, 1}}},
        {"<byte min=\"3\"/>", {{0, 1}, {24, 3}}},
        {"<be/><int2 min=\"1\" max=\"9\"/>", {{3, 0}, {24, 1}, {25, 9}}},
        {"<le/><int max=\"0x10\" min=\"2\"/>", {{2, 0}, {25, 16}, {24, 2}}},
        {"<bigendian/><int4/>", {{4, 0}}},
        {"<littleendian/><int2/>", {{1, 0}}},
        {"<peek/>", {{17, 1}}},
        {"<hex/><dec/>", {{50, 0}, {18, 16}, {50, 0}, {18, 10}}},
        {"<num/><num base=\"8\"/>", {{50, 0}, {18, 10}, {50, 0}, {18, 8}}},
        {"<blob len=\"4\"/>", {{5, 4}}},
        {"<skip levels=\"2\"/>", {{27, 2}, {28, 2}}},
        {"<scan tag=\"uri\" break=\"x\"/><process/>", {{26, 0}, {29, 2}, {27, 0}}},
        {"<loop/><peek/><rep/>", {{31, 0}, {17, 1}, {32, 1}}},
        {"<tokbuf><tokclr/></tokbuf>", {{46, 0}, {48, 0}, {47, 1}}},
        {"<tok delim=\",\"/>", {{48, 0}}},
        {"<limit len=\"5\"><peek/></limit>", {{40, 5}, {17, 1}, {41, 1}}},
        {"<plug plug=\"http:get\"/><plug plug=\"http:response_status_code\"/>",
         {{51, 6}, {51, 11}}},
        {"<ret/><t/><f/>", {{55, 0}, {53, 0}, {54, 0}}},
        {"<choice><case val=\"3\"><peek/></case><case default=\"1\"/></choice>",
         {{20, 8}, {22, 3}, {17, 1}, {33, 1}, {23, 0}, {33, 1}, {21, 1}}},
        // try at 1: its argument is the handler after the jump to its end.
        // Final assembly resolves each symbolic jump (35, a label) into a
        // jump (36) to the label's position.
        {"<try><peek/><catch/><t/></try>",
         {{42, 4}, {17, 1}, {36, 6}, {44, 1}, {53, 0}, {45, 1}, {43, 1}}},
        {"<try><peek/></try>", {{42, 4}, {17, 1}, {36, 5}, {44, 1}, {45, 1}, {43, 1}}},
        // A break leaves the try first.
        {"<while><peek/><do/><try><break/></try></while>",
         {{17, 1},
          {38, 11},
          {42, 7},
          {39, 1},
          {36, 11},
          {36, 8},
          {44, 3},
          {45, 3},
          {43, 3},
          {36, 1}}},
        {"<while><peek/><do/><continue/></while>", {{17, 1}, {38, 5}, {36, 1}, {36, 1}}},
        // then at 2 jumps past the else's jump; the else's jump names the
        // if's end.
        {"<if><peek/><then/><t/><else/><f/></if>", {{17, 1}, {37, 5}, {53, 0}, {36, 6}, {54, 0}}},
        {"<if><peek/><then/><t/></if>", {{17, 1}, {37, 4}, {53, 0}}},
        {"<if><peek/><then/><t/><elseif/><peek/><then/><f/></if>",
         {{17, 1}, {37, 5}, {53, 0}, {36, 8}, {17, 1}, {37, 8}, {54, 0}}},
    };
    for (const Case &c : cases) {
        // A new compile for each row starts the record indexes and positions afresh, which is why
        // the first string in a row has index 0.
        Compiled d(in_type(c.body));
        Ops got = body_ops(d.rt());
        EXPECT_EQ(got, c.want) << c.body << ": " << show(got);
    }
}

TEST(KvxLexTypes, LabelsOfSymbolicJumps) {
    // The positions are 1 peek, 2 exit test, 3 try, 4 and 5 the break, 6 the jump past the
    // handler, 7 to 9 the handler and the end of the try, and 10 the jump back. The operations 44,
    // 45 and 43 carry 3, the position of their try.
    Compiled d(in_type("<while><peek/><do/><try><break/></try></while>"));
    const kvx_pinfo *P = test_state();
    // The try's end and the loop's exit are distinct labels although the try
    // starts right after the do.
    EXPECT_EQ(imap_find(&P->labels, 2), 8);  // the try's end: its {45}
    EXPECT_EQ(imap_find(&P->labels, 1), 11); // past the jump back
}

TEST(KvxLexTypes, StringRecords) {
    Compiled d(
        in_type("<string pat=\"AbC\" nocase=\"1\"/><istr pat=\"AbC\"/><string pat=\"AbC\"/>"));
    // The records are taken by index right after this, so a wrong count has to stop the test.
    ASSERT_EQ(d.rt().nstrs, 3);
    const kvx_strsearch &a = d.rt().strs[0], &b = d.rt().strs[1], &c = d.rt().strs[2];
    // istr and nocase give equal records apart from their pool copies.
    for (int w = 0; w < 257; w++)
        EXPECT_EQ(a.w[w], b.w[w]) << w;
    EXPECT_EQ(a.w[KVX_HP_NOCASE], 1);
    EXPECT_EQ(b.w[KVX_HP_NOCASE], 1);
    EXPECT_EQ(c.w[KVX_HP_NOCASE], 0);
    EXPECT_EQ(a.w[KVX_HP_LEN], 3);
    // The word for a byte is its distance from the end of the pattern: 'a' at index 0 of 3 gives 3
    // - 1 - 0 = 2. Without regard to case, both forms of the letter get it. In the third record
    // lower-case 'a' does not occur, so it keeps the full length, 3.
    EXPECT_EQ(a.w['a'], 2);
    EXPECT_EQ(a.w['A'], 2);
    EXPECT_EQ(c.w['a'], 3);
    const uint8_t *pool = d.rt().strpool;
    // The pool stores a length byte and then the text, in lower case when case is ignored. The
    // literal is split because "\x03abc" would be read as one long hexadecimal escape, a, b and c
    // being hexadecimal digits themselves.
    EXPECT_EQ(std::string((const char *)pool + a.w[KVX_HP_POOLOFF], 4), "\x03"
                                                                        "abc");
    EXPECT_EQ(std::string((const char *)pool + b.w[KVX_HP_POOLOFF], 4), "\x03"
                                                                        "abc");
    EXPECT_EQ(std::string((const char *)pool + c.w[KVX_HP_POOLOFF], 4), "\x03"
                                                                        "AbC");
    // As the writer stores them: big-endian words.
    uint8_t out[1036];
    // 1036 bytes are 259 words. In big-endian order a small value sits in the last byte of its
    // word, hence the + 3.
    kvx::ser_words(out, &a, sizeof out);
    EXPECT_EQ(out[4 * 'a' + 3], 2);
    EXPECT_EQ(out[4 * 256 + 3], 3);
    EXPECT_EQ(out[4 * 258 + 3], 1);
}

TEST(KvxLexTypes, MunchAndRegexRecords) {
    Compiled d(in_type("<munch pat=\"^a\"/><munch pat=\"a|62|\"/><regex pat=\"ab*c\"/>"));
    // Two sets, not three: the regex goes to a table of its own.
    ASSERT_EQ(d.rt().nbytesets, 2);
    for (int v = 0; v < 256; v++) {
        // A leading ^ inverts the set and also changes the stored values: members hold 255 and the
        // excluded byte 0, while a plain set uses 1 and 0. Text between bars is hexadecimal, so
        // |62| adds 'b'.
        EXPECT_EQ(d.rt().bytesets[0].v[v], v == 'a' ? 0 : 255) << v;
        EXPECT_EQ(d.rt().bytesets[1].v[v], (v == 'a' || v == 'b') ? 1 : 0) << v;
    }
    ASSERT_EQ(d.rt().nregexes, 1);
    const kvx_regex &r = d.rt().regexes[0];
    // The letters of the pattern get one bit each in order: 1, 2 and 4. Word 261, beyond the 256
    // byte entries that start at 3, holds 4, the bit of the closing 'c'.
    EXPECT_EQ(r.w[3 + 'a'], 1u);
    EXPECT_EQ(r.w[3 + 'b'], 2u);
    EXPECT_EQ(r.w[3 + 'c'], 4u);
    EXPECT_EQ(r.w[261], 4u);
}

// The operation list grows as elements come; the third dstring operation
// still reads 1, and the same document gives the same bytes.
TEST(KvxLexTypes, DstringArgumentIsOneAfterGrowth) {
    std::string body;
    for (int i = 0; i < 300; i++)
        body += "<peek/><dstring reg=\"r1\"/>\n";
    std::vector<uint8_t> first;
    for (int round = 0; round < 2; round++) {
        Compiled d(in_type(body));
        // Each round of the body gives one operation for peek and three for dstring; the 2 are the
        // name and end entries, 1202 in all.
        ASSERT_EQ(d.rt().nlexops, 2 + 300 * 4);
        for (int i = 0; i < 300; i++)
            EXPECT_EQ(d.rt().lexops[1 + 4 * i + 3].arg, 1) << i;
        std::vector<uint8_t> bytes((size_t)d.rt().nlexops * 8);
        // An operation is written as two 4-byte words, so entry i starts at byte 8 * i. Comparing
        // the written bytes of two compiles would also reveal a value that was left uninitialised.
        for (int i = 0; i < d.rt().nlexops; i++)
            kvx::ser_words(&bytes[(size_t)i * 8], &d.rt().lexops[i], 8);
        if (round == 0)
            first = bytes;
        else
            EXPECT_EQ(bytes, first);
    }
}

TEST(KvxLexTypes, Errors) {
    struct Case {
        std::string doc, err;
    };
    // Some rows expect two messages, because one mistake leads to another: a catch inside an if is
    // refused, and the same if then still lacks its then. The messages have to come in this order.
    const Case cases[] = {
        {in_type("<bytescan byte=\"256\"/>"), "4: error: byte scan out of range\n"},
        {in_type("<bytescan/>"), "4: error: byte scan out of range\n"},
        {in_type("<num base=\"17\"/>"), "4: error: unsupported base\n"},
        {in_type("<be/><int4 min=\"5\" max=\"4\"/>"), "4: error: int constraint error min > max\n"},
        {in_type("<int4/>"), "4: error: no preceeding default endian in type\n"},
        {in_type("<int2 size=\"1\"/>"),
         "4: error: no preceeding default endian in type\n4: error: unrecognised attribute\n"},
        {in_type("<choice><choice/></choice>"), "4: error: choices can not be nested\n"},
        {in_type("<case val=\"1\"/>"), "4: error: case can only be used inside a choice\n"},
        {in_type("<catch/>"), "4: error: catch must be at top level inside try block\n"},
        {in_type("<try><if><catch/></if></try>"),
         "4: error: catch must be at top level inside try block\n"
         "4: error: missing <then> clause\n"},
        {in_type("<do/>"), "4: error: do must be inside while loop\n"},
        {in_type("<break/>"), "4: error: break/continue not within loop\n"},
        {in_type("<while><peek/></while>"),
         "4: error: error in while loop, possible missing <do/> clause?\n"},
        {in_type("<then/>"), "4: error: <then/> not directly inside <if>\n"},
        {in_type("<if><then/><then/></if>"), "4: error: misplaced <then/> clause\n"},
        {in_type("<if><else/></if>"),
         "4: error: else without preceding <then> clause\n4: error: missing <then> clause\n"},
        {in_type("<if><then/><else/><else/></if>"), "4: error: extraneous else clause\n"},
        {in_type("<loop/><loop/><rep/>"), "4: error: nested loop not allowed\n"},
        {in_type("<rep/>"), "4: error: no loop start defined for rep\n"},
        {in_type("<regex pat=\"ab?\"/>"), "4: error: error in regexp\n"},
        {in_type("<regex/>"), "4: error: missing <name> for type\n"},
        {in_type("<string/>"), "4: error: missing pat attribute\n"},
        {in_type("<string pat=\"\\q\"/>"), "4: error: unrecognised escape char\n"},
        {in_type("<limit/>"), "4: error: limit missing required len attribute\n"},
        {in_type("<munch/>"), "4: error: missing munch set\n"},
        {in_type("<struct name=\"p:none\"/>"), "4: error: struct name not found\n"},
        {in_type("<onerror/>"), "4: error: missing handler= for <onerror>\n"},
        {in_type("<tok/>"), "4: error: missing delim set\n"},
        {in_type("<tokcmp/>"), "4: error: missing tokcmp pat\n"},
        {in_type("<plug/>"), "4: error: missing plugin name\n"},
        {in_type("<dbg/>"), "4: error: missing dbg name\n"},
        {in_type("<dstring/>"), "4: error: missing <reg> for dstring\n"},
        {in_type("<frob/>"), "4: error: unrecognised element\n"},
        {in_contype("<type/>\n"), "3: error: missing <name> for type\n"},
        {in_contype("<type name=\"p:t\"/>\n<type name=\"p:t\"/>\n"),
         "4: error: duplicate type definition p:t\n"},
        {in_contype("<sub/>\n"), "3: error: missing <name> for sub\n"},
        {in_contype("<sub name=\"s\"/>\n<sub name=\"s\"/>\n"),
         "4: error: duplicate sub definition\n"},
        {in_contype("<event name=\"e\"/>\n<event name=\"e\"/>\n"),
         "4: error: duplicate event definition e\n"},
        {in_contype(
             "<var name=\"v:a\" scope=\"global\"/>\n<var name=\"v:a\" scope=\"connection\"/>\n"),
         "4: error: variable v:a is not globally unique\n"},
        {in_contype("<var name=\"va\" scope=\"global\"/>\n"),
         "3: error: variable name va is not of form prefix:name\n"},
        {in_contype("<var name=\"v:a\"/>\n"),
         "3: error: scope=connection|global must be specified for variable v:a\n"},
        {in_contype("<var name=\"v:a\" scope=\"global connection\"/>\n"),
         "3: error: scope=connection|global must be specified for variable v:a\n"},
        {in_contype("<var/>\n"), "3: error: missing <name> for var\n"},
        {in_contype("<fwd></fwd>\n"), "3: error: empty fwd init code\n"},
        {in_contype("<bwd odd=\"1\">load r1 1\n</bwd>\n"), "3: error: unrecognised attribute\n"},
        {in_contype("<rule/>\n"), "3: error: unrecognised element\n"},
        // A sub element inside a context is refused and closes nothing.
        {fset("<context id=\"1\" name=\"c\">\n<sub name=\"s\"/>\n</context>\n<bogus/>\n"),
         "3: error: context=\"c\": unrecognised element sub\n5: error: unrecognised element\n"},
    };
    for (const Case &c : cases) {
        const std::string &want = c.err;
        TempRoot t;
        write_file(t.path("doc.xml"), c.doc);
        RunResult r = run_prog({KVC_BIN, "-r", "-c", "doc.xml"}, t.dir);
        // Each line of a row is one error, so the newlines give the number in the closing summary.
        // The p++ steps past the newline just found. The summary says "errors" even for one.
        int n = 0;
        for (size_t p = 0; (p = want.find('\n', p)) != std::string::npos; p++)
            n++;
        // The whole of standard error is compared, so an extra follow-up message fails the row as
        // surely as a missing one.
        EXPECT_EQ(r.err, want + std::to_string(n) + " errors during parsing\n") << c.doc;
        EXPECT_EQ(r.rc, 1);
    }
}

// After an error the element is still encoded as far as it can be.
TEST(KvxLexTypes, EncodedAfterTheirErrors) {
    struct Case {
        std::string body;
        Ops want;
        std::string err;
    };
    const Case cases[] = {
        {"<int4/>", {{1, 0}}, "4: error: no preceeding default endian in type\n"},
        {"<be/><int2 min=\"5\" max=\"4\"/>",
         {{3, 0}, {24, 5}, {25, 4}},
         "4: error: int constraint error min > max\n"},
        {"<num base=\"20\"/>", {{50, 0}, {18, 20}}, "4: error: unsupported base\n"},
        {"<struct name=\"p:none\"/>", {{6, -1}}, "4: error: struct name not found\n"},
        {"<plug plug=\"ftp:x\"/>", {}, "4: note: plug name 'ftp:x' not known\n"},
    };
    for (const Case &c : cases) {
        std::string xml = in_type(c.body);
        // The tables are allocated and the reader is started by hand, so that the operations can
        // be looked at even though the document has errors. The zeroed tables belong to top and
        // are released with it below.
        kvx_topcfg top{};
        top.rules = static_cast<kvx_ruletab *>(calloc(1, sizeof(kvx_ruletab)));
        top.pkt = static_cast<kvx_pkttab *>(calloc(1, sizeof(kvx_pkttab)));
        kvx_pinfo *P = test_state();
        kvx_reader_reset(P, &top);
        // The memory BIO refers to the string's bytes without copying them, so xml has to outlive
        // it.
        BIO *b = BIO_new_mem_buf(xml.data(), (int)xml.size());
        ::testing::internal::CaptureStderr();
        kvx_read_document(P, b);
        // Here the reader is called directly, so there is no summary line as in the program's
        // output.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.body;
        BIO_free(b);
        Ops got;
        // The name and end entries are left out as in body_ops. Writing i + 1 on the left avoids
        // size() - 1, which would wrap around for an empty list.
        for (size_t i = 1; i + 1 < P->typetab.size(); i++)
            got.emplace_back(P->typetab[i].op, P->typetab[i].arg);
        EXPECT_EQ(got, c.want) << c.body << ": " << show(got);
        // The state is detached from top before the tables are freed, so it does not keep pointers
        // to released memory.
        kvx_reader_reset(P, nullptr);
        kvx_config_free(&top);
    }
}

TEST(KvxLexTypes, Names) {
    // The later lines use the names that were reported: nocolon as an element and in struct, the
    // nameless event as <missing>, and g:w in loadvar. Had one of them not been entered, its use
    // would add another error to the three expected.
    const std::string doc =
        in_contype("<type name=\"nocolon\">\n<peek/>\n</type>\n"
                   "<type name=\"p:user\">\n<nocolon/>\n<struct name=\"nocolon\"/>\n</type>\n"
                   "<event/>\n<event name=\"e2\"/>\n"
                   "<var name=\"c:x\" scope=\"connection\"/>\n"
                   "<var name=\"c:y\" scope=\"local\"/>\n"
                   "<var name=\"g:z\" scope=\"global\"/>\n"
                   "<var name=\"g:w\" scope=\"global,connection\"/>\n"
                   "<fwd>\nsignal &lt;missing&gt;\nsignal e2\nloadvar r1 g:w\n</fwd>\n");
    TempRoot t;
    write_file(t.path("doc.xml"), doc);
    RunResult r = run_prog({KVC_BIN, "-r", "-c", "doc.xml"}, t.dir);
    // The type without a colon and the nameless event are entered after
    // their errors; the var with both scopes reports once and is entered.
    EXPECT_EQ(r.err, "3: error: type name nocolon is not of form prefix:name\n"
                     "10: error: missing <name> for sub\n"
                     "15: error: scope=connection|global must be specified for variable g:w\n"
                     "3 errors during parsing\n");
    EXPECT_EQ(r.rc, 1);

    // The same without the errors, to look at the state.
    Compiled d(in_contype("<type name=\"p:base\">\n<peek/>\n</type>\n"
                          "<type name=\"p:user\">\n<p:base/>\n<struct name=\"p:base\"/>\n</type>\n"
                          "<event name=\"e1\"/>\n<event name=\"e2\"/>\n"
                          "<var name=\"c:x\" scope=\"connection\"/>\n"
                          "<var name=\"c:y\" scope=\"local\"/>\n"
                          "<var name=\"g:z\" scope=\"global\"/>\n"));
    const kvx_pinfo *P = test_state();
    // The map gives the position after a type's name entry. p:base takes entries 0 to 2, so its
    // peek is at 1; p:user has its name at 3 and starts at 4.
    EXPECT_EQ(smap_find(&P->types, "p:base"), 1);
    EXPECT_EQ(smap_find(&P->types, "p:user"), 4);
    // A defined type used as an element embeds it like struct.
    const kvx_ruletab &rt = d.rt();
    // Three entries for p:base and four for p:user. Both forms of embedding give operation 6 with
    // the position of p:base as argument.
    ASSERT_EQ(rt.nlexops, 7);
    EXPECT_EQ(rt.lexops[4].op, 6u);
    EXPECT_EQ(rt.lexops[4].arg, 1);
    EXPECT_EQ(rt.lexops[5].op, 6u);
    EXPECT_EQ(rt.lexops[5].arg, 1);
    ASSERT_EQ(P->event_names.size(), 2u);
    // Events are numbered from 1, so the second one declared is 2.
    EXPECT_EQ(smap_find(&P->events, "e2"), 2);
    // The shift binds before the |, so the values are 65536 and 65537: the index in the low half,
    // 1 in the upper half. Scopes "local" and "connection" share one numbering, while globals have
    // a map of their own that starts at 0.
    EXPECT_EQ(smap_find(&P->cvars, "c:x"), 0 | 1 << 16);
    EXPECT_EQ(smap_find(&P->cvars, "c:y"), 1 | 1 << 16);
    EXPECT_EQ(smap_find(&P->gvars, "g:z"), 0);
}

TEST(KvxLexTypes, CodeOfAConnectionType) {
    Compiled d(
        in_contype("<var name=\"c:x\" scope=\"connection\"/>\n"
                   "<var name=\"g:z\" scope=\"global\"/>\n"
                   "<event name=\"ev\"/>\n"
                   "<sub name=\"s\">\nload r1 1\n</sub>\n"
                   "<type name=\"p:t\">\n<peek/>\n</type>\n"
                   "<fwd>\nloadvar r2 c:x\ngstorevar r3 g:z\ncall s\nlex p:t\nsignal ev\n</fwd>\n"
                   "<fwd>\nbreak\n</fwd>\n"));
    const kvx_ruletab &rt = d.rt();
    // 0 BREAK, 1 the sub, 2-6 the first fwd and its two closing BREAKs, 9
    // the second fwd, its jump to the first and its closing BREAKs.
    ASSERT_EQ(rt.ninsns, 13);
    // The register number is the top hexadecimal digit of the flags: 0x1000 for r1, 0x2000 for r2,
    // 0x3000 for r3. Names have become numbers in a: the call at 4 leads to the sub at 1, the lex
    // at 5 to the type's first operation at 1, and the signal at 6 names event 1. The jump at 10
    // leads to 2, where the first fwd begins.
    const Ins want[] = {
        {0x01, 0, 0, 0},      {0x15, 0x1000, 1, 0}, {0x1c, 0x2000, 1 << 16, 0},
        {0x1f, 0x3000, 0, 0}, {0x3f, 0, 1, 0},      {0x43, 0, 1, 0},
        {0x70, 0, 1, 0},      {0x01, 0, 0, 0},      {0x01, 0, 0, 0},
        {0x01, 0, 0, 0},      {0x40, 0, 2, 0},      {0x01, 0, 0, 0},
        {0x01, 0, 0, 0},
    };
    for (int k = 0; k < 13; k++) {
        const kvx_insn &g = rt.insns[k];
        EXPECT_TRUE(g.op == want[k].op && g.flags == want[k].flags && g.a == want[k].a &&
                    g.b == want[k].b)
            << k << ": " << g.op << " " << g.flags << " " << g.a << " " << g.b;
    }
    EXPECT_EQ(rt.nglobals, 1);
    // The index is the ctype of the document, 1, and the count covers its one connection variable.
    EXPECT_EQ(rt.type_convars[1], 1u);
    // The entry point is the later fwd at 9, which is linked to the earlier one by its jump. With
    // no bwd in the document the value stays 0, the position of the leading BREAK.
    EXPECT_EQ(rt.apprecs[0].fwdinit, 9u);
    EXPECT_EQ(rt.apprecs[0].bwdinit, 0u);
}

} // namespace
