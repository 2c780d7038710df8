// The engine I/O plug-in over real files: its operations, a FIFO refused
// without hanging, replace that keeps owner and mode and never follows a
// swapped name, and delete that removes only the scanned file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "amscan_ioplugin.h"
#include "zr_engine.h"
#include "zr_standin.h"

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        // Going on after a failure would leave path empty and put the test files directly under
        // the root folder.
        char t[] = "/tmp/amscan-test-XXXXXX";
        if (!mkdtemp(t))
            abort();
        path = t;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string &n) const { return path + "/" + n; }
    // Counts direct entries, hidden ones too, so a forgotten temporary file shows up as one too
    // many.
    size_t entries() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path), {}));
    }
};

// An existing file is truncated in place and keeps its inode, and a link is followed to its
// target. Tests that need a different file under the same name must use rename or unlink.
void write_file(const std::string &p, const std::string &d) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << d;
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string read_file(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The -1 means that no descriptor is handed over, so the path itself is opened. Creation can fail
// and leave p null, so tests check p before using ctx().
struct Plugin {
    vesk_ioplugin *p;
    explicit Plugin(const std::string &path, const char *extra = nullptr)
        : p(CreateAmscanIOPlugin(path.c_str(), "/bin/proc", 42, 7, -1, extra)) {}
    ~Plugin() {
        if (p)
            p->Free(p);
    }
    void *ctx() const { return p->context; }
};

class IoPlugin : public ::testing::Test {
  protected:
    void SetUp() override { ZRStandin_Reset(); }
    void TearDown() override { ZRStandin_Reset(); }
    TempDir dir;
};

TEST_F(IoPlugin, OperationsOnARealFile) {
    std::string path = dir.file("f.bin");
    write_file(path, "0123456789abcdef");
    Plugin pl(path);
    ASSERT_NE(pl.p, nullptr);
    EXPECT_EQ(pl.p->size, 72u);
    uint32_t size = 0, pos = 0, done = 0;
    uint64_t size64 = 0;
    ASSERT_EQ(pl.p->cf_GetSize(pl.ctx(), &size), 0);
    EXPECT_EQ(size, 16u);
    ASSERT_EQ(pl.p->GetSizeEx(pl.ctx(), &size64), 0);
    EXPECT_EQ(size64, 16u);
    ASSERT_EQ(pl.p->cf_Seek(pl.ctx(), 10, &pos, SEEK_SET), 0);
    EXPECT_EQ(pos, 10u);
    char buf[32];
    // From position 10 of 16 a 32-byte request is cut to the 6 bytes left. That is a success, and
    // done tells the length.
    ASSERT_EQ(pl.p->cf_Read(pl.ctx(), buf, sizeof buf, &done), 0);
    EXPECT_EQ(std::string(buf, done), "abcdef");
    ASSERT_EQ(pl.p->cf_Read(pl.ctx(), buf, sizeof buf, &done), 0);
    EXPECT_EQ(done, 0u) << "0 at the end";
    // 2147483648 is one more than a signed 32-bit position can hold.
    EXPECT_EQ(pl.p->cf_Seek(pl.ctx(), 1ll << 31, &pos, SEEK_SET), -1)
        << "positions are signed 32-bit";
    EXPECT_EQ(pl.p->cf_Write(pl.ctx(), "x", 1, &done), -1) << "opened read-only";
    EXPECT_EQ(pl.p->cf_SetSize(pl.ctx(), 0), -1);
    EXPECT_EQ(read_file(path), "0123456789abcdef");

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    FILETIMEDATA t{};
    // The caller states the size of its block first; 31, set further down, is too small and gives
    // -99, as a null block does.
    t.size = sizeof t;
    ASSERT_EQ(pl.p->cf_GetAttr(pl.ctx(), 1, &t), 0);
    EXPECT_EQ(t.valid_mask, 7u);
    EXPECT_EQ(t.last_write_time, st.st_mtime);
    // This is the inode change time, which chmod or rename also moves, and not a time of birth.
    EXPECT_EQ(t.create_time, st.st_ctime);
    EXPECT_EQ(pl.p->cf_GetAttr(pl.ctx(), 2, &t), -91);
    t.size = 31;
    EXPECT_EQ(pl.p->cf_GetAttr(pl.ctx(), 1, &t), -99);
    EXPECT_EQ(pl.p->cf_GetAttr(pl.ctx(), 1, nullptr), -99);
}

TEST_F(IoPlugin, SizeIsClampedBelowTwoGiBButNotInTheExtendedQuery) {
    std::string path = dir.file("sparse");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extends the file without writing data, so 3 GiB takes almost no disk space.
    ASSERT_EQ(ftruncate(fd, 3ll << 30), 0);
    close(fd);
    Plugin pl(path);
    ASSERT_NE(pl.p, nullptr);
    uint32_t size = 0;
    uint64_t size64 = 0;
    ASSERT_EQ(pl.p->cf_GetSize(pl.ctx(), &size), 0);
    EXPECT_EQ(size, 2147483647u);
    ASSERT_EQ(pl.p->GetSizeEx(pl.ctx(), &size64), 0);
    EXPECT_EQ(size64, 3ull << 30);
    // Positions past 2^31 do not fit the 32-bit answer, those past 2^32
    // included: none of them wraps into a small position.
    uint32_t pos = 0;
    ASSERT_EQ(pl.p->cf_Seek(pl.ctx(), 1000, &pos, SEEK_SET), 0);
    EXPECT_EQ(pos, 1000u);
    // Cut to 32 bits, the second value would turn into position 10 and look valid. The 7 stored
    // beforehand shows that a refused seek leaves the output alone.
    for (int64_t at : {int64_t{1} << 31, (int64_t{1} << 32) + 10}) {
        pos = 7;
        EXPECT_EQ(pl.p->cf_Seek(pl.ctx(), at, &pos, SEEK_SET), -1) << at;
        EXPECT_EQ(pos, 7u) << "nothing stored, " << at;
    }
}

TEST_F(IoPlugin, AttributeBlocks) {
    std::string path = dir.file("a.bin");
    write_file(path, std::string(300, 'a'));
    chmod(path.c_str(), 0640);
    Plugin pl(path);
    ASSERT_NE(pl.p, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    unsigned char buf[256];
    // Each block is a 16-byte header and its data: 16 + 88 = 104 for mask 0x1000 and 16 + 56 = 72
    // for mask 0x1, so both need 176. A length of 150 is refused and left as it was, while an
    // empty mask succeeds with length 0. Mask 0x1008 fails with -54 though 200 bytes would be
    // enough, because of bit 0x8.
    const struct {
        uint32_t mask, len;
        int rc;
        uint32_t len_after;
    } cases[] = {
        {0x1001, 150, -1, 150}, {0x1001, 176, 0, 176}, {0, 10, 0, 0},
        {0x1000, 104, 0, 104},  {0x1, 72, 0, 72},      {0x1008, 200, -54, 200},
    };
    for (const auto &c : cases) {
        // The fill pattern makes bytes that the call did not write recognisable, such as the gap
        // at offset 12.
        memset(buf, 0xcc, sizeof buf);
        uint32_t len = c.len;
        EXPECT_EQ(pl.p->GetAttrEx(pl.ctx(), c.mask, buf, &len), c.rc) << c.mask << "/" << c.len;
        EXPECT_EQ(len, c.len_after) << c.mask << "/" << c.len;
    }
    uint32_t len = 176;
    ASSERT_EQ(pl.p->GetAttrEx(pl.ctx(), 0x1001, buf, &len), 0);
    uint64_t id, ino, size, mtime;
    uint32_t data_size, mode, uid;
    // Offsets count from the start of the buffer. Data starts at 16, after an 8-byte id, a 4-byte
    // length and a 4-byte gap, so the inode at 24 is 8 bytes into the data.
    memcpy(&id, buf, 8);
    memcpy(&data_size, buf + 8, 4);
    memcpy(&ino, buf + 24, 8);
    memcpy(&mode, buf + 32, 4);
    memcpy(&size, buf + 56, 8);
    memcpy(&mtime, buf + 88, 8);
    EXPECT_EQ(id, 0x1000u);
    EXPECT_EQ(data_size, 88u);
    EXPECT_EQ(buf[12], 0xcc) << "gap left unwritten";
    EXPECT_EQ(ino, st.st_ino);
    EXPECT_EQ(mode, st.st_mode);
    EXPECT_EQ(size, 300u);
    // The unit is nanoseconds but the value holds whole seconds only; the fraction of the file's
    // time is not carried over.
    EXPECT_EQ(mtime, static_cast<uint64_t>(st.st_mtime) * 1000000000ull);
    // The second block starts right after the first, at 16 + 88 = 104. The block for 0x1000 comes
    // before the one for 0x1.
    memcpy(&id, buf + 104, 8);
    memcpy(&data_size, buf + 104 + 8, 4);
    memcpy(&mode, buf + 104 + 16, 4);
    memcpy(&size, buf + 104 + 48, 8);
    memcpy(&uid, buf + 104 + 64, 4);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(data_size, 56u);
    EXPECT_EQ(mode, st.st_mode);
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(uid, st.st_uid);
}

TEST_F(IoPlugin, OnlyRegularFilesAreOpened) {
    EXPECT_EQ(CreateAmscanIOPlugin(nullptr, nullptr, 0, 0, -1, nullptr), nullptr);
    EXPECT_EQ(CreateAmscanIOPlugin(dir.path.c_str(), nullptr, 0, 0, -1, nullptr), nullptr);
    EXPECT_EQ(CreateAmscanIOPlugin(dir.file("missing").c_str(), nullptr, 0, 0, -1, nullptr),
              nullptr);
    // A FIFO without a writer would block a plain open forever.
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // If an open did block, SIGALRM would end the test program after ten seconds instead of
    // letting it hang. The alarm must be cancelled below or it would strike during a later test.
    alarm(10);
    EXPECT_EQ(CreateAmscanIOPlugin(fifo.c_str(), nullptr, 0, 0, -1, nullptr), nullptr);
    std::string link = dir.file("to-fifo");
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    EXPECT_EQ(CreateAmscanIOPlugin(link.c_str(), nullptr, 0, 0, -1, nullptr), nullptr);
    alarm(0);
    // A descriptor handed over is owned by the record.
    std::string path = dir.file("g");
    write_file(path, "x");
    int fd = open(path.c_str(), O_RDONLY);
    vesk_ioplugin *p = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, fd, "extra");
    ASSERT_NE(p, nullptr);
    p->Free(p);
    // Checked straight after Free, before another open could be given the same descriptor number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed by Free";
    FreeAmscanIOPlugin(nullptr);
}

// A cleaned copy as the engine's resource.
ZRRESOURCE *resource_on(const std::string &path) {
    // The caller closes the result with ZRCloseResource. EXPECT is used because ASSERT cannot
    // return from a function that has a return value.
    ZRRESOURCE *res = nullptr;
    EXPECT_EQ(ZROpenResource(const_cast<char *>(path.c_str()), ZR_RTYPE_PATH, 1, 0, 0, &res), 0);
    return res;
}

TEST_F(IoPlugin, ReplaceKeepsOwnerAndModeAndReadsTheNewFile) {
    std::string path = dir.file("v.bin"), copy = dir.file("clean.copy");
    write_file(path, "infected content");
    write_file(copy, "cleaned");
    // Giving a file to another user needs root or the matching capability. It happens before the
    // record is opened, so the plug-in meets the file with its final owner and mode.
    ASSERT_EQ(chown(path.c_str(), 1234, 2345), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    Plugin pl(path);
    ASSERT_NE(pl.p, nullptr);
    ZRRESOURCE *res = resource_on(copy);
    ASSERT_EQ(pl.p->cf_Replace(pl.ctx(), res), 0);
    ZRCloseResource(res);
    EXPECT_EQ(read_file(path), "cleaned");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    uint32_t size = 0;
    ASSERT_EQ(pl.p->cf_GetSize(pl.ctx(), &size), 0);
    EXPECT_EQ(size, 7u) << "the record now reads the new file";
    // Just v.bin and clean.copy.
    EXPECT_EQ(dir.entries(), 2u) << "no temporary file left";
}

TEST_F(IoPlugin, ReplaceNeverFollowsAPlantedLinkAndKeepsTheOriginalOnFailure) {
    std::string path = dir.file("v.bin"), copy = dir.file("clean.copy"),
                victim = dir.file("victim");
    write_file(path, "infected");
    write_file(copy, "cleaned");
    write_file(victim, "precious");
    {
        Plugin pl(path);
        ASSERT_NE(pl.p, nullptr);
        // The record still holds the scanned file open, but its name now leads to the victim.
        // Replace must refuse with -72 and leave both the link and its target as they are.
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        ZRRESOURCE *res = resource_on(copy);
        EXPECT_EQ(pl.p->cf_Replace(pl.ctx(), res), -72);
        ZRCloseResource(res);
        EXPECT_EQ(read_file(victim), "precious");
        struct stat st;
        // lstat looks at the link itself; stat would follow it and report the victim.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // The link has to go first, or the write_file below would follow it and overwrite the
        // victim.
        unlink(path.c_str());
    }
    // A read failure half-way leaves the original whole and no debris.
    write_file(path, "infected");
    Plugin pl(path);
    ASSERT_NE(pl.p, nullptr);
    ZRRESOURCE *res = resource_on(copy);
    // Makes the engine's read of the cleaned copy fail, so replace stops with -96 before the
    // original is touched.
    ZRStandin_InjectFailure("ZRReadResource", -1, -1);
    EXPECT_EQ(pl.p->cf_Replace(pl.ctx(), res), -96);
    ZRStandin_Reset();
    ZRCloseResource(res);
    EXPECT_EQ(read_file(path), "infected");
    // v.bin, clean.copy and victim, with no partly written copy beside them.
    EXPECT_EQ(dir.entries(), 3u);
}

TEST_F(IoPlugin, DeleteRemovesOnlyTheScannedFile) {
    // Each change runs between opening and deleting. A moved file is still deleted under its new
    // name, a file with no name left gives -2, and a name that now belongs to something else gives
    // -1 and is not touched.
    const struct {
        const char *what;
        void (*change)(const TempDir &);
        int rc;
        const char *gone;  // must no longer exist
        const char *kept;  // must still exist
        const char *extra; // creator's extra text
    } cases[] = {
        {"in place", [](const TempDir &) {}, 0, "t", nullptr, nullptr},
        {"moved away",
         [](const TempDir &d) { rename(d.file("t").c_str(), d.file("moved").c_str()); }, 0, "moved",
         nullptr, nullptr},
        {"already gone", [](const TempDir &d) { unlink(d.file("t").c_str()); }, -2, "t", nullptr,
         nullptr},
        {"another file swapped in",
         [](const TempDir &d) {
             // Renaming over "t" puts a different inode under the scanned name; writing to "t"
             // directly would have kept the scanned one.
             write_file(d.file("other"), "other");
             rename(d.file("other").c_str(), d.file("t").c_str());
         },
         -1, nullptr, "t", nullptr},
        {"planted link",
         [](const TempDir &d) {
             write_file(d.file("victim"), "v");
             unlink(d.file("t").c_str());
             symlink(d.file("victim").c_str(), d.file("t").c_str());
         },
         -1, nullptr, "victim", nullptr},
        // With an extra text the stored path is left; a moved file still goes.
        {"extra text, in place", [](const TempDir &) {}, -1, nullptr, "t", "extra"},
        {"extra text, moved away",
         [](const TempDir &d) { rename(d.file("t").c_str(), d.file("moved").c_str()); }, 0, "moved",
         nullptr, "extra"},
    };
    for (const auto &c : cases) {
        // A new folder for each row, since rows leave files behind. The record is declared after
        // it and so is freed before the folder is removed.
        TempDir d;
        write_file(d.file("t"), "scanned");
        Plugin pl(d.file("t"), c.extra);
        ASSERT_NE(pl.p, nullptr) << c.what;
        c.change(d);
        EXPECT_EQ(pl.p->cf_Replace(pl.ctx(), nullptr), c.rc) << c.what;
        if (c.gone) {
            EXPECT_NE(access(d.file(c.gone).c_str(), F_OK), 0) << c.what;
        }
        if (c.kept) {
            EXPECT_EQ(access(d.file(c.kept).c_str(), F_OK), 0) << c.what;
        }
    }
}

// A directory link on the scanned path flips between the scanned file's
// folder and another one while replace and delete run: the check and the
// change must meet the same folder, so the other folder's file of the same
// name is never written or removed.
TEST_F(IoPlugin, ReplaceAndDeleteNeverReachAnotherFolderThroughAFlippingLink) {
    const std::string a = dir.file("a"), v = dir.file("v"), link = dir.file("l"),
                      copy = dir.file("clean.copy");
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(v.c_str(), 0700), 0);
    write_file(v + "/f", "precious");
    write_file(copy, "cleaned");
    // Builds the new link under a spare name and renames it over the old one. The rename is
    // atomic, so the name is never missing and leads to either "a" or "v" whenever it is looked
    // up.
    auto point = [&](const char *target, const char *tmp) {
        std::string t = dir.file(tmp);
        unlink(t.c_str());
        return symlink(target, t.c_str()) == 0 && rename(t.c_str(), link.c_str()) == 0;
    };
    for (int round = 0; round < 200; round++) {
        ASSERT_TRUE(point("a", "la"));
        // Written anew because the round before may have deleted or replaced it. The link points
        // to "a" at this moment, so the record opens a/f.
        write_file(a + "/f", "infected");
        Plugin pl(link + "/f");
        ASSERT_NE(pl.p, nullptr);
        bool stop = false;
        std::thread flipper([&] {
            while (!__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) {
                point("v", "lv");
                point("a", "la");
            }
        });
        // Odd rounds delete and even rounds replace, so both ways of changing the file meet the
        // flipping link.
        ZRRESOURCE *res = round % 2 ? nullptr : resource_on(copy);
        int rc = pl.p->cf_Replace(pl.ctx(), res);
        // The thread is stopped and joined before the assertions: a failing ASSERT returns at
        // once, and destroying a thread that is still joinable ends the program.
        __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
        flipper.join();
        if (res)
            ZRCloseResource(res);
        // The return code is only reported, since it depends on where the link pointed at each
        // step. What must hold in all rounds is that v/f is unchanged and alone in its folder.
        ASSERT_EQ(read_file(v + "/f"), "precious") << "round " << round << " rc " << rc;
        ASSERT_EQ(std::distance(std::filesystem::directory_iterator(v), {}), 1)
            << "no debris, round " << round;
    }
}

TEST_F(IoPlugin, TheEngineScansThroughThePlugin) {
    std::string path = dir.file("e.com");
    // The EICAR test string in two parts, joined only when written to disk, so this source does
    // not hold it in one piece.
    std::string a = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$", b = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    write_file(path, a + b);
    ZRHANDLE h = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    ASSERT_EQ(ZRSetPatternPath(h, OMBRA_PATTERN_DIR), 0);
    ASSERT_EQ(ZRReadVirusPattern(h, nullptr, "mxr$vpn.", nullptr), 0);
    // The callback is a plain function pointer, so its lambda cannot capture a local variable. A
    // static keeps its value if the test is repeated in one run, hence the reset.
    static int found;
    found = 0;
    ASSERT_EQ(ZRSetProcessFileCallBackFunc(h,
                                           [](ZRHANDLE, ZRPFCB *p, int, int *) {
                                               found += p->status > 0;
                                               return 0;
                                           }),
              0);
    Plugin pl(path);
    ASSERT_NE(pl.p, nullptr);
    ZRRESOURCE *res = nullptr;
    // The engine gets the record and not the path, so its reads go through the plug-in's
    // functions.
    ASSERT_EQ(ZROpenResource(pl.p, ZR_RTYPE_IOPLUGIN, 1, 0, 0, &res), 0);
    ZRSCANDESC desc{path.c_str(), path.c_str(), res, ZR_RTYPE_IOPLUGIN};
    ASSERT_EQ(ZRScanResource(h, &desc, nullptr), 0);
    EXPECT_EQ(found, 1);
    ZRDT dt{};
    ASSERT_EQ(ZRResourceDataType(h, pl.p, ZR_RTYPE_IOPLUGIN, 0, 0, &dt), 0);
    EXPECT_EQ(dt.type, 28);
    // The resource is closed while the record beneath it still exists; pl frees the record only at
    // the end of the test.
    ZRCloseResource(res);
    ZRQuit(h);
}

} // namespace
