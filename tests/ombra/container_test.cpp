// Containers through the real libombra: objects that look like archives but
// give no member, or break off, must still be matched.
#include <cstring>

#include "ombra_fixture.h"

using namespace zt;

namespace {

class Containers : public ::testing::Test {
  protected:
    void SetUp() override {
        ZRStandin_Reset();
        h = default_engine();
    }
    void TearDown() override {
        ASSERT_EQ(ZRQuit(h), 0);
        EXPECT_EQ(ZRStandin_LiveHandles(), 0);
    }
    std::string put(const std::string &name, const std::string &data) {
        std::string p = dir.file(name);
        write_file(p, data);
        return p;
    }
    TempDir dir;
    ZRHANDLE h = nullptr;
};

// A tar header block for one regular member of size bytes.
std::string tar_header(const std::string &name, size_t size, char type = '0') {
    std::string b(512, '\0');
    memcpy(&b[0], name.data(), name.size());
    memcpy(&b[100], "0000644", 7);
    memcpy(&b[108], "0000000", 7);
    memcpy(&b[116], "0000000", 7);
    snprintf(&b[124], 12, "%011o", static_cast<unsigned>(size));
    memcpy(&b[136], "00000000000", 11);
    b[156] = type;
    memcpy(&b[257],
           "ustar\0"
           "00",
           8);
    memset(&b[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : b)
        sum += c;
    snprintf(&b[148], 8, "%06o", sum);
    return b;
}

std::string tar_member(const std::string &name, const std::string &data) {
    std::string b = tar_header(name, data.size()) + data;
    b.resize((b.size() + 511) / 512 * 512, '\0');
    return b;
}

struct NearContainer {
    const char *what;
    std::string data;
    const char *member; // nullptr: the hit is on the object itself
};

// Each holds the test string where a reader that trusts the container would
// not look: after an empty archive, behind a broken header, in a stream that
// the tar reader takes for an empty archive.
TEST_F(Containers, NearContainersAreMatchedAsTheirBytes) {
    const std::string t = standard_test_string();
    const std::string zeros512(512, '\0');
    const NearContainer cases[] = {
        {"gzip of 512 zero bytes then the string", gzip_bytes(zeros512 + t), nullptr},
        {"gzip of 4 KiB of zero bytes then the string", gzip_bytes(std::string(4096, '\0') + t),
         nullptr},
        {"the same gzip inside a ZIP member", make_zip({{"z.gz", gzip_bytes(zeros512 + t)}}),
         "z.gz"},
        {"tar of one folder with the string behind its end",
         tar_header("d/", 0, '5') + std::string(1024, '\0') + t, nullptr},
        {"tar whose second header is broken",
         tar_member("ok.txt", "fine") + "broken header " + t + std::string(512, 'x'), nullptr},
        {"gzip of a tar whose second header is broken",
         gzip_bytes(tar_member("ok.txt", "fine") + "broken header " + t + std::string(512, 'x')),
         nullptr},
    };
    for (const auto &c : cases) {
        Recorder r;
        std::string p = put("near.bin", c.data);
        ASSERT_EQ(scan_path(h, p, r), 0) << c.what;
        auto det = r.detections();
        ASSERT_EQ(det.size(), 1u) << c.what;
        EXPECT_EQ(det[0]->vname, "TEST_FILE.STANDIN") << c.what;
        if (c.member)
            EXPECT_EQ(det[0]->names, (std::vector<std::string>{p, c.member})) << c.what;
        else
            EXPECT_EQ(det[0]->layer, 0) << c.what;
    }
}

} // namespace
