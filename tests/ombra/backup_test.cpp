// Clean in place, and the backup format: round trip, header, tampering and
// the rule that nothing is overwritten or half-written.
#include <sys/stat.h>
#include <unistd.h>

#include "ombra_fixture.h"

using namespace zt;

namespace {

// Each test gets its own directory and starts from a reset library. TearDown expects no open
// handles, so a test that takes an engine must pass it to ZRQuit before it ends.
class Backup : public ::testing::Test {
  protected:
    void SetUp() override { ZRStandin_Reset(); }
    void TearDown() override { EXPECT_EQ(ZRStandin_LiveHandles(), 0); }
    TempDir dir;
};

TEST_F(Backup, CleanRemovesOrZeroesCleanableEntriesOnly) {
    ZRHANDLE h = default_engine();
    // A removed marker takes its 26 bytes out of the file, while a zeroed one becomes 24 NUL bytes
    // and the size stays the same. In the row that joins a new copy, taking out the inner marker
    // brings the outer halves together as another marker, which must go too. A file with any
    // detection that cannot be cleaned gives -1 and keeps every byte, even beside a cleanable one.
    const struct {
        const char *what;
        std::string before;
        int rc;
        std::string after;
    } cases[] = {
        {"removed", "head ZR-STANDIN:CLEAN-BY-REMOVE tail", 0, "head  tail"},
        {"zeroed", "ab ZR-STANDIN:CLEAN-BY-ZERO!", 0, "ab " + std::string(24, '\0') + "!"},
        {"twice removed", "ZR-STANDIN:CLEAN-BY-REMOVE-ZR-STANDIN:CLEAN-BY-REMOVE", 0, "-"},
        {"removal joins a new copy", "<ZR-STANDIN:CLEAN-BY-ZR-STANDIN:CLEAN-BY-REMOVEREMOVE>", 0,
         "<>"},
        {"not cleanable", "x " + standard_test_string(), -1, "x " + standard_test_string()},
        {"mixed is not cleanable", "ZR-STANDIN:CLEAN-BY-REMOVE " + standard_test_string(), -1,
         "ZR-STANDIN:CLEAN-BY-REMOVE " + standard_test_string()},
        {"nothing found", "plain", 0, "plain"},
    };
    for (const auto &c : cases) {
        std::string p = dir.file("c.bin");
        write_file(p, c.before);
        // Set explicitly so that the mode checked after cleaning does not depend on the umask.
        chmod(p.c_str(), 0640);
        ASSERT_EQ(ZRSetConfig(h, ZRCFG_ENABLE_MULTI_DETECTION_FLAG, 1, nullptr), 0);
        EXPECT_EQ(ZRCleanVirus(h, p.c_str(), 0, 0, 0), c.rc) << c.what;
        EXPECT_EQ(read_file(p), c.after) << c.what;
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << c.what;
    }
    // A detection inside an archive cannot be cleaned; the archive is left.
    std::string z = dir.file("z.zip");
    std::string zip = make_zip({{"a.bin", "ZR-STANDIN:CLEAN-BY-REMOVE"}});
    write_file(z, zip);
    EXPECT_EQ(ZRCleanVirus(h, z.c_str(), 0, 0, 0), -1);
    EXPECT_EQ(read_file(z), zip);
    ASSERT_EQ(ZRQuit(h), 0);
}

TEST_F(Backup, RoundTripKeepsContentModeAndHeader) {
    std::string src = dir.file("victim.exe"), qtn = dir.file("q.qtn"),
                back = dir.file("restored.exe");
    // The detectable string comes after 200002 other bytes, so searching the backup for it also
    // covers the tail of a long body.
    std::string content = "MZ" + std::string(200000, 'q') + standard_test_string();
    write_file(src, content);
    // An unusual mode, which a newly created file would not get by default.
    chmod(src.c_str(), 0751);
    ASSERT_EQ(ZREncBackupFile(src.c_str(), qtn.c_str()), 0);
    EXPECT_EQ(read_file(qtn).find(standard_test_string()), std::string::npos)
        << "the body is encoded";
    ZRBKINFO info;
    ASSERT_EQ(ZRGetBackupFileInfo(qtn.c_str(), &info), 0);
    // The header keeps the source path in full, as it was passed in, not just the base name.
    EXPECT_STREQ(info.file_name, src.c_str());
    EXPECT_STREQ(info.platform, "Linux");
    EXPECT_EQ(info.attributes & 0777, 0751u);
    EXPECT_EQ(info.uid, getuid());
    EXPECT_EQ(info.unicode, 0);
    EXPECT_LE(info.backup_time, time(nullptr));
    // Together with the line above, this puts the backup time within the last minute and not in
    // the future.
    EXPECT_GT(info.backup_time, time(nullptr) - 60);
    ASSERT_EQ(ZRRestoreFile(qtn.c_str(), back.c_str()), 0);
    EXPECT_EQ(read_file(back), content);
    struct stat st;
    ASSERT_EQ(stat(back.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0751u);

    // The backup itself scans clean.
    ZRHANDLE h = default_engine();
    Recorder rec;
    ASSERT_EQ(scan_path(h, qtn, rec), 0);
    EXPECT_TRUE(rec.detections().empty());
    ASSERT_EQ(ZRQuit(h), 0);

    // The first restore left a file at this path, so the same call must now fail and leave its
    // content alone.
    EXPECT_NE(ZRRestoreFile(qtn.c_str(), back.c_str()), 0)
        << "an existing file is never overwritten";
    EXPECT_EQ(read_file(back), content);
    EXPECT_EQ(ZREncBackupFile(src.c_str(), qtn.c_str()), -2)
        << "an existing backup is never overwritten";
}

TEST_F(Backup, TamperedOrCutBackupsAreRefusedAndCreateNothing) {
    std::string src = dir.file("f.txt"), qtn = dir.file("f.qtn");
    write_file(src, std::string(5000, 'd'));
    ASSERT_EQ(ZREncBackupFile(src.c_str(), qtn.c_str()), 0);
    const std::string good = read_file(qtn);
    // The last 32 bytes are the digest and the 5000 before them the body, so the byte 100 from the
    // end lies in the body and the last byte in the digest. The cut and padded rows show that the
    // file must end exactly where the digest does.
    const struct {
        const char *what;
        std::string data;
    } cases[] = {
        {"body byte flipped",
         std::string(good).replace(good.size() - 100, 1, 1, good[good.size() - 100] ^ 1)},
        {"digest byte flipped",
         std::string(good).replace(good.size() - 1, 1, 1, good.back() ^ 0x80)},
        {"cut by one byte", good.substr(0, good.size() - 1)},
        {"padded", good + "x"},
        {"bad magic", "ZRQTN\x02" + good.substr(6)},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        std::string bad = dir.file("bad.qtn"), target = dir.file("out.txt");
        write_file(bad, c.data);
        EXPECT_NE(ZRRestoreFile(bad.c_str(), target.c_str()), 0) << c.what;
        // All rows share one target path, so a file left behind by one would fail the later ones
        // as well.
        EXPECT_NE(access(target.c_str(), F_OK), 0) << c.what;
    }
    ZRBKINFO info;
    write_file(dir.file("bad.qtn"), good.substr(0, 10));
    EXPECT_NE(ZRGetBackupFileInfo(dir.file("bad.qtn").c_str(), &info), 0);
    // Header and 10 bytes, the length field forged so that header + length +
    // digest wraps around to the file size.
    const size_t body_at = good.size() - 5000 - 32;
    std::string forged = good.substr(0, body_at + 10);
    // Unsigned, 10 - 32 is 2^64 - 22. Adding the 32 digest bytes wraps to 10, so a plain sum would
    // match the forged file's size.
    const uint64_t wrapped = 10 - 32;
    // The length fills the eight bytes before the body, highest byte first: i = 0 writes the top
    // byte, FF, and i = 7 the lowest, EA.
    for (int i = 0; i < 8; i++)
        forged[body_at - 8 + i] = static_cast<char>(wrapped >> (56 - 8 * i));
    write_file(dir.file("bad.qtn"), forged);
    EXPECT_NE(ZRGetBackupFileInfo(dir.file("bad.qtn").c_str(), &info), 0);
    EXPECT_NE(ZRRestoreFile(dir.file("bad.qtn").c_str(), dir.file("out.txt").c_str()), 0);
    EXPECT_NE(access(dir.file("out.txt").c_str(), F_OK), 0);
}

// The link points to an existing file, so following it would overwrite that file's content. The
// restore must fail instead.
TEST_F(Backup, RestoreDoesNotFollowALinkAtTheTarget) {
    std::string src = dir.file("s.txt"), qtn = dir.file("s.qtn"), victim = dir.file("victim"),
                link = dir.file("link");
    write_file(src, "payload");
    write_file(victim, "keep me");
    ASSERT_EQ(ZREncBackupFile(src.c_str(), qtn.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_NE(ZRRestoreFile(qtn.c_str(), link.c_str()), 0);
    EXPECT_EQ(read_file(victim), "keep me");
}

// The codes tell the two sides apart: -1 when the source cannot be read, -2 when the backup cannot
// be created.
TEST_F(Backup, UnreadableSourceGivesMinusOneAndNoBackup) {
    std::string qtn = dir.file("n.qtn");
    EXPECT_EQ(ZREncBackupFile(dir.file("missing").c_str(), qtn.c_str()), -1);
    // Linux lets a directory be opened for reading, but reading bytes from it fails.
    EXPECT_EQ(ZREncBackupFile(dir.path.c_str(), qtn.c_str()), -1) << "a directory";
    EXPECT_NE(access(qtn.c_str(), F_OK), 0);
    write_file(dir.file("s"), "x");
    EXPECT_EQ(ZREncBackupFile(dir.file("s").c_str(), (dir.path + "/no/such/dir.qtn").c_str()), -2);
}

} // namespace
