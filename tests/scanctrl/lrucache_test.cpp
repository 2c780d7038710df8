// The LRU and top-N cache template: eviction by policy, recency, flushing,
// the JSON and file outputs of the top-N caches, and many threads at once.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_support.h"
#include "vesk_lrucache.h"

namespace {

// Plain ints as values are enough for the tests of order and callbacks. The file-entry cache below
// is for tests that need names, sums or JSON.
typedef VESKLruCache<std::string, int> IntCache;
typedef VESKTopNScannedFilesCache<std::string, VESKTopNScannedFilesValue> FilesCache;

// Keys freed by the free callback, in the order of the calls.
std::vector<std::string> g_freed;

// Free callback that logs the key, so a test can compare the exact order of releases. The vector
// is shared and unsynchronized: tests clear it before they rely on it, and the multi-threaded test
// uses an atomic sum instead.
void RecordFree(std::string &key, int &) {
    g_freed.push_back(key);
}

// Dump callback that prints the bare key, which makes a dump line read like "[NODE 0] b | ..." and
// lets Listed cut the key back out.
void DumpKey(std::string &key, int &, std::string &out) {
    out = key;
}

// The keys from the most recently used to the least, read through DumpCache.
std::vector<std::string> Listed(const IntCache &cache) {
    // The capture has to exist before DumpCache runs, or the lines would not be in it.
    LogCapture log;
    cache.DumpCache();
    std::vector<std::string> keys;
    std::istringstream lines(log.All());
    for (std::string line; std::getline(lines, line);) {
        // The start and end lines of the dump carry no node marker and are skipped here. Entries
        // added without a dump callback print no node line, so they are missing from the result.
        size_t at = line.find("[NODE ");
        if (at == std::string::npos)
            continue;
        // For "[NODE 0] b | vesk_lrucache.h:" the search from the marker finds "] ", the 2 steps
        // over it to "b", and the next " | " ends the key after one character. A key that itself
        // held " | " would be cut short.
        size_t start = line.find("] ", at) + 2;
        keys.push_back(line.substr(start, line.find(" | ", start) - start));
    }
    return keys;
}

// One call of AddCacheNode. The time matters to the eviction choice under type 2; the value stored
// is just the position of the add in the list.
struct Add {
    const char *key;
    uint64_t time;
};

// One row of the eviction table: the adds to replay on a fresh cache, then the keys expected to
// remain and those expected to be released.
struct EvictionCase {
    const char *name;
    uint32_t capacity;
    // Picks the victim from the two least recently used entries: 1 drops the lower count, 2 the
    // earlier time. The other values in the table, 0 and 7, drop the least recently used one.
    uint32_t type;
    std::vector<Add> adds;
    std::vector<std::string> listed; // most recent first
    std::vector<std::string> freed;  // free callbacks, in order
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const EvictionCase &c, std::ostream *os) {
    *os << c.name;
}

class LruEviction : public ::testing::TestWithParam<EvictionCase> {};

TEST_P(LruEviction, KeepsAndEvictsByPolicy) {
    const EvictionCase &c = GetParam();
    g_freed.clear();
    IntCache cache(c.capacity);
    cache.SetCacheType(c.type);
    int v = 0;
    // An add reports true even when the new key is itself the victim, as in the capacity 0 rows.
    for (const Add &a : c.adds)
        EXPECT_TRUE(cache.AddCacheNode(a.key, v++, DumpKey, RecordFree, a.time));
    EXPECT_EQ(cache.Size(), c.listed.size());
    // The order is read before the IsCacheExist calls further down, because a hit there would move
    // the key to the most recent end.
    EXPECT_EQ(Listed(cache), c.listed);
    // This comparison must come before the final flush, which runs RecordFree for the remaining
    // entries too and would lengthen the list.
    EXPECT_EQ(g_freed, c.freed);
    EXPECT_EQ(cache.GetCacheType(), (int32_t)c.type);
    for (const std::string &k : c.freed)
        EXPECT_FALSE(cache.IsCacheExist(k)) << k;
    cache.FlushCache();
}

// A new key enters first and the eviction follows, so it can be its own victim. With capacity 0
// the key "a" added twice is therefore new both times and is freed twice. In
// Type1SecondOldestLower, a has count 2 and b count 1 when c arrives; a and b are compared and b
// goes, though a is older. In Type2SecondOldestEarlier the times 30 and 20 are compared, so b goes
// again. An equal count or time drops the older entry.
const EvictionCase kEvictionCases[] = {
    {"Capacity0Type0", 0, 0, {{"a", 1}, {"b", 2}}, {}, {"a", "b"}},
    {"Capacity0Type1", 0, 1, {{"a", 1}, {"a", 2}}, {}, {"a", "a"}},
    // The new key loses to a rival counted twice...
    {"Capacity1Type1RivalCountedTwice", 1, 1, {{"a", 1}, {"a", 2}, {"b", 3}}, {"a"}, {"b"}},
    // ...and on a tie the older entry goes.
    {"Capacity1Type1Tie", 1, 1, {{"a", 1}, {"b", 2}}, {"b"}, {"a"}},
    {"Capacity1Type2RivalLater", 1, 2, {{"a", 50}, {"b", 10}}, {"a"}, {"b"}},
    {"Capacity1Type2Tie", 1, 2, {{"a", 10}, {"b", 10}}, {"b"}, {"a"}},
    {"Capacity1Type2NewLater", 1, 2, {{"a", 10}, {"b", 20}}, {"b"}, {"a"}},
    // Plain recency, whatever the counts.
    {"Type0IgnoresCount",
     2,
     0,
     {{"a", 1}, {"a", 1}, {"a", 1}, {"b", 1}, {"c", 1}},
     {"c", "b"},
     {"a"}},
    {"OtherTypeIgnoresCount", 2, 7, {{"a", 9}, {"a", 9}, {"b", 1}, {"c", 1}}, {"c", "b"}, {"a"}},
    {"Type1SecondOldestLower", 2, 1, {{"a", 1}, {"a", 1}, {"b", 1}, {"c", 1}}, {"c", "a"}, {"b"}},
    // Only the two least recently used entries are compared: c has the
    // lowest count but is not one of them.
    {"Type1LooksAtTwoOnly",
     3,
     1,
     {{"a", 1}, {"a", 1}, {"b", 1}, {"b", 1}, {"c", 1}, {"d", 1}},
     {"d", "c", "b"},
     {"a"}},
    {"Type2SecondOldestEarlier", 2, 2, {{"a", 30}, {"b", 20}, {"c", 99}}, {"c", "a"}, {"b"}},
};

INSTANTIATE_TEST_SUITE_P(Table, LruEviction, ::testing::ValuesIn(kEvictionCases),
                         [](const ::testing::TestParamInfo<EvictionCase> &i) {
                             // GoogleTest builds the test name from this string, so case names
                             // must be unique and made of letters, digits and underscores.
                             return std::string(i.param.name);
                         });

TEST(LruCache, DefaultCapacityIs10000) {
    IntCache cache;
    // One add more than the capacity: with keys 0 to 10000 a single eviction takes key 0, the
    // oldest, and key 1 stays. Both callbacks may be null.
    for (int i = 0; i < 10001; ++i)
        cache.AddCacheNode(std::to_string(i), i, nullptr, nullptr, 0);
    EXPECT_EQ(cache.Size(), 10000u);
    EXPECT_FALSE(cache.IsCacheExist("0"));
    EXPECT_TRUE(cache.IsCacheExist("1"));
    EXPECT_EQ(cache.GetCacheType(), 0);
    cache.FlushCache();
}

TEST(LruCache, ReAddReplacesValueCountsAndNeverEvicts) {
    g_freed.clear();
    // Type 1 at capacity 2: a re-add of the older key would make the other
    // the victim if an eviction ran.
    VESKTopNCache<std::string, VESKTopNScannedFilesValue> cache(2);
    // The count decides the eviction here, and it also makes the JSON below list the higher count
    // first.
    cache.SetCacheType(1);
    VESKTopNScannedFilesValue v;
    v.name = "first";
    cache.AddCacheNode("a", v, nullptr, nullptr, 1);
    cache.AddCacheNode("b", v, nullptr, nullptr, 2);
    v.name = "second";
    // The second add of "a" raises its count to 2 and replaces both the value and the time, so the
    // JSON shows "second" with time 3.
    cache.AddCacheNode("a", v, nullptr, nullptr, 3);
    EXPECT_EQ(cache.Size(), 2u);
    VESKTopNScannedFilesValue out;
    ASSERT_TRUE(cache.GetCacheValue("a", out));
    EXPECT_EQ(out.name, "second");
    char *json = nullptr;
    // The cache allocates the text and hands it over through the reference, and the caller
    // releases it with free. Starting from null lets the assertion stop the test before a missing
    // string is used.
    cache.GetTopNMetrics(json, 10, true);
    ASSERT_NE(json, nullptr);
    EXPECT_STREQ(json, R"([{"item":"second","count":2,"timeInUs":3},)"
                       R"({"item":"first","count":1,"timeInUs":2}])");
    free(json);
    cache.FlushCache();
}

// Uses the default type 0, where recency alone decides. Re-adding "a" puts "b" at the old end, so
// "c" pushes out "b" although "a" was inserted first.
TEST(LruCache, ReAddMovesKeyToMostRecent) {
    g_freed.clear();
    IntCache cache(2);
    cache.AddCacheNode("a", 1, DumpKey, RecordFree, 0);
    cache.AddCacheNode("b", 2, DumpKey, RecordFree, 0);
    cache.AddCacheNode("a", 3, DumpKey, RecordFree, 0);
    EXPECT_EQ(Listed(cache), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(g_freed.empty());
    cache.AddCacheNode("c", 4, DumpKey, RecordFree, 0);
    EXPECT_EQ(Listed(cache), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(g_freed, (std::vector<std::string>{"b"}));
    cache.FlushCache();
}

// A hit moves the key to the most recent end but leaves its count alone;
// a miss changes nothing.
struct TouchCase {
    const char *name;
    // Looks the key up and reports whether it was found. It is a plain function pointer, so the
    // lambdas that fill it must not capture anything.
    bool (*touch)(FilesCache &, const std::string &);
};

void PrintTo(const TouchCase &c, std::ostream *os) {
    *os << c.name;
}

class LruTouch : public ::testing::TestWithParam<TouchCase> {};

// After the adds the order is c, b, a. Touching "a" makes it a, c, b, while its count stays 1,
// unlike a re-add, which would show 2.
TEST_P(LruTouch, RefreshesRecencyNotCount) {
    FilesCache cache(3);
    cache.SetCacheType(7); // list order, most recent first
    for (const char *k : {"a", "b", "c"}) {
        VESKTopNScannedFilesValue v;
        v.name = k;
        cache.AddCacheNode(k, v, nullptr, nullptr, 5);
    }
    EXPECT_TRUE(GetParam().touch(cache, "a"));
    // The missed key must not be inserted by the lookup; the list and the size of 3 checked below
    // would reveal it.
    EXPECT_FALSE(GetParam().touch(cache, "zz"));
    char *json = nullptr;
    // Without the time flag the timeInUs field is left out of each entry, which is why the
    // expected text has none.
    cache.GetTopNMetrics(json, 10, false);
    ASSERT_NE(json, nullptr);
    EXPECT_STREQ(json, R"([{"item":"a","count":1,"size":0,"openCount":0,"closeCount":0},)"
                       R"({"item":"c","count":1,"size":0,"openCount":0,"closeCount":0},)"
                       R"({"item":"b","count":1,"size":0,"openCount":0,"closeCount":0}])");
    free(json);
    EXPECT_EQ(cache.Size(), 3u);
    cache.FlushCache();
}

INSTANTIATE_TEST_SUITE_P(Table, LruTouch,
                         ::testing::Values(TouchCase{"IsCacheExist",
                                                     [](FilesCache &c, const std::string &k) {
                                                         return c.IsCacheExist(k);
                                                     }},
                                           TouchCase{"GetCacheValue",
                                                     [](FilesCache &c, const std::string &k) {
                                                         VESKTopNScannedFilesValue out;
                                                         // A preset name shows whether the output was
                                                         // written: a hit must replace it with the key's own
                                                         // value, and a miss must leave it as it was.
                                                         out.name = "untouched";
                                                         bool hit = c.GetCacheValue(k, out);
                                                         EXPECT_EQ(out.name, hit ? k : "untouched");
                                                         return hit;
                                                     }}),
                         [](const ::testing::TestParamInfo<TouchCase> &i) {
                             return std::string(i.param.name);
                         });

// The list before shrinking is d, c, b, a from the most recent on, with a counted twice. Going
// down to 2 takes two rounds: a(2) against b(1) drops b, then a(2) against c(1) drops c, which
// leaves d and a.
TEST(LruCache, ShrinkingResizeEvictsAtOnceByPolicy) {
    g_freed.clear();
    IntCache cache(4);
    cache.SetCacheType(1);
    for (const char *k : {"a", "a", "b", "c", "d"})
        cache.AddCacheNode(k, 0, DumpKey, RecordFree, 0);
    // Growing only raises the limit: no entry may be released by it.
    cache.Resize(8);
    EXPECT_EQ(cache.Size(), 4u);
    EXPECT_TRUE(g_freed.empty());
    cache.Resize(2);
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(g_freed, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(Listed(cache), (std::vector<std::string>{"d", "a"}));
    // The new capacity holds for later adds.
    cache.AddCacheNode("e", 0, DumpKey, RecordFree, 0);
    EXPECT_EQ(cache.Size(), 2u);
    cache.FlushCache();
}

TEST(LruCache, FlushCallsEachFreeCallbackOnceInEvictionOrder) {
    g_freed.clear();
    IntCache cache(10);
    cache.SetCacheType(1);
    // The repeated adds give b a count of 3 in a single node, so its callback is due once and not
    // three times.
    for (const char *k : {"a", "b", "b", "b", "c"})
        cache.AddCacheNode(k, 0, DumpKey, RecordFree, 0);
    cache.AddCacheNode("n", 0, DumpKey, nullptr, 0); // no callback: released all the same
    // The flush picks its victims by the same policy as an eviction, so under type 1 the release
    // order can differ from the order of age.
    cache.FlushCache();
    // List a, b(3), c, n: a goes (b counts more), then c (lower than b),
    // then n (lower than b, no callback), then b.
    EXPECT_EQ(g_freed, (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_FALSE(cache.IsCacheExist("b"));
    // The map went with the entries: a key comes back new.
    g_freed.clear();
    cache.AddCacheNode("b", 0, DumpKey, RecordFree, 0);
    EXPECT_EQ(Listed(cache), (std::vector<std::string>{"b"}));
    cache.FlushCache();
    EXPECT_EQ(g_freed, (std::vector<std::string>{"b"}));
    cache.FlushCache(); // empty: nothing more
    EXPECT_EQ(g_freed.size(), 1u);
}

// An owner that did not flush: the entries go with the cache (a leak shows
// under the address sanitizer), without their callbacks.
TEST(LruCache, DestroyingUnflushedCacheReleasesEntriesSilently) {
    g_freed.clear();
    {
        // The inner scope makes the destructor run before the check on g_freed.
        IntCache cache(4);
        for (const char *k : {"a", "b", "c"})
            cache.AddCacheNode(k, 0, DumpKey, RecordFree, 0);
    }
    EXPECT_TRUE(g_freed.empty());
}

TEST(LruCache, DumpCacheLinesAndEmptyCacheSilent) {
    IntCache cache(4);
    {
        // This capture ends with its block, so the second one below starts on its own and sees the
        // dump of the filled cache.
        LogCapture log;
        cache.DumpCache();
        EXPECT_FALSE(log.Has("[LRUCache]"));
    }
    cache.AddCacheNode("a", 0, DumpKey, nullptr, 0);
    // An entry with no dump callback counts toward size=3 but prints no line and uses up no
    // number: b is node 0, a is node 1, and there is no node 2.
    cache.AddCacheNode("skip", 0, nullptr, nullptr, 0);
    cache.AddCacheNode("b", 0, DumpKey, nullptr, 0);
    LogCapture log;
    cache.DumpCache();
    EXPECT_TRUE(log.Has("[kv_am/7] | [LRUCache] Dump start, size=3 | vesk_lrucache.h:"));
    EXPECT_TRUE(log.Has("[kv_am/7] | [NODE 0] b | vesk_lrucache.h:")) << log.All();
    EXPECT_TRUE(log.Has("[NODE 1] a |"));
    EXPECT_FALSE(log.Has("[NODE 2]"));
    EXPECT_TRUE(log.Has("[LRUCache] Dump end | vesk_lrucache.h:"));
    EXPECT_TRUE(log.Has(":Dump"));
    cache.FlushCache();
}

// Builds a value with all fields set. The name is stored apart from the cache key and may differ
// from it.
VESKTopNScannedFilesValue File(const std::string &name, uint64_t size, uint64_t open,
                               uint64_t close) {
    VESKTopNScannedFilesValue v;
    v.name = name;
    v.size = size;
    v.openCount = open;
    v.closeCount = close;
    return v;
}

// Records one scan of a file, seen either at open or at close. A repeated path merges into its
// entry: count grows by 1, the open or close count grows by 1, and size and time take the latest
// values. The null free callback keeps these entries out of the release logs.
void AddFile(FilesCache &cache, const std::string &path, uint64_t size, bool open, uint64_t time) {
    cache.AddCacheNode(path, File(path, size, open ? 1 : 0, open ? 0 : 1),
                       VESKTopNScannedFilesValue::Dump, nullptr, time);
}

// One call of GetTopNMetrics and the exact text expected from it, so field order and separators
// are checked as well.
struct MetricsCase {
    const char *name;
    uint32_t type;
    // Upper limit on the entries listed. More than the cache holds lists them all, and 0 gives an
    // empty array.
    uint32_t n;
    bool withTime;
    // False leaves the cache empty, which must still give a valid empty array and not a null
    // pointer.
    bool fill;
    const char *json;
};

void PrintTo(const MetricsCase &c, std::ostream *os) {
    *os << c.name;
}

class TopNMetrics : public ::testing::TestWithParam<MetricsCase> {};

// Entries: /x (2 scans, last 40 us), /y (3 scans, 10 us), /z (1 scan,
// 90 us), added in that order with /x refreshed last.
TEST_P(TopNMetrics, JsonText) {
    const MetricsCase &c = GetParam();
    FilesCache cache(10);
    cache.SetCacheType(c.type);
    if (c.fill) {
        // The last add refreshes /x, so the list order becomes x, z, y. Its two scans merge into
        // count 2, size 101, time 40, one open and one close.
        AddFile(cache, "/x", 100, true, 5);
        AddFile(cache, "/y", 200, true, 10);
        AddFile(cache, "/y", 200, false, 10);
        AddFile(cache, "/y", 201, true, 10);
        AddFile(cache, "/z", 300, false, 90);
        AddFile(cache, "/x", 101, false, 40);
    }
    char *json = nullptr;
    cache.GetTopNMetrics(json, c.n, c.withTime);
    ASSERT_NE(json, nullptr);
    EXPECT_STREQ(json, c.json);
    free(json);
    cache.FlushCache();
}

// These are string literals, so the table can join them with brackets and commas at compile time.
#define X_ENTRY R"({"item":"/x","count":2,"timeInUs":40,"size":101,"openCount":1,"closeCount":1})"
#define Y_ENTRY R"({"item":"/y","count":3,"timeInUs":10,"size":201,"openCount":2,"closeCount":1})"
#define Z_ENTRY R"({"item":"/z","count":1,"timeInUs":90,"size":300,"openCount":0,"closeCount":1})"

// Type 1 sorts by count, 3, 2, 1, giving y, x, z. Type 2 sorts by time, 90, 40, 10, giving z, x,
// y. Type 5 keeps the recency order x, z, y. Type 0 reports an empty array even with entries
// present, although it evicts by recency just as the other unlisted types do.
const MetricsCase kMetricsCases[] = {
    {"Type0", 0, 10, true, true, "[]"},
    {"EmptyType1", 1, 10, true, false, "[]"},
    {"Type1FewerThanN", 1, 10, true, true, "[" Y_ENTRY "," X_ENTRY "," Z_ENTRY "]"},
    {"Type1TopTwo", 1, 2, true, true, "[" Y_ENTRY "," X_ENTRY "]"},
    {"Type2ByTime", 2, 10, true, true, "[" Z_ENTRY "," X_ENTRY "," Y_ENTRY "]"},
    {"OtherTypeMostRecentFirst", 5, 10, true, true, "[" X_ENTRY "," Z_ENTRY "," Y_ENTRY "]"},
    {"WithoutTime", 1, 1, false, true,
     R"([{"item":"/y","count":3,"size":201,"openCount":2,"closeCount":1}])"},
    {"NoneAsked", 1, 0, true, true, "[]"},
};

INSTANTIATE_TEST_SUITE_P(Table, TopNMetrics, ::testing::ValuesIn(kMetricsCases),
                         [](const ::testing::TestParamInfo<MetricsCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(TopNScannedFiles, OpenAndCloseCountsAddUpWhileCountCountsScans) {
    FilesCache cache(10);
    cache.SetCacheType(1);
    AddFile(cache, "/f", 10, true, 1);
    AddFile(cache, "/f", 20, false, 2);
    AddFile(cache, "/f", 30, true, 3);
    // A value may bring in more than one open or close. The sums become 1+0+1+5 = 7 opens and
    // 0+1+0+7 = 8 closes, while count rises by one per add to 4. The entry stays under the key /f
    // even though its name changes.
    cache.AddCacheNode("/f", File("/renamed", 40, 5, 7), nullptr, nullptr, 4);
    VESKTopNScannedFilesValue v;
    ASSERT_TRUE(cache.GetCacheValue("/f", v));
    EXPECT_EQ(v.name, "/renamed");
    EXPECT_EQ(v.size, 40u);
    EXPECT_EQ(v.openCount, 7u);
    EXPECT_EQ(v.closeCount, 8u);
    char *json = nullptr;
    cache.GetTopNMetrics(json, 10, true);
    ASSERT_NE(json, nullptr);
    EXPECT_STREQ(
        json,
        R"([{"item":"/renamed","count":4,"timeInUs":4,"size":40,"openCount":7,"closeCount":8}])");
    free(json);
    cache.FlushCache();
}

TEST(TopNScannedFiles, DumpLineAndItsLimit) {
    // The line is built from the name inside the value, not from the key, and replaces what the
    // output string held before.
    std::string key = "unused", out = "old";
    // The size does not fit in 32 bits, so a narrower format would print another number.
    VESKTopNScannedFilesValue v = File("/big", 5000000000ull, 3, 4);
    VESKTopNScannedFilesValue::Dump(key, v, out);
    EXPECT_EQ(out, "file[/big] size[5000000000] openCount[3] closeCount[4]");
    v.name.assign(5000, 'p');
    VESKTopNScannedFilesValue::Dump(key, v, out);
    // The line is cut at 4095 characters: 5 for "file[" and 4090 of the 5000 name characters. The
    // other fields drop off the end.
    EXPECT_EQ(out.size(), 4095u);
    EXPECT_EQ(out, "file[" + std::string(4090, 'p'));
}

// A folder of its own under TMPDIR, removed with what the test left in it.
class TopNDump : public ::testing::Test {
  protected:
    void SetUp() override {
        GError *err = nullptr;
        // GLib returns a string the caller must release with g_free, or null with the error set.
        // The path is copied into the member first.
        char *dir = g_dir_make_tmp("lrucache-XXXXXX", &err);
        ASSERT_NE(dir, nullptr) << (err ? err->message : "");
        m_dir = dir;
        g_free(dir);
    }
    void TearDown() override {
        // The shell removes links, FIFOs and folders alike, and does not follow the links. The
        // quotes keep a path with spaces in one piece.
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string Path(const std::string &name) const { return m_dir + "/" + name; }
    // A missing file also reads as an empty string, so tests that care about existence use stat as
    // well.
    static std::string Read(const std::string &path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void Write(const std::string &path, const std::string &text) {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the cache opens it.
        std::ofstream(path) << text;
    }
    std::string m_dir;
};

TEST_F(TopNDump, WritesTopEntriesSortedWith64BitNumbers) {
    FilesCache cache(10);
    cache.SetCacheType(1);
    AddFile(cache, "/one", 1, true, 6);
    AddFile(cache, "/one", 1, true, 7);
    // Three adds give /big count 3, ahead of /one with 2 and /two with 1; the limit of 2 then
    // leaves /two out. Size and time are both beyond 32 bits.
    for (bool open : {true, false, false})
        AddFile(cache, "/big", 5000000000ull, open, 3000000000ull);
    AddFile(cache, "/two", 2, false, 8);
    const std::string path = Path("topn.txt");
    Write(path, std::string(4000, 'j')); // longer than the dump: truncated
    LogCapture log;
    cache.DumpTopNToFile(path.c_str(), 2, "Scanned File");
    EXPECT_EQ(Read(path), "Top 2 Scanned File [1]:\n"
                          " Name                 = /big\n"
                          " Count                = 3\n"
                          " LastScanDuration(us) = 3000000000\n"
                          " Size                 = 5000000000\n"
                          " OpenCount            = 1\n"
                          " CloseCount           = 2\n"
                          "Top 2 Scanned File [2]:\n"
                          " Name                 = /one\n"
                          " Count                = 2\n"
                          " LastScanDuration(us) = 7\n"
                          " Size                 = 1\n"
                          " OpenCount            = 2\n"
                          " CloseCount           = 0\n");
    // The size in the log is that of the whole cache, 3, not the number of entries written. The
    // log numbers entries from 0, the file from 1.
    EXPECT_TRUE(log.Has("[kv_am/7] | [TOPN Scanned File Cache] type=1, size=3 | vesk_lrucache.h:"));
    EXPECT_TRUE(log.Has("[TOP2][0] count=3, lastProcessedTimeInUs=3000000000, /big |"));
    EXPECT_TRUE(log.Has("[TOP2][1] count=2, lastProcessedTimeInUs=7, /one | vesk_lrucache.h:"));
    EXPECT_TRUE(log.Has(":DumpTopNToFile"));
    EXPECT_FALSE(log.Has("[TOP2][2]"));
    cache.FlushCache();
}

TEST_F(TopNDump, NewFileIsPrivate) {
    FilesCache cache(10);
    cache.SetCacheType(1);
    AddFile(cache, "/one", 1, true, 7);
    const std::string path = Path("new.txt");
    cache.DumpTopNToFile(path.c_str(), 10, "Scanned File");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and the set-id and sticky bits, so the file must be
    // readable and writable by its owner and carry nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(Read(path).find(" Name                 = /one\n"), std::string::npos);
    cache.FlushCache();
}

// Nothing to list: the file is there and empty, an old content gone.
TEST_F(TopNDump, EmptyCacheOrType0GivesEmptyFile) {
    for (uint32_t type : {1u, 0u}) {
        FilesCache cache(10);
        cache.SetCacheType(type);
        // Type 1 is tried with an empty cache and type 0 with an entry in it, since type 0 lists
        // nothing whatever the cache holds.
        if (type == 0)
            AddFile(cache, "/one", 1, true, 7);
        const std::string path = Path("empty" + std::to_string(type));
        Write(path, "old content\n");
        cache.DumpTopNToFile(path.c_str(), 10, "Scanned File");
        struct stat st;
        // Reading alone could not tell an empty file from a missing one.
        ASSERT_EQ(stat(path.c_str(), &st), 0) << type;
        EXPECT_EQ(st.st_size, 0) << type;
        cache.FlushCache();
    }
}

TEST_F(TopNDump, WritesNothingWhereNoRegularFileCanBeOpened) {
    FilesCache cache(10);
    cache.SetCacheType(1);
    AddFile(cache, "/one", 1, true, 7);

    const std::string target = Path("target");
    Write(target, "keep me\n");
    const std::string link = Path("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string dangling = Path("dangling");
    // Opening this link with plain create flags would make the file it points to. The stat near
    // the end of the test shows that it was not made.
    ASSERT_EQ(symlink(Path("made-through-link").c_str(), dangling.c_str()), 0);
    const std::string fifo = Path("fifo"); // no reader: must not block either
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = Path("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);

    for (const std::string &p : {Path("missing/topn.txt"), link, dangling, fifo, dir})
        cache.DumpTopNToFile(p.c_str(), 10, "Scanned File");
    cache.DumpTopNToFile(nullptr, 10, "Scanned File");
    // With a reader the FIFO opens, but it is no regular file either.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    cache.DumpTopNToFile(fifo.c_str(), 10, "Scanned File");
    char buf[16];
    // Zero means that no writer is left and a negative result that no data is waiting. A positive
    // one would mean that the dump had written into the FIFO.
    EXPECT_LE(read(reader, buf, sizeof buf), 0);
    close(reader);

    EXPECT_EQ(Read(target), "keep me\n");
    struct stat st;
    // lstat looks at the link itself, which shows that the dump did not replace it with a regular
    // file.
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(stat(Path("made-through-link").c_str(), &st), 0);
    EXPECT_NE(stat(Path("missing").c_str(), &st), 0);
    EXPECT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    cache.FlushCache();
}

// Every add either makes a node with openCount 1 or adds 1 to a node's
// openCount, and every node is released through the free callback by an
// eviction or the last flush: the freed openCounts add up to the adds.
std::atomic<uint64_t> g_freedOpens{0};

// Evictions are set off from eight threads, so the total is atomic. It adds the merged open count
// of a node, not 1: a node that took three adds contributes 3 when it is released.
void SumFreedOpens(std::string &, VESKTopNScannedFilesValue &value) {
    g_freedOpens += value.openCount;
}

TEST(LruCacheStress, EightThreadsKeepEveryEntryAccountedFor) {
    FilesCache cache(64);
    cache.SetCacheType(1);
    g_freedOpens = 0;
    std::atomic<uint64_t> adds{0};
    // The threads raise this flag instead of asserting, and it is checked once after they have
    // joined.
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. Everything else is shared by reference and outlives them, as they are
        // joined below.
        threads.emplace_back([&, t] {
            // Fixed seeds, different per thread, repeat the same operations in each run; how the
            // threads interleave still varies. The unsigned arithmetic wraps by definition.
            unsigned seed = 17u + t;
            for (int i = 0; i < 4000; ++i) {
                seed = seed * 1103515245u + 12345u;
                // 200 possible keys against a capacity below 100 keep both merges and evictions
                // happening.
                const std::string key = "/data/file" + std::to_string((seed >> 8) % 200);
                VESKTopNScannedFilesValue v;
                switch ((seed >> 20) % 16) {
                case 0:
                    // Gives capacities from 32 to 95, so some calls shrink the cache under the
                    // other threads and others grow it.
                    cache.Resize(32 + (seed >> 4) % 64);
                    break;
                case 1: {
                    char *json = nullptr;
                    cache.GetTopNMetrics(json, 10, true);
                    cJSON *parsed = json ? cJSON_Parse(json) : nullptr;
                    if (!parsed || !cJSON_IsArray(parsed) || cJSON_GetArraySize(parsed) > 10)
                        bad = true;
                    // Starts above any possible count, so the first entry passes. After that a
                    // count may equal the one before but not exceed it, as type 1 sorts downward.
                    double last = 1e300;
                    for (cJSON *e = parsed ? parsed->child : nullptr; e; e = e->next) {
                        double count = cJSON_GetObjectItem(e, "count")->valuedouble;
                        if (count > last)
                            bad = true;
                        last = count;
                    }
                    cJSON_Delete(parsed);
                    free(json);
                    break;
                }
                case 2:
                    cache.DumpCache();
                    break;
                case 3:
                    // Thread 0 alone flushes; the other threads do nothing in this case. Entries
                    // flushed here run the free callback too, so the final sum still holds.
                    if (t == 0)
                        cache.FlushCache();
                    break;
                case 4:
                case 5:
                    cache.IsCacheExist(key);
                    break;
                case 6:
                    // Adds store the key as the name as well, so a hit with another name would
                    // mean that entries got mixed up.
                    if (cache.GetCacheValue(key, v) && v.name != key)
                        bad = true;
                    break;
                default:
                    // Nine of the sixteen choices end here. The open count of 1 per add is what
                    // makes the totals comparable at the end.
                    cache.AddCacheNode(key, File(key, i, 1, 0), VESKTopNScannedFilesValue::Dump,
                                       SumFreedOpens, i);
                    ++adds;
                }
                // The capacity starts at 64 and stays at or below 95 after resizes, so a larger
                // size would mean that evictions were missed.
                if (cache.Size() > 96)
                    bad = true;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_FALSE(bad);
    EXPECT_GT(adds.load(), 0u);
    // Releases what is still cached. Without it the open counts of the live nodes would be missing
    // from the sum below.
    cache.FlushCache();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_EQ(g_freedOpens.load(), adds.load());
}

} // namespace
