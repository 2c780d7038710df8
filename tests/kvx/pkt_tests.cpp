// Packet filters and their lists: the item parsers with their messages, the
// element handlers through whole documents, and the packet-filter order.
#include "cfg_assemble.h"
#include "kvc.h"
#include "kvx_test_util.h"
#include "pkt_filter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using ::testing::ExitedWithCode;

// A fresh reader and packet state for the item parsers; errors print as
// "0: error: ..." without a document.
struct Items : ::testing::Test {
    kvx_pinfo *P = test_state();
    void SetUp() override {
        kvx_reader_reset(P, nullptr);
        kvx_pkt_reset(&test_state()->pkt);
    }
    // The state is static and shared by the whole test process, so it is emptied again here and
    // not left to the next fixture.
    void TearDown() override {
        kvx_pkt_reset(&test_state()->pkt);
        kvx_reader_reset(P, nullptr);
    }
};

// IPv4 comes out dotted, IPv6 as 32 hex digits without colons, so the expected strings show each
// stored byte and do not depend on a shortened notation.
std::string ip_bytes(const uint8_t *b, bool v6) {
    char buf[64];
    std::string s;
    for (int i = 0; i < (v6 ? 16 : 4); i++) {
        snprintf(buf, sizeof buf, v6 ? "%02x" : (i ? ".%d" : "%d"), b[i]);
        s += buf;
    }
    return s;
}

struct AddrCase {
    const char *text;
    uint32_t masks, ranges;
    // Null here means that no entry is expected, and the loop then skips the comparison of the
    // contents.
    const char *a, *b; // first entry: address and mask, or first and last
    uint32_t flags;
    const char *err;
};

TEST_F(Items, AddressItems) {
    const AddrCase cases[] = {
        {"10.1.*.*", 1, 0, "10.1.0.0", "255.255.0.0", 0, ""},
        {"10.0.0.1", 1, 0, "10.0.0.1", "255.255.255.255", 0, ""},
        {"10.0.0.1/24", 1, 0, "10.0.0.1", "255.255.255.0", 0, ""},
        {"10.0.0.1/255.255.0.0", 1, 0, "10.0.0.1", "255.255.0.0", 0, ""},
        {"10.0.0.1/0", 1, 0, "10.0.0.1", "0.0.0.0", 0, ""},
        {"10.0.0.1/40", 1, 0, "10.0.0.1", "255.255.255.255", 0, "0: error: invalid cidr > 32\n"},
        {"10.0.0.1-10.0.0.9", 0, 1, "10.0.0.1", "10.0.0.9", 0, ""},
        {"10.0.0.1,10.0.0.2/16", 2, 0, "10.0.0.1", "255.255.255.255", 0, ""},
        {"2001:db8::1/64", 1, 0, "20010db8000000000000000000000001",
         "ffffffffffffffff0000000000000000", 0x80000000u, ""},
        {"::ffff:1.2.3.4", 1, 0, "00000000000000000000ffff01020304",
         "ffffffffffffffffffffffffffffffff", 0x80000000u, ""},
        {"::1-::9", 0, 1, "00000000000000000000000000000001", "00000000000000000000000000000009",
         0x80000000u, ""},
        {"2001:db8::1/200", 1, 0, "20010db8000000000000000000000001",
         "ffffffffffffffffffffffffffffffff", 0x80000000u, "0: error: invalid cidr > 128\n"},
        {":1::2", 0, 0, nullptr, nullptr, 0, "0: error: invalid start sequence\n\n"},
        {"1:2:3:4:5:6:7::8", 0, 0, nullptr, nullptr, 0, "0: error: IPv6 address len error\n"},
        {"1:2:", 0, 0, nullptr, nullptr, 0, "0: error: IPv6 input buffer error\n"},
        {"1:g::", 0, 0, nullptr, nullptr, 0, "0: error: IPv6 addr error\n"},
        {"300.1.1.1", 0, 0, nullptr, nullptr, 0,
         "0: error: invalid ip - field out of range 1-255\n"},
        {"10.1", 0, 0, nullptr, nullptr, 0, "0: error: invalid ip field seperator\n"},
        {"10.x.1.1", 0, 0, nullptr, nullptr, 0, "0: error: invalid ip field\n"},
        {"10.0.0.1+3,10.0.0.2", 0, 0, nullptr, nullptr, 0,
         "0: error: invalid ip format, cidr/mask expected\n"},
        {"300.1.1.1,10.0.0.2", 1, 0, "10.0.0.2", "255.255.255.255", 0,
         "0: error: invalid ip - field out of range 1-255\n"},
        // A mask, prefix or last address must fill its item; the list stops there.
        {"10.0.0.1/", 0, 0, nullptr, nullptr, 0,
         "0: error: invalid ip format, cidr/mask expected\n"},
        {"10.0.0.1/abc", 0, 0, nullptr, nullptr, 0,
         "0: error: invalid ip format, cidr/mask expected\n"},
        {"10.0.0.2,10.0.0.1/24x,10.0.0.3", 1, 0, "10.0.0.2", "255.255.255.255", 0,
         "0: error: invalid ip format, cidr/mask expected\n"},
        {"10.0.0.1/255.255.0.0x", 0, 0, nullptr, nullptr, 0,
         "0: error: invalid ip format, cidr/mask expected\n"},
        {"10.0.0.1-10.0.0.9x", 0, 0, nullptr, nullptr, 0,
         "0: error: invalid ip format, cidr/mask expected\n"},
    };
    for (const AddrCase &c : cases) {
        // Each case starts with empty shared arrays, so entries of the previous case cannot be
        // mistaken for its own.
        kvx_pkt_reset(&test_state()->pkt);
        kvx_iplist l{};
        P->nerrors = 0; // the eleventh error would end the process
        ::testing::internal::CaptureStderr();
        parseIpv4List(P, c.text, &l);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.text;
        EXPECT_EQ(l.am_count, c.masks) << c.text;
        EXPECT_EQ(l.rng_count, c.ranges) << c.text;
        if (c.a == nullptr)
            continue;
        const kvx_pktstate *S = &test_state()->pkt;
        // The list holds just first indexes and counts; the entries themselves lie in the arrays
        // of the packet state. Masks and ranges have separate arrays, so the expected mask count
        // decides where to look.
        const kvx_addrent &e = c.masks ? S->addrmasks[l.am_first] : S->ranges[l.rng_first];
        // The expected flags choose the format, and e.flags is checked on its own below. The top
        // bit, 0x80000000, marks an IPv6 entry.
        bool v6 = c.flags != 0;
        EXPECT_EQ(ip_bytes(e.a, v6), c.a) << c.text;
        EXPECT_EQ(ip_bytes(e.b, v6), c.b) << c.text;
        EXPECT_EQ(e.flags, c.flags) << c.text;
        if (!v6) { // an IPv4 item keeps the last 12 bytes zero
            EXPECT_EQ(ip_bytes(e.a + 4, false) + ip_bytes(e.b + 4, false), "0.0.0.00.0.0.0");
        }
    }
}

// A single port is stored as a range with equal ends, so 80 becomes {80, 80}. A bad item is
// reported and left out while the rest of the list is still read: "1-70000,22" yields just {22,
// 22}.
TEST_F(Items, PortItems) {
    struct {
        const char *text;
        std::vector<std::pair<int, int>> ports;
        const char *err;
    } cases[] = {
        {"80,8000-8080", {{80, 80}, {8000, 8080}}, ""},
        {"0,65535", {{0, 0}, {65535, 65535}}, ""},
        {"70000", {}, "0: error: port out of range 0-65535\n"},
        {"1-70000,22", {{22, 22}}, "0: error: port out of range 0-65535\n"},
        {"80x,81", {{81, 81}}, "0: error: invalid port/port range format\n"},
        {"http", {}, "0: error: invalid port/port range format\n"},
    };
    for (const auto &c : cases) {
        kvx_pkt_reset(&test_state()->pkt);
        kvx_span s{};
        P->nerrors = 0;
        ::testing::internal::CaptureStderr();
        parsePortList(P, c.text, &s);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.text;
        std::vector<std::pair<int, int>> got;
        // The span is a first index and a count into the shared port array, so entry i lies at
        // s.first + i.
        for (uint32_t i = 0; i < s.count; i++)
            got.emplace_back(test_state()->pkt.ports[s.first + i].lo,
                             test_state()->pkt.ports[s.first + i].hi);
        EXPECT_EQ(got, c.ports) << c.text;
    }
}

// Addresses may be shorter than six bytes, and a faulty one keeps what was read. Eight parts leave
// the first seven, "1ff" leaves its low byte 0xff, and an empty part counts as 0. After a wrong
// separator the rest is not read: "1:2;3" leaves {1, 2} without an entry for 3.
TEST_F(Items, MacItems) {
    struct {
        const char *text;
        std::vector<std::vector<int>> macs;
        const char *err;
    } cases[] = {
        {"00:1b:2C:33:44:55", {{0x00, 0x1b, 0x2c, 0x33, 0x44, 0x55}}, ""},
        {"1:2,3", {{1, 2}, {3}}, ""},
        {"1:2:3:4:5:6:7:8", {{1, 2, 3, 4, 5, 6, 7}}, "0: error: mac address too long\n"},
        {"1:2;3", {{1, 2}}, "0: error: invalid mac seperator\n"},
        {"1ff:2", {{0xff, 2}}, "0: error: invalid mac address\n"},
        {"1::2", {{1, 0, 2}}, "0: error: invalid mac address\n"},
    };
    for (const auto &c : cases) {
        kvx_pkt_reset(&test_state()->pkt);
        kvx_span s{};
        P->nerrors = 0;
        ::testing::internal::CaptureStderr();
        parseMacList(P, c.text, &s);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.text;
        std::vector<std::vector<int>> got;
        for (uint32_t i = 0; i < s.count; i++) {
            const kvx_macent &m = test_state()->pkt.macs[s.first + i];
            // The vector is built from len bytes, so a wrong length fails the comparison as surely
            // as a wrong byte.
            got.emplace_back(m.addr, m.addr + m.len);
        }
        EXPECT_EQ(got, c.macs) << c.text;
    }
}

// A week has 7 * 24 = 168 hours, which fill the 21 bytes of the bitmap exactly. The result tells
// whether the schedule restricts the filter: all ones allow every hour and give false without an
// error, while all zeros give false with one. The case with the digit 2 has 221 characters, yet
// the bad digit is the one error expected, with no complaint about the length.
TEST_F(Items, HourOfWeekBitmap) {
    std::string ones(168, '1'), zeros(168, '0');
    struct {
        std::string text;
        bool restricts;
        const char *err;
    } cases[] = {
        {ones, false, ""},
        {zeros, false, "0: error: schedule makes filter null\n"},
        {"0" + ones.substr(1), true, ""},
        {ones.substr(1), false, "0: error: bitmap attribute too short\n"},
        {ones + "1", false, "0: error: bitmap schedule too long\n"},
        {"01" + std::string(50, '1') + "2" + ones, true, "0: error: invalid bit in bitmap\n"},
    };
    for (const auto &c : cases) {
        uint8_t bits[21];
        P->nerrors = 0;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(schedattr(P, c.text.c_str(), bits), c.restricts) << c.text;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.text;
    }
    uint8_t bits[21];
    // One set hour shows the bit order: hour 9 is byte 9 / 8 = 1 and bit 9 % 8 = 1, counted from
    // the lowest bit, hence 0x02.
    std::string one_hour(168, '0');
    one_hour[9] = '1'; // hour 9: bit 1 of byte 1
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(schedattr(P, one_hour.c_str(), bits));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bits[1], 0x02);
    EXPECT_EQ(bits[0] | bits[2] | bits[20], 0);
}

// The base filter has priority 4, action 2, protocol 6 and the destination ports 22 and 4118; each
// case changes one aspect or the agent port list. One covered port in the list is enough, as
// "80,4118" shows. With negated ports the sense turns round: 80 is covered because it is neither
// 22 nor 4118. Protocol 6 may also stand in the second protocol field.
TEST_F(Items, AgentPortCoverage) {
    kvx_span s{};
    // The base filter refers to these ports by index, so the shared arrays must not be reset
    // inside the loop below, unlike in the tests above.
    parsePortList(P, "22,4118", &s);
    kvx_pktfilter base{};
    base.priority = 4;
    base.action = 2;
    base.protocol = 6;
    base.dst.port_first = s.first;
    base.dst.port_count = s.count;
    struct {
        const char *what, *ports;
        void (*change)(kvx_pktfilter &);
        int hit;
        const char *err;
    } cases[] = {
        {"covered", "4118", [](kvx_pktfilter &) {}, 1, ""},
        {"second port", "80,4118", [](kvx_pktfilter &) {}, 1, ""},
        {"not covered", "80", [](kvx_pktfilter &) {}, 0, ""},
        {"negated ports", "80", [](kvx_pktfilter &f) { f.dst.negate = 1u << 29; }, 1, ""},
        {"bypass action", "22", [](kvx_pktfilter &f) { f.action = 4; }, 1, ""},
        {"deny action", "22", [](kvx_pktfilter &f) { f.action = 3; }, 0, ""},
        {"second protocol", "22", [](kvx_pktfilter &f) { f.protocol = 17, f.protocol2 = 6; }, 1,
         ""},
        {"protocol negated", "22", [](kvx_pktfilter &f) { f.flags = 0x1000; }, 0, ""},
        {"priority 3", "22", [](kvx_pktfilter &f) { f.priority = 3; }, 0, ""},
        {"bad list", "22x", [](kvx_pktfilter &) {}, 0, "0: error: error in agent port list\n"},
    };
    for (const auto &c : cases) {
        // Each case works on its own copy, so a change does not carry over into the next one.
        kvx_pktfilter f = base;
        c.change(f);
        P->nerrors = 0;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ruleFilters3bPortList(P, &f, &f.dst, c.ports), c.hit) << c.what;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.what;
    }
}

// The agent port check runs on DestInfo; a filter that guest mode drops
// must not count as letting the port in.
TEST(PacketFilters, DroppedGuestFilterCoversNoPort) {
    // The same filter is fed in twice. Outside guest mode it covers the agent port and is stored;
    // in guest mode its context makes it drop out, and neither may happen.
    for (int guest : {0, 1}) {
        kvx_topcfg top{};
        kvx_pinfo *P = test_state();
        kvx_reader_reset(P, &top);
        kvx_pkt_reset(&test_state()->pkt);
        P->sys[157] = 1; // customizeForceAllowKVA
        P->syscfg.has_agent_port = true;
        P->syscfg.agent_port = "4118";
        // No document is read here, so the context that the filter names has to be registered by
        // hand. The assertion comes before guest mode is switched on, so a failure here cannot
        // leave the global set for later tests.
        ASSERT_EQ(smap_add(&P->ctxnames, "c1", 1), 0);
        kvc_is_guest = guest;
        // Attributes are a flat list of name and value pairs that ends with a null pointer.
        const char *filter[] = {"context",  "c1", "filterAction",    "3", "priority", "4",
                                "protocol", "6",  "packetDirection", "1", nullptr};
        parsePacketFilter(P, "PacketFilter", filter);
        const char *dest[] = {"ports", "4118", nullptr};
        // DestInfo belongs to the filter opened by the call before, and the coverage is checked
        // before the end tag. The filter count can be judged after kvx_packet_end.
        parsePacketRule(P, "DestInfo", dest);
        EXPECT_EQ(test_state()->pkt.agent_port_covered, guest == 0) << guest;
        kvx_packet_end(P, "PacketFilter");
        EXPECT_EQ(test_state()->pkt.filters.size(), guest ? 0u : 1u);
        kvc_is_guest = 0;
        kvx_pkt_reset(&test_state()->pkt);
        // The static state outlives top, so it is set back to no document before top goes out of
        // scope at the end of this pass.
        kvx_reader_reset(P, nullptr);
    }
}

// A whole document compiled in this process.
struct Compiled {
    // Declared with empty braces so that it is all zero even before compile_doc clears it.
    kvx_topcfg top{};
    // This is for documents without errors: a compile that reports errors ends the process with
    // status 1, which would take the whole test program down. Such documents go through
    // compile_to_exit in a death test.
    explicit Compiled(const std::string &xml) {
        ::testing::internal::CaptureStdout(); // the preload note
        compile_doc(xml, &top);
        ::testing::internal::GetCapturedStdout();
    }
    // Pointers returned by filter() point into top, so they must not be used after this object is
    // gone.
    ~Compiled() { kvx_config_free(&top); }
    // The built-in filters are searched too, and the first match in stored order wins. An id that
    // is not found gives null, so a test that uses the result directly relies on the filter being
    // there.
    const kvx_pktfilter *filter(uint32_t id) const {
        auto *f = static_cast<const kvx_pktfilter *>(top.pkt->filters.ptr);
        for (uint32_t i = 0; i < top.pkt->filters.count; i++)
            if (f[i].id == id)
                return &f[i];
        return nullptr;
    }
    // The ids come in stored order, which is the order after sorting and not the order of the
    // document.
    std::vector<uint32_t> ids() const {
        auto *f = static_cast<const kvx_pktfilter *>(top.pkt->filters.ptr);
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < top.pkt->filters.count; i++)
            if (!(f[i].flags & 0x0008)) // the document's own, not the built-ins
                v.push_back(f[i].id);
        return v;
    }
};

std::string engine(const std::string &body, const std::string &before = "") {
    return fset(before + "<PacketEngine>\n" + body + "</PacketEngine>\n");
}

// Attributes take effect in the order in which they are written. Filter 1 sets priority 2 and then
// an action that raises it to 4; filter 2 writes the same two the other way round and keeps 2.
// Filter 5 drops from 3 to 0 through its action, while filter 4 keeps its 3.
TEST(PacketFilters, ActionSetsPriorityInDocumentOrder) {
    Compiled c(engine("<PacketFilter id=\"1\" priority=\"2\" filterAction=\"0\"/>\n"
                      "<PacketFilter id=\"2\" filterAction=\"0\" priority=\"2\"/>\n"
                      "<PacketFilter id=\"3\" filterAction=\"5\"/>\n"
                      "<PacketFilter id=\"4\" priority=\"3\" filterAction=\"2\"/>\n"
                      "<PacketFilter id=\"5\" priority=\"3\" filterAction=\"1\"/>\n"
                      "<PacketFilter id=\"6\" filterAction=\"4\" priority=\"4\"/>\n"));
    struct {
        uint32_t id, action, priority;
        uint16_t flags;
    } want[] = {{1, 3, 4, 0x0200}, {2, 3, 2, 0x0200}, {3, 3, 4, 0x0280},
                {4, 1, 3, 0x0200}, {5, 0, 0, 0x0200}, {6, 4, 4, 0x0200}};
    for (const auto &w : want) {
        const kvx_pktfilter *f = c.filter(w.id);
        ASSERT_NE(f, nullptr) << w.id;
        EXPECT_EQ(f->action, w.action) << w.id;
        EXPECT_EQ(f->priority, w.priority) << w.id;
        EXPECT_EQ(f->flags, w.flags) << w.id;
        // A filter without an interfaces attribute applies to all of them, so every bit is set.
        EXPECT_EQ(f->interfaces, 0xffffffffu);
    }
    // Priority descending, then action descending; equal keys keep document order.
    EXPECT_EQ(c.ids(), (std::vector<uint32_t>{6, 1, 3, 4, 2, 5}));
}

// The lists and the schedule stand before the filters because an id must be defined before it is
// used. Filter 1 takes its source from lists and its destination from inline values, so both ways
// into the shared arrays are covered.
TEST(PacketFilters, AttributesAndChildren) {
    Compiled c(
        engine("<IpList id=\"3\" items=\"10.0.0.0/8,192.168.1.1-192.168.1.9\"/>\n"
               "<PortList id=\"4\" items=\"22\"/>\n"
               "<MacList id=\"5\" items=\"0:1:2:3:4:5\"/>\n"
               "<Schedule id=\"6\" name=\"s\" hourOfWeek=\"" +
               std::string(167, '1') +
               "0\"/>\n"
               "<PacketFilter id=\"1\" type=\"1\" protocol=\"1542\" frameType=\"2048\" "
               "frameTypeNot=\"true\""
               " protocolNot=\"1\" packetDirection=\"1\" scheduleId=\"6\" interfaces=\"6\""
               " name=\"a PCAP HDR b\" logData=\"true\" disableLog=\"true\">\n"
               "<SourceInfo ipListId=\"3\" portListId=\"4\" macListId=\"5\" ipNot=\"true\"/>\n"
               "<DestInfo ip=\"10.9.9.9\" ports=\"80,81\" mac=\"aa:bb\" portNot=\"true\" "
               "macNot=\"true\"/>\n"
               "<Flags tcpFlags=\"18\" anyFlags=\"true\" not=\"true\" icmpType=\"3\"/>\n"
               "</PacketFilter>\n"
               "<PacketFilter id=\"2\" name=\"Allow solicited ICMP replies\">\n"
               "<Flags anyFlags=\"true\" icmpType=\"3\" icmpCode=\"4\" tcpFlags=\"2\"/>\n"
               "<DestInfo ipFrom=\"1.1.1.1\" ipTo=\"1.1.1.2\"/>\n"
               "</PacketFilter>\n"
               "<PacketFilter id=\"3\" logPduFirst=\"true\"/>\n"
               "<PacketFilter id=\"4\" logPduFirst=\"true\" logPduPeriod=\"30\"/>\n"));
    const kvx_pktfilter *f = c.filter(1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, 1u);
    EXPECT_EQ(f->protocol, 6); // 1542 = 0x0606: two protocol numbers
    EXPECT_EQ(f->protocol2, 6);
    EXPECT_EQ(f->frametype, 2048u);
    EXPECT_EQ(f->interfaces, 6u);
    EXPECT_EQ(f->schedule, 1u); // the first schedule has index 1
    // The bit 0x0200, which the filters without a packetDirection carry in these tests, is absent
    // here.
    EXPECT_EQ(f->flags,
              0x0100 | 0x0800 | 0x1000 | 0x0400 | 0x0040 | 0x0020 | 0x2000 | 0x4000 | 0x8000);
    EXPECT_EQ(f->tcpflags, 18);
    EXPECT_EQ(f->icmptype, 3);
    // List 3 mixes a network with a range, so a single ipListId fills both counts.
    EXPECT_EQ(f->src.am_count, 1u);
    EXPECT_EQ(f->src.rng_count, 1u);
    EXPECT_EQ(f->src.port_count, 1u);
    EXPECT_EQ(f->src.mac_count, 1u);
    EXPECT_EQ(f->src.negate, 1u << 31);
    EXPECT_EQ(f->dst.am_count, 1u);
    EXPECT_EQ(f->dst.port_count, 2u);
    EXPECT_EQ(f->dst.mac_count, 1u);
    // Bit 31 negates addresses, bit 30 MAC addresses and bit 29 ports; AgentPortCoverage sets the
    // same bit 29 for its negated ports.
    EXPECT_EQ(f->dst.negate, (1u << 30) | (1u << 29));
    const auto *am = static_cast<const kvx_addrent *>(c.top.pkt->addrmasks.ptr);
    EXPECT_EQ(ip_bytes(am[f->dst.am_first].a, false), "10.9.9.9");
    // An address without a mask stands for one host and gets the full mask.
    EXPECT_EQ(ip_bytes(am[f->dst.am_first].b, false), "255.255.255.255");
    const auto *ports = static_cast<const kvx_portent *>(c.top.pkt->ports.ptr);
    // The array is shared with the source side, so port 81 is found from the first index of the
    // destination, not at a fixed place.
    EXPECT_EQ(ports[f->dst.port_first + 1].lo, 81);
    // The document defines one schedule, but its index is 1, so the table has an element 0 as
    // well.
    ASSERT_EQ(c.top.pkt->schedules.count, 2u);
    // The last character of the bitmap is 0, which is hour 167: byte 20, bit 7. Clearing that bit
    // leaves 0x7f.
    EXPECT_EQ(static_cast<const kvx_schedule *>(c.top.pkt->schedules.ptr)[1].bits[20], 0x7f);

    const kvx_pktfilter *g = c.filter(2); // the named filter's Flags are neutralised
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->flags, 0x0200);
    // With this filter name, anyFlags and both ICMP values are ignored, while tcpFlags is still
    // taken over. DestInfo works as in other filters.
    EXPECT_EQ(g->icmptype | g->icmpcode, 0);
    EXPECT_EQ(g->tcpflags, 2);
    EXPECT_EQ(g->dst.rng_count, 1u);

    EXPECT_EQ(c.filter(3)->flags, 0x0220); // first PDU without an interval logs data
    // With an interval the filter gets 0x0010 in place of 0x0020, and the interval itself is kept.
    EXPECT_EQ(c.filter(4)->flags, 0x0210);
    EXPECT_EQ(c.filter(4)->loginterval, 30u);
}

// Filter 7 names its context by name, filter 8 by id, and filter 9 has none. Guest mode must drop
// both kinds of reference, while filter 9 has to stay.
TEST(PacketFilters, GuestModeDropsFiltersNamingAContext) {
    const std::string doc = engine("<PacketFilter id=\"7\" context=\"c1\"><Flags/></PacketFilter>\n"
                                   "<PacketFilter id=\"8\" ruleContextId=\"5\"/>\n"
                                   "<PacketFilter id=\"9\"/>\n",
                                   "<context id=\"5\" name=\"c1\"/>\n");
    {
        Compiled c(doc);
        EXPECT_EQ(c.ids(), (std::vector<uint32_t>{7, 8, 9}));
        // The filter holds 1, not the id 5 that the document gives to the context.
        EXPECT_EQ(c.filter(7)->context, 1u);
    }
    kvc_is_guest = 1;
    {
        Compiled c(doc);
        EXPECT_EQ(c.ids(), (std::vector<uint32_t>{9}));
    }
    // The flag is global, so it has to be cleared again for the tests that follow in this process.
    // The checks above are EXPECT ones, which do not return early past this line.
    kvc_is_guest = 0;
}

// The setting comes before the engine because a UserList without it ends the compile. Of three
// users two are stored: the one with the empty name is left out. Naming list 7, which does not
// exist, next to list 1 is no error here.
TEST(PacketFilters, UserListsWithTheUserFirewall) {
    Compiled c(engine("<UserList id=\"1\">\n"
                      "<User platform=\"1\" name=\"bob\" sid=\"0a0b0\"/>\n"
                      "<User platform=\"2\" name=\"al\" sid=\"S-1\"/>\n"
                      "<User platform=\"2\" name=\"\" sid=\"S-2\"/>\n"
                      "</UserList>\n"
                      "<PacketFilter id=\"1\"><UserInfo localUserListId=\"1,7\" "
                      "remoteUserListId=\"1\"/></PacketFilter>\n",
                      "<SystemSetting name=\"userFwEnabled\" value=\"true\"/>\n"));
    ASSERT_EQ(c.top.pkt->users.count, 2u);
    const auto *u = static_cast<const kvx_userent *>(c.top.pkt->users.ptr);
    const auto *pool = static_cast<const uint8_t *>(c.top.pkt->strpool.ptr);
    EXPECT_EQ(std::string((const char *)pool + u[0].name_off, u[0].name_len), "bob");
    // On platform 1 the sid is read as hex digits and the odd last one is dropped, so "0a0b0"
    // becomes two bytes. On platform 2 the text is kept as it is.
    EXPECT_EQ(std::string((const char *)pool + u[0].uid_off, u[0].uid_len), "\x0a\x0b");
    EXPECT_EQ(std::string((const char *)pool + u[1].uid_off, u[1].uid_len), "S-1");
    const kvx_pktfilter *f = c.filter(1);
    EXPECT_EQ(f->luser_first, 0u);
    // The count is of users, not of lists: list 1 alone contributes two.
    EXPECT_EQ(f->luser_count, 2u);
    EXPECT_EQ(f->ruser_count, 2u);
}

// The statement of a death test: the child ends inside the compile, where a
// captured stream would never be released and its file would stay behind in
// the temporary folder; the preload note on standard output goes nowhere.
void compile_to_exit(const std::string &xml) {
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    kvx_topcfg top{};
    // If the document compiles without an exit, this returns and the death test fails, so top
    // needs no cleanup on the expected path.
    compile_doc(xml, &top);
}

TEST(PacketFilters, UserListWithoutUserFirewallEndsAtOnce) {
    // The pattern is anchored at both ends. Neither a message about the Bogus element nor the
    // usual line with the number of errors may follow, which shows that parsing stopped at the
    // UserList.
    EXPECT_EXIT(compile_to_exit(engine("<UserList id=\"1\"/>\n<Bogus/>\n")), ExitedWithCode(1),
                "^User-based Firewall not enabled, should not have UserList in the rule\n$");
}

struct DocError {
    const char *what;
    std::string body;
    // The text becomes part of a regular expression without escaping, so a message with special
    // characters would need them escaped here. The closing line with the count is added by the
    // test.
    const char *err;
};

TEST(PacketFilters, ErrorsOfTheDocument) {
    const DocError cases[] = {
        {"list without items",
         "<IpList id=\"3\"/>\n<PacketFilter id=\"1\"><DestInfo ipListId=\"3\"/></PacketFilter>\n",
         "3: error: missing items attribute\n4: error: ip list id not previously defined\n"},
        {"list without id", "<PortList items=\"1\"/>\n", "3: error: missing id attribute\n"},
        {"undefined lists",
         "<PacketFilter id=\"1\" scheduleId=\"2\">\n<SourceInfo portListId=\"1\" macListId=\"1\" "
         "bogus=\"1\"/>\n"
         "<UserInfo remoteUserListId=\"4\" localUserListId=\"\"/>\n</PacketFilter>\n",
         "3: error: schedule list id not previously defined\n"
         "4: error: port list id not previously defined\n"
         "4: error: mac list id not previously defined\n4: error: unrecognised attribute\n"
         "5: error: user list id not previously defined\n"
         "5: error: user list id not provided in localUserListId\n"},
        {"filter attributes",
         "<PacketFilter id=\"1\" interfaces=\"0\" filterAction=\"6\" context=\"nope\"/>\n",
         "3: error: filter defined for 0 interfaces\n3: error: invalid packet filter action\n"
         "3: error: undefined context nope\n\n"},
        {"ip definitions",
         "<PacketFilter id=\"1\"><SourceInfo ip=\"1.1.1.1\" ipFrom=\"1.1.1.1\"/>\n"
         "<DestInfo ipFrom=\"1.1.1.1\"/></PacketFilter>\n",
         "3: error: multiple ip definitions\n4: error: missing ipTo or ipFrom\n"},
        {"schedule attribute", "<Schedule hourOfWeek=\"" + std::string(168, '1') + "\" x=\"1\"/>\n",
         "3: error: unrecognised schedule attribute\n3: error: missing id attribute\n"},
        {"flags attribute", "<PacketFilter id=\"1\"><Flags bogus=\"1\"/></PacketFilter>\n",
         "3: error: unrecognised attribute\n"},
        {"logging policy",
         "<LoggingPolicy id=\"1\" protocol=\"300\" frameType=\"70000\" memory=\"480\" x=\"1\"/>\n",
         "3: error: invalid protocol\n3: error: invalid frametype\n3: error: memory is set too "
         "low\n"
         "3: error: unrecognised attribute\n"},
    };
    for (const DocError &d : cases) {
        std::string err = d.err;
        // The expected count is derived from the expected messages, so the two cannot drift apart.
        // The first case contains ": error: " twice and must therefore end with "2 errors during
        // parsing". Moving at by one after a match keeps the search from finding the same place
        // again.
        int n = 0;
        for (size_t at = 0; (at = err.find(": error: ", at)) != std::string::npos; at++)
            n++;
        // The anchors make an additional or missing message fail the case, not just a wrong one.
        EXPECT_EXIT(compile_to_exit(engine(d.body)), ExitedWithCode(1),
                    "^" + err + std::to_string(n) + " errors during parsing\n$")
            << d.what;
    }
}

TEST(InterfaceIds, OutOfRangeIdsAreErrors) {
    for (const char *id : {"-1", "1024", "2147483647"}) {
        std::string doc = fset(std::string("<InterfaceConfig interface=\"") + id + "\"/>\n");
        EXPECT_EXIT(compile_to_exit(doc), ExitedWithCode(1),
                    std::string("^2: error: interface id ") + id +
                        " out of range 0-1023\n1 errors during parsing\n$");
    }
    Compiled c(fset("<InterfaceConfig interface=\"0\"/>\n<InterfaceConfig interface=\"1023\"/>\n"));
    // Two interfaces are given, but the table reaches up to the highest id, so 1023 makes 1024
    // entries.
    EXPECT_EQ(c.top.pkt->ifcfgs.count, 1024u);
}

// Policy 7 sets many attributes and policy 8 almost none, so the second shows the defaults.
// Sorting puts policy 8 first, which is why hi is the bare one.
TEST(PacketFilters, LoggingPolicyAttributes) {
    Compiled c(
        engine("<LoggingPolicy id=\"7\" priority=\"3\" memory=\"4800\" pdu=\"5\" "
               "bypass=\"true\" syslog=\"false\" protocol=\"6\" frameType=\"2048\" name=\"n\"/>\n"
               "<LoggingPolicy id=\"8\" priority=\"9\"/>\n"));
    ASSERT_EQ(c.top.logpolicy_count, 2);
    const kvx_logpolicy &hi = c.top.logpolicies[0], &lo = c.top.logpolicies[1];
    EXPECT_EQ(hi.id, 8); // sorted by priority, highest first
    // Without a memory attribute the field holds -1, while 4800 comes back as 100 in policy 7.
    EXPECT_EQ(hi.w4, -1);
    // The protocol block, then the two blocks the end tag appends.
    EXPECT_EQ(hi.nfields, 3);
    // The protocol block is there even though policy 8 names no protocol.
    EXPECT_EQ(hi.fields[0].field, 1);
    EXPECT_EQ(hi.fields[1].field, 18);
    EXPECT_EQ(hi.fields[2].field, 19);
    EXPECT_EQ(lo.id, 7);
    EXPECT_EQ(lo.w4, 100);
    EXPECT_EQ(lo.w8, 5);
    EXPECT_EQ(lo.fields[0].u.proto.proto, 6);
    EXPECT_EQ(lo.fields[0].u.proto.frametype, 2048);
    // Protocol and frame type are both given, which sets both selector bits.
    EXPECT_EQ(lo.fields[0].u.proto.sel, 3);
    EXPECT_EQ(hi.options & 0xf, 1u);   // syslog only
    EXPECT_EQ(lo.options & 0xf, 0xau); // bypass and the PDU bit, syslog cleared
    EXPECT_NE(lo.options & (1u << 30), 0u);
}

} // namespace
