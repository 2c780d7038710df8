// A quarantine that fails at any step keeps the scanned file where it was
// and leaves no item, path file or partial backup behind; one that is
// killed at any step leaves the file in place or a backup that restores it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>

#include "fault_ioplugin.h"
#include "quarantine_fixture.h"

namespace qt {
namespace {

// Any uuid other than the local one sends the file through the plug-in's copy and the worker, so
// the rows with seek, read and worker faults use it.
constexpr char kRemote[] = "guest-1";

// What the disk must look like afterwards. A row that makes the store folder itself cannot expect
// Refused, since that outcome checks that the folder is not there.
enum class Outcome {
    Refused,     // nothing made, not even the store folders
    Untouched,   // the original in place, the machine's folder empty
    Quarantined, // the original gone, one item that decodes to it
    ItemKept,    // the original in place beside a complete item
};

// What a row may change before the quarantine runs. The pointers are borrowed: the test body owns
// the plug-in and the result and keeps them until its checks are done.
struct Arrange {
    std::string src;
    FaultyIoPlugin *plugin;
    vesk_scan_result *result;
};

struct FaultRow {
    const char *name;
    const char *uuid;
    // 0 is a quarantine, which removes the original; 1 is a back-up, which leaves it in place.
    int type;
    // Puts the file under LongFolder(), so that its item needs a path file as well.
    bool long_path;
    rlim_t fsize_limit; // non-zero: runs in a child with this RLIMIT_FSIZE
    // A plain function pointer, so the lambdas in the table cannot capture anything and reach the
    // test's objects through Arrange.
    void (*arrange)(Arrange &a);
    int rc;
    Outcome outcome;
};

// gtest calls this to show a row by its name instead of its bytes.
void PrintTo(const FaultRow &row, std::ostream *os) {
    *os << row.name;
}

// Global because the step hook is a plain function with no argument for its own data. -1 matches
// no step.
int g_fail_step = -1;
int g_fail_errno = 0;

// Returning 0 lets a step go ahead; any other value is the errno it is to fail with. With EAGAIN
// at the worker's start, that number comes back as the quarantine's own result.
int FailAt(qtn_step s) {
    return static_cast<int>(s) == g_fail_step ? g_fail_errno : 0;
}

void HookFailure(qtn_step s, int err) {
    g_fail_step = static_cast<int>(s);
    g_fail_errno = err;
    quarantine_set_step_hook(FailAt);
}

// Digests as a calculation leaves them, so that the plug-in's reads are
// the copy's alone.
void GiveDigests(vesk_scan_result *r) {
    // Allocated with calloc and strdup so that free() can release them, as one of the rows does.
    // The text forms spell the same twenty bytes of 1 and of 2 that are set below.
    r->file_sha1_bin = static_cast<uint8_t *>(calloc(1, 20));
    r->path_sha1_bin = static_cast<uint8_t *>(calloc(1, 20));
    r->file_sha1 = strdup("0101010101010101010101010101010101010101");
    r->path_sha1 = strdup("0202020202020202020202020202020202020202");
    memset(r->file_sha1_bin, 1, 20);
    memset(r->path_sha1_bin, 2, 20);
    // This bit is what makes the digests count as calculated. Rows that want a new calculation set
    // the field to 0, even where the buffers stay filled.
    r->hash_types_done |= 2;
}

// Runs f in a child with the file-size limit; its int result comes back.
template <typename F> int InChild(rlim_t fsize, F f) {
    // The limit holds for a whole process, so setting it here would also hit gtest's own output
    // files. The result comes back through a pipe because an exit status keeps only eight bits,
    // too few for negative codes; -12345 means that no result arrived.
    int fds[2];
    if (pipe(fds) != 0)
        return -12345;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        struct rlimit rl = {fsize, fsize};
        // By default this signal ends the process at the first write past the limit. Ignored, it
        // lets the write fail with EFBIG, which is the error the quarantine has to handle.
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &rl);
        int rc = f();
        (void)!write(fds[1], &rc, sizeof rc);
        // The child holds copies of the parent's objects. _exit ends it without running exit
        // handlers or static destructors a second time over the same files.
        _exit(0);
    }
    // Without this the parent would hold a writing end itself, and the read below would wait for
    // ever if the child died before it wrote.
    close(fds[1]);
    int rc = -12345;
    if (read(fds[0], &rc, sizeof rc) != sizeof rc)
        rc = -12345;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return rc;
}

// A nested folder under data/ whose file path has more than 1024 bytes.
std::string LongFolder(const std::string &root) {
    // Each round adds 101 bytes, so a root of 60 gives 1070 after ten rounds and 1171 after the
    // eleventh, where the loop ends. The path is built from many parts because a single name may
    // not exceed 255 bytes on common file systems. An empty string reports a failure.
    std::string dir = root;
    std::string part(100, 'd');
    while (dir.size() < 1100) {
        dir += "/" + part;
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return "";
    }
    return dir;
}

// The rows roughly follow the course of a quarantine, from the size query to the removal of the
// original. The victim has 60000 bytes, which is what the sizes here are measured against: 50000
// and 70000 are wrong on either side, and a limit of 20000 stops the item part-way.
const FaultRow kRows[] = {
    {"size query fails", QTN_LOCAL_UUID, 0, false, 0,
     [](Arrange &a) { a.plugin->faults.getsize_ex_rc = -4; }, -4, Outcome::Refused},
    {"file one byte over the limit", QTN_LOCAL_UUID, 0, false, 0,
     [](Arrange &) {
         vesk_global_config c = Limits(59999, 10, false);
         quarantine_set_config(&c);
     },
     QTN_ERR_NO_ROOM, Outcome::Refused},
    {"32-bit size clamped", QTN_LOCAL_UUID, 0, false, 0,
     [](Arrange &a) {
         // 3 << 30 is 3221225472, above the limit of 2147483647. Cut down to a signed 32-bit
         // number it would turn negative and pass as a small file.
         vesk_global_config c = Limits(2147483647, 1 << 30, false);
         quarantine_set_config(&c);
         a.plugin->faults.reported_size = 3ull << 30;
     },
     QTN_ERR_NO_ROOM, Outcome::Refused},
    {"store full", QTN_LOCAL_UUID, 0, false, 0,
     [](Arrange &) {
         // The space is taken up by another machine's item, so the limit is shown to hold for the
         // store as a whole. truncate gives that item its size without writing data, and the usage
         // is counted last so that it takes the item in.
         vesk_global_config c = Limits(100000, 1, false);
         quarantine_set_config(&c);
         ASSERT_EQ(mkdir(QTN_GUESTS_DIR, 0700), 0);
         ASSERT_EQ(mkdir(QTN_GUESTS_DIR "/other", 0700), 0);
         ASSERT_EQ(mkdir(QTN_GUESTS_DIR "/other/quarantined", 0700), 0);
         Spit(QTN_GUESTS_DIR "/other/quarantined/x.qtn", "");
         ASSERT_EQ(truncate(QTN_GUESTS_DIR "/other/quarantined/x.qtn", 1000 * 1024), 0);
         quarantine_check_usage(nullptr);
     },
     QTN_ERR_NO_ROOM, Outcome::Untouched},
    {"hash failure, quarantine goes on", QTN_LOCAL_UUID, 0, false, 0,
     [](Arrange &a) {
         // The pointer is cleared after the free so that releasing the result later does not free
         // the buffer again. With no kind of digest marked as done, a new calculation is tried and
         // fails at QueryMeta.
         free(a.result->file_sha1_bin);
         a.result->file_sha1_bin = nullptr;
         a.result->hash_types_done = 0;
         catalog_standin_fail("QueryMeta", -6, -1);
     },
     0, Outcome::Quarantined},
    {"hash failure, back-up gives up", QTN_LOCAL_UUID, 1, false, 0,
     [](Arrange &a) {
         // The same failure as in the row above, but a back-up gives up with 4 where a quarantine
         // goes on. In the next row the failure comes from GetFileSHA1 and is told apart by its 5.
         a.result->hash_types_done = 0;
         catalog_standin_fail("QueryMeta", -6, -1);
     },
     4, Outcome::Refused},
    {"digests there but not calculated", QTN_LOCAL_UUID, 1, false, 0,
     [](Arrange &a) {
         // Zeroed digests of a failed calculation never reach the cache.
         a.result->hash_types_done = 0;
         catalog_standin_fail("GetFileSHA1", -6, -1);
     },
     5, Outcome::Refused},
    {"uuid ..", "..", 0, false, 0, [](Arrange &) {}, QTN_ERR_CREATE, Outcome::Refused},
    {"uuid with a slash", "a/b", 0, false, 0, [](Arrange &) {}, QTN_ERR_CREATE, Outcome::Refused},
    {"empty uuid", "", 0, false, 0, [](Arrange &) {}, QTN_ERR_CREATE, Outcome::Refused},
    {"store folder writable by others", QTN_LOCAL_UUID, 0, false, 0,
     [](Arrange &) {
         ASSERT_EQ(mkdir(QTN_GUESTS_DIR, 0700), 0);
         // A separate chmod, because the umask would take bits away from a mode given to mkdir.
         ASSERT_EQ(chmod(QTN_GUESTS_DIR, 0777), 0);
     },
     QTN_ERR_CREATE, Outcome::Untouched},
    {"machine folder is a link", QTN_LOCAL_UUID, 0, false, 0,
     [](Arrange &) {
         ASSERT_EQ(mkdir(QTN_GUESTS_DIR, 0700), 0);
         ASSERT_EQ(mkdir("elsewhere", 0700), 0);
         // A relative target is resolved from the folder that holds the link. It leads to a real,
         // private folder, so following it would work: the row fails only if the store looks at
         // the link itself.
         ASSERT_EQ(symlink("../work/elsewhere", QTN_GUESTS_DIR "/" QTN_LOCAL_UUID), 0);
     },
     QTN_ERR_CREATE, Outcome::Untouched},
    {"name draw fails", QTN_LOCAL_UUID, 0, false, 0,
     [](Arrange &) { quarantine_set_name_generator([](char *) { return -1; }); }, QTN_ERR_CREATE,
     Outcome::Untouched},
    {"seek fails in the copy", kRemote, 0, false, 0,
     [](Arrange &a) {
         // The plug-in's own code for a failed seek comes back unchanged, while the read faults in
         // the rows below are reported as QTN_ERR_COPY.
         a.plugin->faults.seek_fail_at = 1;
         a.plugin->faults.seek_rc = -9;
     },
     -9, Outcome::Untouched},
    {"read error in the copy", kRemote, 0, false, 0,
     [](Arrange &a) { a.plugin->faults.read_fail_at = 2; }, QTN_ERR_COPY, Outcome::Untouched},
    {"0-byte read in the copy", kRemote, 0, false, 0,
     [](Arrange &a) { a.plugin->faults.zero_read_at = 3; }, QTN_ERR_COPY, Outcome::Untouched},
    {"file longer than its size", kRemote, 0, false, 0,
     [](Arrange &a) { a.plugin->faults.reported_size = 50000; }, QTN_ERR_COPY, Outcome::Untouched},
    {"file shorter than its size", kRemote, 0, false, 0,
     [](Arrange &a) { a.plugin->faults.reported_size = 70000; }, QTN_ERR_COPY, Outcome::Untouched},
    {"short reads still copy all", kRemote, 0, false, 0,
     [](Arrange &a) { a.plugin->faults.max_read = 1000; }, 0, Outcome::Quarantined},
    {"item file cannot grow", kRemote, 0, false, 20000, [](Arrange &) {}, QTN_ERR_COPY,
     Outcome::Untouched},
    {"attribute query fails", QTN_LOCAL_UUID, 0, false, 0,
     [](Arrange &a) { a.plugin->faults.getattr_ex_rc = -8; }, -8, Outcome::Untouched},
    {"path file cannot be made", QTN_LOCAL_UUID, 0, true, 0,
     [](Arrange &) { HookFailure(QTN_STEP_INFO_OPEN, EACCES); }, QTN_ERR_CREATE,
     Outcome::Untouched},
    {"path file cannot be written", QTN_LOCAL_UUID, 0, true, 0,
     [](Arrange &) { HookFailure(QTN_STEP_INFO_WRITE, ENOSPC); }, QTN_ERR_INFO, Outcome::Untouched},
    {"worker not started", kRemote, 0, false, 0,
     [](Arrange &) { HookFailure(QTN_STEP_WORKER_START, EAGAIN); }, EAGAIN, Outcome::Untouched},
    {"encode -1", QTN_LOCAL_UUID, 0, false, 0,
     [](Arrange &) { ZRStandin_InjectFailure("ZREncBackupFile", -1, 1); }, QTN_ERR_ENCODE,
     Outcome::Untouched},
    {"encode -2", kRemote, 0, false, 0,
     [](Arrange &) { ZRStandin_InjectFailure("ZREncBackupFile", -2, 1); }, QTN_ERR_ENCODE,
     Outcome::Untouched},
    {"encode -3", QTN_LOCAL_UUID, 1, true, 0,
     [](Arrange &) { ZRStandin_InjectFailure("ZREncBackupFile", -3, 1); }, QTN_ERR_ENCODE_SPACE,
     Outcome::Untouched},
    {"encode leaves a partial backup", QTN_LOCAL_UUID, 0, true, 0,
     [](Arrange &) { ZRStandin_InjectPartialBackup(-3, 1); }, QTN_ERR_ENCODE_SPACE,
     Outcome::Untouched},
    {"remote encode leaves a partial backup", kRemote, 1, false, 0,
     [](Arrange &) { ZRStandin_InjectPartialBackup(-1, 1); }, QTN_ERR_ENCODE, Outcome::Untouched},
    {"fsync fails", QTN_LOCAL_UUID, 0, false, 0,
     [](Arrange &) { HookFailure(QTN_STEP_FLUSH, EIO); }, QTN_ERR_CREATE, Outcome::Untouched},
    {"original cannot be removed", QTN_LOCAL_UUID, 0, false, 0,
     [](Arrange &a) {
         // Both ways of removing the original have to fail. The result is -7, from setsize, so a
         // failed replace leads on to it. The backup is complete by then and stays.
         a.plugin->faults.replace_rc = -1;
         a.plugin->faults.setsize_rc = -7;
     },
     -7, Outcome::ItemKept},
    {"local quarantine", QTN_LOCAL_UUID, 0, true, 0, [](Arrange &) {}, 0, Outcome::Quarantined},
    {"remote back-up", kRemote, 1, false, 0, [](Arrange &) {}, 0, Outcome::ItemKept},
};

class QtnFaultTest : public QtnTest, public ::testing::WithParamInterface<FaultRow> {};

// Each row runs against a fresh fixture: the victim is written, the fault arranged, the file
// quarantined, and then the result, the store, the usage count and the original are checked.
TEST_P(QtnFaultTest, LosesNothingAndLeavesNothing) {
    const FaultRow &row = GetParam();
    // A hook installed by an earlier row may still be in place; with -1 it lets every step pass.
    g_fail_step = -1;
    const std::string content = Content(60000, 7);
    std::string folder = m_dir.File("data");
    if (row.long_path)
        folder = LongFolder(folder);
    ASSERT_FALSE(folder.empty());
    const std::string src = folder + "/victim.bin";
    Spit(src, content, 0640);
    // Giving a file to another owner takes root rights on Linux, so the test ends here without
    // them.
    ASSERT_EQ(chown(src.c_str(), 4321, 5432), 0);
    auto plugin = FaultyIoPlugin::OverFile(src, false);
    ResultPtr result = NewResult(src, row.uuid);
    GiveDigests(result.get());
    Arrange a{src, plugin.get(), result.get()};
    row.arrange(a);
    // An ASSERT inside the row's lambda returns only from the lambda, so the test has to stop
    // itself here.
    if (HasFatalFailure())
        return;
    // Read after the row's arrangement, since the "store full" row raises the usage itself.
    const uint64_t usage_before = quarantine_get_info().usage_kb;

    char id[QTN_ID_LEN] = "unset";
    uint64_t qsize = 0;
    auto run = [&] {
        return quarantine_file(plugin->Record(), result.get(), id, &qsize, row.type);
    };
    // In a child, what run() writes to id and qsize is lost and only the code returns. Such a row
    // therefore suits an outcome that looks at neither, as Untouched does.
    int rc = row.fsize_limit != 0 ? InChild(row.fsize_limit, run) : run();
    EXPECT_EQ(rc, row.rc);

    const std::string items = ItemsDir(row.uuid);
    const bool original_here = Exists(src);
    switch (row.outcome) {
    case Outcome::Refused:
        EXPECT_FALSE(Exists(QTN_GUESTS_DIR)) << "store folders made";
        break;
    case Outcome::Untouched:
        // An empty listing rules out the reserved item, the path file and a partial backup all at
        // once.
        EXPECT_EQ(List(items), std::vector<std::string>{}) << items;
        break;
    case Outcome::Quarantined:
    case Outcome::ItemKept: {
        std::string item = OnlyItem(row.uuid);
        if (item.empty()) {
            // A local copy or a long path brings its path file.
            std::vector<std::string> names = List(items);
            ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
            // The names come sorted, so ".inf" is first. Cutting its four characters leaves the
            // item's name, which the ".qtn" file has to share.
            item = names[0].substr(0, names[0].size() - 4);
            EXPECT_EQ(names[0], item + ".inf");
            EXPECT_EQ(names[1], item + ".qtn");
        }
        EXPECT_EQ(item, id);
        const std::string qtn = items + "/" + item + ".qtn";
        EXPECT_EQ(Decoded(qtn), content);
        struct stat st;
        ASSERT_EQ(stat(qtn.c_str(), &st), 0);
        // The size reported to the caller is that of the encoded file on disk, not the 60000 bytes
        // that went in.
        EXPECT_EQ(qsize, (uint64_t)st.st_size);
        break;
    }
    }
    // 60000 bytes are 15 blocks of 4 kB.
    const bool made = row.outcome == Outcome::Quarantined || row.outcome == Outcome::ItemKept;
    // 14 blocks hold 57344 bytes and are too few, so the file is charged 60 kB. After a failure
    // the count must be back where it was, or failed attempts would use up the store's room.
    EXPECT_EQ(quarantine_get_info().usage_kb, usage_before + (made ? 60 : 0));
    if (row.outcome == Outcome::Quarantined && row.type == 0) {
        EXPECT_FALSE(original_here);
    } else {
        EXPECT_TRUE(original_here);
        // Comparing the content matters as well as the name: a removal that fails half-way could
        // leave the file there but cut short.
        EXPECT_EQ(Slurp(src), content);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, QtnFaultTest, ::testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<FaultRow> &i) {
                             // gtest accepts only letters, digits and underscores in a test name,
                             // and each name once. Two row names must therefore still differ after
                             // the replacement: "encode -1" becomes "encode__1".
                             std::string n = i.param.name;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

// A drawn name whose ".qtn" or ".inf" exists is drawn again: the older
// item stays as it was.
TEST_F(QtnTest, DrawsAgainWhileAnItemHasTheName) {
    const std::string content = Content(5000, 3);
    const std::string src = Source("a.bin", content);
    // The folders are made with mode 0700 because the store refuses one that others can write to.
    ASSERT_EQ(mkdir(QTN_GUESTS_DIR, 0700), 0);
    ASSERT_EQ(mkdir(QTN_GUESTS_DIR "/" QTN_LOCAL_UUID, 0700), 0);
    ASSERT_EQ(mkdir(ItemsDir().c_str(), 0700), 0);
    Spit(ItemsDir() + "/AAAAAA.qtn", "older backup");
    Spit(ItemsDir() + "/BBBBBB.inf", "older path");
    // Static because the generator cannot capture; set to 0 separately so that a repeated run of
    // the test starts from the first name again.
    static int draws;
    draws = 0;
    quarantine_set_name_generator([](char *t) {
        static const char *names[] = {"AAAAAA", "BBBBBB", "CCCCCC"};
        // The name to fill in is the last six characters of the template. The modulo keeps the
        // index inside the array if more than three names are drawn, and the count below then
        // reports it.
        memcpy(t + strlen(t) - 6, names[draws++ % 3], 6);
        return open(t, O_RDWR | O_CREAT | O_EXCL, 0600);
    });
    PluginPtr plugin = RealPlugin(src);
    ResultPtr result = NewResult(src);
    GiveDigests(result.get());
    char id[QTN_ID_LEN];
    uint64_t qsize = 0;
    ASSERT_EQ(quarantine_file(plugin.get(), result.get(), id, &qsize, 0), 0);
    EXPECT_EQ(draws, 3);
    EXPECT_STREQ(id, "CCCCCC");
    EXPECT_EQ(Slurp(ItemsDir() + "/AAAAAA.qtn"), "older backup");
    EXPECT_EQ(Slurp(ItemsDir() + "/BBBBBB.inf"), "older path");
    // The full listing also shows that nothing else is left from the two names that were turned
    // down.
    EXPECT_EQ(List(ItemsDir()),
              (std::vector<std::string>{"AAAAAA.qtn", "BBBBBB.inf", "CCCCCC.qtn"}));
    EXPECT_EQ(Decoded(ItemsDir() + "/CCCCCC.qtn"), content);
}

// The engine reads by path only while the path names the scanned file: a
// file put in its place since is neither kept nor removed.
TEST_F(QtnTest, KeepsThePluginsFileWhenThePathNamesAnother) {
    const std::string content = Content(3000, 5);
    const std::string src = Source("moved.bin", content);
    // The plug-in has the file open before the rename below, so it still refers to the scanned
    // file while the path comes to name a different one.
    PluginPtr plugin = RealPlugin(src);
    ASSERT_TRUE(plugin);
    ASSERT_EQ(rename(src.c_str(), (src + ".away").c_str()), 0);
    Spit(src, "another file");
    ResultPtr result = NewResult(src);
    GiveDigests(result.get());
    char id[QTN_ID_LEN];
    uint64_t qsize = 0;
    ASSERT_EQ(quarantine_file(plugin.get(), result.get(), id, &qsize, 0), 0);
    // The content can only have come through the plug-in: reading by path would have stored
    // "another file".
    EXPECT_EQ(Decoded(ItemsDir() + "/" + id + ".qtn"), content);
    EXPECT_EQ(Slurp(src), "another file");
    EXPECT_FALSE(Exists(src + ".away")) << "the scanned file is removed through its descriptor";
    // The path file holds where the file came from, not the item's name.
    EXPECT_EQ(Slurp(ItemsDir() + "/" + id + ".inf"), src + std::string(1, '\0'));
}

// The partial-backup seam of the engine leaves its file behind, so that
// the store's own clean-up is what the table above sees.
TEST_F(QtnTest, PartialBackupSeamLeavesItsFile) {
    const std::string src = Source("p.bin", Content(100000, 9));
    const std::string out = m_dir.File("data/p.qtn");
    // The 1 limits the fault to a single call, which the last line of this test checks with a
    // second, successful backup.
    ZRStandin_InjectPartialBackup(-3, 1);
    EXPECT_EQ(ZREncBackupFile(src.c_str(), out.c_str()), -3);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    ZRBKINFO info;
    EXPECT_NE(ZRGetBackupFileInfo(out.c_str(), &info), 0) << "a partial backup is not whole";
    EXPECT_EQ(ZREncBackupFile(src.c_str(), (out + "2").c_str()), 0) << "one call only";
}

int g_kill_step = -1;

// SIGKILL cannot be caught, so no clean-up code gets to run and the disk stays exactly as the step
// left it.
int KillAt(qtn_step s) {
    if (static_cast<int>(s) == g_kill_step)
        raise(SIGKILL);
    return 0;
}

// One route through the quarantine and the step boundaries that it passes. The local route has a
// long path so that the steps of the path file are reached too.
struct CrashCase {
    const char *uuid;
    bool long_path;
    std::vector<qtn_step> steps;
};

// Killed at every step boundary: the file is in place, or its backup is
// complete and restores it byte for byte.
TEST_F(QtnTest, KilledAtAnyStepLosesNothing) {
    // The steps listed must lie on the route that the uuid selects. One that does not lets the
    // child run to its end, and the round fails with "step not reached".
    const CrashCase cases[] = {
        {QTN_LOCAL_UUID,
         true,
         {QTN_STEP_RESERVED, QTN_STEP_INFO_OPEN, QTN_STEP_INFO_WRITE, QTN_STEP_ENCODED,
          QTN_STEP_FLUSH, QTN_STEP_FLUSHED, QTN_STEP_ITEM_REMOVED, QTN_STEP_ORIGINAL_GONE}},
        {kRemote,
         false,
         {QTN_STEP_RESERVED, QTN_STEP_COPIED, QTN_STEP_WORKER_START, QTN_STEP_ENCODED,
          QTN_STEP_FLUSH, QTN_STEP_FLUSHED, QTN_STEP_ITEM_REMOVED, QTN_STEP_ORIGINAL_GONE}},
    };
    const std::string content = Content(70000, 11);
    int n = 0;
    for (const CrashCase &c : cases) {
        for (qtn_step s : c.steps) {
            SCOPED_TRACE(std::string(c.uuid) + " step " + std::to_string(s));
            // The number runs on across both cases, so each round has a folder of its own and no
            // victim is left over from the last.
            std::string folder = m_dir.File("data/" + std::to_string(n++));
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            if (c.long_path)
                folder = LongFolder(folder);
            const std::string src = folder + "/victim";
            Spit(src, content);
            // Set before the fork so that the child inherits it. The hook itself is installed in
            // the child alone, so the parent cannot be killed by it.
            g_kill_step = static_cast<int>(s);
            pid_t pid = fork();
            if (pid == 0) {
                quarantine_set_step_hook(KillAt);
                PluginPtr plugin = RealPlugin(src);
                ResultPtr result = NewResult(src, c.uuid);
                GiveDigests(result.get());
                char id[QTN_ID_LEN];
                uint64_t qsize;
                quarantine_file(plugin.get(), result.get(), id, &qsize, 0);
                // Reached only when the step did not occur; the parent sees a normal exit and
                // reports it.
                _exit(0);
            }
            int status = 0;
            // The store is looked at only once the child is gone, so nothing can still be changing
            // in it.
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step not reached";
            std::vector<std::string> backups;
            for (const std::string &name : List(ItemsDir(c.uuid)))
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".qtn") == 0)
                    backups.push_back(ItemsDir(c.uuid) + "/" + name);
            if (Exists(src)) {
                EXPECT_EQ(Slurp(src), content);
            } else {
                ASSERT_FALSE(backups.empty()) << "the file is gone without a backup";
                // Relies on the enum's values rising in the order in which the steps happen. A new
                // step has to be given its place in that order, or this comparison loses its
                // meaning.
                EXPECT_GE(s, QTN_STEP_FLUSHED) << "removed before its backup was on disk";
                // The store was emptied after the round before, so the backup found here was made
                // in this one.
                EXPECT_EQ(Decoded(backups.back()), content);
            }
            // The next case starts from an empty store.
            for (const std::string &name : List(ItemsDir(c.uuid)))
                unlink((ItemsDir(c.uuid) + "/" + name).c_str());
        }
    }
}

} // namespace
} // namespace qt
