// File digests of a scan: the hash settings taken from a scan configuration,
// the digests read through the plug-in against known values and the system's
// own tools, the failure rules and that nothing is computed twice.
#include "sctrl_hash.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <functional>
#include <string>
#include <vector>

#include "../common/test_support.h"
#include "CatalogUtil.h"
#include "amscan_ioplugin.h"
#include "fault_ioplugin.h"
#include "vesk_buffer.h"
#include "vesk_tunables.h"

namespace {

constexpr char kAbcMd5[] = "900150983CD24FB0D6963F7D28E17F72";
constexpr char kAbcSha1[] = "A9993E364706816ABA3E25717850C26C9CD0D89D";
constexpr char kAbcSha256[] = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

// Every test gets a fresh result with the target "abc" and a limit of 128 MB. Failures armed
// through catalog_standin_fail and the FIPS switch are both global, so they are reset or restored
// afterwards. Some tests call TearDown and SetUp themselves to start over with a new result.
class HashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        catalog_standin_reset();
        m_fips = vesk_fips_mode_on;
        r = vesk_event_new_scan_result();
        ASSERT_NE(r, nullptr);
        // Log lines print the scan id in hexadecimal, as "[SCAN/2A]".
        r->scan_id = 0x2a;
        SetTarget("abc", 3);
        r->hash_config.maxHashFileSizeBytes = 128u << 20;
    }
    void TearDown() override {
        vesk_event_free_scan_result(r);
        catalog_standin_reset();
        vesk_fips_mode_on = m_fips;
    }
    // The size given here is what the limit is compared with; it does not come from the path or
    // the plug-in.
    void SetTarget(const char *path, uint64_t size) {
        free(r->target);
        r->target = strdup(path);
        r->target_size = size;
    }
    vesk_scan_result *r = nullptr;

  private:
    int m_fips = 0;
};

std::string hex(const uint8_t *bin) {
    // Twenty bytes give 40 digits and a terminating zero.
    char out[41];
    hash_binary_to_string(bin, out, 20, 0);
    return out;
}

bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

TEST_F(HashTest, SizeLimitTakesOnlyValuesFrom64To512MB) {
    struct Row {
        uint32_t mb;
        uint32_t bytes;
        bool message;
    };
    // Values from 64 to 512 are turned into bytes, so 64 gives 67108864. Anything outside,
    // including 0 and the largest 32-bit number, falls back to 128 MB, that is 134217728, and is
    // the only case that logs the message.
    const Row rows[] = {
        {0, 134217728u, true},           {63, 134217728u, true},   {64, 67108864u, false},
        {128, 134217728u, false},        {512, 536870912u, false}, {513, 134217728u, true},
        {0xFFFFFFFFu, 134217728u, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.mb);
        LogCapture log;
        vesk_am_config cfg{};
        cfg.max_hash_file_size_mb = row.mb;
        vesk_scan_hash_config hc{};
        SctrlHashSetConfig(&cfg, &hc);
        EXPECT_EQ(hc.maxHashFileSizeBytes, row.bytes);
        const std::string line = "[HashValues] Invalid am config maxHashFileSizeMB(" +
                                 std::to_string(row.mb) +
                                 "), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(128) instead";
        EXPECT_EQ(log.Has(line), row.message) << log.All();
    }
}

TEST_F(HashTest, SwitchesGiveTheWantedKindsAndFipsDropsMd5) {
    struct Row {
        uint8_t flags;
        int fips;
        uint32_t enabled;
        uint32_t wanted;
    };
    // The rows fix the bits: 0x80 enables the calculation, 0x40 asks for MD5 (kind 1), 0x20 for
    // SHA-1 (2) and 0x10 for SHA-256 (4). So 0xA0 wants 2, and 0xF0 wants 7, or 6 under FIPS mode.
    // With 0x70 the kinds are still recorded although the calculation is off.
    const Row rows[] = {
        {0xF0, 0, 1, 7}, {0xF0, 1, 1, 6}, {0x70, 0, 0, 7}, {0x80, 0, 1, 0},
        {0xC0, 0, 1, 1}, {0xC0, 1, 1, 0}, {0xA0, 1, 1, 2}, {0x90, 0, 1, 4},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "flags 0x" << std::hex << int(row.flags) << " fips " << row.fips);
        vesk_fips_mode_on = row.fips;
        vesk_am_config cfg{};
        cfg.hash_flags = row.flags;
        cfg.max_hash_file_size_mb = 64;
        vesk_scan_hash_config hc{};
        SctrlHashSetConfig(&cfg, &hc);
        EXPECT_EQ(hc.hashValueCalEnabled, row.enabled);
        EXPECT_EQ(hc.hash_types, row.wanted);
    }

    // Under FIPS mode the calculation of the configured kinds makes no MD5.
    vesk_fips_mode_on = 1;
    vesk_am_config cfg{};
    cfg.hash_flags = 0xF0;
    cfg.max_hash_file_size_mb = 128;
    SctrlHashSetConfig(&cfg, &r->hash_config);
    MemIoPlugin io("abc");
    // This form takes the kinds from hash_config, whereas the one with the leading underscore gets
    // them as an argument.
    ASSERT_EQ(SctrlCalculateFileHashes(io, r), 0);
    EXPECT_EQ(r->hash_types_done, 6u);
    EXPECT_EQ(r->file_md5, nullptr);
    EXPECT_STRCASEEQ(r->file_sha256, kAbcSha256);
}

TEST_F(HashTest, AbcGivesTheKnownDigests) {
    MemIoPlugin io("abc");
    ASSERT_EQ(_SctrlCalculateFileHashes(io, r, SCTRL_HASH_ALL), 0);
    EXPECT_EQ(r->hash_types_done, 7u);
    EXPECT_STRCASEEQ(r->file_md5, kAbcMd5);
    EXPECT_STRCASEEQ(r->file_sha1, kAbcSha1);
    EXPECT_STRCASEEQ(r->file_sha256, kAbcSha256);
    EXPECT_STRCASEEQ(hex(r->file_sha1_bin).c_str(), kAbcSha1);
    // The path digest is the SHA-1 of the target text, here also "abc".
    EXPECT_STRCASEEQ(r->path_sha1, kAbcSha1);
    EXPECT_STRCASEEQ(hex(r->path_sha1_bin).c_str(), kAbcSha1);
    EXPECT_TRUE(sctrl_hash_sha1_ready(r));
}

// A file on disk read through the real plug-in, with short reads through
// the faulty one, against md5sum, sha1sum and sha256sum of the same file.
TEST_F(HashTest, DigestsOfAFileAgreeWithTheSystemTools) {
    TempDir dir;
    const std::string path = dir.File("sample.bin");
    // 300000 bytes at up to 4093 a read need at least 74 reads, so the digest is built from many
    // pieces in the second pass.
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>((i * 7919) >> 3);
    WriteText(path, data);
    // The tools print the digest, a space and then the path, so the text up to the first space is
    // the digest. A tool that does not run gives an empty string.
    auto tool = [&](const char *name) {
        std::string cmd = std::string(name) + " '" + path + "'";
        FILE *p = popen(cmd.c_str(), "r");
        char buf[256] = {0};
        EXPECT_NE(p, nullptr);
        if (!p || !fgets(buf, sizeof buf, p))
            buf[0] = 0;
        if (p)
            pclose(p);
        std::string s(buf);
        return s.substr(0, s.find(' '));
    };
    const std::string md5 = tool("md5sum"), sha1 = tool("sha1sum"), sha256 = tool("sha256sum");
    // Stops here when no usable digest came back, rather than comparing against an empty text.
    ASSERT_EQ(sha256.size(), 64u);

    vesk_ioplugin *real = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
    ASSERT_NE(real, nullptr);
    FaultyIoPlugin short_reads(data);
    short_reads.faults.max_read = 4093;
    for (vesk_ioplugin *io : {real, short_reads.Record()}) {
        // A new result for each plug-in is needed, because digests already present in a result are
        // not computed again and the second plug-in would never be read.
        vesk_scan_result *res = vesk_event_new_scan_result();
        res->target = strdup(path.c_str());
        res->target_size = data.size();
        res->hash_config.maxHashFileSizeBytes = 64u << 20;
        res->hash_config.hash_types = SCTRL_HASH_ALL;
        EXPECT_EQ(SctrlCalculateFileHashes(io, res), 0);
        EXPECT_STRCASEEQ(res->file_md5, md5.c_str());
        EXPECT_STRCASEEQ(res->file_sha1, sha1.c_str());
        EXPECT_STRCASEEQ(res->file_sha256, sha256.c_str());
        vesk_event_free_scan_result(res);
    }
    FreeAmscanIOPlugin(real);
}

TEST_F(HashTest, FileAtTheLimitIsHashedOneByteMoreIsNot) {
    const uint32_t limit = 64u << 20;
    r->hash_config.maxHashFileSizeBytes = limit;
    FaultyIoPlugin at_limit(std::string(limit, 'x'));
    SetTarget("/data/at-limit", limit);
    EXPECT_EQ(_SctrlCalculateFileHashes(at_limit, r, SCTRL_HASH_SHA1), 0);
    // The counter shows that a file of exactly the limit is read in full and only once.
    EXPECT_EQ(at_limit.Counters().bytes_read, limit);
    EXPECT_TRUE(sctrl_hash_sha1_ready(r));

    vesk_scan_result *over = vesk_event_new_scan_result();
    over->target = strdup("/data/over");
    over->target_size = uint64_t(limit) + 1;
    over->hash_config.maxHashFileSizeBytes = limit;
    // The content is a single byte; the refusal depends on target_size alone, and comes before any
    // read.
    FaultyIoPlugin io("x");
    LogCapture log;
    EXPECT_EQ(_SctrlCalculateFileHashes(io, over, SCTRL_HASH_ALL), 2);
    EXPECT_TRUE(log.Has("Skip calculating hashes: file size (67108865) > "
                        "maxHashFileSizeBytes(67108864), file=/data/over"))
        << log.All();
    EXPECT_EQ(io.Counters().of(IoOp::Read), 0);
    EXPECT_EQ(over->hash_types_done, 0u);
    EXPECT_EQ(over->file_sha1, nullptr);
    vesk_event_free_scan_result(over);

    // Sizes past 4 GiB are not cut to 32 bits for the comparison.
    SetTarget("/data/huge", (uint64_t(1) << 32) + 5);
    // Cut to 32 bits the size would be 5 and pass. SHA-256 is asked for because this result
    // already holds its SHA-1, which need not be computed again.
    EXPECT_EQ(_SctrlCalculateFileHashes(io, r, SCTRL_HASH_SHA256), 2);
}

TEST_F(HashTest, NullArgumentsGiveOne) {
    MemIoPlugin io("abc");
    LogCapture log;
    // The result is valid in this call, so its scan id can appear in the message.
    EXPECT_EQ(_SctrlCalculateFileHashes(nullptr, r, SCTRL_HASH_ALL), 1);
    EXPECT_TRUE(log.Has("[SCAN/2A] Invalid parameter for hash calculation")) << log.All();
    EXPECT_EQ(_SctrlCalculateFileHashes(io, nullptr, SCTRL_HASH_ALL), 1);
    EXPECT_EQ(SctrlCalculateFileHashes(io, nullptr), 1);
    EXPECT_EQ(SctrlCalculateFileSHA1Hash(nullptr, r), 1);
    EXPECT_EQ(r->hash_types_done, 0u);
}

// Failures at each step: the result, the kinds that stay calculated and
// which members survive. A failure that had SHA-256 to compute releases
// every digest member; any other keeps the members it allocated.
TEST_F(HashTest, FailuresKeepOnlyWhatSucceeded) {
    struct Row {
        const char *name;
        uint32_t before; // kinds calculated first, successfully
        const char *op;  // failing operation of the utility, or nullptr
        int read_fail_at;
        uint32_t kinds;
        int rc;
        uint32_t done;
        bool members;          // digest members still allocated
        bool sha1_zero;        // the SHA-1 members left as allocated, all zeros
        const char *sha1_text; // what the file SHA-1 text holds then
        const char *line;
    };
    // The rows show MD5 being made before SHA-1. A kind is marked done only when all its parts
    // succeed: when the path SHA-1 text fails, the file SHA-1 is already filled in, yet only bit 1
    // for MD5 is set. With SHA-256 still to compute a failure clears everything, so even a SHA-1
    // calculated earlier goes from 2 to 0.
    const Row rows[] = {
        {"MD5 fails, no SHA-256", 0, "GetFileMD5String", 0, 3, 5, 0, true, true, "",
         "[SCAN/2A] GetFileMD5String() failed: catelogUtilRc=9"},
        {"MD5 fails with SHA-256", 0, "GetFileMD5String", 0, 7, 5, 0, false, false, nullptr,
         "GetFileMD5String() failed"},
        {"SHA-256 fails after the others", 0, "GetFileSHA256String", 0, 7, 5, 0, false, false,
         nullptr, "GetFileSHA256String() failed"},
        {"path SHA-1 text fails", 0, "GetFilePathSHA1String", 0, 3, 5, 1, true, false, kAbcSha1,
         "GetFilePathSHA1String() failed"},
        {"file SHA-1 fails", 0, "GetFileSHA1", 0, 3, 5, 1, true, true, "", "GetFileSHA1() failed"},
        {"query fails", 0, "QueryMeta", 0, 2, 4, 0, true, true, "",
         "[SCAN/2A] QueryMeta() failed: catelogUtilRc=9"},
        {"query fails with SHA-256", 0, "QueryMeta", 0, 6, 4, 0, false, false, nullptr,
         "QueryMeta() failed"},
        {"plug-in read error", 0, nullptr, 1, 2, 4, 0, true, true, "", "QueryMeta() failed"},
        {"SHA-256 failing drops an earlier SHA-1", 2, "GetFileSHA256String", 0, 7, 5, 0, false,
         false, nullptr, "GetFileSHA256String() failed"},
        {"MD5 failing keeps an earlier SHA-1", 2, "GetFileMD5String", 0, 3, 5, 2, true, false,
         kAbcSha1, "GetFileMD5String() failed"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs an untouched result, and the reset also removes a failure left armed by
        // the row before.
        TearDown();
        SetUp();
        FaultyIoPlugin io("abc");
        // The earlier kinds are calculated before any failure is armed, so they succeed.
        if (row.before) {
            ASSERT_EQ(_SctrlCalculateFileHashes(io, r, row.before), 0);
        }
        if (row.op)
            catalog_standin_fail(row.op, 9, 1);
        // Reads are counted over the life of the plug-in, so reads already made are added: a value
        // of 1 fails the next read. Zero leaves reads alone.
        io.faults.read_fail_at =
            row.read_fail_at ? io.Counters().of(IoOp::Read) + row.read_fail_at : 0;
        LogCapture log;
        EXPECT_EQ(_SctrlCalculateFileHashes(io, r, row.kinds), row.rc);
        EXPECT_EQ(r->hash_types_done, row.done);
        EXPECT_TRUE(log.Has(row.line)) << log.All();
        EXPECT_EQ(sctrl_hash_sha1_ready(r), (row.done & 2) != 0);
        // Once the members are released the text checks below would run on null pointers, so the
        // row ends here.
        if (!row.members) {
            for (void *p :
                 {(void *)r->file_md5, (void *)r->file_sha1, (void *)r->file_sha256,
                  (void *)r->path_sha1, (void *)r->file_sha1_bin, (void *)r->path_sha1_bin})
                EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(r->file_sha1, nullptr);
        ASSERT_NE(r->file_sha1_bin, nullptr);
        ASSERT_NE(r->path_sha1_bin, nullptr);
        EXPECT_EQ(all_zero(r->file_sha1_bin, 20) && all_zero(r->path_sha1_bin, 20) &&
                      all_zero(r->file_sha1, 41),
                  row.sha1_zero);
        EXPECT_STRCASEEQ(r->file_sha1, row.sha1_text);
        // The MD5 text is compared only if MD5 was asked for, since strcasecmp must not be given
        // null. Its content must be right exactly when its bit is set.
        if (row.kinds & 1) {
            EXPECT_EQ(strcasecmp(r->file_md5, kAbcMd5) == 0, (row.done & 1) != 0);
        }
    }
}

TEST_F(HashTest, CalculatedDigestsAreNeverComputedAgain) {
    FaultyIoPlugin io("abc");
    r->hash_config.hash_types = SCTRL_HASH_ALL;
    ASSERT_EQ(SctrlCalculateFileHashes(io, r), 0);
    const uint64_t read_once = io.Counters().bytes_read;
    // The pointer is kept to show that the member is not even reallocated; comparing text alone
    // would miss that.
    const char *sha1 = r->file_sha1;

    // Any further query would fail: nothing may reach the utility.
    catalog_standin_fail("QueryMeta", 9, -1);
    EXPECT_EQ(SctrlCalculateFileSHA1Hash(io, r), 0);
    EXPECT_EQ(SctrlCalculateFileHashes(io, r), 0);
    EXPECT_EQ(io.Counters().bytes_read, read_once);
    EXPECT_EQ(r->file_sha1, sha1);
    EXPECT_STRCASEEQ(r->file_sha1, kAbcSha1);
    EXPECT_EQ(r->hash_types_done, 7u);
    catalog_standin_reset();

    // After SHA-1 alone, a full calculation adds the other two and keeps it.
    TearDown();
    SetUp();
    FaultyIoPlugin io2("abc");
    ASSERT_EQ(SctrlCalculateFileSHA1Hash(io2, r), 0);
    EXPECT_EQ(r->hash_types_done, 2u);
    EXPECT_EQ(r->file_md5, nullptr);
    // The old pointer went with the result freed above, so it is taken again from the new one.
    sha1 = r->file_sha1;
    ASSERT_EQ(_SctrlCalculateFileHashes(io2, r, SCTRL_HASH_ALL), 0);
    EXPECT_EQ(r->hash_types_done, 7u);
    EXPECT_EQ(r->file_sha1, sha1);
    EXPECT_STRCASEEQ(r->file_md5, kAbcMd5);

    // A calculated bit without its members does not count as calculated.
    free(r->file_sha1_bin);
    // Set to null, or the result would free the block a second time in TearDown.
    r->file_sha1_bin = nullptr;
    EXPECT_FALSE(sctrl_hash_sha1_ready(r));
    // The done bits still say 7, but the missing binary member makes this call compute the SHA-1
    // again, which the digest below confirms.
    ASSERT_EQ(SctrlCalculateFileSHA1Hash(io2, r), 0);
    EXPECT_STRCASEEQ(hex(r->file_sha1_bin).c_str(), kAbcSha1);
}

} // namespace
