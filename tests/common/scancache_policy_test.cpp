// Scan-cache policies and machine configurations, through the C interface.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "records_log_capture.h"
#include "scancache.h"

namespace {

// Both lists may be null or empty, and either one means no list. allowed is compared exactly with
// the int that scancache_policy_match returns, so a row must hold 0 or 1.
struct MatchCase {
    const char *includes;
    const char *excludes;
    const char *name;
    int allowed;
};

TEST(ScanCachePolicy, MatchTable) {
    // With "*.EXE" and "*temp*", run.exe in c:/app gives 1, run.exe in c:/Temp gives 0 because an
    // exclusion beats the inclusion it also meets, and run.dll gives 0 because a non-empty
    // inclusion list must be met.
    const MatchCase cases[] = {
        {"*.EXE", "*temp*", "c:/app/run.exe", 1},
        {"*.EXE", "*temp*", "c:/Temp/run.exe", 0},
        {"*.EXE", "*temp*", "c:/app/run.dll", 0},
        {"", "", "anything", 1},
        {nullptr, nullptr, "anything", 1},
        {",,", "", "anything", 1}, // no items: empty include map
        {" a", "", "a", 0},        // the blank is part of the pattern
        {" a,a", "", "a", 1},
        {"", "A", "a", 0}, // case-blind
        {"a?c", "", "abc", 1},
        {"a?c", "", "abbc", 0},
        // A name that is not UTF-8 is not cacheable: it must not slip past
        // the exclusions.
        {"", "*temp*", "c:/temp/\xff.exe", 0},
        {"*", "", "\xc3(", 0},
    };
    for (const MatchCase &c : cases) {
        // All rows use the same tenant 1 and policy 7, so the table is emptied first and a row
        // cannot pass on the policy of the row before.
        internal_scancache_policy_reset_for_test();
        scancache_policy_set(1, 7, 60, 0, c.includes, c.excludes);
        scancache_policy_s *p = scancache_policy_get(1, 7);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(scancache_policy_match(p, c.name), c.allowed)
            << (c.includes ? c.includes : "(null)") << " / " << (c.excludes ? c.excludes : "(null)")
            << " / " << c.name;
        // A successful get holds a reference, which has to be given back in every round.
        scancache_policy_put(p);
    }
}

TEST(ScanCachePolicy, CaseVariantsAreOnePatternBlanksAreTwo) {
    MaskedLogCapture log(0xff);
    // The list has three items but two patterns: "A" and "a" fold to one, while " a" keeps its
    // blank. The name " A" is therefore logged folded, as " a", and meets only the second.
    scancache_policy_set(1, 1, 60, 0, "A,a, a", "");
    scancache_policy_s *p = scancache_policy_get(1, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(scancache_policy_match(p, "b"));
    EXPECT_TRUE(scancache_policy_match(p, " A"));
    EXPECT_TRUE(log.contains("filename  a matches inclusion item  a"));
    scancache_policy_put(p);
}

TEST(ScanCachePolicy, LookupOfUnknownKeyIsNone) {
    MaskedLogCapture log(0xff);
    scancache_policy_set(1, 2, 60, 0, "", "");
    // The key is tenant first, policy second. Asking for (2, 1) after storing (1, 2) would find
    // something if the two were swapped on the way.
    EXPECT_EQ(scancache_policy_get(2, 1), nullptr);
    EXPECT_TRUE(log.contains("get policy tenant_id=2 policy_id=1 -> none"));
    scancache_policy_s *p = scancache_policy_get(1, 2);
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(log.contains("get policy tenant_id=1 policy_id=2 -> ok"));
    scancache_policy_put(p);
    // Putting a null pointer is accepted, so a caller may put whatever get returned.
    scancache_policy_put(nullptr);
}

TEST(ScanCachePolicy, ReplacedPolicyLivesUntilPut) {
    scancache_policy_set(3, 4, 60, 0, "*.exe", "");
    scancache_policy_s *old = scancache_policy_get(3, 4);
    ASSERT_NE(old, nullptr);
    scancache_policy_set(3, 4, 60, 0, "*.dll", "");
    // The second set takes the old policy out of the table and the reset then empties the table,
    // which leaves the reference in old as the last one.
    internal_scancache_policy_reset_for_test();
    // Still usable: AddressSanitizer catches a freed policy here.
    EXPECT_TRUE(scancache_policy_match(old, "x.exe"));
    EXPECT_FALSE(scancache_policy_match(old, "x.dll"));
    scancache_policy_put(old);
}

TEST(ScanCacheVmConfig, KeyAndDigest) {
    MaskedLogCapture log(0xff);
    // Each byte of the two ids is different, so a swapped id or byte order changes the digest. In
    // decimal they are the 16909060 and 168496141 of the log line.
    scancache_vm_cfg_set("u-1", SCANCACHE_AM_RT, 0x01020304, 0x0a0b0c0d, "cfg-text");
    scancache_vmconfig_s *c = scancache_vm_cfg_get("u-1", SCANCACHE_AM_RT);
    ASSERT_NE(c, nullptr);
    // The key is the uuid, a slash and the type padded to two columns, so type 2 gives "/ 2".
    EXPECT_STREQ(c->key, "u-1/ 2");
    EXPECT_EQ(c->policy_id, 0x01020304u);
    EXPECT_EQ(c->tenant_id, 0x0a0b0c0du);
    // Independent digest of the documented feed: BE32 policy, BE32 tenant, text.
    std::string feed("\x01\x02\x03\x04\x0a\x0b\x0c\x0d"
                     "cfg-text",
                     16);
    // The feed is 8 id bytes plus the 8 characters of "cfg-text", hence length 16. The literal is
    // split because the c after \x0d would be read as one more hex digit.
    unsigned char want[32];
    SHA256(reinterpret_cast<const unsigned char *>(feed.data()), feed.size(), want);
    EXPECT_EQ(std::memcmp(c->digest, want, 32), 0);
    EXPECT_TRUE(log.contains("set config for <u-1> type 2 policy=16909060 tenant=168496141 "
                             "id=/ 2->cfg-text"));
    EXPECT_TRUE(log.contains("get config for <u-1> type 2 -> policy=16909060"));
    scancache_vm_cfg_put(c);
    // Lookup needs both parts of the key: the right uuid with another type fails, and so does the
    // right type with another uuid.
    EXPECT_EQ(scancache_vm_cfg_get("u-1", SCANCACHE_AM), nullptr);
    EXPECT_EQ(scancache_vm_cfg_get("u-2", SCANCACHE_AM_RT), nullptr);
}

TEST(ScanCacheVmConfig, ReplacedConfigLivesUntilPut) {
    scancache_vm_cfg_set("u", SCANCACHE_AM, 1, 1, "first");
    scancache_vmconfig_s *old = scancache_vm_cfg_get("u", SCANCACHE_AM);
    ASSERT_NE(old, nullptr);
    unsigned char first[32];
    std::memcpy(first, old->digest, 32);
    scancache_vm_cfg_set("u", SCANCACHE_AM, 1, 1, "second");
    scancache_vmconfig_s *now = scancache_vm_cfg_get("u", SCANCACHE_AM);
    ASSERT_NE(now, nullptr);
    // Policy and tenant are 1 in both calls, so the text alone makes the digests differ.
    EXPECT_NE(std::memcmp(first, now->digest, 32), 0);
    // The old one is still readable (AddressSanitizer) until its put.
    EXPECT_EQ(std::memcmp(first, old->digest, 32), 0);
    EXPECT_STREQ(old->key, "u/ 0");
    scancache_vm_cfg_put(old);
    scancache_vm_cfg_put(now);
}

} // namespace
