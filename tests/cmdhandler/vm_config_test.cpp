// A machine's configuration: the hourly real-time assignment by priority,
// compaction, rejections, and what is published for it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "am_config_convert.h"
#include "cmd_handler.h"
#include "cmdhandler_fixture.h"
#include "scancache.h"
#include "test_support.h"
#include "vitals.h"

using namespace KvaPluginAm;

namespace {

// An hours text: active from first to last (inclusive), the rest inactive.
std::string hours(int first, int last, int len = VESK_HOURS_PER_WEEK) {
    // The text starts as all zeros, so an empty range, or one that begins past the end, stays
    // fully inactive.
    std::string h(static_cast<size_t>(len), '0');
    // The second bound clips the range to the text: hours(0, 20, 12) gives twelve ones and never
    // writes past the end.
    for (int i = first; i <= last && i < len; ++i)
        h[static_cast<size_t>(i)] = '1';
    return h;
}

// The id doubles as the file count, so a converted configuration can be traced back to its source
// by content as well as by id, and two ids never have equal contents.
std::string scan(int id) {
    return "<AntiMalware id=\"" + std::to_string(id) + "\" scanCompressedNumberOfFiles=\"" +
           std::to_string(id) + "\"/>";
}

// The hours text goes in as given, whatever its length, so a short one reaches the conversion
// unpadded.
std::string schedule(int id, const std::string &h) {
    return "<Schedule id=\"" + std::to_string(id) + "\" hours=\"" + h + "\"/>";
}

// Type 0 fills rts_idx, type 1 sets ms_idx and type 2 sets ss_idx. The tests leave priority and
// schedule at 0 for types 1 and 2, and the conversion accepts that even when no schedule 0 exists.
std::string assign(int type, int am, int priority = 0, int schedule_id = 0) {
    return "<AntiMalwareAssignment antiMalwareId=\"" + std::to_string(am) +
           "\" antiMalwareType=\"" + std::to_string(type) + "\" antiMalwareRealTimePriority=\"" +
           std::to_string(priority) + "\" antiMalwareRealTimeScheduleId=\"" +
           std::to_string(schedule_id) + "\"/>";
}

// Nothing checks that the ids agree: an assignment naming an absent configuration or schedule
// still parses, and it is the conversion that rejects it. The rejection tests rely on this.
std::string doc(const std::string &scans, const std::string &schedules,
                const std::string &assignments, const std::string &extra = "") {
    return "<AmSecurityConfig><Schedules>" + schedules + "</Schedules><AntiMalwareAssignments>" +
           assignments + "</AntiMalwareAssignments><AntiMalwares>" + scans + "</AntiMalwares>" +
           extra + "</AmSecurityConfig>";
}

// Owns the converted record. The destructor also runs after a rejected conversion, when rec is
// still null. Pass it by reference, as convert does, because a copy would free the same record
// again.
struct Machine {
    CAmVmConfig vm;
    vesk_vm_config *rec = nullptr;
    ~Machine() { vesk_event_free_vm_config(rec); }
};

// A failed ASSERT leaves only this helper, not the calling test, so callers check rec before they
// read through it. The last argument, 1, comes back as conf_from_agent.
void convert(Machine &m, const std::string &text) {
    ASSERT_EQ(m.vm.FromXML(text.data(), text.size()), 0) << text;
    m.rec = convert_vm_config("vm-1", m.vm, 1);
}

} // namespace

// Configuration 11 starts at index 0 and 12 at index 1, but one that wins no hour is dropped and
// the other renumbered. In "127 never wins", 11 gets nothing despite its full week, so 12 becomes
// index 0 in hours 10..20 and hours outside that range stay -1.
TEST(VmConfigConversion, RealTimeHoursGoToTheBestPriority) {
    struct Case {
        const char *what;
        int p1, p2;
        std::string h1, h2;
        // expected index (after compaction) at hours 0, 15, 30, 100
        int8_t at[4];
    };
    // In the equal row both have priority 4, so hour 15 in the overlap stays with the assignment
    // listed first (index 0), while hour 30, which only the second covers, goes to index 1.
    const Case cases[] = {
        // Overlap 10..20: the lower number wins there.
        {"5 then 3", 5, 3, hours(0, 20), hours(10, 40), {0, 1, 1, -1}},
        {"equal: first keeps", 4, 4, hours(0, 20), hours(10, 40), {0, 0, 1, -1}},
        {"127 never wins", 127, 6, hours(0, 167), hours(10, 20), {-1, 0, -1, -1}},
        // Priorities that do not fit a byte still compare as numbers.
        {"-200 beats -100", -100, -200, hours(0, 20), hours(10, 40), {0, 1, 1, -1}},
        {"300 never wins", 300, 2, hours(0, 167), hours(0, 0), {0, -1, -1, -1}},
        // A short text: the missing hours are inactive.
        {"short text", 1, 1, hours(0, 20, 12), hours(100, 167), {0, -1, -1, 1}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Machine m;
        // The order of the two assignments matters, since it decides a tie.
        convert(m, doc(scan(11) + scan(12), schedule(1, k.h1) + schedule(2, k.h2),
                       assign(0, 11, k.p1, 1) + assign(0, 12, k.p2, 2)));
        ASSERT_NE(m.rec, nullptr);
        // With ranges 0..20 and 10..40 these hours fall in the first only, in both, in the second
        // only and in neither.
        const int hrs[4] = {0, 15, 30, 100};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(m.rec->am_assignment.rts_idx[hrs[i]], k.at[i]) << "hour " << hrs[i];
    }
}

// Nothing assigns configuration 2, so it goes and 3 moves from index 2 to index 1. The indexes in
// the assignment have to follow that move, or they would point past the two remaining records.
TEST(VmConfigConversion, CompactionDropsUnusedConfigurationsAndRenumbers) {
    Machine m;
    convert(m, doc(scan(1) + scan(2) + scan(3), schedule(1, hours(0, 167)),
                   assign(1, 1) + assign(2, 3) + assign(0, 3, 1, 1)));
    ASSERT_NE(m.rec, nullptr);
    EXPECT_EQ(m.rec->n_am_config, 2);
    EXPECT_EQ(m.rec->am_assignment.ms_idx, 0);
    EXPECT_EQ(m.rec->am_assignment.ss_idx, 1);
    EXPECT_EQ(m.rec->am_assignment.rts_idx[0], 1);
    EXPECT_EQ(m.rec->am_assignment.rts_idx[167], 1);
    ASSERT_NE(m.rec->am_config[0], nullptr);
    ASSERT_NE(m.rec->am_config[1], nullptr);
    EXPECT_EQ(m.rec->am_config[0]->config_id, 1);
    EXPECT_EQ(m.rec->am_config[1]->config_id, 3);
    // The count that scan(3) wrote shows that the contents moved along with the id.
    EXPECT_EQ(m.rec->am_config[1]->extract_file_count, 3);
    EXPECT_EQ(strcmp(m.rec->uuid, "vm-1"), 0);
    EXPECT_EQ(m.rec->conf_from_agent, 1);
}

// The limit applies to the configurations in the document, before compaction: the row with 128
// assigns just one of them and is still refused.
TEST(VmConfigConversion, Rejections) {
    std::string many;
    for (int i = 1; i <= 128; ++i)
        many += scan(i);
    struct Case {
        const char *what;
        std::string text;
        const char *line;
    };
    const Case cases[] = {
        {"unknown configuration", doc(scan(1), "", assign(1, 9)),
         "Get object index failed: GetAntiMalwareId=9, ix=-1, count=1\n"},
        {"unknown schedule", doc(scan(1), schedule(1, hours(0, 1)), assign(0, 1, 1, 5)),
         "get_hour_of_week() failed\n"},
        {"128 configurations", doc(many, "", assign(1, 1)), "at most 127"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // A capture for each row, so that a line logged for one row cannot satisfy the next.
        LogCapture log;
        Machine m;
        convert(m, k.text);
        EXPECT_EQ(m.rec, nullptr);
        EXPECT_TRUE(log.Has(k.line)) << k.line;
    }
    // 127 still fit.
    std::string fit;
    // The assignment names the last configuration, so the highest index, 126, is resolved and then
    // renumbered to 0.
    for (int i = 1; i <= 127; ++i)
        fit += scan(i);
    Machine ok;
    convert(ok, doc(fit, "", assign(1, 127)));
    ASSERT_NE(ok.rec, nullptr);
    EXPECT_EQ(ok.rec->n_am_config, 1);
    EXPECT_EQ(ok.rec->am_config[0]->config_id, 127);
}

// A document without configurations still yields a record. Settings it leaves out stay 0 or null,
// as sensor_activity_enabled and kernel_exclude_file show, and an absent exclusion logs no line.
TEST(VmConfigConversion, MachineFields) {
    LogCapture log;
    Machine m;
    // Attribute names must keep exactly this spelling, kenelExcludeFolder included, since the
    // fields checked below are filled from them.
    convert(m,
            "<AmSecurityConfig xdrWaveFieldsEnabledLevel=\"2\" "
            "processChainInfoSizeThresholdInKb=\"64\"><SensorDataSetting "
            "sensorIndicatorEnabled=\"true\" activityDataFormat=\"3\" "
            "filteringRulesOverride=\"r\" j2UdsoEnabled=\"true\" fileTypesAllSupported=\"true\"/>"
            "<KernelExclusionHiddenSetting kenelExcludeFolder=\"/k\" excludeProcessAll=\"p\"/>"
            "</AmSecurityConfig>");
    ASSERT_NE(m.rec, nullptr);
    EXPECT_EQ(m.rec->n_am_config, 0);
    EXPECT_EQ(m.rec->sensor.sensor_indicator_enabled, 1);
    EXPECT_EQ(m.rec->sensor.sensor_activity_enabled, 0);
    EXPECT_EQ(m.rec->sensor.activity_data_format, 3);
    EXPECT_STREQ(m.rec->sensor.filtering_rules_override, "r");
    EXPECT_EQ(m.rec->sensor.udso_enabled, 1);
    EXPECT_EQ(m.rec->sensor.file_types_all_supported, 1);
    EXPECT_STREQ(m.rec->kernel_exclude_folder, "/k");
    EXPECT_EQ(m.rec->kernel_exclude_file, nullptr);
    EXPECT_STREQ(m.rec->kernel_exclude_process_all, "p");
    EXPECT_EQ(m.rec->xdrWaveFieldsEnabled, 2);
    EXPECT_EQ(m.rec->processChainInfoSizeThresholdKB, 64u);
    EXPECT_TRUE(log.Has("folder kernel_exclusion: /k"));
    EXPECT_TRUE(log.Has("process kernel_exclusion for all: p"));
    EXPECT_FALSE(log.Has("file kernel_exclusion"));
}

// Publication, with receivers for the SAP module and the dispatcher.
class VmPublishTest : public ::testing::Test {
  protected:
    // The receiver is added once for the whole suite; between tests only the recorded events are
    // cleared.
    static void SetUpTestSuite() {
        ASSERT_NE(init_vesk_ctx(), nullptr);
        Receivers::Get().Add(0x564000);
    }
    // A stop flag left at 1 would make am_set_vm_config and am_delete_vm return -1 and publish
    // nothing.
    void SetUp() override {
        am_cmd_handler_stop.store(0);
        Receivers::Get().Clear();
    }
    // Returns copies in order of arrival, so the result stays valid after the receivers are
    // cleared.
    static std::vector<Received> To(uint32_t dst) {
        std::vector<Received> out;
        for (const Received &r : Receivers::Get().All())
            if (r.dst == dst)
                out.push_back(r);
        return out;
    }
};

TEST_F(VmPublishTest, SapSettingsThenTheRecord) {
    // The counter runs on across tests, so only the difference from this starting value is
    // compared.
    const int calls = vitals_standin_calls();
    CAmVmConfig vm;
    const std::string text =
        doc(scan(1), "", assign(1, 1),
            "<OmbraRuleSetting ruleExclusionEnabled=\"true\" "
            "ruleExclusion=\"R9\"/><FileHashSetting "
            "fileHashCalculationEnabled=\"true\" fileHashTypeSHA1Enabled=\"true\" "
            "maxFileHashFileSizeMB=\"32\"/>");
    ASSERT_EQ(vm.FromXML(text.data(), text.size()), 0);
    ASSERT_EQ(am_set_vm_config("vm-7", vm, 1), 0);
    const auto all = Receivers::Get().All();
    const auto sap = To(0x564000);
    ASSERT_EQ(sap.size(), 1u);
    EXPECT_EQ(sap[0].type, 0x564003u);
    EXPECT_EQ(sap[0].src, 0x132000u);
    ASSERT_EQ(sap[0].payload.size(), 24u);
    // The payload is checked byte by byte because its layout is what the receiver depends on:
    // flags in byte 0, zeros up to byte 3, then two 32-bit numbers at offsets 4 and 8.
    const auto *p = reinterpret_cast<const unsigned char *>(sap[0].payload.data());
    EXPECT_EQ(p[0], 0x80 | 0x20);
    EXPECT_EQ(p[1] | p[2] | p[3], 0);
    uint32_t size = 0, on = 0;
    // Copied out with memcpy, as a character buffer promises no alignment for a 32-bit read. The
    // 32 expected here comes from maxFileHashFileSizeMB.
    memcpy(&size, p + 4, 4);
    memcpy(&on, p + 8, 4);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(on, 1u);
    EXPECT_EQ(p[12] | p[13] | p[14] | p[15], 0);
    EXPECT_EQ(vitals_standin_calls(), calls + 1);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].dst, 0x564000u); // the settings first
    EXPECT_EQ(all[1].dst, 0x119000u);
    EXPECT_EQ(all[1].type, 0x11900eu);
    EXPECT_EQ(all[1].src, 0x132000u);
    EXPECT_EQ(all[1].payload.size(), sizeof(vesk_vm_config));
    EXPECT_EQ(strcmp(all[1].payload.data(), "vm-7"), 0); // the record starts with its id

    // Rejected documents publish nothing and check nothing.
    Receivers::Get().Clear();
    // Assignment 4 names no configuration. The document parses, so the failure comes from the
    // conversion, before the settings event or the vitals call.
    CAmVmConfig bad;
    const std::string b = doc(scan(1), "", assign(1, 4));
    ASSERT_EQ(bad.FromXML(b.data(), b.size()), 0);
    EXPECT_EQ(am_set_vm_config("vm-7", bad, 1), -1);
    EXPECT_TRUE(Receivers::Get().All().empty());
    EXPECT_EQ(vitals_standin_calls(), calls + 1);
}

TEST_F(VmPublishTest, RefusedWhenStopping) {
    am_cmd_handler_stop.store(1);
    CAmVmConfig vm;
    EXPECT_EQ(am_set_vm_config("vm-7", vm, 1), -1);
    EXPECT_EQ(am_delete_vm("vm-7"), -1);
    // Reset before the last check. The checks above are EXPECT, not ASSERT, so a failure there
    // cannot skip this line and leave the flag set.
    am_cmd_handler_stop.store(0);
    EXPECT_TRUE(Receivers::Get().All().empty());
}

// Unlike a configuration, which is sent from 0x132000, the deletion carries 0x100400 as its
// source.
TEST_F(VmPublishTest, DeletingAMachineTellsTheDispatcherFromTheCore) {
    ASSERT_EQ(am_delete_vm("vm-3"), 0);
    const auto got = To(0x119000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 0x11900au);
    EXPECT_EQ(got[0].src, 0x100400u);
    // Length 5 takes in the terminating zero, which belongs to the payload.
    EXPECT_EQ(got[0].payload, std::string("vm-3", 5));
}

// convert_vm_config itself fills the scan cache: nothing is published here, and the entries are
// read after the records have been freed.
TEST(VmConfigScanCache, KindsAndPoliciesPerAssignment) {
    // Clears policies left by earlier tests, so that the lookups below find only what these
    // documents define.
    internal_scancache_policy_reset_for_test();
    // The assigned ids 31 to 34 differ from each other, so each kind shows which attribute it was
    // taken from. They match no defined policy, and the id is expected to be recorded all the
    // same.
    const std::string policies =
        "<ScanCachePolicys><ScanCachePolicy id=\"21\" expiryTimeSecs=\"60\" includes=\"/usr/*\"/>"
        "<ScanCachePolicy id=\"22\" useUSN=\"true\"/></ScanCachePolicys>"
        "<ScanCachePolicyAssignment amScheduled=\"31\" amOnDemand=\"32\" im=\"33\" "
        "amRealTime=\"34\"/>";
    const std::string all = hours(0, 167);
    auto machine = [&](const char *id, const std::string &scans, const std::string &assignments) {
        CAmVmConfig vm;
        const std::string text = "<AmSecurityConfig tenantId=\"5\"><Schedules>" + schedule(1, all) +
                                 "</Schedules><AntiMalwareAssignments>" + assignments +
                                 "</AntiMalwareAssignments><AntiMalwares>" + scans +
                                 "</AntiMalwares>" + policies + "</AmSecurityConfig>";
        ASSERT_EQ(vm.FromXML(text.data(), text.size()), 0);
        vesk_vm_config *r = convert_vm_config(id, vm, 1);
        ASSERT_NE(r, nullptr);
        vesk_event_free_vm_config(r);
    };
    // Two real-time assignments: the last one sets the machine's kind 2.
    machine("vm-a", scan(1) + scan(2) + scan(3),
            assign(0, 1, 5, 1) + assign(0, 2, 6, 1) + assign(1, 3) + assign(2, 3));
    // The same configurations with other names, ids and actions.
    machine(
        "vm-b",
        "<AntiMalware id=\"8\" name=\"x\" scanCompressedNumberOfFiles=\"2\" scanAction=\"2\"/>" +
            scan(9),
        assign(0, 8, 1, 1) + assign(1, 9));
    struct Case {
        const char *vm;
        scancache_type_t kind;
        uint32_t policy;
    };
    const Case cases[] = {
        {"vm-a", SCANCACHE_AM_RT, 34}, {"vm-a", SCANCACHE_AM, 32},    {"vm-a", SCANCACHE_AM_S, 31},
        {"vm-a", SCANCACHE_IM, 33},    {"vm-b", SCANCACHE_AM_RT, 34},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.vm) + " kind " + std::to_string(k.kind));
        // Every successful get is paired with a put once its fields have been read.
        scancache_vmconfig_s *c = scancache_vm_cfg_get(k.vm, k.kind);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->policy_id, k.policy);
        EXPECT_EQ(c->tenant_id, 5u);
        scancache_vm_cfg_put(c);
    }
    scancache_vmconfig_s *a_rt = scancache_vm_cfg_get("vm-a", SCANCACHE_AM_RT);
    scancache_vmconfig_s *b_rt = scancache_vm_cfg_get("vm-b", SCANCACHE_AM_RT);
    scancache_vmconfig_s *a_od = scancache_vm_cfg_get("vm-a", SCANCACHE_AM);
    ASSERT_TRUE(a_rt != nullptr && b_rt != nullptr && a_od != nullptr);
    // vm-a's last real-time configuration (2) equals vm-b's 8 once normalised.
    EXPECT_EQ(0, memcmp(a_rt->digest, b_rt->digest, sizeof a_rt->digest));
    // The on-demand entry comes from configuration 3, whose file count is 3 instead of 2, so its
    // digest must differ.
    EXPECT_NE(0, memcmp(a_rt->digest, a_od->digest, sizeof a_rt->digest));
    scancache_vm_cfg_put(a_rt);
    scancache_vm_cfg_put(b_rt);
    scancache_vm_cfg_put(a_od);
    // Policies are found by tenant and id together; the 5 is the document's tenantId.
    for (uint32_t id : {21u, 22u}) {
        scancache_policy_s *p = scancache_policy_get(5, id);
        EXPECT_NE(p, nullptr) << id;
        if (p != nullptr)
            scancache_policy_put(p);
    }
    scancache_policy_s *p = scancache_policy_get(5, 21);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(scancache_policy_match(p, "/usr/bin/ls"), 1);
    EXPECT_EQ(scancache_policy_match(p, "/home/x"), 0);
    scancache_policy_put(p);
}
