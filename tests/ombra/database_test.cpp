// The compiled signature database cached beside the pattern files: used
// when it was made from the same signatures, rebuilt when it is damaged,
// stale or not safely ours.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "ombra_fixture.h"

using namespace zt;

namespace {

std::string hex_of(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class Database : public ::testing::Test {
  public:
    void SetUp() override {
        ZRStandin_Reset();
        write_patterns("MARK");
        write_file(dir.file("t.com"), standard_test_string());
        write_file(dir.file("m.txt"), "a ZR-MARK here");
    }
    void TearDown() override { EXPECT_EQ(ZRStandin_LiveHandles(), 0); }

    // The test string and a marker whose text is given.
    void write_patterns(const std::string &marker) {
        std::string body = "sig TEST.A 0 2 25 - " + hex_of(standard_test_string()) + " Virus\n" +
                           "sig MARK.A 0 2 25 - " + hex_of("ZR-" + marker) + " Trojan\n";
        ASSERT_EQ(ZRStandin_WritePatternFile(pat.path.c_str(), "mxr$vpn.", 100, body.c_str()), 0);
    }

    // Loads the patterns into a new handle and scans both files: the names
    // found, in order.
    std::vector<std::string> scan_both() {
        ZRHANDLE h = nullptr;
        EXPECT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
        EXPECT_EQ(ZRSetPatternPath(h, pat.path.c_str()), 0);
        EXPECT_EQ(ZRReadVirusPattern(h, nullptr, "mxr$vpn.", nullptr), 0);
        attach(h);
        std::vector<std::string> names;
        for (const char *f : {"t.com", "m.txt"}) {
            Recorder r;
            EXPECT_EQ(scan_path(h, dir.file(f), r), 0);
            for (const Report *x : r.detections())
                names.push_back(x->vname);
        }
        EXPECT_EQ(ZRQuit(h), 0);
        return names;
    }

    // Compiled and loaded databases since the last call.
    std::pair<uint64_t, uint64_t> counts() {
        uint64_t c = 0, l = 0;
        ZRStandin_DatabaseCounts(&c, &l);
        std::pair<uint64_t, uint64_t> d{c - compiled_, l - loaded_};
        compiled_ = c;
        loaded_ = l;
        return d;
    }

    std::vector<std::string> files() const {
        std::vector<std::string> v;
        DIR *d = opendir(pat.path.c_str());
        while (struct dirent *de = d ? readdir(d) : nullptr)
            if (de->d_name[0] != '.')
                v.push_back(de->d_name);
        if (d)
            closedir(d);
        std::sort(v.begin(), v.end());
        return v;
    }

    TempDir pat, dir;
    uint64_t compiled_ = 0, loaded_ = 0;
    const std::vector<std::string> found = {"TEST.A", "MARK.A"};
};

TEST_F(Database, CompiledOnceThenLoadedFromTheCache) {
    counts();
    EXPECT_EQ(scan_both(), found);
    EXPECT_EQ(counts(), (std::pair<uint64_t, uint64_t>{1, 0}));
    EXPECT_EQ(files(), (std::vector<std::string>{"mxr$vpn.001", "ombra.hsdb"}))
        << "no temporary file is left";
    struct stat st;
    ASSERT_EQ(stat(pat.file("ombra.hsdb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(scan_both(), found);
    EXPECT_EQ(counts(), (std::pair<uint64_t, uint64_t>{0, 1}));
}

// Each damage makes the engine compile again, find what it must, and leave
// a sound cache that the next start loads.
TEST_F(Database, ADamagedOrStaleCacheIsRebuiltNeverTrusted) {
    struct Damage {
        const char *what;
        void (*apply)(const std::string &cache, Database &t);
        bool replaced = true; // by a sound cache at the next compile
    };
    const Damage damages[] = {
        {"truncated by one byte",
         [](const std::string &c, Database &) {
             std::string d = read_file(c);
             write_file(c, d.substr(0, d.size() - 1));
         }},
        {"cut to its header",
         [](const std::string &c, Database &) { write_file(c, read_file(c).substr(0, 48)); }},
        {"one byte of the body flipped",
         [](const std::string &c, Database &) {
             std::string d = read_file(c);
             d[d.size() / 2] ^= 0x01;
             write_file(c, d);
         }},
        {"one byte of the key flipped",
         [](const std::string &c, Database &) {
             std::string d = read_file(c);
             d[10] ^= 0x80;
             write_file(c, d);
         }},
        {"the length made huge",
         [](const std::string &c, Database &) {
             std::string d = read_file(c);
             d[40] = '\x7f';
             write_file(c, d);
         }},
        {"stale: the patterns changed",
         [](const std::string &, Database &t) {
             t.write_patterns("OTHER");
             write_file(t.dir.file("m.txt"), "a ZR-OTHER here");
         }},
        {"writable by others",
         [](const std::string &c, Database &) { ASSERT_EQ(chmod(c.c_str(), 0666), 0); }},
        {"a folder in its place",
         [](const std::string &c, Database &) {
             ASSERT_EQ(unlink(c.c_str()), 0);
             ASSERT_EQ(mkdir(c.c_str(), 0700), 0);
         },
         false},
    };
    for (const auto &d : damages) {
        SCOPED_TRACE(d.what);
        write_patterns("MARK");
        write_file(dir.file("m.txt"), "a ZR-MARK here");
        scan_both(); // a sound cache of these patterns
        counts();
        const std::string cache = pat.file("ombra.hsdb");
        d.apply(cache, *this);
        EXPECT_EQ(scan_both(), found);
        EXPECT_EQ(counts(), (std::pair<uint64_t, uint64_t>{1, 0})) << "compiled again";
        EXPECT_EQ(scan_both(), found);
        using Counts = std::pair<uint64_t, uint64_t>;
        EXPECT_EQ(counts(), (d.replaced ? Counts{0, 1} : Counts{1, 0}))
            << "the cache was replaced by a sound one";
        struct stat st;
        if (lstat(cache.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            ASSERT_EQ(rmdir(cache.c_str()), 0);
        }
    }
    // The last case removed the cache; no temporary file is left behind.
    EXPECT_EQ(files(), (std::vector<std::string>{"mxr$vpn.001"}));
}

} // namespace
