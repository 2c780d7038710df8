// Logging policies in a file compiled by the real kvc: sorted, completed
// and stored big-endian in section 4, the same bytes on every compile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfg_fixture.h"
#include "kvx_file.h"
#include "kvx_test_util.h"

namespace {

// The policy with the highest priority stands in the middle, and 5 and 7 share priority 3, so the
// expected order 6, 5, 7 shows both the sorting and its stability.
const char kPolicies[] = "<fset>\n<PacketEngine>\n"
                         "<LoggingPolicy id=\"5\" priority=\"3\" protocol=\"6\">\n"
                         "<Field name=\"Status\" value=\"7\"/>\n"
                         "<Field name=\"Action\" from=\"1\" to=\"4\"/>\n"
                         "</LoggingPolicy>\n"
                         "<LoggingPolicy id=\"6\" priority=\"9\" protocol=\"1\"/>\n"
                         "<LoggingPolicy id=\"7\" priority=\"3\"/>\n"
                         "</PacketEngine>\n</fset>\n";

std::vector<uint8_t> bytes_of(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(LogPolicyFile, PoliciesReadBackSortedAndCompleted) {
    TempRoot t;
    write_file(t.path("pol.xml"), kPolicies);
    RunResult r = run_prog({KVC_BIN, "-r", "-c", "pol.xml"}, t.dir);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string first = read_file(t.path("pol.hnf"));
    // The second compile runs in the same folder on the same input; equal bytes mean that nothing
    // in the output depends on the run.
    r = run_prog({KVC_BIN, "-r", "-c", "pol.xml"}, t.dir);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(read_file(t.path("pol.hnf")), first);

    Image img(bytes_of(first));
    ASSERT_EQ(kvx_read_filters(img.size, img.p), 0);
    ASSERT_EQ(kvx_get32(img.p + 4312), 3u);
    const uint8_t *lp = static_cast<const uint8_t *>(kvx_getptr(img.p + 4304));
    ASSERT_GE(lp, img.p);
    // Three records of 512 bytes must end inside the image before the loop below reads them.
    ASSERT_LE(lp + 3 * 512, img.p + img.size);
    struct Want {
        uint16_t id, prio;
        // In the first block the high value is packed: 0x01060000 is frame type 0, protocol 6 and
        // selector 1.
        std::vector<std::vector<int64_t>> blocks; // field, low, high (32-bit view)
    };
    // Priority descending; policies 5 and 7 of equal priority in document order.
    const Want want[] = {
        {6, 9, {{1, 0, 0x01010000}, {19, 0, -1}}},
        {5, 3, {{1, 0, 0x01060000}, {6, 7, 7}, {4, 1, 4}, {18, 0, 1}, {19, 0, -1}}},
        {7, 3, {{1, 0, 0}, {18, 0, 1}, {19, 0, -1}}},
    };
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        const uint8_t *p = lp + 512 * k;
        EXPECT_EQ(kvx_get16(p), want[k].id);
        EXPECT_EQ(kvx_get16(p + 2), want[k].prio);
        ASSERT_EQ(kvx_get32(p + 504), want[k].blocks.size());
        for (size_t j = 0; j < want[k].blocks.size(); j++) {
            // Blocks of 24 bytes follow a 24-byte record head, so block 1 starts at 48. The count
            // at offset 504 leaves room for 20 of them: 24 + 20 * 24 = 504.
            const uint8_t *b = p + 24 + 24 * j;
            EXPECT_EQ(b[3], want[k].blocks[j][0]) << "block " << j;
            if (j == 0) {
                // The protocol block: frame type, protocol and selector bytes.
                uint32_t v = (uint32_t)want[k].blocks[j][2];
                EXPECT_EQ(kvx_get16(b + 12), v & 0xffff);
                EXPECT_EQ(b[14], (v >> 16) & 0xff);
                EXPECT_EQ(b[15], v >> 24);
                continue;
            }
            // The stored word is read as signed so that 0xffffffff compares equal to the expected
            // -1.
            EXPECT_EQ((int32_t)kvx_get32(b + 8), want[k].blocks[j][1]) << "block " << j;
            EXPECT_EQ((int32_t)kvx_get32(b + 12), want[k].blocks[j][2]) << "block " << j;
        }
    }
}

} // namespace
