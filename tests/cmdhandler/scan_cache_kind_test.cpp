// An assignment of a type that no scan-cache kind serves: the machine's
// record is still made, the kinds that exist keep their configurations, and
// no entry is set under a number outside the kinds (found by the
// configuration fuzz target: an undefined scan-cache kind reached the
// framework).
#include <gtest/gtest.h>

#include <string>

#include "am_config_convert.h"
#include "scancache.h"
#include "test_support.h"

using namespace KvaPluginAm;

TEST(ScanCacheKind, AnAssignmentOfAnUnknownTypeSetsNoEntry) {
    internal_scancache_policy_reset_for_test();
    LogCapture log;
    const std::string text =
        "<AmSecurityConfig tenantId=\"7\"><AntiMalwareAssignments>"
        "<AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"1\"/>"
        "<AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"4\"/>"
        "<AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"-3\"/>"
        "</AntiMalwareAssignments><AntiMalwares><AntiMalware id=\"1\"/></AntiMalwares>"
        "<ScanCachePolicyAssignment amOnDemand=\"12\" im=\"13\"/></AmSecurityConfig>";
    CAmVmConfig vm;
    ASSERT_EQ(vm.FromXML(text.data(), text.size()), 0);
    vesk_vm_config *r = convert_vm_config("vm-k", vm, 1);
    ASSERT_NE(r, nullptr);
    vesk_event_free_vm_config(r);
    for (const char *type : {"4", "-3"}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(log.Has(std::string("cmd_handler - assignment type ") + type +
                            " has no scan-cache kind, not set"));
        EXPECT_FALSE(log.Has(std::string("set config for <vm-k> type ") + type));
    }
    struct Case {
        scancache_type_t kind;
        uint32_t policy;
    };
    for (const Case &k : {Case{SCANCACHE_AM, 12}, Case{SCANCACHE_IM, 13}}) {
        SCOPED_TRACE(k.kind);
        scancache_vmconfig_s *c = scancache_vm_cfg_get("vm-k", k.kind);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->policy_id, k.policy);
        EXPECT_EQ(c->tenant_id, 7u);
        scancache_vm_cfg_put(c);
    }
}
