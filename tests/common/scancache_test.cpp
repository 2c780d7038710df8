// The scan-result cache through its C interface, as an outside caller uses it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "records_log_capture.h"
#include "scancache.h"

namespace {

const char kUuid[] = "vm-1";

// The cache takes ownership of the buffer it is given, so each add needs its own heap copy and a
// literal would not do.
void *blob_of(const char *text) {
    return strdup(text);
}

std::string get_text(scancache_type_t kind, const char *fn, const _vesk_file_attr_basic *attr) {
    // The outputs start as a non-null pointer and a non-zero size, so a miss that left them alone
    // would fail the two checks below.
    void *blob = reinterpret_cast<void *>(1);
    uint32_t size = 7;
    int hit = scancache_get(kUuid, kind, fn, attr, nullptr, 0, &blob, &size);
    if (!hit) {
        EXPECT_EQ(blob, nullptr);
        EXPECT_EQ(size, 0u);
        return "miss";
    }
    // The stored size counts the terminating NUL, which is dropped here. The guard keeps a size of
    // 0 from wrapping around.
    std::string out(static_cast<const char *>(blob), size ? size - 1 : 0);
    // A hit hands out a buffer that belongs to the caller.
    free(blob);
    return out;
}

void add_text(scancache_type_t kind, const char *fn, uint32_t cost, const char *text,
              const _vesk_file_attr_basic *attr = nullptr) {
    scancache_add(kUuid, kind, fn, cost, attr, nullptr, 0, blob_of(text),
                  static_cast<uint32_t>(strlen(text) + 1));
}

// Every case starts with a fixed clock, one policy (tenant 5, policy 9) and counters held in the
// fixture, so expiry times and statistics can be checked as exact numbers.
class ScanCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With the 3600 second lifetime set below, an entry added now expires at 1003600.
        internal_scancache_set_clock_for_test(1000000);
        scancache_policy_set(5, 9, 3600, 0, "", "*.tmp");
        scancache_vm_cfg_set(kUuid, SCANCACHE_AM, 9, 5, "scan-config-1");
        // AM and AM-S get the same text, policy and tenant and so the same digest, which lets one
        // kind find what the other stored.
        scancache_vm_cfg_set(kUuid, SCANCACHE_AM_S, 9, 5, "scan-config-1");
        for (int k = 0; k < SCANCACHE_KINDS; ++k)
            scancache_cfgstats(static_cast<scancache_type_t>(k), &stats[k]);
    }
    void TearDown() override {
        // The counters live in the fixture object, so the caches must let go of them before it is
        // destroyed.
        for (int k = 0; k < SCANCACHE_KINDS; ++k)
            scancache_cfgstats(static_cast<scancache_type_t>(k), nullptr);
        scancache_flush_all();
        internal_scancache_set_clock_for_test(-1);
    }
    scancache_stats stats[SCANCACHE_KINDS] = {};
};

// Priority H is L plus cost, and L rises to the H of the evicted entry. A gets 0+5=5 and B gets
// 0+1=1. C finds the cache full, B goes, L becomes 1 and C gets 1+7=8.
TEST_F(ScanCacheTest, GreedyDualSizeEvictsCheapest) {
    // The order is IM, AM, AM-RT. A zero selects the default size, so only AM is limited here.
    scancache_config_s cap = {0, 2, 0};
    scancache_cfg(&cap);
    MaskedLogCapture log(0xff);
    add_text(SCANCACHE_AM, "A", 5, "a");
    add_text(SCANCACHE_AM, "B", 1, "b");
    add_text(SCANCACHE_AM, "C", 7, "c");
    // Sequence numbers start at 0, so seq=1 is B and C is added as seq=2.
    EXPECT_TRUE(log.contains("evict entry seq=1 N->1 L->1"));
    EXPECT_TRUE(log.contains("H=8 N->2, L=1"));
    EXPECT_TRUE(log.contains("added entry seq=2 cost=7 expire=1003600(3600) H=8 N->2, L=1"));
    EXPECT_EQ(get_text(SCANCACHE_AM, "B", nullptr), "miss");
    EXPECT_EQ(get_text(SCANCACHE_AM, "A", nullptr), "a");
    EXPECT_EQ(get_text(SCANCACHE_AM, "C", nullptr), "c");
    EXPECT_EQ(stats[0].max, 2u);
    EXPECT_EQ(stats[0].size, 2u);
    EXPECT_EQ(stats[0].add, 3u);
    EXPECT_EQ(stats[0].evict, 1u);
    EXPECT_EQ(stats[0].query, 3u);
    EXPECT_EQ(stats[0].hit, 2u);
    EXPECT_EQ(stats[0].miss, 1u);
}

TEST_F(ScanCacheTest, ExpiryTruncatesCostAndRemovesEntry) {
    // The fixture's policy is replaced by one that lasts 20 seconds, so the entry below expires at
    // 1000020.
    scancache_policy_set(5, 9, 20, 0, "", "");
    add_text(SCANCACHE_AM, "f", 20000, "v");
    // 10 seconds remain, which is 10000 ms. The cost of 20000 ms is more than that and is cut to
    // 10000 when the hit refreshes the priority.
    internal_scancache_set_clock_for_test(1000010);
    {
        MaskedLogCapture log(0xff);
        EXPECT_EQ(get_text(SCANCACHE_AM, "f", nullptr), "v");
        EXPECT_TRUE(log.contains("truncate cost to remaining expiry 10000 ms"));
        EXPECT_TRUE(log.contains("refresh entry H -> L(0) + cost 10000 = 10000"));
    }
    // This is one second past the expiry time. The first lookup finds the entry, removes it and
    // counts an expiry, not a miss. The second finds nothing and counts the single miss.
    internal_scancache_set_clock_for_test(1000021);
    EXPECT_EQ(get_text(SCANCACHE_AM, "f", nullptr), "miss");
    EXPECT_EQ(stats[0].expire, 1u);
    EXPECT_EQ(stats[0].size, 1u) << "size is written at add and resize";
    EXPECT_EQ(get_text(SCANCACHE_AM, "f", nullptr), "miss");
    EXPECT_EQ(stats[0].miss, 1u);
}

TEST_F(ScanCacheTest, LongLifetimeAndLargePriorityStayIn64Bits) {
    // 60 days: (expire - now) * 1000 does not fit 32 bits.
    scancache_policy_set(5, 9, 60u * 86400u, 0, "", "");
    add_text(SCANCACHE_AM, "long", 100, "x");
    // 50 of the 60 days remain. That is 4320000000 ms, just above 2^32 = 4294967296, and it is
    // compared with the cost of 100, which therefore stays whole.
    internal_scancache_set_clock_for_test(1000000 + 10 * 86400);
    MaskedLogCapture log(0xff);
    EXPECT_EQ(get_text(SCANCACHE_AM, "long", nullptr), "x");
    EXPECT_FALSE(log.contains("truncate cost"));
    EXPECT_TRUE(log.contains("refresh entry H -> L(0) + cost 100 = 100"));

    // L beyond 2^32: newer entries must still rank above old cheap ones.
    scancache_flush(SCANCACHE_AM);
    scancache_config_s cap = {0, 2, 0};
    scancache_cfg(&cap);
    // big1 and big2 tie at H = 4026531840, and in a tie the older one goes first. big3 then gets
    // 4026531840 + 4026531840 = 8053063680. Cut to 32 bits that would be 3758096384, below the
    // older entries, and the newest would be evicted first.
    add_text(SCANCACHE_AM, "big1", 0xF0000000u, "1");
    add_text(SCANCACHE_AM, "big2", 0xF0000000u, "2");
    add_text(SCANCACHE_AM, "big3", 0xF0000000u, "3"); // evicts big1, L = 0xF0000000
    add_text(SCANCACHE_AM, "big4", 0xF0000000u, "4"); // evicts big2, H = 2^33 - 2^29
    EXPECT_TRUE(log.contains("H=8053063680 N->2, L=4026531840"));
    // big3 and big4 tie at 8053063680. Evicting big3 raises L to that value, so small, with a cost
    // of only 1, ranks at 8053063681 and stays.
    add_text(SCANCACHE_AM, "small", 1, "s"); // evicts big3, the older of the two
    EXPECT_EQ(get_text(SCANCACHE_AM, "big3", nullptr), "miss");
    EXPECT_EQ(get_text(SCANCACHE_AM, "big4", nullptr), "4");
    EXPECT_EQ(get_text(SCANCACHE_AM, "small", nullptr), "s");
}

// The cache is full when the duplicate arrives, so the key has to be looked up before room is
// made. In the other order "other", with the lowest priority of 1, would be lost for an entry that
// is not stored.
TEST_F(ScanCacheTest, CollisionKeepsFirstAndEvictsNothing) {
    scancache_config_s cap = {0, 2, 0};
    scancache_cfg(&cap);
    add_text(SCANCACHE_AM, "other", 1, "o");
    add_text(SCANCACHE_AM, "same", 5, "first");
    MaskedLogCapture log(0xff);
    add_text(SCANCACHE_AM, "same", 9, "second"); // its blob is freed (LeakSanitizer)
    EXPECT_FALSE(log.contains("evict entry"));
    EXPECT_EQ(stats[0].collision, 1u);
    EXPECT_EQ(stats[0].evict, 0u);
    EXPECT_EQ(get_text(SCANCACHE_AM, "same", nullptr), "first");
    EXPECT_EQ(get_text(SCANCACHE_AM, "other", nullptr), "o");
}

// uuid_added is the machine used for the add; lookups use kUuid. A null log_part means that no
// message is checked.
struct GateCase {
    const char *what;
    const char *uuid_added;
    const char *fn;
    bool change_config;
    const char *log_part;
};

TEST_F(ScanCacheTest, GatingTable) {
    const GateCase cases[] = {
        {"no machine configuration", "vm-unknown", "f.exe", false, nullptr},
        {"policy refuses the name", kUuid, "f.tmp", false,
         "scancache policy match(f.tmp) -> false not adding"},
        {"configuration text changed", kUuid, "f.exe", true, nullptr},
    };
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A row may leave another configuration text behind, so each one starts again from the
        // first text.
        scancache_vm_cfg_set(kUuid, SCANCACHE_AM, 9, 5, "scan-config-1");
        MaskedLogCapture log(0xff);
        scancache_add(c.uuid_added, SCANCACHE_AM, c.fn, 3, nullptr, nullptr, 0, blob_of("v"), 2);
        if (c.log_part) {
            EXPECT_TRUE(log.contains(c.log_part));
        }
        if (c.change_config) {
            // This hit shows that the entry was stored. The miss that follows must then come from
            // the new digest and not from a refused add.
            EXPECT_EQ(get_text(SCANCACHE_AM, c.fn, nullptr), "v"); // stored under the old one
            scancache_vm_cfg_set(kUuid, SCANCACHE_AM, 9, 5, "scan-config-2");
        }
        EXPECT_EQ(get_text(SCANCACHE_AM, c.fn, nullptr), "miss");
        // Rows share file names, so an entry left over could turn the next row's miss into a hit.
        scancache_flush(SCANCACHE_AM);
    }
}

TEST_F(ScanCacheTest, AttributesAndExtraArePartOfTheKey) {
    _vesk_file_attr_basic a = {};
    a.size = 10;
    a.mtime = 20;
    a.atime = 1;
    add_text(SCANCACHE_AM, "f", 3, "v", &a);
    _vesk_file_attr_basic b = a;
    b.atime = 99; // not read
    EXPECT_EQ(get_text(SCANCACHE_AM, "f", &b), "v");
    // One step in mtime is enough for another key, so a changed file is not answered with its old
    // result.
    b.mtime = 21;
    EXPECT_EQ(get_text(SCANCACHE_AM, "f", &b), "miss");
    b = a;
    // The fixture's policy passes 0 for the USN switch, so a different USN still finds the entry.
    b.usn = 5; // the policy does not use the USN
    EXPECT_EQ(get_text(SCANCACHE_AM, "f", &b), "v");
    void *blob = nullptr;
    uint32_t size = 0;
    // A single extra byte changes the key. The miss leaves blob null, so there is nothing to free.
    EXPECT_EQ(scancache_get(kUuid, SCANCACHE_AM, "f", &a, "x", 1, &blob, &size), 0);
}

TEST_F(ScanCacheTest, ScheduledKindSharesCacheZero) {
    add_text(SCANCACHE_AM, "shared", 3, "v");
    // AM-S lookups go to the AM cache and count in its statistics, so the hit shows up in stats[0]
    // and stats[1] gets no query.
    EXPECT_EQ(get_text(SCANCACHE_AM_S, "shared", nullptr), "v");
    EXPECT_EQ(stats[0].hit, 1u);
    EXPECT_EQ(stats[1].query, 0u);
    EXPECT_EQ(stats[1].max, 100000u);
    // The whole record is compared, which shows that max is the only field of stats[1] ever
    // written.
    scancache_stats only_max = {};
    only_max.max = 100000;
    EXPECT_EQ(std::memcmp(&stats[1], &only_max, sizeof only_max), 0);

    // Another configuration text for kind 1: another digest, no hit.
    scancache_vm_cfg_set(kUuid, SCANCACHE_AM_S, 9, 5, "scheduled-config");
    EXPECT_EQ(get_text(SCANCACHE_AM_S, "shared", nullptr), "miss");
    // Same text but another policy: the policy id is in the key.
    scancache_policy_set(5, 10, 3600, 0, "", "");
    // The text is the same as before, but policy 10 goes into the key both directly and through
    // the configuration digest.
    scancache_vm_cfg_set(kUuid, SCANCACHE_AM_S, 10, 5, "scan-config-1");
    EXPECT_EQ(get_text(SCANCACHE_AM_S, "shared", nullptr), "miss");
    // A kind with no configuration has no policy: a hit is refused.
    EXPECT_EQ(get_text(SCANCACHE_AM_RT, "shared", nullptr), "miss");
}

TEST_F(ScanCacheTest, ResizeWithZerosGivesDefault) {
    scancache_config_s small = {3, 4, 5};
    scancache_cfg(&small);
    EXPECT_EQ(stats[SCANCACHE_IM].max, 3u);
    EXPECT_EQ(stats[SCANCACHE_AM].max, 4u);
    EXPECT_EQ(stats[SCANCACHE_AM_RT].max, 5u);
    // Costs 1 to 4 fill all four places, and entry "0" has the lowest priority. Shrinking to two
    // drops "0" and "1" and keeps "2" and "3".
    for (int i = 0; i < 4; ++i)
        add_text(SCANCACHE_AM, std::to_string(i).c_str(), 1 + i, "v");
    MaskedLogCapture log(0xff);
    scancache_config_s shrink = {0, 2, 0};
    scancache_cfg(&shrink);
    EXPECT_EQ(stats[SCANCACHE_AM].size, 2u);
    EXPECT_EQ(stats[SCANCACHE_AM].evict, 0u) << "resizing does not count evictions";
    EXPECT_EQ(get_text(SCANCACHE_AM, "0", nullptr), "miss");
    EXPECT_EQ(get_text(SCANCACHE_AM, "3", nullptr), "v");
    // The log shows the zeros as passed in, while the statistics show the size really used.
    scancache_config_s zeros = {0, 0, 0};
    scancache_cfg(&zeros);
    EXPECT_TRUE(log.contains("resizing caches to im=0 am=0 am-rt=0"));
    for (int k = 0; k < SCANCACHE_KINDS; ++k)
        EXPECT_EQ(stats[k].max, 100000u) << k;
}

// The expected key is built here by hand in feed order: name, policy id, ctime, mtime, size, extra
// bytes, configuration digest, USN. Changing the order or a width changes every key.
TEST_F(ScanCacheTest, HashKeyLineIsSha256OfTheFeed) {
    scancache_policy_set(5, 0x0102, 3600, 1, "", "");
    scancache_vm_cfg_set(kUuid, SCANCACHE_AM, 0x0102, 5, "scan-config-1");
    scancache_vmconfig_s *cfg = scancache_vm_cfg_get(kUuid, SCANCACHE_AM);
    ASSERT_NE(cfg, nullptr);
    _vesk_file_attr_basic a = {};
    // The eight bytes all differ, so a wrong byte order shows up in the hash. In decimal this is
    // the ctime in the log line.
    a.ctime = 0x1112131415161718ull;
    a.mtime = 2;
    a.size = 3;
    // This value needs more than 32 bits. The log prints only the low half, 4, but the full 64
    // bits go into the hash.
    a.usn = 0x100000004ull;
    const unsigned char extra[] = {0xab, 0x01};
    MaskedLogCapture log(0xff);
    void *blob = nullptr;
    uint32_t size = 0;
    // Nothing was added, so this is a miss; the key is computed and logged all the same.
    scancache_get(kUuid, SCANCACHE_AM, "n", &a, extra, 2, &blob, &size);

    // The name goes in without its terminating NUL.
    std::string feed = "n";
    // Appends the low n bytes of v, highest byte first: be(0x0102, 4) adds 00 00 01 02.
    auto be = [&feed](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            feed += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    be(0x0102, 4);
    be(a.ctime, 8);
    be(a.mtime, 8);
    be(a.size, 8);
    feed.append(reinterpret_cast<const char *>(extra), 2);
    feed.append(reinterpret_cast<const char *>(cfg->digest), 32);
    // The USN comes last, after the digest, and is included because this policy was set with the
    // USN switch at 1.
    be(a.usn, 8);
    unsigned char want[32];
    SHA256(reinterpret_cast<const unsigned char *>(feed.data()), feed.size(), want);
    std::string hex;
    // Two hex digits, a blank and the NUL fill these four bytes exactly.
    char pair[4];
    for (unsigned char b : want) {
        snprintf(pair, sizeof pair, "%02x ", b);
        hex += pair;
    }
    EXPECT_TRUE(log.contains("hashkey -> " + hex + " | ")) << hex;
    EXPECT_TRUE(log.contains("hashing key policy_id=258 use_usn=1 ctime=1230066625199609624 "
                             "mtime=2 size=3 usn=4 digest="));
    EXPECT_TRUE(log.contains("extra=ab 01  | "));
    scancache_vm_cfg_put(cfg);
}

TEST_F(ScanCacheTest, ReturnedBlobOutlivesFlushByAnotherThread) {
    add_text(SCANCACHE_AM, "f", 3, "verdict");
    void *blob = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(scancache_get(kUuid, SCANCACHE_AM, "f", nullptr, nullptr, 0, &blob, &size), 1);
    std::thread flusher([] { scancache_flush(SCANCACHE_AM); });
    // Joining first makes sure the flush is complete before the blob is read. A hit must therefore
    // return a buffer of its own and not a pointer into the cache.
    flusher.join();
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(static_cast<const char *>(blob), "verdict"); // AddressSanitizer
    free(blob);
}

TEST(ScanCacheStamp, CostBorrowsASecond) {
    EXPECT_EQ(scancache_cost({10, 900000}, {12, 100000}), 1200u);
    EXPECT_EQ(scancache_cost({10, 0}, {10, 999999}), 999u);
    scancache_time_s a = scancache_stamp();
    scancache_time_s b = scancache_stamp();
    EXPECT_LT(scancache_cost(a, b), 1000u);
}

TEST(ScanCacheExports, ReachableWithDlsym) {
    Dl_info info{};
    // The address of one function tells which loaded object provides it, so no library path has to
    // be fixed here.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&scancache_add), &info), 0);
    ASSERT_NE(std::strstr(info.dli_fname, "libveskcommon.so"), nullptr) << info.dli_fname;
    // RTLD_NOLOAD gives a handle only to a library already in the process, so the names are looked
    // up in the copy under test. The handle still counts as a reference and is closed at the end.
    void *lib = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char *names[] = {
        "scancache_add",        "scancache_get",        "scancache_cfg",
        "scancache_cfgstats",   "scancache_flush",      "scancache_flush_all",
        "scancache_stamp",      "scancache_cost",       "scancache_vm_cfg_set",
        "scancache_vm_cfg_get", "scancache_vm_cfg_put", "scancache_policy_set",
        "scancache_policy_get", "scancache_policy_put", "scancache_policy_match"};
    // The plain names are found only if the functions are exported and have C linkage.
    for (const char *name : names)
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    dlclose(lib);
}

} // namespace
