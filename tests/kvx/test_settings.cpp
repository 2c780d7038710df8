// System settings: defaults, value parsers, document order, the special
// names, the logging presets and the adjustments after the document.
#include <map>

#include <gtest/gtest.h>

#include "cfg_assemble.h"
#include "cfg_settings.h"
#include "kvc.h"
#include "kvx_file.h"
#include "kvx_test_util.h"

namespace {

// The included text is the body of this initializer, so it must hold only {slot, value} entries.
// Slots without an entry are expected to be zero.
const std::map<int, int32_t> kDefaults = {
#include "settings_defaults.inc"
};

// Compiles a document for as long as the object lives. The record starts zeroed, and the
// destructor frees what compiling attached to it, so take values out before the scope ends.
struct Compiled {
    kvx_topcfg top{};
    explicit Compiled(const std::string &xml) { compile_doc(xml, &top); }
    ~Compiled() { kvx_config_free(&top); }
    // The words are stored unsigned; the cast lets tests compare with negative settings such as
    // -1.
    int32_t slot(int k) const { return (int32_t)top.sys[k]; }
};

// The value is pasted without XML escaping, so callers must pass text free of quotes, '<' and '&'.
std::string setting(const char *name, const char *value) {
    return std::string("<SystemSetting name=\"") + name + "\" value=\"" + value + "\"/>\n";
}

TEST(KvxSettings, EveryDefaultInTheTopRecord) {
    Compiled c(fset(""));
    EXPECT_EQ(c.top.sys_words, 1024u);
    // Slots the adjustments after reading set for a document without packet
    // filters or application types.
    const std::map<int, int32_t> adjusted = {{90, 0}, {20, 0}, {76, 0}, {77, 0}, {85, 0},
                                             {86, 0}, {87, 0}, {88, 0}, {91, 0}};
    for (int k = 0; k < (int)KVX_SYS_WORDS; k++) {
        // An adjusted slot wins over its default, and a slot in neither map must be zero, so a
        // stray write anywhere in the block fails the test.
        int32_t want = 0;
        if (adjusted.count(k))
            want = adjusted.at(k);
        else if (kDefaults.count(k))
            want = kDefaults.at(k);
        EXPECT_EQ(c.slot(k), want) << "slot " << k;
    }
}

TEST(KvxSettings, TableRowsMatchTheirSlots) {
    // Each row's own default lands in its slot before the adjustments.
    uint32_t sys[KVX_SYS_WORDS];
    // This calls the defaults function directly, without a document, so the slots still hold what
    // the table gave before any adjustment.
    kvx_settings_defaults(sys);
    int rows = 0;
    // The table ends at a row with a null name. The continue below still runs both increments, so
    // the rows of slot 41 are part of the 156.
    for (const kvx_setting *r = systemsettings; r->name; r++, rows++) {
        if (r->slot == 41)
            continue; // logNodeMax and nodeMax share it
        EXPECT_EQ((int32_t)sys[r->slot], kDefaults.at(r->slot)) << r->name;
    }
    EXPECT_EQ(rows, 156);
}

TEST(KvxSettings, SlotsReachTheCompiledFileBigEndian) {
    TempRoot t;
    write_file(t.path("s.xml"),
               fset(setting("maxConnectionsTcp", "2000") +
                    setting("standbySecret1", "0x100000002") +
                    setting("standbyDestIp", "10.1.2.3") + setting("tcpPAWSWindow", "-5") +
                    "<InterfaceConfig interface=\"0\"/>\n"));
    RunResult r = run_prog({KVC_BIN, "-r", "-c", "s.xml"}, t.dir);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string file = read_file(t.path("s.hnf"));
    ASSERT_GT(file.size(), sizeof(kvx_topcfg));
    // The file is copied into 64-bit words because a string's buffer promises no such alignment to
    // the reader called at the end. The size rounds up, 13 bytes needing 2 words, and the spare
    // tail is zero.
    std::vector<uint64_t> aligned((file.size() + 7) / 8);
    memcpy(aligned.data(), file.data(), file.size());
    const uint8_t *img = reinterpret_cast<const uint8_t *>(aligned.data());

    // The expectation is the defaults, then the adjustments, then the document's own values: one
    // TCP limit fills three slots, and the 64-bit secret 0x100000002 splits into its low half 2 in
    // slot 56 and its high half 1 in slot 57.
    std::map<int, int32_t> want = kDefaults;
    for (int k : {90, 20, 76, 77, 85, 86, 87, 88, 91})
        want[k] = 0; // no packet filters or types
    want[31] = 1600, want[32] = 2000, want[38] = 20, want[56] = 2, want[57] = 1, want[95] = -5;
    want[60] = 0x0A010203;
    // The word count sits at byte 52 of the image and slot k at 56 + 4k, so slot 60 begins at byte
    // 296. kvx_get32 reads the stored big-endian order on any host.
    EXPECT_EQ(kvx_get32(img + 52), 1024u);
    for (int k = 0; k < (int)KVX_SYS_WORDS; k++)
        EXPECT_EQ((int32_t)kvx_get32(img + 56 + 4 * k), want.count(k) ? want[k] : 0)
            << "slot " << k;
    // The address is stored as its bytes in order.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(img) + 56 + 4 * 60, 4),
              std::string("\x0a\x01\x02\x03", 4));
    // The raw words are compared first, because the reader is handed this same buffer, writable,
    // and not a copy.
    EXPECT_EQ(kvx_read_filters(file.size(), aligned.data()), 0);
}

// One element and its outcome. Only the listed slots are compared, while err must equal everything
// written to stderr, so an empty string demands silence.
struct ParseCase {
    std::vector<std::pair<const char *, const char *>> attrs;
    std::map<int, int32_t> slots;
    std::string err; // expected error or note line, empty: none
    int nerrors;
};

TEST(KvxSettings, ValueParsersTable) {
    // A TCP limit of 2000 gives 1600 and 20, that is 80% and 1%; in the ICMP row 107374182 is a
    // twentieth of INT32_MAX. Numbers follow C prefixes, so "010" is 8 and "0x20" is 32. A
    // three-part address puts its last number in the low 16 bits, so 10.1.2 becomes 0x0A010002,
    // and text that is no address gives all ones, -1.
    const ParseCase cases[] = {
        {{{"name", "maxConnectionsTcp"}, {"value", "2000"}},
         {{31, 1600}, {32, 2000}, {38, 20}},
         "",
         0},
        {{{"name", "maxConnectionsTcp"}, {"value", "1000"}},
         {{31, 800}, {32, 1000}, {38, 10}},
         "",
         0},
        {{{"name", "maxConnectionsUdp"}, {"value", "5"}},
         {{33, 4}, {34, 5}, {38, 10}},
         "0: error: invalid throttle setting\n",
         1},
        // Wraps as signed 32-bit arithmetic, without undefined behaviour.
        {{{"name", "maxConnectionsIcmp"}, {"value", "0x7fffffff"}},
         {{35, 0}, {36, INT32_MAX}, {38, 107374182}},
         "",
         0},
        {{{"name", "checkTcpChecksum"}, {"value", "-1"}}, {{71, 0}}, "", 0},
        {{{"name", "checkTCPZeroFlags"}, {"value", "-1"}}, {{99, 3}}, "", 0},
        {{{"name", "checkTCPZeroFlags"}, {"value", "4"}},
         {{99, 3}},
         "0: error: invalid check setting value\n",
         1},
        {{{"name", "checkTCPZeroFlags"}, {"value", "FALSE"}}, {{99, 0}}, "", 0},
        {{{"name", "checkPAWS"}, {"value", "True"}}, {{97, 3}}, "", 0},
        {{{"name", "checkPAWS"}, {"value", "2"}}, {{97, 2}}, "", 0},
        {{{"name", "debugMode"}, {"value", "yes"}},
         {{44, 0}},
         "0: error: invalid syntax for bool true/false setting\n",
         1},
        {{{"name", "PASSNULLIP"}, {"value", "FALSE"}}, {{21, 0}}, "", 0},
        {{{"name", "debugmode"}, {"value", "TRUE"}}, {{44, 1}}, "", 0},
        {{{"name", "standbySecret1"}, {"value", "0x100000002"}}, {{56, 2}, {57, 1}}, "", 0},
        {{{"name", "standbySecret2"}, {"value", "7"}}, {{58, 7}, {59, 0}}, "", 0},
        {{{"name", "standbyDestIp"}, {"value", "10.1.2.3"}}, {{60, 0x0A010203}}, "", 0},
        {{{"name", "standbyDestIp"}, {"value", "10.1.2"}}, {{60, 0x0A010002}}, "", 0},
        {{{"name", "standbyDestIp"}, {"value", "not an ip"}}, {{60, -1}}, "", 0},
        {{{"name", "logsPerSec"}, {"value", "0x20"}}, {{28, 32}}, "", 0},
        {{{"name", "TIMEOUTUDP"}, {"value", "010"}}, {{9, 8}}, "", 0},
        {{{"Value", "5"}, {"NAME", "logsPerSec"}}, {{28, 5}}, "", 0},
        {{{"name", "logsPerSec"}, {"value", "5"}, {"colour", "red"}},
         {{28, 5}},
         "0: note: unrecognised attribute\n",
         0},
        {{{"name", "logsPerSec"}}, {{28, 100}}, "0: error: invalid system setting\n", 1},
        {{{"name", "notASetting"}, {"value", "on"}},
         {},
         "0: note: unrecognised system setting notASetting=on\n",
         0},
        {{{"name", "pduStatefulPeriod"}, {"value", "120000"}}, {{49, 120}}, "", 0},
        {{{"name", "userFwEnabled"}, {"value", "true"}}, {{152, 1}}, "", 0},
        {{{"name", "failureHandlingMode"}, {"value", "2"}}, {{110, 2}, {111, 2}, {112, 2}}, "", 0},
        {{{"name", "failureHandlingMode"}, {"value", "4"}}, {{110, 3}, {111, 3}, {112, 3}}, "", 0},
        {{{"name", "securityPosture"}, {"value", "1"}},
         {{113, 0}, {70, 3}, {71, 3}, {97, 3}, {101, 3}, {107, 3}, {108, 3}, {109, 3}},
         "",
         0},
        {{{"name", "securityPosture"}, {"value", "2"}},
         {{71, 0}, {101, 0}, {107, 0}, {108, 0}, {113, 1}},
         "",
         0},
        {{{"name", "securityPosture"}, {"value", "100"}},
         {{71, 2}, {97, 2}, {102, 2}, {106, 2}, {114, 2}, {107, 0}},
         "",
         0},
        {{{"name", "securityPosture"}, {"value", "101"}},
         {{71, 0}, {99, 0}, {106, 0}, {114, 0}},
         "",
         0},
        {{{"name", "securityPosture"}, {"value", "7"}}, {{71, 0}, {113, 20}}, "", 0},
    };
    for (const ParseCase &c : cases) {
        kvx_topcfg top{};
        // Defaults go in first because several rows expect them to survive: logsPerSec without a
        // value reports an error and its slot must still read 100.
        kvx_settings_defaults(top.sys);
        kvx_pinfo *P = test_state();
        // The parser state is shared between tests. The reset points it at this row's record and
        // must also clear the error count, since nerrors is compared per row.
        kvx_reader_reset(P, &top);
        std::vector<const char *> attrs;
        // The parser takes a flat array of name, value, name, value, closed by a null pointer, the
        // form in which Expat passes attributes.
        for (auto &a : c.attrs)
            attrs.insert(attrs.end(), {a.first, a.second});
        attrs.push_back(nullptr);
        ::testing::internal::CaptureStderr();
        parse_system_setting(P, "SystemSetting", attrs.data());
        std::string err = ::testing::internal::GetCapturedStderr();
        // This label is the first attribute's value, normally the setting's name. The row that
        // puts Value before NAME is labelled "5".
        std::string what = c.attrs.empty() ? "" : std::string(c.attrs[0].second);
        EXPECT_EQ(err, c.err) << what;
        // Notes are printed but not counted: an unknown attribute or setting leaves nerrors at 0.
        EXPECT_EQ(P->nerrors, c.nerrors) << what;
        for (auto &s : c.slots)
            EXPECT_EQ((int32_t)top.sys[s.first], s.second) << what << " slot " << s.first;
        // The record dies at the end of this iteration, so the shared state must let go of its
        // address.
        kvx_reader_reset(P, nullptr);
    }
}

TEST(KvxSettings, SpecialNamesAreKeptOutsideTheBlock) {
    Compiled c(fset(setting("managerPort", "4118,4119") + setting("AGENTPORT", "4120") +
                    setting("logRules", "0x3") + setting("ignoreStatus1", "-7") +
                    setting("forceAllowDhcpDns", "1") + setting("forceAllowIcmpT3C4", "0") +
                    setting("userFwEnabled", "TRUE")));
    // These values live in the parser state, not in the compiled record, so they are read from the
    // shared state after compiling. userFwEnabled goes to both places, hence the check of slot 152
    // as well.
    const kvx_syscfg &s = test_state()->syscfg;
    EXPECT_TRUE(s.has_manager_port);
    EXPECT_EQ(s.manager_port, "4118,4119");
    EXPECT_EQ(s.agent_port, "4120");
    EXPECT_EQ(s.logrules, 3);
    EXPECT_EQ(s.ignore[1], -7);
    EXPECT_EQ(s.dhcpdns, 1);
    EXPECT_EQ(s.icmpt3c4, 0);
    EXPECT_EQ(s.userfw, 1);
    EXPECT_EQ(c.slot(152), 1);
}

TEST(KvxSettings, DocumentOrderDecides) {
    // Settings apply as they are read. The posture writes 3 to slots 70 and 71, then the later
    // "false" resets only 71; in the reverse order the posture overwrites it.
    Compiled a(fset(setting("securityPosture", "1") + setting("checkTcpChecksum", "false")));
    EXPECT_EQ(a.slot(71), 0);
    EXPECT_EQ(a.slot(70), 3);
    Compiled b(fset(setting("checkTcpChecksum", "false") + setting("securityPosture", "1")));
    EXPECT_EQ(b.slot(71), 3);
    // Both names write slot 41, so whichever comes last decides.
    Compiled c(fset(setting("logNodeMax", "5") + setting("nodeMax", "6")));
    EXPECT_EQ(c.slot(41), 6);
    Compiled d(fset(setting("nodeMax", "6") + setting("logNodeMax", "5")));
    EXPECT_EQ(d.slot(41), 5);
}

TEST(KvxSettings, AdjustmentsAfterReading) {
    Compiled a(fset(setting("firewallEnabled", "true") + setting("BLOCKIPV6", "true") +
                    setting("filterIPv4Tunnels", "1") + setting("dropIPv6Bogons", "true") +
                    setting("deepPackectInspectionEnabled", "true")));
    // The document switches these features on, but it has no packet filters or application types
    // for them to act on, so the adjustments turn them off again.
    for (int k : {90, 20, 76, 77, 85, 86, 87, 88, 91})
        EXPECT_EQ(a.slot(k), 0) << k;

    Compiled b(
        fset(setting("checkFailOpenSystemFailure", "1") + setting("failureHandlingMode", "0")));
    // Mode 0 becomes 3 in all three slots when checkFailOpenSystemFailure is on. The document
    // below, without that setting, keeps 0, so the change comes from the combination.
    for (int k : {110, 111, 112})
        EXPECT_EQ(b.slot(k), 3) << k;
    Compiled c(fset(setting("failureHandlingMode", "0")));
    for (int k : {110, 111, 112})
        EXPECT_EQ(c.slot(k), 0) << k;

    // Packet filters and application-type records as their readers leave them.
    kvx_topcfg top{};
    // The tables are linked in by hand from the stack, so this record must not go to
    // kvx_config_free; the reset at the end only detaches it from the shared state.
    kvx_ruletab rt{};
    kvx_pkttab pt{};
    top.rules = &rt;
    top.pkt = &pt;
    kvx_settings_defaults(top.sys);
    kvx_pinfo *P = test_state();
    kvx_reader_reset(P, &top);
    pt.filters.count = 1;
    rt.napprecs = 2;
    // Set by hand to show that the adjustment keeps this slot when filters exist; without them it
    // would be cleared.
    top.sys[20] = 1;
    override_system_settings(P);
    EXPECT_EQ(top.sys[90], 1u);
    EXPECT_EQ(top.sys[20], 1u);
    EXPECT_EQ(top.sys[91], 1u);
    kvx_reader_reset(P, nullptr);
}

std::vector<std::vector<int32_t>> g_policies;
// Has the builder's signature so that it can stand in for kvx_build_simple_policy. It copies the
// plain arguments in order, so the records outlive the parser and can be compared after the
// document is freed.
void record_policy(kvx_pinfo *, int id, int prio, int proto, int sel, int32_t lo, int32_t hi,
                   int opts) {
    g_policies.push_back({id, prio, proto, sel, lo, hi, opts});
}

TEST(KvxSettings, LoggingPresetsAtTheEndOfThePacketEngine) {
    // The builder is reached through a global function pointer. Save it before replacing it and
    // put it back at the end, or later tests in this process would record policies instead of
    // building them.
    kvx_simple_policy_fn saved = kvx_build_simple_policy;
    kvx_build_simple_policy = record_policy;
    g_policies.clear();
    {
        Compiled c(fset(setting("logRules", "-1") +
                        setting("networkDriverGlobalDetectOnlyMode", "true") +
                        setting("ignoreStatus2", "-300") + "<PacketEngine></PacketEngine>\n"));
    }
    std::vector<int32_t> ids;
    for (auto &p : g_policies)
        ids.push_back(p[0]);
    // Preset ids are 100 plus the row number. The last one, 202, is not a preset: it comes from
    // ignoreStatus2, and its policy has -300 as both bounds.
    EXPECT_EQ(ids, (std::vector<int32_t>{100, 101, 102, 103, 104, 105, 106, 116, 117, 126, 202}));
    EXPECT_EQ(g_policies[1], (std::vector<int32_t>{101, 2, 1, 0, 0, -1, 8}));
    EXPECT_EQ(g_policies[10], (std::vector<int32_t>{202, 100, 0, -1, -300, -300, 2}));

    g_policies.clear();
    {
        // Each packet engine uses the mask in force where it ends. The second mask, 0x200000, is
        // bit 21 and yields id 121 as the last of the eight records. Its bounds order as unsigned:
        // -207 is 0xFFFFFF31, below -200 at 0xFFFFFF38.
        Compiled c(fset(setting("logRules", "-1") + "<PacketEngine/>\n" +
                        setting("logRules", "0x200000") + "<packetengine/>\n"));
    }
    ASSERT_EQ(g_policies.size(), 8u);
    // Row 21's bounds go lower first, compared as unsigned numbers.
    EXPECT_EQ(g_policies[7], (std::vector<int32_t>{121, 10, 0, -1, -207, -200, 2}));

    g_policies.clear();
    { Compiled c(fset(setting("ignoreStatus0", "5") + "<PacketEngine/>\n")); }
    EXPECT_TRUE(g_policies.empty()); // no mask, no presets and no ignore policies
    kvx_build_simple_policy = saved;
}

} // namespace
