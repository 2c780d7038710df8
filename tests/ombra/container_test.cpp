// Containers through the real libombra: every format the engine opens, made
// by real tools, and objects that look like archives but give no member, or
// break off, which must still be matched.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "ombra_fixture.h"

using namespace zt;

namespace {

class Containers : public EngineTest {};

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

bool have_tool(const char *name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs cmd in folder dir with sh; true when it exits 0.
bool run_in(const std::string &dir, const std::string &cmd) {
    std::string full = "cd '" + dir + "' && { " + cmd + "; } >/dev/null 2>&1";
    int st = std::system(full.c_str());
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

struct Made {
    const char *what;
    const char *tool;
    // Makes "outer" from e.com (the test string) and "inner", which it makes
    // from d.com (the test string) the same way; %s is the tool's output.
    const char *make;
    const char *inner; // name of the inner container inside outer; nullptr: none
    std::vector<std::string> depth1, depth2; // member names under outer
};

// Containers made by real tools, each holding the test string one and two
// layers down: each hit is reported with the member names that lead to it.
TEST_F(Containers, FormatsMadeByRealToolsAreOpenedAtEveryLayer) {
    const Made cases[] = {
        {"ZIP",
         "bsdtar",
         "bsdtar --format zip -cf %s",
         "inner.zip",
         {"e.com"},
         {"inner.zip", "d.com"}},
        {"7-Zip",
         "bsdtar",
         "bsdtar --format 7zip -cf %s",
         "inner.7z",
         {"e.com"},
         {"inner.7z", "d.com"}},
        {"cpio (odc)",
         "bsdtar",
         "bsdtar --format cpio -cf %s",
         "inner.cpio",
         {"e.com"},
         {"inner.cpio", "d.com"}},
        {"cpio (newc)",
         "bsdtar",
         "bsdtar --format newc -cf %s",
         "inner.cpio",
         {"e.com"},
         {"inner.cpio", "d.com"}},
        {"ISO 9660",
         "bsdtar",
         "bsdtar --format iso9660 -cf %s",
         "inner.iso",
         {"e.com"},
         {"inner.iso", "d.com"}},
        {"XAR",
         "bsdtar",
         "bsdtar --format xar -cf %s",
         "inner.xar",
         {"e.com"},
         {"inner.xar", "d.com"}},
        {"ar (BSD)",
         "bsdtar",
         "bsdtar --format arbsd -cf %s",
         "inner.a",
         {"e.com"},
         {"inner.a", "d.com"}},
        {"ar (GNU)",
         "bsdtar",
         "bsdtar --format argnu -cf %s",
         "inner.a",
         {"e.com"},
         {"inner.a", "d.com"}},
        {"CAB, stored", "gcab", "gcab -c %s", "inner.cab", {"e.com"}, {"inner.cab", "d.com"}},
        {"CAB, MSZIP", "gcab", "gcab -cz %s", "inner.cab", {"e.com"}, {"inner.cab", "d.com"}},
        {"tar.bz2",
         "bsdtar",
         "bsdtar --format ustar -jcf %s",
         "inner.tbz",
         {"e.com"},
         {"inner.tbz", "d.com"}},
        {"tar.xz",
         "bsdtar",
         "bsdtar --format ustar -Jcf %s",
         "inner.txz",
         {"e.com"},
         {"inner.txz", "d.com"}},
        {"tar.lzma",
         "bsdtar",
         "bsdtar --format ustar --lzma -cf %s",
         "inner.tlz",
         {"e.com"},
         {"inner.tlz", "d.com"}},
        {"tar.zst",
         "bsdtar",
         "bsdtar --format ustar --zstd -cf %s",
         "inner.tzst",
         {"e.com"},
         {"inner.tzst", "d.com"}},
        {"tar.lz4",
         "bsdtar",
         "bsdtar --format ustar --lz4 -cf %s",
         "inner.tlz4",
         {"e.com"},
         {"inner.tlz4", "d.com"}},
        // One compressed file is one member; two layers are a compressed tar
        // that holds the compressed file.
        {".bz2", "bzip2", "bzip2 -c %s", nullptr, {"e.com"}, {}},
        {".xz", "xz", "xz -c %s", nullptr, {"e.com"}, {}},
        {".lzma", "lzma", "lzma -c %s", nullptr, {"e.com"}, {}},
        {".zst", "zstd", "zstd -q -c %s", nullptr, {"e.com"}, {}},
        {".lz4", "lz4", "lz4 -q -c %s", nullptr, {"e.com"}, {}},
        {".gz", "gzip", "gzip -c %s", nullptr, {"e.com"}, {}},
    };
    const std::string t = standard_test_string();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!have_tool(c.tool)) {
            ADD_FAILURE() << c.tool << " is needed to make this case";
            continue;
        }
        TempDir d;
        write_file(d.file("e.com"), t);
        write_file(d.file("d.com"), t);
        auto cmd = [&](const std::string &out, const std::string &files) {
            char buf[256];
            std::string make = c.make;
            bool to_stdout = make.find(" -c %s") != std::string::npos &&
                             make.find("bsdtar") == std::string::npos &&
                             make.find("gcab") == std::string::npos;
            if (to_stdout) {
                snprintf(buf, sizeof buf, c.make, files.c_str());
                return std::string(buf) + " > '" + out + "'";
            }
            snprintf(buf, sizeof buf, c.make, ("'" + out + "'").c_str());
            return std::string(buf) + " " + files;
        };
        std::string outer = "outer.bin";
        if (c.inner) {
            ASSERT_TRUE(run_in(d.path, cmd(c.inner, "d.com")));
            ASSERT_TRUE(run_in(d.path, cmd(outer, std::string("e.com ") + c.inner)));
        } else {
            outer = "e.com.packed";
            ASSERT_TRUE(run_in(d.path, cmd(outer, "e.com")));
        }
        Recorder r;
        std::string p = d.file(outer);
        // The member of a single compressed file is named after it: rename
        // it to carry its extension the way a user's file would.
        if (!c.inner) {
            std::string named = d.file(std::string("e.com") + c.what);
            ASSERT_EQ(rename(p.c_str(), named.c_str()), 0);
            p = named;
        }
        ASSERT_EQ(scan_path(h, p, r), 0);
        std::vector<std::vector<std::string>> got;
        for (const Report *x : r.detections()) {
            EXPECT_EQ(x->vname, "TEST_FILE.STANDIN");
            got.emplace_back(x->names.begin() + 1, x->names.end());
        }
        std::vector<std::vector<std::string>> want = {c.depth1};
        if (!c.depth2.empty())
            want.push_back(c.depth2);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

void le(std::string &s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++, v >>= 8)
        s += static_cast<char>(v & 0xff);
}

// An LHA level-0 archive of stored (-lh0-) members; no Debian package
// writes LHA without Java, so the test writes it.
std::string lha(const std::vector<std::pair<std::string, std::string>> &members) {
    std::string out;
    for (const auto &[name, data] : members) {
        unsigned crc = 0; // CRC-16/ARC
        for (unsigned char c : data) {
            crc ^= c;
            for (int k = 0; k < 8; k++)
                crc = crc & 1 ? (crc >> 1) ^ 0xa001 : crc >> 1;
        }
        std::string h = "-lh0-";
        le(h, data.size(), 4);
        le(h, data.size(), 4);
        le(h, 0x5a000000, 4); // DOS time
        h += '\x20';          // attribute
        h += '\0';            // level
        h += static_cast<char>(name.size());
        h += name;
        le(h, crc, 2);
        unsigned sum = 0;
        for (unsigned char c : h)
            sum += c;
        out += static_cast<char>(h.size());
        out += static_cast<char>(sum & 0xff);
        out += h + data;
    }
    return out + '\0';
}

std::string vint(uint64_t v) {
    std::string out;
    do {
        unsigned char b = v & 0x7f;
        v >>= 7;
        out += static_cast<char>(v ? b | 0x80 : b);
    } while (v);
    return out;
}

std::string rar5_header(const std::string &body) {
    std::string data = vint(body.size()) + body;
    std::string out;
    le(out, crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())),
       4);
    return out + data;
}

// A RAR 5 archive of stored members: the rar writer is not free software,
// so the test writes it.
std::string rar5(const std::vector<std::pair<std::string, std::string>> &members) {
    std::string out = std::string("Rar!\x1a\x07\x01\x00", 8);
    out += rar5_header(vint(1) + vint(0) + vint(0)); // main header
    for (const auto &[name, data] : members) {
        std::string crc;
        le(crc,
           crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())),
           4);
        // file header with a data area; CRC present; stored; Unix host
        std::string body = vint(2) + vint(2) + vint(data.size()) + vint(4) + vint(data.size()) +
                           vint(0100644) + crc + vint(0) + vint(1) + vint(name.size()) + name;
        out += rar5_header(body) + data;
    }
    return out + rar5_header(vint(5) + vint(0) + vint(0)); // end of archive
}

// Formats no Debian tool writes, made by the test: the same two layers.
TEST_F(Containers, HandMadeLhaAndRar5AreOpenedAtEveryLayer) {
    const std::string t = standard_test_string();
    struct Case {
        const char *what;
        std::string data;
        const char *inner;
    };
    const Case cases[] = {
        {"LHA", lha({{"e.com", t}, {"inner.lzh", lha({{"d.com", t}})}}), "inner.lzh"},
        {"RAR 5", rar5({{"e.com", t}, {"inner.rar", rar5({{"d.com", t}})}}), "inner.rar"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        std::string p = put("hand.bin", c.data);
        ASSERT_EQ(scan_path(h, p, r), 0);
        auto det = r.detections();
        ASSERT_EQ(det.size(), 2u);
        EXPECT_EQ(det[0]->names, (std::vector<std::string>{p, "e.com"}));
        EXPECT_EQ(det[1]->names, (std::vector<std::string>{p, c.inner, "d.com"}));
    }
}

} // namespace
