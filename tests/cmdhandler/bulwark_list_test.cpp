// The bulwark list files: the 64-byte entry, routing by source type, the
// compare that avoids needless pattern updates, and failures that keep the
// previous file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "am_config_convert.h"
#include "test_support.h"

using namespace KvaPluginAm;

namespace {

// A missing or unreadable file gives an empty string, just like an empty file, so a test that must
// tell them apart has to check existence or size as well.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses lstat, so a link counts as present even when its target is gone, and a leftover temporary
// link would be noticed.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class BulwarkListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bulwark_XXXXXX";
        // mkdtemp writes the chosen name over the X characters, which is why tmpl is a writable
        // array and is copied into m_dir only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        // A test may leave the folder at mode 0500, in which rm could not unlink the entries; the
        // owner's write permission has to come back first.
        chmod(m_dir.c_str(), 0700);
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string Path(const char *name) const { return m_dir + "/" + name; }

    // Converts a global document with these SuspiciousObject elements.
    int Convert(const std::string &objects, int *changed) {
        // The list goes through the real XML parser, so these tests cover parsing and conversion
        // together. A parse error is recorded without stopping, and the converter's own result is
        // returned to the caller.
        const std::string doc = "<AmGlobalConfig><SuspiciousObjects>" + objects +
                                "</SuspiciousObjects></AmGlobalConfig>";
        CAmGlobalConfig cfg;
        EXPECT_EQ(cfg.FromXML(doc.data(), doc.size()), 0);
        return convert_bulwark_list_config(cfg, m_dir, changed);
    }

    std::string m_dir;
};

// The defaults make entries that differ only in name and source. Passing another crc changes the
// content of an entry but not its size or position in the file.
std::string object(const char *name, int source, const char *crc = "1") {
    return std::string("<SuspiciousObject ruleName=\"") + name + "\" filterCRC=\"" + crc +
           "\" sha1=\"00\" detectedAction=\"1\" sourceType=\"" + std::to_string(source) +
           "\" expireTime=\"5\"/>";
}

int32_t count_of(const std::string &bytes) {
    // Stays -1 for a file shorter than the count field, so a missing or cut file cannot pass for a
    // list of zero entries.
    int32_t n = -1;
    if (bytes.size() >= 4)
        memcpy(&n, bytes.data(), 4);
    return n;
}

} // namespace

TEST(BulwarkEntry, ByteExactEntry) {
    const std::string upper = "0123456789ABCDEFABCDEF0123456789ABCDEF01";
    std::string lower = upper;
    for (char &c : lower)
        c = static_cast<char>(tolower(c));
    // The arguments after the hash are action, source and expiry. Action 3 is stored as 2, which
    // here happens to equal the source, so the two fields are told apart by the table of the next
    // test.
    const vesk_bulwark_entry e =
        make_bulwark_entry("abcdefghijklmnopqrst", "abcdef", upper, 3, 2, -1);
    unsigned char bytes[64];
    memcpy(bytes, &e, sizeof bytes);

    // Starting from zeroes makes the comparison cover the gaps too: bytes 12 to 15, between the
    // action and the 8-byte expiry, and bytes 60 to 63 after the name have to be zero in the
    // entry.
    unsigned char want[64] = {0};
    const uint32_t crc = 0x00ABCDEF, source = 2, action = 2;
    const int64_t expire = -1;
    memcpy(want + 0, &crc, 4);
    memcpy(want + 4, &source, 4);
    memcpy(want + 8, &action, 4);
    memcpy(want + 16, &expire, 8);
    const unsigned char sha[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd,
                                   0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01};
    memcpy(want + 24, sha, 20);
    // The 20-character name is cut to 16, filling bytes 44 to 59. Byte 60 then has to stay zero,
    // or reading the name as a C string would run on.
    memcpy(want + 44, "abcdefghijklmnop", 16);
    EXPECT_EQ(0, memcmp(bytes, want, 64));
    EXPECT_EQ(bytes[60], 0);

    // Lower-case digits have to give the same 64 bytes as upper-case ones.
    const vesk_bulwark_entry l =
        make_bulwark_entry("abcdefghijklmnopqrst", "abcdef", lower, 3, 2, -1);
    EXPECT_EQ(0, memcmp(&l, &e, sizeof e));
}

TEST(BulwarkEntry, FieldRules) {
    struct Case {
        const char *crc;
        uint32_t crc_value;
        const char *sha1;
        uint8_t sha0, sha1b, sha19;
        int32_t action_in;
        uint32_t action;
    };
    // The CRC is read as hex up to the first other character, so "12zz" gives 0x12. In the hash
    // the first digit is the high half of a byte, so "1" gives 0x10; a bad digit counts as zero
    // and reading goes on, so "g1" gives 0x01; digits past 20 bytes are dropped. Actions 1 to 5
    // map to 25, 4, 2, 3 and 0, and the other inputs, 9 and 0, to 255.
    const Case cases[] = {
        {"abcdef", 0xabcdef, "ff", 0xff, 0, 0, 1, 25},
        {"12zz", 0x12, "g1", 0x01, 0, 0, 2, 4},
        {"", 0, "", 0, 0, 0, 3, 2},
        {"123456789", 0x23456789, "1", 0x10, 0, 0, 4, 3}, // the low 32 bits
        {"0x10", 0, "0102", 0x01, 0x02, 0, 5, 0},         // leading digits only
        {"FFFFFFFF", 0xffffffff, "ffffffffffffffffffffffffffffffffffffffff77", 0xff, 0xff, 0xff, 9,
         255},
        {"A", 0xa, "", 0, 0, 0, 0, 255},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.crc);
        const vesk_bulwark_entry e = make_bulwark_entry("r", k.crc, k.sha1, k.action_in, 0, 0);
        EXPECT_EQ(e.filter_crc, k.crc_value);
        EXPECT_EQ(e.sha1[0], k.sha0);
        EXPECT_EQ(e.sha1[1], k.sha1b);
        EXPECT_EQ(e.sha1[19], k.sha19);
        EXPECT_EQ(e.action, k.action);
    }
}

TEST_F(BulwarkListTest, RoutesBySourceTypeAndWritesCountAndEntries) {
    LogCapture log;
    int changed = 0;
    // Source 0 goes to the CDF file, while 2 and 7 both go to the UDF file in the order given.
    ASSERT_EQ(Convert(object("c0", 0) + object("u2", 2) + object("u7", 7), &changed), 0);
    EXPECT_EQ(changed, 1);
    const std::string cdf = slurp(Path("BulwarkListCDF.dat"));
    const std::string udf = slurp(Path("BulwarkListUDF.dat"));
    // A file is a 4-byte count followed by 64 bytes per entry, so one entry gives 68 bytes and two
    // give 132.
    ASSERT_EQ(cdf.size(), 4u + 64u);
    ASSERT_EQ(udf.size(), 4u + 2 * 64u);
    EXPECT_EQ(count_of(cdf), 1);
    EXPECT_EQ(count_of(udf), 2);
    EXPECT_EQ(std::string(cdf.data() + 4 + 44), "c0");
    EXPECT_EQ(std::string(udf.data() + 4 + 44), "u2");
    // The second entry starts at 4 + 64 and its name 44 bytes further on, at byte 112; the zero
    // after the name ends the string.
    EXPECT_EQ(std::string(udf.data() + 4 + 64 + 44), "u7");
    EXPECT_FALSE(exists(Path("BulwarkListCDF.tmp")));
    EXPECT_FALSE(exists(Path("BulwarkListUDF.tmp")));
    struct stat st;
    ASSERT_EQ(stat(Path("BulwarkListCDF.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.Has("[convert_bulwark_list_config] Total SuspiciousObjects entries is 3"));
    EXPECT_TRUE(log.Has("[write_bulwark_list_data] Write 2 entries successfully, move "));

    // The same lists again: nothing changes, and the flag stays clear.
    LogCapture again;
    // Cleared by hand, so that the 1 from the first run cannot be taken for a new change.
    changed = 0;
    ASSERT_EQ(Convert(object("c0", 0) + object("u2", 2) + object("u7", 7), &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(again.Has("[write_bulwark_list_data] Write 1 entries successfully, but no update"));
    EXPECT_TRUE(again.Has("[write_bulwark_list_data] Write 2 entries successfully, but no update"));
    EXPECT_EQ(slurp(Path("BulwarkListUDF.dat")), udf);

    // One entry changed in one list: only that file is replaced.
    changed = 0;
    // Only the CRC of u7 differs, so the UDF file keeps its count and its 132 bytes; the change
    // can be found only by comparing content. One changed list is enough to set the shared flag.
    ASSERT_EQ(Convert(object("c0", 0) + object("u2", 2) + object("u7", 7, "2"), &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(slurp(Path("BulwarkListCDF.dat")), cdf);
    EXPECT_NE(slurp(Path("BulwarkListUDF.dat")), udf);
}

TEST_F(BulwarkListTest, LongListsCompareAcrossBlocks) {
    // 40 entries: more than two 1024-byte blocks, differing only in the last one.
    std::string objects;
    // The file comes to 4 + 40 * 64 = 2564 bytes, two full blocks and 516 bytes more, so the
    // unchanged verdict below also depends on a short last block comparing equal.
    for (int i = 0; i < 40; ++i)
        objects += object(("r" + std::to_string(i)).c_str(), 0);
    int changed = 0;
    ASSERT_EQ(Convert(objects, &changed), 0);
    ASSERT_EQ(changed, 1);
    changed = 0;
    ASSERT_EQ(Convert(objects, &changed), 0);
    EXPECT_EQ(changed, 0);
    changed = 0;
    ASSERT_EQ(Convert(objects + object("last", 0), &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(count_of(slurp(Path("BulwarkListCDF.dat"))), 41);
}

TEST_F(BulwarkListTest, EmptyListRemovesExistingFilesOnly) {
    int changed = 0;
    // With no earlier file an empty list is no change, and no file holding a zero count is made.
    ASSERT_EQ(Convert("", &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_FALSE(exists(Path("BulwarkListCDF.dat")));

    ASSERT_EQ(Convert(object("c", 0) + object("u", 1), &changed), 0);
    ASSERT_TRUE(exists(Path("BulwarkListCDF.dat")));
    ASSERT_TRUE(exists(Path("BulwarkListUDF.dat")));
    changed = 0;
    // Here the files exist, so the same empty list removes both, and a removal counts as a change.
    ASSERT_EQ(Convert("", &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_FALSE(exists(Path("BulwarkListCDF.dat")));
    EXPECT_FALSE(exists(Path("BulwarkListUDF.dat")));
}

TEST_F(BulwarkListTest, FailuresKeepThePreviousFileAndTheFlagClear) {
    int changed = 0;
    ASSERT_EQ(Convert(object("old", 0), &changed), 0);
    const std::string before = slurp(Path("BulwarkListCDF.dat"));

    {
        // A folder in the way of the final name: the rename fails.
        std::vector<vesk_bulwark_entry> entries = {make_bulwark_entry("x", "1", "", 1, 1, 0)};
        ASSERT_EQ(mkdir(Path("BulwarkListUDF.dat").c_str(), 0700), 0);
        // The entry inside keeps the folder from being empty, so no plain rmdir or rename can
        // replace it, and its survival shows that nothing was cleared to make room.
        ASSERT_EQ(mkdir(Path("BulwarkListUDF.dat/keep").c_str(), 0700), 0);
        LogCapture log;
        changed = 0;
        // Called directly with one ready entry, so the error can only come from writing this one
        // file.
        EXPECT_LT(write_bulwark_list_data(m_dir, "BulwarkListUDF.tmp", "BulwarkListUDF.dat",
                                          entries, &changed),
                  0);
        EXPECT_EQ(changed, 0);
        EXPECT_FALSE(exists(Path("BulwarkListUDF.tmp")));
        EXPECT_TRUE(exists(Path("BulwarkListUDF.dat/keep")));
        EXPECT_TRUE(log.Has("[write_bulwark_list_data] Rename "));
    }
    {
        // A link planted at the temporary name is not followed.
        const std::string victim = Path("victim");
        { std::ofstream(victim) << "keep"; }
        ASSERT_EQ(symlink(victim.c_str(), Path("BulwarkListCDF.tmp").c_str()), 0);
        changed = 0;
        // The failed run also has to clear the link away: as root, the next block makes a folder
        // at this same name and asserts that it succeeds.
        EXPECT_LT(Convert(object("new", 0), &changed), 0);
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(slurp(victim), "keep");
        EXPECT_EQ(slurp(Path("BulwarkListCDF.dat")), before);
    }
    {
        // The temporary file cannot be made: an unwritable folder, or for
        // root (who writes anywhere) a folder at its name.
        if (geteuid() == 0)
            ASSERT_EQ(mkdir(Path("BulwarkListCDF.tmp").c_str(), 0700), 0);
        else
            ASSERT_EQ(chmod(m_dir.c_str(), 0500), 0);
        LogCapture log;
        changed = 0;
        EXPECT_LT(Convert(object("new", 0), &changed), 0);
        EXPECT_EQ(changed, 0);
        EXPECT_TRUE(log.Has("[write_bulwark_list_data] Open file "));
        EXPECT_TRUE(log.Has("BulwarkListCDF.tmp failed, delete it."));
        ASSERT_EQ(chmod(m_dir.c_str(), 0700), 0);
        EXPECT_EQ(slurp(Path("BulwarkListCDF.dat")), before);
    }
}
