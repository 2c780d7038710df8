// Final assembly: the built-in packet filters, the micro packet filter
// bitmaps, the event-rule order, the per-tag tables and the mode word, in
// process; through kvc the agent port that is not defined.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfg_parse.h"
#include "kvx_test_util.h"

namespace {

const std::string kAgent = "<SystemSetting name=\"agentPort\" value=\"4118\"/>\n";
// A document filter that sorts after every built-in (priority 0).
const std::string kLowFilter =
    "<PacketEngine>\n<PacketFilter id=\"9\" filterAction=\"1\"/>\n</PacketEngine>\n";

// Compiles one document in process and owns the result. Pointers taken from top, such as those of
// filters(), are good only until the destructor hands top to kvx_config_free, so each test keeps
// the object in scope while it looks at the tables.
struct Assembled {
    kvx_topcfg top{};
    std::string err;
    // Both streams are captured before compile_doc runs and fetched right after it, because gtest
    // allows one capture per stream at a time and the next Assembled starts new ones. The stdout
    // text is dropped; stderr is kept in err for the message checks.
    explicit Assembled(const std::string &xml) {
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout(); // the preload note
        compile_doc(xml, &top);
        ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
    }
    ~Assembled() { kvx_config_free(&top); }
    const kvx_pktfilter *filters() const {
        return static_cast<const kvx_pktfilter *>(top.pkt->filters.ptr);
    }
    // Flag 0x0008 is what marks a filter as built-in. The copies keep the table's order, so
    // comparing this list with an expected one also checks the order in which the filters were
    // placed.
    std::vector<kvx_pktfilter> builtins() const {
        std::vector<kvx_pktfilter> v;
        for (uint32_t i = 0; i < top.pkt->filters.count; i++)
            if (filters()[i].flags & 0x0008)
                v.push_back(filters()[i]);
        return v;
    }
    // Gives the single port of an endpoint, or -1 if it names none. The port list is shared by all
    // endpoints: port_first is the index of the endpoint's first range in it. A built-in must have
    // exactly one range with lo equal to hi, for example 4118 to 4118.
    int port(const kvx_endpoint &e) const {
        if (e.port_count == 0)
            return -1;
        const auto *p = static_cast<const kvx_portent *>(top.pkt->ports.ptr);
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void; lo
        // is therefore still returned after a failure.
        EXPECT_EQ(e.port_count, 1u);
        EXPECT_EQ(p[e.port_first].lo, p[e.port_first].hi);
        return p[e.port_first].lo;
    }
};

// Tests bit n of a bitmap of 32-bit words, lowest bit first: port 4118 is bit 22 of word 128,
// since 128 * 32 = 4096. The range is not checked, so the caller must know that the map reaches n.
bool bit(const uint32_t *map, unsigned n) {
    return (map[n / 32] >> (n % 32)) & 1;
}

// What tells one built-in filter from another.
struct Shape {
    // EtherType: 0x800 is IPv4, 0x806 ARP and 0x86dd IPv6.
    uint32_t frame;
    uint16_t proto;
    bool dir1;
    // -1 where the endpoint has no ports, as returned by Assembled::port.
    int sport, dport;
    uint16_t flags; // of 0x2000 (flags given), 0x4000 (any), 0x8000 (not)
    uint16_t tcpflags;
    uint16_t icmp; // type << 8 | code
    // Needed by EXPECT_EQ on vectors of Shape. A new field must be added here too, or differences
    // in it go unnoticed.
    bool operator==(const Shape &o) const {
        return frame == o.frame && proto == o.proto && dir1 == o.dir1 && sport == o.sport &&
               dport == o.dport && flags == o.flags && tcpflags == o.tcpflags && icmp == o.icmp;
    }
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Shape.
// std::hex persists on the stream, hence the switches back to std::dec before the protocol and the
// ports.
void PrintTo(const Shape &s, std::ostream *os) {
    *os << std::hex << "{0x" << s.frame << std::dec << " p" << s.proto << (s.dir1 ? " in" : " out")
        << " " << s.sport << "->" << s.dport << std::hex << " f0x" << s.flags << " t" << s.tcpflags
        << " i0x" << s.icmp << "}";
}

// kAny is 0x2000 | 0x4000, flags given and any of them; kNotSyn is 0x2000 | 0x8000, flags given
// and negated, and goes with tcpflags 2, the SYN bit.
constexpr uint16_t kAny = 0x6000, kNotSyn = 0xA000;
const Shape kAgentIn = {0x800, 6, true, -1, 4118, kAny, 0, 0};
// The reply direction: the agent port moves from the destination to the source.
const Shape kAgentOut = {0x800, 6, false, 4118, -1, kAny, 0, 0};
// ARP has neither an IP protocol nor ports, hence 0 and -1. The outgoing filter is listed first,
// unlike the agent pair.
const Shape kArp0 = {0x806, 0, false, -1, -1, kAny, 0, 0};
const Shape kArp1 = {0x806, 0, true, -1, -1, kAny, 0, 0};
const Shape kDns = {0x800, 17, false, -1, 53, kAny, 0, 0};
// Expected only while UDP stateful inspection is off; with it on, the outgoing filter stands
// alone.
const Shape kDnsBack = {0x800, 17, true, 53, -1, kAny, 0, 0};
// DHCP has fixed ports on both sides, client 68 and server 67, so the reverse filter swaps them.
const Shape kDhcp4[] = {{0x800, 17, false, 68, 67, kAny, 0, 0},
                        {0x800, 17, true, 67, 68, kAny, 0, 0}};
const Shape kDhcp6[] = {{0x86dd, 17, false, 546, 547, kAny, 0, 0},
                        {0x86dd, 17, true, 547, 546, kAny, 0, 0}};
// Type 3 code 4, packed as 3 << 8 | 4 = 0x0304. ICMP has no TCP flags, so none of the three flag
// bits is set.
const Shape kIcmp = {0x800, 1, true, -1, -1, 0, 0, 0x0304};

TEST(KvxBuiltinFilters, DefaultsAndTheirSwitches) {
    // One interface configuration is enough to turn UDP stateful inspection on, which takes
    // kDnsBack out of the expected list.
    const std::string stateful = "<InterfaceConfig interface=\"0\"/>\n";
    struct Case {
        const char *what;
        std::string doc;
        // The whole list in table order: a missing, additional or misplaced filter fails the case.
        std::vector<Shape> want;
    };
    // Read the cases as differences. forceAllowDhcpDns 1 drops the four DHCP filters but keeps
    // DNS, 0 drops both, and forceAllowIcmpT3C4 0 drops kIcmp. Agent ports get an incoming and an
    // outgoing filter each; a manager port gets the outgoing one first, and its replies must not
    // be a bare SYN. When a document filter covers the agent port, both agent filters disappear.
    const Case cases[] = {
        // No interface configuration: UDP stateful inspection is off, so
        // DNS gets its reverse.
        {"defaults",
         kAgent + kLowFilter,
         {kAgentIn, kAgentOut, kArp0, kArp1, kDns, kDnsBack, kDhcp4[0], kDhcp4[1], kDhcp6[0],
          kDhcp6[1], kIcmp}},
        {"udp stateful",
         kAgent + stateful + kLowFilter,
         {kAgentIn, kAgentOut, kArp0, kArp1, kDns, kDhcp4[0], kDhcp4[1], kDhcp6[0], kDhcp6[1],
          kIcmp}},
        {"forceAllowDhcpDns 1 keeps DNS",
         kAgent + stateful + "<SystemSetting name=\"forceAllowDhcpDns\" value=\"1\"/>\n" +
             kLowFilter,
         {kAgentIn, kAgentOut, kArp0, kArp1, kDns, kIcmp}},
        {"forceAllowDhcpDns 0",
         kAgent + stateful + "<SystemSetting name=\"forceAllowDhcpDns\" value=\"0\"/>\n" +
             "<SystemSetting name=\"forceAllowIcmpT3C4\" value=\"0\"/>\n" + kLowFilter,
         {kAgentIn, kAgentOut, kArp0, kArp1}},
        {"two agent ports and a manager port",
         "<SystemSetting name=\"agentPort\" value=\"4118,4122\"/>\n"
         "<SystemSetting name=\"managerPort\" value=\"4119\"/>\n" +
             stateful + "<SystemSetting name=\"forceAllowDhcpDns\" value=\"0\"/>\n" + kLowFilter,
         {kAgentIn, kAgentOut, Shape{0x800, 6, true, -1, 4122, kAny, 0, 0},
          Shape{0x800, 6, false, 4122, -1, kAny, 0, 0},
          Shape{0x800, 6, false, -1, 4119, kAny, 0, 0},
          Shape{0x800, 6, true, 4119, -1, kNotSyn, 2, 0}, kArp0, kArp1, kIcmp}},
        // A document filter that lets the agent port in replaces the
        // built-in one.
        {"agent port covered",
         kAgent + stateful +
             "<SystemSetting name=\"customizeForceAllowKVA\" value=\"true\"/>\n"
             "<SystemSetting name=\"forceAllowDhcpDns\" value=\"0\"/>\n"
             "<PacketEngine>\n<PacketFilter id=\"9\" protocol=\"6\" packetDirection=\"1\" "
             "filterAction=\"3\" priority=\"4\"><DestInfo ports=\"4118\"/></PacketFilter>\n"
             "</PacketEngine>\n",
         {kArp0, kArp1, kIcmp}},
    };
    for (const Case &c : cases) {
        Assembled a(fset(c.doc));
        std::vector<Shape> got;
        for (const kvx_pktfilter &f : a.builtins()) {
            // Bit 0x0400 gives the direction. The mask 0xE000 keeps just the three TCP flag bits,
            // so that the bits shared by the built-ins do not have to be repeated in each expected
            // Shape.
            got.push_back(Shape{f.frametype, f.protocol, (f.flags & 0x0400) != 0, a.port(f.src),
                                a.port(f.dst), (uint16_t)(f.flags & 0xE000), f.tcpflags,
                                (uint16_t)(f.icmptype << 8 | f.icmpcode)});
            // What every built-in filter shares: logging off.
            EXPECT_EQ(f.type, 1u) << c.what;
            // All built-ins have id 0, so the id cannot tell them apart; that is why Shape
            // compares what they match.
            EXPECT_EQ(f.id, 0u) << c.what;
            EXPECT_EQ(f.interfaces, 0xffffffffu) << c.what;
            EXPECT_EQ(f.action, 2u) << c.what;
            EXPECT_EQ(f.priority, 4u) << c.what;
            // Of these three bits 0x0100 and 0x0008 must be set and 0x0200 clear.
            EXPECT_EQ(f.flags & 0x0308, 0x0108) << c.what;
        }
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(a.err.find("error"), std::string::npos) << c.what << a.err;
    }
}

TEST(KvxBuiltinFilters, PortListErrorsAndAMissingAgentPort) {
    // The first port is good and the second is not, which shows that the error does not discard
    // what was parsed before it.
    Assembled bad(fset("<SystemSetting name=\"agentPort\" value=\"4118,41x\"/>\n" + kLowFilter));
    EXPECT_NE(bad.err.find(": error: error in kvn port list\n"), std::string::npos) << bad.err;
    // Fatal on failure, because the next line indexes the list.
    ASSERT_GE(bad.builtins().size(), 2u); // the port before the bad one
    EXPECT_EQ(bad.port(bad.builtins()[0].dst), 4118);

    Assembled none(fset(kLowFilter));
    EXPECT_NE(none.err.find(": error: agent port not defined\n"), std::string::npos) << none.err;
    EXPECT_EQ(none.builtins()[0].frametype, 0x806u); // no agent filter

    // Neither application types nor packet filters: the micro filter lets
    // every protocol and TCP port through instead.
    Assembled bare(fset(kAgent));
    // Checks both direction tables. Entry 0 is the one that serves interfaces without an entry of
    // their own.
    for (const kvx_microtab *m : {bare.top.micro_dir1, bare.top.micro_other}) {
        // The two ends of the range and TCP; the port loop below takes the ends of its range
        // likewise.
        for (unsigned n : {0u, 6u, 255u})
            EXPECT_TRUE(bit(m[0].proto, n)) << n;
        for (unsigned n : {0u, 4118u, 65535u})
            EXPECT_TRUE(bit(m[0].tcp, n)) << n;
        // Only protocols and TCP ports are opened; the UDP map stays empty.
        EXPECT_FALSE(bit(m[0].udp, 53));
    }
    // The agent port is defined here, yet the list starts with ARP: without document filters no
    // agent filter is made.
    EXPECT_EQ(bare.builtins()[0].frametype, 0x806u);
}

// Runs kvc on a document without agentPort: the error is reported after
// the error count, so the file is still written and the status is 0.
TEST(KvxBuiltinFilters, AgentPortNotDefinedStillWritesTheFile) {
    TempRoot t;
    write_file(t.path("doc.xml"), fset(kLowFilter));
    // kvc runs inside the temporary directory, so the relative name doc.xml works and the output
    // lands beside it.
    RunResult r = run_prog({KVC_BIN, "-r", "-c", "doc.xml"}, t.dir);
    EXPECT_EQ(r.rc, 0);
    // Compares all of stderr, so any new or reordered message fails here. The agent port error has
    // to come after the subops total.
    EXPECT_EQ(r.err, "total subops 1\n6: note: no global interface config provided, using default\n"
                     "6: error: agent port not defined\n");
    EXPECT_TRUE(file_exists(t.path("doc.hnf")));
}

// One TCP over IPv4 filter (frame type 2048 is 0x800) with action 4, the bypass. Direction and
// interfaces come from attrs, ports and addresses from children; both may be empty.
std::string bypass(int id, const std::string &attrs, const std::string &children) {
    return "<PacketFilter id=\"" + std::to_string(id) +
           "\" protocol=\"6\" frameType=\"2048\" filterAction=\"4\" priority=\"4\" " + attrs + ">" +
           children + "</PacketFilter>\n";
}

TEST(KvxMicroTables, LeadingBypassFiltersBecomeBits) {
    {
        Assembled a(fset(kAgent + "<PacketEngine>\n" +
                         bypass(5, "packetDirection=\"1\"", "<DestInfo ports=\"22\"/>") +
                         bypass(6, "", "<SourceInfo ports=\"25\"/>") + "</PacketEngine>\n"));
        // Filter 5 has direction 1, so port 22 is set in micro_dir1 and must stay clear in
        // micro_other.
        EXPECT_TRUE(bit(a.top.micro_dir1[0].tcp, 22));
        EXPECT_FALSE(bit(a.top.micro_other[0].tcp, 22));
        EXPECT_TRUE(bit(a.top.micro_other[0].tcp, 25)); // direction 0 uses its source
        // TCP and UDP ports have separate maps; a TCP filter must not touch the UDP one.
        EXPECT_FALSE(bit(a.top.micro_dir1[0].udp, 22));
        EXPECT_NE(a.err.find("note: bypass rule 5 will be handled by micro packet filter as port "
                             "bypass\n"),
                  std::string::npos)
            << a.err;
        // Neither filter names interfaces, so entry 0 is the only one.
        EXPECT_EQ(a.top.micro_count, 1);
    }
    {
        // With an address, or with ports on the other side, it is not taken.
        Assembled a(fset(kAgent + "<PacketEngine>\n" +
                         bypass(5, "packetDirection=\"1\"",
                                "<SourceInfo ip=\"10.0.0.1\"/><DestInfo ports=\"22\"/>") +
                         bypass(6, "packetDirection=\"1\"",
                                "<SourceInfo ports=\"7\"/><DestInfo ports=\"23\"/>") +
                         "</PacketEngine>\n"));
        EXPECT_FALSE(bit(a.top.micro_dir1[0].tcp, 22));
        EXPECT_FALSE(bit(a.top.micro_dir1[0].tcp, 23));
        // The note is tied to the bits: a filter that was not taken must not be announced either.
        EXPECT_EQ(a.err.find("micro packet filter"), std::string::npos) << a.err;
    }
    {
        // Interfaces 1 and 2 get entries of their own, which take entry 0's
        // bits too; a protocol bypass sets the protocol bit.
        Assembled a(
            fset(kAgent + "<PacketEngine>\n" +
                 bypass(5, "packetDirection=\"1\" interfaces=\"6\"", "<DestInfo ports=\"23\"/>") +
                 bypass(6, "packetDirection=\"1\"", "<DestInfo ports=\"22\"/>") +
                 "<PacketFilter id=\"7\" protocol=\"17\" frameType=\"2048\" packetDirection=\"1\" "
                 "filterAction=\"4\" priority=\"4\"/>\n</PacketEngine>\n"));
        // The interfaces attribute is a bit mask: 6 is binary 110, interfaces 1 and 2. With entry
        // 0 that makes three entries.
        EXPECT_EQ(a.top.micro_count, 3);
        EXPECT_EQ(a.top.micro_index[1], 1u);
        EXPECT_EQ(a.top.micro_index[2], 2u);
        // Interface 3 is in no mask and shares entry 0.
        EXPECT_EQ(a.top.micro_index[3], 0u);
        const kvx_microtab *m = a.top.micro_dir1;
        // Port 23 is bypassed for interfaces 1 and 2 only, so it must not leak into the entry of
        // the others.
        EXPECT_FALSE(bit(m[0].tcp, 23));
        EXPECT_TRUE(bit(m[0].tcp, 22));
        EXPECT_TRUE(bit(m[0].proto, 17));
        // Filters 6 and 7 come after filter 5, the one that needs the separate entries, and still
        // have to show up there. Copying entry 0 at the moment a new entry is made would miss
        // them.
        for (int e : {1, 2}) {
            EXPECT_TRUE(bit(m[e].tcp, 23)) << e;
            EXPECT_TRUE(bit(m[e].tcp, 22)) << e;
            EXPECT_TRUE(bit(m[e].proto, 17)) << e;
        }
        EXPECT_NE(a.err.find("bypass rule 7 will be handled by micro packet filter as ip bypass\n"),
                  std::string::npos)
            << a.err;
    }
}

// One application type, number 1 on TCP port 80, with three events. They are numbered from 1 in
// the order given, so e3 is event 3.
const std::string kWeb = "<conType ctype=\"1\" tcp=\"1\" port=\"80\" name=\"web\">\n"
                         "<event name=\"e1\"/>\n<event name=\"e2\"/>\n<event name=\"e3\"/>\n"
                         "</conType>\n";
// attrs is put directly behind the id, so it has to begin with a space if it is not empty.
std::string web_filter(const std::string &body, const std::string &attrs = "") {
    return "<filter name=\"f\" ctype=\"1\" id=\"7\"" + attrs + ">\n" + body + "</filter>\n";
}

TEST(KvxEventRules, SortedIndexedAndClosed) {
    Assembled a(fset(kAgent + kWeb +
                     web_filter("<rule event=\"e3\">load r1 3\n</rule>\n"
                                "<rule event=\"e1\">load r1 1\n</rule>\n"
                                "<rule event=\"e3\">load r1 4\n</rule>\n")));
    const kvx_ruletab &rt = *a.top.rules;
    // Three rules and the closing one. Fatal on failure, since the lines below index the array.
    ASSERT_EQ(rt.neventrules, 4);
    EXPECT_EQ(rt.eventrules[0].pat, 1);
    EXPECT_EQ(rt.eventrules[1].pat, 3);
    EXPECT_EQ(rt.eventrules[2].pat, 3);
    // Code is laid out in document order, so the rule with "load r1 3" must have the lower offset.
    // An unstable sort could swap the two.
    EXPECT_LT(rt.eventrules[1].code, rt.eventrules[2].code); // equal events keep their order
    EXPECT_EQ(rt.eventrules[3].pat, 4);                      // the closing rule
    // Indexes 0 to 4: events are numbered from 1, and 4 is the number of the closing rule.
    ASSERT_EQ(rt.nevent_first, 5);
    // The rules of event e run from event_first[e] up to but not including event_first[e + 1]. For
    // e3 that is 1 to 3, rules 1 and 2; for e2 it is 1 to 1, none. The closing rule gives the last
    // event its upper end.
    EXPECT_EQ(rt.event_first[1], 0u);
    EXPECT_EQ(rt.event_first[2], 1u); // no rules: where the next event starts
    EXPECT_EQ(rt.event_first[3], 1u);
    EXPECT_EQ(rt.event_first[4], 3u);
    EXPECT_NE(a.err.find("note: event \"e2\" defined but never used\n"), std::string::npos)
        << a.err;
    EXPECT_EQ(a.err.find("\"e1\" defined but never used"), std::string::npos);
}

TEST(KvxTagTables, SingleByteTablesCountersAndExtendedPatterns) {
    Assembled a(fset(kAgent + kWeb +
                     web_filter("<rule pat=\"A\">load r1 1\n</rule>\n"
                                "<bwd pat=\"b\">load r1 1\n</bwd>\n"
                                "<rule pat=\"xy\">load r1 1\n</rule>\n"
                                "<rule pat=\"cd\">startcount r1</rule>\n"
                                "<counter>clrcount r1</counter>\n"
                                "<rule pat=\"ef\\d\">load r1 1\n</rule>\n")));
    const kvx_ruletab &rt = *a.top.rules;
    // Row of the byte folded to lower case, bit of the application type.
    for (int row = 0; row < 256; row++)
        for (unsigned t = 0; t < 256; t++) {
            // A row is 256 bits, 8 words, one bit for each application type. The pattern is "A"
            // but only row 'a' may be set, so a lookup has to fold its byte first. The longer
            // patterns must leave no trace here.
            EXPECT_EQ(bit(rt.sbtab1 + row * 8, t), row == 'a' && t == 1) << row << " " << t;
            EXPECT_EQ(bit(rt.sbtab2 + row * 8, t), row == 'b' && t == 1) << row << " " << t;
        }
    // Tag 0 holds the forward rules and tag 1 the bwd rule.
    ASSERT_EQ(rt.ndesc, 2);
    const kvx_patdesc &d = rt.desc[0];
    // Four patterns (A, xy, cd, ef): four runs; then the counter rule and
    // the extended pattern.
    EXPECT_EQ(d.nmatch, 4u);
    EXPECT_EQ(d.nmatch_extra, 2u);
    // Counter numbers start at 1, so counters[0] is not looked at. The counter rule is number 1
    // and the extended pattern number 2.
    EXPECT_EQ(d.ncounter_base, 1);
    EXPECT_EQ(d.maxcounter, 2);
    // counters maps a counter number to its record in match. Record 0 is a blank and the four runs
    // take 1 to 4, so the two extra records are 5 and 6.
    const kvx_rule &counter = d.match[d.counters[1]];
    EXPECT_EQ(d.counters[1], 5u);
    EXPECT_EQ(counter.pat, 0); // the counter element has no pattern
    // The top 16 bits of the flags hold the counter number, which leads from the record back to
    // its counter.
    EXPECT_EQ(counter.flags >> 48, 1u);
    EXPECT_EQ(d.counters[2], 6u);
    EXPECT_EQ(d.match[6].skiptrail, 1);
    EXPECT_EQ(d.match[6].flags >> 48, 2u);
    // Rules are A, xy, cd, the counter element and ef. The characters are 1 + 2 + 2 + 2 = 7: the
    // counter element adds none, and \d is not counted.
    EXPECT_NE(a.err.find("tag 0: rules=5 pattern chars=7; "), std::string::npos) << a.err;
    EXPECT_NE(a.err.find("tag 1: rules=1 pattern chars=1; "), std::string::npos) << a.err;
    EXPECT_NE(a.err.find("total subops "), std::string::npos);
}

// Under -s each pattern of a tag is listed before the automaton's own
// lines: tag, bytes (others than printable as \xNN), length, filter name.
TEST(KvxTagTables, PatternLinesOfTheStatisticsFile) {
    TempRoot t;
    // The text between the bars is hexadecimal, so the uri pattern is three bytes long: 'a', 0x01
    // and 0xff.
    write_file(t.path("doc.xml"), fset(kAgent + kWeb +
                                       web_filter("<rule pat=\"GET\">load r1 1\n</rule>\n"
                                                  "<uri pat=\"a|01 ff|\">load r1 1\n</uri>\n")));
    RunResult r = run_prog({KVC_BIN, "-s", "-r", "-c", "doc.xml"}, t.dir);
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string stats = read_file(t.path("kvc.stats"));
    // The leading newline ties the match to the start of a line. The trailing "0, 0" is the
    // automaton's line for state 0 at depth 0, which proves that the pattern list comes directly
    // before it.
    const size_t get = stats.find("\n0\tGET\t3\tf\n0\t0\t");
    const size_t uri = stats.find("\n2\ta\\x01\\xff\t3\tf\n0\t0\t");
    EXPECT_NE(get, std::string::npos) << stats;
    EXPECT_NE(uri, std::string::npos) << stats;
    // Tag 0 is written before tag 2. This alone would pass if uri were not found, npos being the
    // largest value, so the checks above are needed as well.
    EXPECT_LT(get, uri);
}

TEST(KvxModeWord, DebugAndProfileModes) {
    struct Case {
        // filter_attrs is placed at the head of the filter's body, so it holds elements and not
        // attributes.
        std::string settings, filter_attrs;
        uint64_t mode;
    };
    const std::string dbg = "<SystemSetting name=\"debugMode\" value=\"true\"/>\n";
    const std::string prof = "<SystemSetting name=\"profileMode\" value=\"true\"/>\n";
    // Bit 61 is set in all modes but the plain one. Global debugging adds bit 63; a filter with
    // its own debug_mode gets bit 62 in its place. Profiling adds nothing to debugging, as bit 61
    // is already there.
    const Case cases[] = {
        {"", "", 0},
        {dbg, "", 1ull << 63 | 1ull << 61},
        {dbg, "<filter_options debug_mode=\"1\"/>\n", 1ull << 62 | 1ull << 61},
        {prof, "", 1ull << 61},
        {dbg + prof, "", 1ull << 63 | 1ull << 61},
    };
    for (const Case &c : cases) {
        Assembled a(fset(kAgent + c.settings + kWeb +
                         web_filter(c.filter_attrs + "<rule pat=\"a\">load r1 1\n</rule>\n")));
        // Compares the whole word, so a stray bit fails too.
        EXPECT_EQ(a.top.rules->mode, c.mode) << c.settings << c.filter_attrs;
    }
}

} // namespace
