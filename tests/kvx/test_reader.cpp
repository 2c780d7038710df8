// The rule document reader: the reporter, top-level elements, filter
// headers, contexts and interface configurations.
#include <gtest/gtest.h>

#include "cfg_assemble.h"
#include "kvc.h"
#include "kvx_test_util.h"

namespace {

using ::testing::ExitedWithCode;

// Frees the configuration at the end of scope. Where a test expects errors, the object is built
// inside EXPECT_EXIT, so the process that ends is the child and the test run itself goes on.
struct Compiled {
    kvx_topcfg top{};
    explicit Compiled(const std::string &xml) { compile_doc(xml, &top); }
    ~Compiled() { kvx_config_free(&top); }
};

TEST(KvxReporter, PrefixFormsAndNotesNotCounted) {
    kvx_pinfo *P = test_state();
    // After the reset the error count and the line number are both 0, which gives the leading 0 in
    // the expected texts.
    kvx_reader_reset(P, nullptr);
    struct {
        bool filter, apptype, context;
        const char *err, *note;
    } cases[] = {
        {true, true, true, "0: error: filter=\"F\" rule=4: m 7\n",
         "0: note: filter=\"F\" rule=4: m 7\n"},
        {false, true, true, "0: error: apptype=\"A\": m 7\n", "0: note: apptype=\"A\": m 7\n"},
        {false, false, true, "0: error: context=\"C\": m 7\n", "0: note: m 7\n"},
        {false, false, false, "0: error: m 7\n", "0: note: m 7\n"},
    };
    // The running total must stay below eleven, since the reporter ends the process there. The
    // four cases add one error each, and the notes add none.
    int errors = 0;
    for (const auto &c : cases) {
        // All names are set in every case, so that only the three flags decide on the prefix. A
        // filter takes precedence over an application type, and that over a context. Notes leave
        // the context out altogether.
        P->erfu.filter = "F", P->erfu.apptype = "A", P->erfu.context = "C", P->erfu.rule = 4;
        P->erfu.in_filter = c.filter, P->erfu.in_apptype = c.apptype,
        P->erfu.in_context = c.context;
        ::testing::internal::CaptureStderr();
        errf(P, "m %d", 7);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(P->nerrors, ++errors);
        ::testing::internal::CaptureStderr();
        notef(P, "m %d", 7);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.note);
        EXPECT_EQ(P->nerrors, errors);
    }
}

TEST(KvxReporter, EleventhErrorEndsTheProcess) {
    std::string body;
    for (int i = 0; i < 11; i++)
        body += "<bogus/>\n";
    EXPECT_EXIT(
        Compiled c(fset(body)), ExitedWithCode(1),
        "11: error: unrecognised element\n12: error: unrecognised element\nexit after 11 errs\n$");
}

TEST(KvxReporter, ErrorsFailTheCompileWithTheirLines) {
    // Both elements are refused, the capitalised Filter too, so this name is matched by exact
    // case, unlike the top-level names tested further down. Reading goes on after an error, and
    // the compile fails at the end with the total.
    EXPECT_EXIT(Compiled c(fset("<Filter/>\n<Bogus/>\n")), ExitedWithCode(1),
                "^2: error: unrecognised element\n3: error: unrecognised element\n2 errors during "
                "parsing\n$");
}

TEST(KvxReporter, SyntaxErrorOnLineOneRepeatsOnEveryLine) {
    // After a syntax error expat accepts no more input and keeps reporting the first position.
    // Each of the three lines handed to it gives the same message again and counts as one more
    // error.
    EXPECT_EXIT(Compiled c("<fset><<\n<a/>\n<b/>\n"), ExitedWithCode(1),
                "^1: error: XML syntax error: not well-formed \\(invalid token\\)\n"
                "1: error: XML syntax error: not well-formed \\(invalid token\\)\n"
                "1: error: XML syntax error: not well-formed \\(invalid token\\)\n"
                "3 errors during parsing\n$");
    // These are 13 lines, so the repeats run into the limit of eleven before the document ends.
    std::string many = "<fset><<\n";
    for (int i = 0; i < 12; i++)
        many += "<a/>\n";
    EXPECT_EXIT(Compiled c(many), ExitedWithCode(1), "exit after 11 errs\n$");
}

TEST(KvxReporter, DocumentCutShortIsAnError) {
    // The lines themselves are well-formed. The error comes only when the parser is told that the
    // input is over while elements are still open.
    EXPECT_EXIT(Compiled c("<fset>\n<context id=\"1\" name=\"c\">\n"), ExitedWithCode(1),
                "XML syntax error: no element found\n1 errors during parsing\n$");
}

TEST(KvxReader, TopLevelElementsAndCase) {
    Compiled c(fset("<fset/>\n<packetengine></packetengine>\n<PacketEngine/>\n<systemsetting "
                    "Name=\"logsPerSec\" "
                    "Value=\"7\"/>\n<payloadFILTER/>\n<interfaceconfig INTERFACE=\"0\"/>\n"));
    // Slot 28 holds logsPerSec. The value arrives although element and attribute names are written
    // in other cases than usual, and the interface attribute in capitals is accepted in the same
    // way.
    EXPECT_EQ(c.top.sys[28], 7u);
    EXPECT_EQ(c.top.pkt->ifcfgs.count, 1u);
}

TEST(KvxReader, FilterHeaderDefaultsAndRulelessFilterIsDropped) {
    Compiled c(fset("<filter name=\"f\" id=\"9\"/>\n"));
    const kvx_ruletab *rt = c.top.rules;
    // A filter is read into the next free entry and given back at its end if it brought no rules.
    // The count drops back to 1, but the contents of entry 1 stay in place, which is what lets the
    // test look at the defaults.
    EXPECT_EQ(rt->nfltdefs, 1); // entry 0 only: the filter had no rules
    EXPECT_EQ(test_state()->type_nfilters[1], 0);
    const kvx_fltdef &d = rt->fltdefs[1]; // where it was read
    EXPECT_EQ(d.apptype, 1);
    EXPECT_EQ(d.init, 1);
    // All bits are set, so a filter without the attribute is not limited to certain interfaces.
    // The opposite, a mask of 0, is an error.
    EXPECT_EQ(d.interfaces, -1);
    EXPECT_EQ(d.id, 9u);
    // Unset times and dates are -1 and not 0, because 0 is a valid hour and minute.
    for (int16_t v : {d.tstart_hour, d.tstart_min, d.year1, d.dstart_day, d.dstart_mon, d.wday1,
                      d.tend_hour, d.tend_min, d.year2, d.dend_day, d.dend_mon, d.wday2})
        EXPECT_EQ(v, -1);
    EXPECT_EQ(d.strstart, 1u);
    // The name went to the pool and became the operand of instruction 0.
    EXPECT_STREQ(reinterpret_cast<const char *>(rt->strpool) + rt->insns[0].a, "f");
}

TEST(KvxReader, FilterHeaderAttributes) {
    kvx_topcfg top{};
    ::testing::internal::CaptureStderr();
    // Numbers may be written in C style: init is hexadecimal here, and the interval 010 is octal
    // and gives 8. The exclamation mark before the time is not part of the hour but sets the
    // negate bit. Dates are written month first.
    compile_doc(fset("<filter init=\"0x2\" time=\"!08:30,17:45\" day=\"1,5\" date=\"03-01,11-30\" "
                     "yr=\"24,26\" "
                     "interfaces=\"6\" log=\"disable,drop,debug\" log_first_pdu=\"true\" "
                     "log_first_pdu_time_interval=\"010\" "
                     "schedbits=\"" +
                     std::string(167, '1') + "0\" name=\"Bypass Network Scanner Traffic\"/>\n"),
                &top);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("2: note: can't specify log_disabled with other log options."),
              std::string::npos)
        << err;
    const kvx_fltdef &d = top.rules->fltdefs[1];
    EXPECT_EQ(d.init, 2);
    EXPECT_EQ(d.negate, 0x8000);
    EXPECT_EQ(d.tstart_hour, 8);
    EXPECT_EQ(d.tstart_min, 30);
    EXPECT_EQ(d.tend_hour, 17);
    EXPECT_EQ(d.tend_min, 45);
    EXPECT_EQ(d.wday1, 1);
    EXPECT_EQ(d.wday2, 5);
    EXPECT_EQ(d.dstart_mon, 3);
    EXPECT_EQ(d.dstart_day, 1);
    EXPECT_EQ(d.dend_mon, 11);
    EXPECT_EQ(d.dend_day, 30);
    EXPECT_EQ(d.year1, 24);
    EXPECT_EQ(d.year2, 26);
    EXPECT_EQ(d.interfaces, 6);
    EXPECT_EQ(d.logpdu_interval, 8u);
    // The whole flag word is compared, so this also shows that the disable option was dropped when
    // it met drop and debug. The conflict gives only a note, and the compile goes on.
    EXPECT_EQ(kvx_fltdef_flags(&d), KVX_FLT_DROP | KVX_FLT_DEBUG | KVX_FLT_LOG_FIRST_PDU |
                                        KVX_FLT_SCHEDULE | KVX_FLT_SCANNER_BYPASS);
    // The schedule has one bit for each of the 168 hours of a week, lowest bit first, in 21 bytes.
    // The only 0 is at position 167 = 20 * 8 + 7, which clears the top bit of byte 20 and leaves
    // 0x7f.
    EXPECT_EQ(d.schedbits[20], 0x7f);
    EXPECT_EQ(d.schedbits[0], 0xff);
    kvx_config_free(&top);
}

TEST(KvxReader, FilterAttributeErrors) {
    // A bad attribute does not stop the reading of the others. All eight are reported in the order
    // written, which is still below the limit that ends the process early.
    EXPECT_EXIT(
        Compiled c(
            fset("<filter time=\"8\" day=\"x\" date=\"1,2\" yr=\"\" interfaces=\"0\" log=\"loud\" "
                 "ctype=\"4\" colour=\"red\"/>\n")),
        ExitedWithCode(1),
        "expected time attribute time hh:mm,hh:mm\n.*expected day attribute day dd,dd\n"
        ".*expected date attribute day mm-dd,mm-dd\n.*expected yr attribute yy,yy\n"
        ".*filter defined for 0 interfaces\n.*unrecognised log option\n"
        ".*filter using contype which has not been defined\n.*unrecognised attribute\n"
        "8 errors during parsing\n$");
}

TEST(KvxReader, FilterScheduleReadsLikeAPacketSchedule) {
    struct {
        std::string bits;
        bool restricts;
        const char *err; // the error line, empty: none
    } cases[] = {
        {std::string(168, '1'), false, ""},
        {std::string(167, '1') + "0", true, ""},
        {std::string(168, '0'), false, "2: error: schedule makes filter null\n"},
        {std::string(100, '1'), false, "2: error: bitmap attribute too short\n"},
        {std::string(167, '1') + "x", false, "2: error: invalid bit in bitmap\n"},
    };
    // A schedule of ones restricts nothing, so it is accepted but leaves the flag clear. One 0
    // sets the flag. A schedule of zeros could never match and is an error, as are one that is too
    // short and one with a character other than 0 or 1.
    for (const auto &c : cases) {
        kvx_topcfg top{};
        std::string doc = fset("<filter schedbits=\"" + c.bits + "\"/>\n");
        // Documents with errors end the process, so they are compiled in a child and the loop
        // moves on without touching the configuration.
        if (*c.err) {
            EXPECT_EXIT(compile_doc(doc, &top), ExitedWithCode(1),
                        std::string("^") + c.err + "1 errors during parsing\n$")
                << c.bits;
            continue;
        }
        ::testing::internal::CaptureStderr();
        // The agent port is defined here because its absence prints a line with the word error,
        // which the search below would find.
        compile_doc(
            fset("<SystemSetting name=\"agentPort\" value=\"4118\"/>\n<filter schedbits=\"" +
                 c.bits + "\"/>\n"),
            &top);
        EXPECT_EQ(::testing::internal::GetCapturedStderr().find("error"), std::string::npos)
            << c.bits;
        EXPECT_EQ((kvx_fltdef_flags(&top.rules->fltdefs[1]) & KVX_FLT_SCHEDULE) != 0, c.restricts)
            << c.bits;
        kvx_config_free(&top);
    }
}

TEST(KvxReader, Contexts) {
    Compiled c(fset("<context id=\"4\" name=\"a\" cache=\"2\" on_update=\"1\" on_locked=\"true\" "
                    "byvar=\"t/x/v\"></context>\n<context id=\"5\" name=\"b\" on_context=\"a\" "
                    "on_subtree=\"s\"></context>\n"));
    const kvx_ruletab *rt = c.top.rules;
    // Entry 0 is reserved, so the two contexts become entries 1 and 2. The assertion guards the
    // references taken next.
    ASSERT_EQ(rt->ncontexts, 3);
    const kvx_context &a = rt->contexts[1], &b = rt->contexts[2];
    const char *pool = reinterpret_cast<const char *>(rt->strpool);
    EXPECT_EQ(a.id, 4u);
    EXPECT_EQ(a.cache, 2u);
    EXPECT_EQ(a.flags, KVX_CTX_ON_UPDATE | KVX_CTX_ON_LOCKED);
    // The byvar value is split at its last slash: t/x/v gives the subtree t/x and the variable v.
    EXPECT_STREQ(pool + a.subtree, "t/x");
    EXPECT_STREQ(pool + a.var, "v");
    EXPECT_EQ(a.code, 0u); // it emitted no code
    // The dependency is stored as the table index of context a, which is 1, and not as its id 4.
    // The context referred to must therefore come earlier in the document.
    EXPECT_EQ(b.depends, 1u);
    EXPECT_EQ(b.flags, KVX_CTX_ON_SUBTREE);
    EXPECT_STREQ(pool + b.subtree, "s");
}

TEST(KvxReader, ContextErrors) {
    // Messages about attributes come in the order of the attributes. A missing id can only be
    // noticed when all of them have been seen, so it comes last, although the id would normally be
    // written first.
    EXPECT_EXIT(
        Compiled c(
            fset("<context id=\"1\"></context>\n<filter context=\"X\"/>\n"
                 "<context name=\"n\" on_context=\"zz\" byvar=\"novar\" odd=\"1\"></context>\n")),
        ExitedWithCode(1),
        "2: error: missing name attribute\n3: error: undefined context X\n\n"
        "4: error: dependent context zz not previously defined\n"
        "4: error: missing '/' in tbl var novar\n"
        "4: error: unrecognised context attribute\n"
        "4: error: missing id attribute\n"
        "6 errors during parsing\n$");
}

TEST(KvxReader, ContextReferencesByNameAndId) {
    // A filter can refer to a context by name or by id. Both forms end as the same table index, 1,
    // and not as the id 7.
    Compiled c(fset("<context id=\"7\" name=\"web\"></context>\n<filter context=\"web\"/>\n"));
    EXPECT_EQ(c.top.rules->fltdefs[1].context, 1u);
    Compiled d(fset("<context id=\"7\" name=\"web\"></context>\n<filter ruleContextId=\"7\"/>\n"));
    EXPECT_EQ(d.top.rules->fltdefs[1].context, 1u);
}

TEST(KvxReader, InterfaceConfigurations) {
    kvx_topcfg top{};
    ::testing::internal::CaptureStderr();
    // Only interface 2 is configured. The table still gets entries for 0 and 1, and both are
    // filled with the same defaults.
    compile_doc(fset("<InterfaceConfig interface=\"2\" EnableTCPStatefulInspection=\"true\" "
                     "incomingconnectionlimit=\"0x10\" DenyTcpEcnFlags=\"1\" name=\"eth\" "
                     "SynFloodProtectionThreshold=\"5\"/>\n"),
                &top);
    std::string err = ::testing::internal::GetCapturedStderr();
    // The output is compared as a whole, so it also shows that the plain name attribute is
    // accepted without a message. The line about the agent port does not make the compile fail:
    // the function returns and the tables below are filled.
    EXPECT_EQ(err,
              "2: note: Interface setting is no longer supported 'SynFloodProtectionThreshold'\n"
              "total subops 1\n"
              "4: note: no global interface config provided, using default\n"
              "4: error: agent port not defined\n");
    ASSERT_EQ(top.pkt->ifcfgs.count, 3u);
    const kvx_ifcfg *t = static_cast<const kvx_ifcfg *>(top.pkt->ifcfgs.ptr);
    EXPECT_EQ(t[0].nsettings, 11u);
    EXPECT_EQ(t[0].tcp_inspect, 0u);
    // The comparison covers all bytes of the records, so the unused entry has to be a full copy of
    // the default one.
    EXPECT_EQ(memcmp(&t[1], &t[0], sizeof t[0]), 0);
    EXPECT_EQ(t[2].nsettings, 11u);
    EXPECT_EQ(t[2].tcp_inspect, 1u);
    EXPECT_EQ(t[2].in_limit, 16u);
    EXPECT_EQ(t[2].deny_ecn, 1u);
    kvx_config_free(&top);
}

TEST(KvxReader, InterfaceConfigErrorsAndStrictMode) {
    // The missing interface id is found only after all attributes have been read, so it follows
    // the message about the unknown one.
    EXPECT_EXIT(
        Compiled c(fset("<InterfaceConfig EnableTCPStatefulInspection=\"true\" bogus=\"1\"/>\n")),
        ExitedWithCode(1), "2: error: unexpected attribute\n2: error: no interface id specified\n");
    kvx_topcfg top{};
    ::testing::internal::CaptureStderr();
    // With this setting at 1, inspection and its logging are switched on for interface 0, although
    // its element asks for neither. Without the setting the defaults leave inspection at 0, as the
    // test before this one shows.
    compile_doc(fset("<SystemSetting name=\"securityPosture\" value=\"1\"/>\n<InterfaceConfig "
                     "interface=\"0\"/>\n"),
                &top);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "note: overriding disabled global stateful configuration because of strict mode"),
              std::string::npos);
    const kvx_ifcfg *t = static_cast<const kvx_ifcfg *>(top.pkt->ifcfgs.ptr);
    EXPECT_EQ(t[0].tcp_inspect, 1u);
    EXPECT_EQ(t[0].tcp_log, 1u);
    kvx_config_free(&top);
}

} // namespace

namespace {

TEST(KvxReader, LinesLongerThanOneReadAreJoined) {
    std::string ports;
    // 900 numbers of four digits with a comma each make 4500 characters on one line. A second
    // setting follows on the same line, to show that the text after the long value is not lost
    // either.
    for (int i = 0; i < 900; i++)
        ports += std::to_string(1000 + i) + ",";
    ASSERT_GT(ports.size(), 3000u);
    Compiled c(fset("<SystemSetting name=\"managerPort\" value=\"" + ports +
                    "\"/><SystemSetting name=\"logsPerSec\" "
                    "value=\"9\"/>\n"));
    EXPECT_EQ(test_state()->syscfg.manager_port, ports);
    EXPECT_EQ(c.top.sys[28], 9u);
}

} // namespace

namespace {

// Addresses 10.x.y.z, n of them, comma-separated; a line end before every
// nl-th one when nl is not 0.
std::string address_list(int n, int nl) {
    std::string s;
    for (int i = 0; i < n; i++) {
        if (i)
            s += ',';
        // The line end goes after the comma, so an address is never split. With nl 7 it stands
        // before the addresses numbered 7, 14, 21 and so on.
        if (nl && i && i % nl == 0)
            s += '\n';
        // The three lower bytes of the counter become the last three parts, so 300 gives
        // 10.0.1.44. The addresses stay distinct up to 2^24 of them.
        s += "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
             std::to_string(i & 255);
    }
    return s;
}

const char kListHead[] = "<fset>\n<InterfaceConfig interface=\"0\"/>\n<PacketEngine>\n<IpList "
                         "id=\"3\" items=\"";
// The filter refers to the list by its id, so the addresses are really used by the compile.
const char kListTail[] = "\"/>\n<PacketFilter id=\"1\" filterAction=\"4\"><DestInfo "
                         "ipListId=\"3\"/></PacketFilter>\n</PacketEngine>\n";

// A token of megabytes once took minutes (the reader handed over one line
// at a time and expat read the unfinished token again at each): a 2 MB
// attribute and an address list longer than the reader's chunks.
TEST(KvxReaderLongTokens, LongAttributesCompile) {
    const int n = 20000; // about 240 KB
    kvx_topcfg top{};
    ::testing::internal::CaptureStdout();
    // The long interface name tests the length of a token alone. The address list also tests that
    // no part of a long value is lost or doubled on its way through the chunks.
    compile_doc(std::string("<fset>\n<InterfaceConfig interface=\"0\" name=\"") +
                    std::string(2 << 20, 'n') + "\"/>\n<PacketEngine>\n<IpList id=\"3\" items=\"" +
                    address_list(n, 0) + kListTail + "</fset>\n",
                &top);
    ::testing::internal::GetCapturedStdout();
    ASSERT_NE(top.pkt, nullptr);
    // An address can end up in either table, so the sum is compared with the number written.
    EXPECT_EQ(top.pkt->ranges.count + top.pkt->addrmasks.count, (uint32_t)n);
    EXPECT_EQ(document_filters(top), 1u);
    kvx_config_free(&top);
}

// The messages of documents with long tokens stay those of the line-by-line
// reading, follow-up errors of later lines and their line numbers included.
TEST(KvxReaderLongTokens, SyntaxErrorsNearLongTokensKeepTheirMessages) {
    const std::string syntax = ": error: XML syntax error: not well-formed (invalid token)\n";
    // Lists of about 90 KB: longer than the reader's chunks.
    std::string after =
        kListHead + address_list(8000, 0) + kListTail + "<\n<x/>\n<x/>\n<x/>\n</fset>\n";
    std::string list = address_list(8000, 7);
    size_t late = list.find(',', list.size() * 17 / 20);
    std::string inside =
        kListHead + list.substr(0, late) + "\n\n<" + list.substr(late) + kListTail + "</fset>\n";
    std::string cut = kListHead + list.substr(0, list.size() / 2);
    std::string after_err, inside_err;
    for (int i = 0; i < 5; i++)
        after_err += "7" + syntax;
    after_err += "5 errors during parsing\n";
    // expat counts the lines from the start of the unfinished token again at
    // every further piece.
    for (int i = 0; i < 11; i++)
        inside_err += std::to_string(982 + 978 * i) + syntax;
    // The remaining input would bring still more repeats, but the eleventh error ends the process.
    inside_err += "exit after 11 errs\n";
    struct {
        // The documents are held by reference, so the strings built above must outlive the table.
        const char *what;
        const std::string &doc;
        std::string err;
    } cases[] = {
        {"error after a long token", after, after_err},
        {"error inside a long token", inside, inside_err},
        {"document cut inside a long token", cut,
         "4: error: XML syntax error: unclosed token\n1 errors during parsing\n"},
    };
    TempRoot t;
    for (const auto &c : cases) {
        // The documents go through the real program and a file, so that the chunks are those of
        // normal use and the complete error output can be compared.
        write_file(t.path("doc.xml"), c.doc);
        RunResult r = run_prog({KVC_BIN, "-r", "-c", "doc.xml"}, t.dir);
        EXPECT_EQ(r.rc, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        // A failed compile must not leave an output file behind.
        EXPECT_FALSE(file_exists(t.path("doc.hnf"))) << c.what;
    }
}

} // namespace
