// The store's limits and its book-keeping: the largest file, the space in
// 4-kB blocks, auto-purge, the quarantine-full notice as the command
// handler receives it, the suspicious-file back-up through the
// de-duplication cache, and the recount.
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include "module_fixture.h"
#include "quarantine_fixture.h"
#include "vesk_cmdhandler.h"
#include "vesk_event.h"

namespace qt {
namespace {

// Counts used kB through a sparse file of another machine and a recount.
void PresetUsage(uint64_t kb) {
    ASSERT_EQ(mkdir(QTN_GUESTS_DIR, 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir(QTN_GUESTS_DIR "/filler", 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir(QTN_GUESTS_DIR "/filler/quarantined", 0700) == 0 || errno == EEXIST, true);
    Spit(QTN_GUESTS_DIR "/filler/quarantined/used.qtn", "");
    ASSERT_EQ(truncate(QTN_GUESTS_DIR "/filler/quarantined/used.qtn", (off_t)(kb * 1024)), 0);
    quarantine_check_usage(nullptr);
    ASSERT_EQ(quarantine_get_info().usage_kb, kb);
}

int QuarantineBytes(QtnTest *, const std::string &path, size_t n, char *id,
                    int type = QTN_TYPE_QUARANTINE) {
    Spit(path, std::string(n, 'q'));
    PluginPtr plugin = RealPlugin(path);
    ResultPtr result = NewResult(path);
    uint64_t qsize = 0;
    return quarantine_file(plugin.get(), result.get(), id, &qsize, type);
}

// Exactly the largest size passes and one byte more is refused with an
// empty id; the same without a 64-bit size query.
TEST_F(QtnTest, LargestFileSizeIsInclusive) {
    vesk_global_config c = Limits(100000, 1024, false);
    quarantine_set_config(&c);
    char id[QTN_ID_LEN] = "old";
    EXPECT_EQ(QuarantineBytes(this, m_dir.File("data/over"), 100001, id), QTN_ERR_NO_ROOM);
    EXPECT_STREQ(id, "");
    EXPECT_TRUE(Exists(m_dir.File("data/over")));
    EXPECT_EQ(QuarantineBytes(this, m_dir.File("data/at"), 100000, id), 0);
    EXPECT_EQ(strlen(id), 6u);
    EXPECT_FALSE(Exists(m_dir.File("data/at")));

    const std::string path = m_dir.File("data/narrow");
    Spit(path, std::string(100001, 'n'));
    PluginPtr plugin = RealPlugin(path);
    plugin->GetSizeEx = nullptr;
    ResultPtr result = NewResult(path);
    uint64_t qsize = 0;
    EXPECT_EQ(quarantine_file(plugin.get(), result.get(), id, &qsize, 0), QTN_ERR_NO_ROOM);
}

// One byte counts 4 kB: with 10 MB, the quarantine stops once the usage
// plus the file's kB reaches 10240 kB.
TEST_F(QtnTest, SpaceCountsFourKilobyteBlocks) {
    PresetUsage(10240 - 8);
    char id[QTN_ID_LEN];
    EXPECT_EQ(QuarantineBytes(this, m_dir.File("data/a"), 1, id), 0);
    EXPECT_EQ(quarantine_get_info().usage_kb, 10236u);
    EXPECT_EQ(QuarantineBytes(this, m_dir.File("data/b"), 1, id), QTN_ERR_NO_ROOM);
    EXPECT_TRUE(Exists(m_dir.File("data/b")));
    quarantine_check_usage(nullptr);
    EXPECT_EQ(quarantine_get_info().usage_kb, 10236u) << "the recount agrees";
}

// Auto-purge lifts the space limit and the recount, not the file size.
TEST_F(QtnTest, AutoPurgeKeepsOnlyTheFileSizeLimit) {
    PresetUsage(20000);
    vesk_global_config c = Limits(100000, 10, true);
    quarantine_set_config(&c);
    char id[QTN_ID_LEN];
    EXPECT_EQ(QuarantineBytes(this, m_dir.File("data/a"), 5000, id), 0);
    EXPECT_EQ(quarantine_get_info().usage_kb, 20008u);
    EXPECT_EQ(QuarantineBytes(this, m_dir.File("data/b"), 100001, id), QTN_ERR_NO_ROOM);
    ASSERT_EQ(unlink(QTN_GUESTS_DIR "/filler/quarantined/used.qtn"), 0);
    quarantine_check_usage(nullptr);
    EXPECT_EQ(quarantine_get_info().usage_kb, 20008u) << "no recount under auto-purge";
}

// Only regular files directly in each machine's "quarantined" folder count.
TEST_F(QtnTest, RecountCountsRegularFilesOnly) {
    ASSERT_EQ(mkdir(QTN_GUESTS_DIR, 0700), 0);
    const char *dirs[] = {QTN_GUESTS_DIR "/m1",
                          QTN_GUESTS_DIR "/m1/quarantined",
                          QTN_GUESTS_DIR "/m2",
                          QTN_GUESTS_DIR "/m2/quarantined",
                          QTN_GUESTS_DIR "/m2/quarantined/sub",
                          QTN_GUESTS_DIR "/m3"};
    for (const char *d : dirs)
        ASSERT_EQ(mkdir(d, 0700), 0) << d;
    Spit(QTN_GUESTS_DIR "/m1/quarantined/a.qtn", std::string(1, 'a'));    // 4 kB
    Spit(QTN_GUESTS_DIR "/m1/quarantined/b.inf", std::string(4096, 'b')); // 4 kB
    Spit(QTN_GUESTS_DIR "/m2/quarantined/c.qtn", std::string(4097, 'c')); // 8 kB
    Spit(QTN_GUESTS_DIR "/m2/quarantined/sub/d.qtn", std::string(9000, 'd'));
    Spit(QTN_GUESTS_DIR "/m2/quarantined/empty", "");
    ASSERT_EQ(symlink("c.qtn", QTN_GUESTS_DIR "/m2/quarantined/link.qtn"), 0);
    ASSERT_EQ(mkfifo(QTN_GUESTS_DIR "/m2/quarantined/fifo", 0600), 0);
    Spit(QTN_GUESTS_DIR "/m3/quarantined", std::string(9000, 'x')); // not a folder
    Spit(QTN_GUESTS_DIR "/m4", std::string(9000, 'x'));             // not a machine
    Spit(QTN_GUESTS_DIR "/loose.qtn", std::string(9000, 'x'));
    quarantine_check_usage(nullptr);
    const qtn_info_t info = quarantine_get_info();
    EXPECT_EQ(info.usage_kb, 16u);
    EXPECT_NEAR((double)info.last_update, (double)time(nullptr), 5);
    int marker = 7;
    EXPECT_EQ(quarantine_check_usage(&marker), &marker);
}

// The digests of the two hex texts for the path and the file.
struct BackupRow {
    const char *name;
    void (*arrange)(const std::string &src, vesk_scan_result *r);
    bool detection;
    int rc;
    const char *id;     // expected id afterwards; "=" the first back-up's
    bool size_expected; // the size output is that of the existing ".qtn"
    int items;          // ".qtn" files in the store afterwards
};

// Type 1: hit, expired, unknown status and miss, each with its result and
// files; the original always stays.
TEST_F(QtnTest, BackupFollowsTheDeduplicationCache) {
    const BackupRow rows[] = {
        {"hit", [](const std::string &, vesk_scan_result *) {}, true, 0, "unset", false, 1},
        {"expired",
         [](const std::string &, vesk_scan_result *) {
             siftstore_standin_set_time(time(nullptr) + 43201);
         },
         true, 0, "=", true, 1},
        {"unknown status",
         [](const std::string &, vesk_scan_result *) { siftstore_standin_inject(0x12345678u); },
         true, 0, "unset", false, 1},
        {"no detection", [](const std::string &, vesk_scan_result *) {}, false,
         QTN_ERR_NO_DETECTION, "unset", false, 1},
        {"name of an existing backup",
         [](const std::string &, vesk_scan_result *) { siftstore_standin_reset(); }, true, 0,
         "unset", false, 1},
    };
    const std::string src = Source("suspicious.bin", Content(7000, 31));
    char first[QTN_ID_LEN] = "";
    {
        PluginPtr plugin = RealPlugin(src);
        ResultPtr result = NewResult(src);
        uint64_t qsize = 0;
        ASSERT_EQ(quarantine_file(plugin.get(), result.get(), first, &qsize, 1), 0);
        EXPECT_EQ(strlen(first), 63u) << "the cache's name";
        EXPECT_EQ(Decoded(ItemsDir() + "/" + first + ".qtn"), Slurp(src));
    }
    struct stat qst;
    ASSERT_EQ(stat((ItemsDir() + "/" + first + ".qtn").c_str(), &qst), 0);
    const uint64_t usage = quarantine_get_info().usage_kb;
    EXPECT_EQ(usage, 8u);
    for (const BackupRow &row : rows) {
        SCOPED_TRACE(row.name);
        PluginPtr plugin = RealPlugin(src);
        ResultPtr result = NewResult(src, QTN_LOCAL_UUID, row.detection);
        row.arrange(src, result.get());
        char id[QTN_ID_LEN] = "unset";
        uint64_t qsize = 12345;
        EXPECT_EQ(quarantine_file(plugin.get(), result.get(), id, &qsize, 1), row.rc);
        EXPECT_STREQ(id, strcmp(row.id, "=") == 0 ? first : row.id);
        EXPECT_EQ(qsize, row.size_expected ? (uint64_t)qst.st_size : 12345u);
        EXPECT_EQ(List(ItemsDir()).size(), (size_t)row.items);
        EXPECT_EQ(Decoded(ItemsDir() + "/" + first + ".qtn"), Slurp(src)) << "never overwritten";
        EXPECT_EQ(quarantine_get_info().usage_kb, usage);
        siftstore_standin_set_time(0);
    }
}

int g_copy_mode = -1;

int SeeCopyMode(qtn_step s) {
    if (s != QTN_STEP_COPIED)
        return 0;
    for (const std::string &name : List(ItemsDir("guest-9"))) {
        struct stat st;
        if (stat((ItemsDir("guest-9") + "/" + name).c_str(), &st) == 0)
            g_copy_mode = st.st_mode & 07777;
    }
    return 0;
}

// The copy of a suspicious file is private while it is encoded.
TEST_F(QtnTest, BackupCopyIsPrivate) {
    const std::string src = Source("private.bin", Content(3000, 32), 0600);
    PluginPtr plugin = RealPlugin(src);
    ResultPtr result = NewResult(src, "guest-9");
    quarantine_set_step_hook(SeeCopyMode);
    char id[QTN_ID_LEN];
    uint64_t qsize = 0;
    ASSERT_EQ(quarantine_file(plugin.get(), result.get(), id, &qsize, 1), 0);
    EXPECT_EQ(g_copy_mode, 0600);
    EXPECT_EQ(Decoded(ItemsDir("guest-9") + "/" + id + ".qtn"), Slurp(src));
    struct stat st;
    ASSERT_EQ(stat(ItemsDir("guest-9").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "store folders are made private";
    ASSERT_EQ(stat(QTN_GUESTS_DIR, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The command-handler stand-in, loaded by the module manager, receives the
// quarantine-full notice: once, not on the next failure, and again after
// two machine-status queries.
class QtnNoticeTest : public ModuleMgrTest {
  protected:
    void SetUp() override {
        ModuleMgrTest::SetUp();
        ASSERT_EQ(mkdir("work", 0700), 0);
        ASSERT_EQ(mkdir("data", 0755), 0);
        ASSERT_EQ(chdir("work"), 0);
        ResetStore();
    }
    void TearDown() override {
        ResetStore();
        ModuleMgrTest::TearDown();
        ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    }
};

void WaitDelivered() {
    vesk_ctx *ctx = get_vesk_ctx();
    for (int i = 0; i < 500 && __atomic_load_n(&ctx->in_flight, __ATOMIC_ACQUIRE) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(__atomic_load_n(&ctx->in_flight, __ATOMIC_ACQUIRE), 0);
}

TEST_F(QtnNoticeTest, FullNoticeOnceUntilTwoStatusQueries) {
    Spit("cmdhandler.cfg", "global thread_pool_mode 1\n");
    Describe(Module("libcmdhandler_standin.so", "0x132000"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());
    static_assert(sizeof(vesk_qtn_full_t) == 80, "the notice's record");
    vesk_global_config c = Limits(100000, 1, false);
    quarantine_set_config(&c);
    PresetUsage(1020);
    const std::string src = m_dir.File("data/late.bin");
    Spit(src, std::string(5000, 'l'));
    auto attempt = [&] {
        PluginPtr plugin = RealPlugin(src);
        ResultPtr result = NewResult(src);
        char id[QTN_ID_LEN] = "x";
        uint64_t qsize = 0;
        EXPECT_EQ(quarantine_file(plugin.get(), result.get(), id, &qsize, 0), QTN_ERR_NO_ROOM);
        EXPECT_STREQ(id, "");
        WaitDelivered();
    };
    testing::internal::CaptureStdout();
    attempt(); // notice
    attempt(); // none
    quarantine_reset_status();
    attempt(); // none: one query seen
    quarantine_reset_status();
    attempt(); // notice again
    std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "cmdhandler: quarantine full vm=0000-0000-0000 flag=0 used_kb=1020 "
                             "limit_mb=1 file_size=5000\n";
    EXPECT_EQ(out, line + line);
    EXPECT_EQ(Slurp(src), std::string(5000, 'l'));
}

} // namespace
} // namespace qt
