// Application types: records, merging of equal definitions, dynamic ports
// and the port checks, through the front end and through kvc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_types.h"
#include "cfg_assemble.h"
#include "kvx_layout.h"
#include "kvx_test_util.h"

namespace {

// Checks how application type elements become records, flags and messages. A test builds a short
// document body and takes it one of two ways: Compiled compiles it in the test process, so the
// records and the state behind test_state() can be read directly, while KvcRun runs the kvc
// program on it and keeps exit code, error text and, on request, the statistics. The state is read
// right after a compile, so that it belongs to that document. The last test skips documents and
// calls the run comparison on records built by hand.
struct Compiled {
    kvx_topcfg top{};
    explicit Compiled(const std::string &xml) { compile_doc(xml, &top); }
    ~Compiled() { kvx_config_free(&top); }
    // The reference points into top, which the destructor frees, so it must not outlive the
    // Compiled object.
    const kvx_ruletab &rt() const { return *top.rules; }
};

// Gives one empty element on a line of its own. Since fset places the body from the second
// document line on, element n of a body stands on line n + 1, which is how the expected messages
// are counted.
std::string ct(const std::string &attrs, const char *el = "conType") {
    return std::string("<") + el + " " + attrs + "/>\n";
}

// The document is written first and kvc then runs inside the same directory, so the relative name
// doc.xml resolves there and doc.hnf and kvc.stats are looked up there as well.
struct KvcRun {
    TempRoot t;
    RunResult r;
    std::string stats;
    KvcRun(const std::string &body, bool stats_file = false) {
        write_file(t.path("doc.xml"), fset(body));
        // With statistics wanted, "-s" is inserted at index 1, between the program name and "-r".
        std::vector<std::string> argv = {KVC_BIN, "-r", "-c", "doc.xml"};
        if (stats_file)
            argv.insert(argv.begin() + 1, "-s");
        r = run_prog(argv, t.dir);
        // The statistics are read whatever the exit code was, because one test checks them after a
        // failed run. Without stats_file the string stays empty.
        if (stats_file)
            stats = read_file(t.path("kvc.stats"));
    }
};

TEST(KvxAppTypes, RecordBytes) {
    Compiled c(
        fset(ct("ctype=\"9\" name=\"web\" tcp=\"1\" inbound=\"1\" interfaces=\"6\" "
                "port=\"80-88\"") +
             ct("id=\"3\" port=\"443\" specificIP=\"10.1.2.3\" sslUmKey=\"true\"", "sslConfig")));
    ASSERT_EQ(c.rt().napprecs, 2);
    // The count includes entry 0, so one conType gives 2. The sslConfig adds a record but no type.
    ASSERT_EQ(c.rt().ntypes, 2);
    uint8_t out[36];
    kvx::ser_apptype(out, &c.rt().apprecs[0], sizeof out);
    // Numbers are stored high byte first: ports 80 and 88, interfaces 6, no address, the flag byte
    // 0x60 at index 16 and the internal type 1 at index 25.
    const uint8_t web[36] = {0, 0, 0, 80, 0, 0, 0, 88, 0, 0, 0, 6, 0, 0, 0, 0, 0x60, 0,
                             0, 0, 0, 0,  0, 0, 0, 1,  0, 0, 0, 0, 0, 0, 0, 0, 0,    0};
    for (int i = 0; i < 36; i++)
        EXPECT_EQ(out[i], web[i]) << i; // inbound, tcp
    kvx::ser_apptype(out, &c.rt().apprecs[1], sizeof out);
    // Port 443 is 0x1bb and fills both ends of the range. The interfaces read as all ones when the
    // element names none, and the id 3 ends at index 23 while the type at index 25 stays 0.
    const uint8_t ssl[36] = {0,  0, 1, 0xbb, 0,    0, 1, 0xbb, 0xff, 0xff, 0xff, 0xff,
                             10, 1, 2, 3,    0xe1, 0, 0, 0,    0,    0,    0,    3,
                             0,  0, 0, 0,    0,    0, 0, 0,    0,    0,    0,    0};
    EXPECT_EQ(0, memcmp(out, ssl, 36)); // the address reads a.b.c.d
    EXPECT_EQ(c.rt().type_first_rec[1], 0u);
    const kvx_pinfo *P = test_state();
    // The ctype 9 of the document becomes internal type 1, the first number after entry 0.
    EXPECT_EQ(imap_find(&P->ctypes, 9), 1);
    EXPECT_EQ(P->type_flags[1], KVX_TF_DIRECTION | KVX_TF_INBOUND | KVX_TF_TCP);
    EXPECT_TRUE(P->payload_content);
}

TEST(KvxAppTypes, EqualRunsMergeAndMoreJoinsDefinitions) {
    // Types 5 and 6 list the same two ports in opposite order, so they are equal only once their
    // records are sorted. Type 7 shares port 80 but uses udp and must stay apart. The filter names
    // the type that gets dropped.
    const std::string body = ct("ctype=\"5\" tcp=\"1\" port=\"90\" more=\"1\"") +
                             ct("ctype=\"5\" tcp=\"1\" port=\"80\"") +
                             ct("ctype=\"6\" tcp=\"1\" port=\"80\" more=\"true\"") +
                             ct("ctype=\"6\" tcp=\"1\" port=\"90\"") +
                             ct("ctype=\"7\" udp=\"1\" port=\"80\"") + "<filter ctype=\"6\"/>\n";
    {
        Compiled c(fset(body));
        ASSERT_EQ(c.rt().napprecs, 3);
        // Entry 0 plus the internal types 1 and 2.
        EXPECT_EQ(c.rt().ntypes, 3);
        // One definition of two records, sorted by port; the equal run of
        // ctype 6 is dropped.
        EXPECT_EQ(c.rt().apprecs[0].lowport, 80u);
        EXPECT_EQ(c.rt().apprecs[1].lowport, 90u);
        EXPECT_EQ(c.rt().apprecs[0].type, 1);
        EXPECT_EQ(c.rt().apprecs[1].type, 1);
        EXPECT_EQ(c.rt().apprecs[2].type, 2);
        EXPECT_EQ(c.rt().type_first_rec[2], 2u);
        const kvx_pinfo *P = test_state();
        EXPECT_EQ(imap_find(&P->ctypes, 5), 1);
        EXPECT_EQ(imap_find(&P->ctypes, 6), 1);
        // The dropped definition uses up no number, so ctype 7 gets 2 and not 3.
        EXPECT_EQ(imap_find(&P->ctypes, 7), 2);
    }
    KvcRun k(body, true);
    EXPECT_EQ(k.r.rc, 0) << k.r.err;
    // On port 80 the merged definition counts once for tcp and ctype 7 once for udp, both as OUT
    // because inbound is not set. Port 90 has a single record and gets no line.
    EXPECT_EQ(k.stats, "mapping kvn_ctype 5 to internal ctype 1 (internal)\n"
                       "compressing kvn_ctype 6 to equivalent ctype 1 (internal)\n"
                       "mapping kvn_ctype 7 to internal ctype 2 (internal)\n"
                       "port 80 IN has ctypes  0 (tcp) 0 (udp) 0 (ssl)\n"
                       "port 80 OUT has ctypes  1 (tcp) 1 (udp) 0 (ssl)\n");
    EXPECT_TRUE(file_exists(k.t.path("doc.hnf")));
}

TEST(KvxAppTypes, DefinitionErrors) {
    struct Case {
        std::string body, err;
    };
    // Each body holds exactly one mistake, placed so that the number before the message tells
    // which element was blamed. In the last case the ranges 80-85 and 85-86 share just port 85,
    // which is enough for an overlap.
    const Case cases[] = {
        {ct("ctype=\"1\" tcp=\"1\" port=\"100-90\""), "2: error: invalid port range\n"},
        {ct("ctype=\"1\" tcp=\"1\""), "2: error: invalid port range\n"},
        {ct("ctype=\"1\" port=\"80\""), "2: error: tcp or udp required for port range\n"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\" icmp_type=\"3\""),
         "2: error: tcp or udp required for port range\n"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"8o\""), "2: error: error parsing port/port range\n"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\" more=\"1\"") +
             ct("ctype=\"1\" tcp=\"1\" port=\"81\" inbound=\"1\""),
         "3: error: not all conType with same ctype are in the same direction\n"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\"") + ct("ctype=\"1\" tcp=\"1\" port=\"81\""),
         "3: error: duplicate or out of order contype definitions\n"},
        {ct("tcp=\"1\" port=\"80\""), "2: error: no ctype specified\n"},
        {ct("port=\"443\"", "sslConfig"), "2: error: ssl config id cannot be 0\n"},
        {ct("id=\"2\" port=\"443\" ctype=\"4\"", "sslConfig"),
         "2: error: ssl config ctype should not be specified\n"},
        {ct("id=\"2\" port=\"443-444\" specificIP=\"10.0.0.1\"", "sslConfig"),
         "2: error: port range not supported for ssl config with specificip\n"},
        {ct("id=\"2\" port=\"443\" specificIP=\"10.0.0.*\"", "sslConfig"),
         "2: error: mask not allowed, exact ip address is required\n"},
        {ct("id=\"2\" port=\"443\" specificIP=\"10.0.0.1/8\"", "sslConfig"),
         "2: error: unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*\n"},
        {ct("id=\"1\" port=\"443\"", "sslConfig") + ct("id=\"2\" port=\"443\"", "sslConfig"),
         ": error: ambiguous ssl config, multiple apply to 443\n"},
        // Configurations for two servers on one port are no conflict.
        {ct("id=\"1\" port=\"443\" specificIP=\"10.0.0.1\"", "sslConfig") +
             ct("id=\"2\" port=\"443\" specificIP=\"10.0.0.2\"", "sslConfig") +
             ct("ctype=\"1\" tcp=\"1\" port=\"80-79\""),
         "4: error: invalid port range\n"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\" dynamic_port=\"dp\""),
         "2: error: dynamic port but no dport_id defined\n"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\" dynamic_port=\"dp\" kvn_id=\"1\"") +
             ct("ctype=\"2\" tcp=\"1\" port=\"81\" dynamic_port=\"dp\" kvn_id=\"2\""),
         "3: error: duplicate dynamic port definition\n"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80-85\" more=\"1\"") +
             ct("ctype=\"1\" tcp=\"1\" port=\"85-86\""),
         ": error: application type 1 has duplicate ports or overlapping port ranges for port "
         "85\n"},
    };
    for (const Case &c : cases) {
        KvcRun k(c.body);
        EXPECT_EQ(k.r.rc, 1) << c.body;
        // The after-document checks report at the document's last line.
        std::string want = c.err + "1 errors during parsing\n";
        // An expected text that starts with a colon leaves the number open and is searched for;
        // the others must equal the whole error output, which also rules out further messages.
        if (c.err[0] == ':')
            EXPECT_NE(k.r.err.find(want), std::string::npos) << c.body << k.r.err;
        else
            EXPECT_EQ(k.r.err, want) << c.body;
        EXPECT_FALSE(file_exists(k.t.path("doc.hnf"))) << c.body;
    }
}

TEST(KvxAppTypes, SeventeenTcpTypesOnOnePort) {
    std::string body;
    // The ranges run from 80-80 to 80-96. They differ so that no two definitions merge, and they
    // overlap so that 17 types cover port 80, 16 cover port 81 and one covers port 96.
    for (int k = 1; k <= 17; k++)
        body += ct("ctype=\"" + std::to_string(k) + "\" tcp=\"1\" port=\"80-" +
                   std::to_string(79 + k) + "\"");
    KvcRun k(body, true);
    EXPECT_EQ(k.r.rc, 1);
    EXPECT_NE(k.r.err.find(": error: too many application types apply to port 80\n"
                           "1 errors during parsing\n"),
              std::string::npos)
        << k.r.err;
    // The counts are written although the compile fails, so the statistics show which port went
    // over.
    EXPECT_NE(k.stats.find("port 80 OUT has ctypes  17 (tcp) 0 (udp) 0 (ssl)\n"),
              std::string::npos);
    EXPECT_NE(k.stats.find("port 81 OUT has ctypes  16 (tcp) 0 (udp) 0 (ssl)\n"),
              std::string::npos);
    EXPECT_EQ(k.stats.find("port 96 "), std::string::npos); // one record only

    // Sixteen are accepted.
    body.clear();
    // Here the ranges run from 80-81 to 80-96, so ports 80 and 81 both carry 16 types, the highest
    // accepted number.
    for (int k = 1; k <= 16; k++)
        body += ct("ctype=\"" + std::to_string(k) + "\" tcp=\"1\" port=\"80-" +
                   std::to_string(80 + k) + "\"");
    KvcRun ok(body);
    EXPECT_EQ(ok.r.err.find("too many"), std::string::npos) << ok.r.err;
}

TEST(KvxAppTypes, TablesHoldAtMost256Types) {
    std::string body;
    for (int k = 1; k <= 257; k++)
        body +=
            ct("ctype=\"" + std::to_string(k) + "\" tcp=\"1\" port=\"" + std::to_string(k) + "\"");
    KvcRun k(body);
    EXPECT_EQ(k.r.rc, 1);
    // Reported once, at the definition that fills the tables; the two after
    // it are not entered.
    EXPECT_EQ(k.r.err, "256: error: too many application types\n1 errors during parsing\n");
}

TEST(KvxAppTypes, WideTypes) {
    struct Case {
        std::string body;
        bool wide;
    };
    // A type is wide from 10001 ports on, counted over its whole definition: 1-5000 and 6001-11001
    // give 5000 + 5001 = 10001, though neither range is wide alone.
    const Case cases[] = {
        {ct("ctype=\"1\" tcp=\"1\" port=\"0-65535\""), true},
        {ct("ctype=\"1\" tcp=\"1\" port=\"1-10000\""), false},
        {ct("ctype=\"1\" tcp=\"1\" port=\"1-10001\""), true},
        {ct("ctype=\"1\" tcp=\"1\" port=\"1-5000\" more=\"1\"") +
             ct("ctype=\"1\" tcp=\"1\" port=\"6001-11001\""),
         true},
    };
    for (const Case &c : cases) {
        Compiled d(fset(c.body));
        // Without a record the loop below would check nothing and pass.
        ASSERT_GE(d.rt().napprecs, 1) << c.body;
        for (int i = 0; i < d.rt().napprecs; i++)
            EXPECT_EQ((d.rt().apprecs[i].flags & KVX_APP_WIDE) != 0, c.wide) << c.body;
    }
}

TEST(KvxAppTypes, DynamicPorts) {
    {
        // The names get their numbers in order of appearance, dp 65537 and dq 65538. The context
        // then refers to dq, the second one, so a mix-up of the two would show.
        Compiled c(fset(ct("ctype=\"1\" tcp=\"1\" port=\"80\" dynamic_port=\"dp\" kvn_id=\"7\"") +
                        ct("ctype=\"2\" tcp=\"1\" port=\"0-65535\" dynamic_port=\"dq\" "
                           "kvn_id=\"8\"") +
                        "<context id=\"1\" name=\"c\">drule_alloc dq\n</context>\n"));
        ASSERT_EQ(c.rt().napprecs, 3);
        EXPECT_EQ(c.rt().apprecs[0].lowport, 80u);
        // A dynamic port is a further record of its type, with a number above 65535 that no real
        // port can have.
        EXPECT_EQ(c.rt().apprecs[1].lowport, 65537u);
        EXPECT_EQ(c.rt().apprecs[1].highport, 65537u);
        EXPECT_EQ(c.rt().apprecs[2].lowport, 65538u); // the full range adds no record
        // The count is in words, not pairs: two pairs of kvn_id and port number.
        ASSERT_EQ(c.rt().ndynports, 4);
        const uint32_t pairs[] = {7, 65537, 8, 65538};
        EXPECT_EQ(0, memcmp(c.rt().dynports, pairs, sizeof pairs));
        ASSERT_EQ(c.rt().ninsns, 2);
        EXPECT_EQ(c.rt().insns[1].op, 0x58);
        EXPECT_EQ(c.rt().insns[1].a, 8); // the id mapped to dq's number
    }
    // Referenced first, then defined: the number is kept and no note given.
    KvcRun before("<context id=\"1\" name=\"c\">drule_alloc dp\n</context>\n" +
                  ct("ctype=\"1\" tcp=\"1\" port=\"80\" dynamic_port=\"dp\" kvn_id=\"7\""));
    EXPECT_EQ(before.r.err.find("referenced but not defined"), std::string::npos) << before.r.err;
    KvcRun never("<context id=\"1\" name=\"c\">drule_alloc nope\n</context>\n");
    // An undefined dynamic port gives notes, which do not count as errors, so the exit code stays
    // 0.
    EXPECT_EQ(never.r.rc, 0);
    EXPECT_NE(never.r.err.find(
                  "note: dynamic port nope->65537 is referenced but not defined (apptype not "
                  "applied)\n"),
              std::string::npos)
        << never.r.err;
    EXPECT_NE(never.r.err.find("note: could not map virtual port 65537\n"), std::string::npos)
        << never.r.err;
}

TEST(KvxAppTypes, CompareRuns) {
    kvx_apptype a = {}, b = {};
    a.flags = b.flags = KVX_APP_TCP;
    a.lowport = b.lowport = 80;
    a.highport = b.highport = 80;
    a.interfaces = 3; // not compared
    EXPECT_EQ(cmp_contype(&a, 1, &b, 1), 0);
    // The negated result is below 1 exactly when the result itself is not negative: a run of one
    // record does not sort before an empty one.
    EXPECT_LT(cmp_contype(&a, 1, &b, 0) * -1, 0 + 1);
    b.flags |= KVX_APP_INBOUND;
    EXPECT_NE(cmp_contype(&a, 1, &b, 1), 0);
    // The assignment also clears the inbound flag set on b above, so the two records are alike
    // again and the SSL flag alone must make them differ.
    b.flags = a.flags = KVX_APP_SSL;
    EXPECT_NE(cmp_contype(&a, 1, &b, 1), 0); // SSL runs are never equal
    // The copies still carry the SSL flag, so this orders an SSL run of one record before a run of
    // two.
    kvx_apptype run[2] = {a, a};
    EXPECT_LT(cmp_contype(&a, 1, run, 2), 0); // the shorter first
}

} // namespace
