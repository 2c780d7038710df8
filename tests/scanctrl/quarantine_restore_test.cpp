// Restore and delete of quarantined items: the round trip with owner, group
// and mode, never over an existing file, the path file, ids and delete
// paths from outside that must stay inside the store, and the rule for the
// folders on the way to the target.
#include <cerrno>
#include <thread>

#include "quarantine_fixture.h"

namespace qt {
namespace {

class QtnRestoreTest : public QtnTest {
  protected:
    void SetUp() override {
        QtnTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "owners and root-owned links need root";
    }

    // Quarantines path (owned by 4321:5432, mode 0640) through the real
    // plug-in; gives the item id.
    std::string Quarantine(const std::string &path, const std::string &content) {
        Spit(path, content, 0640);
        EXPECT_EQ(chown(path.c_str(), kUid, kGid), 0);
        PluginPtr plugin = RealPlugin(path);
        EXPECT_TRUE(plugin);
        ResultPtr result = NewResult(path);
        char id[QTN_ID_LEN] = "";
        uint64_t qsize = 0;
        EXPECT_EQ(quarantine_file(plugin.get(), result.get(), id, &qsize, 0), 0);
        return id;
    }

    static std::string Qtn(const std::string &id) { return ItemsDir() + "/" + id + ".qtn"; }

    static constexpr uid_t kUid = 4321;
    static constexpr gid_t kGid = 5432;
};

TEST_F(QtnRestoreTest, RoundTripBringsBackContentOwnerAndMode) {
    const std::string content = Content(50000, 21);
    const std::string src = m_dir.File("data/doc.bin");
    const std::string id = Quarantine(src, content);
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(Exists(src));
    struct stat st;
    ASSERT_EQ(stat(Qtn(id).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid);
    EXPECT_EQ(st.st_gid, kGid);
    EXPECT_EQ(quarantine_get_info().usage_kb, 52u) << "13 blocks of 4 kB";
    Spit(ItemsDir() + "/" + id + ".meta", "written by another component");

    ASSERT_EQ(restore_file(id.c_str()), 0);
    EXPECT_EQ(Slurp(src), content);
    ASSERT_EQ(stat(src.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid);
    EXPECT_EQ(st.st_gid, kGid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(List(ItemsDir()), std::vector<std::string>{});
    EXPECT_EQ(quarantine_get_info().usage_kb, 0u);

    EXPECT_EQ(restore_file(id.c_str()), QTN_NOT_FOUND);
    EXPECT_EQ(delete_file((ItemsDir() + "/" + id).c_str()), QTN_NOT_FOUND);
    EXPECT_EQ(Slurp(src), content);
}

// A file at the target since the quarantine is never written over; the
// item stays for a later try.
TEST_F(QtnRestoreTest, NeverOverwritesTheTarget) {
    const std::string content = Content(2000, 22);
    const std::string src = m_dir.File("data/again.txt");
    const std::string id = Quarantine(src, content);
    Spit(src, "made since");
    const uint64_t usage = quarantine_get_info().usage_kb;
    EXPECT_EQ(restore_file(id.c_str()), -3);
    EXPECT_EQ(Slurp(src), "made since");
    EXPECT_EQ(Decoded(Qtn(id)), content);
    EXPECT_EQ(quarantine_get_info().usage_kb, usage);
    ASSERT_EQ(unlink(src.c_str()), 0);
    EXPECT_EQ(restore_file(id.c_str()), 0);
    EXPECT_EQ(Slurp(src), content);
}

// Long paths travel in the path file (0600, the path and its NUL); an
// empty path file leaves the name inside the backup.
TEST_F(QtnRestoreTest, PathFileCarriesLongPaths) {
    std::string dir = m_dir.File("data");
    while (dir.size() < 1100) {
        dir += "/" + std::string(120, 'p');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    const std::string src = dir + "/long.bin";
    ASSERT_GE(src.size() + 1, 1025u);
    const std::string content = Content(1234, 23);
    const std::string id = Quarantine(src, content);
    const std::string inf = ItemsDir() + "/" + id + ".inf";
    struct stat st;
    ASSERT_EQ(stat(inf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Slurp(inf), src + std::string(1, '\0'));
    ASSERT_EQ(restore_file(id.c_str()), 0);
    EXPECT_EQ(Slurp(src), content);
    EXPECT_FALSE(Exists(inf));

    const std::string shortSrc = m_dir.File("data/short.bin");
    const std::string id2 = Quarantine(shortSrc, "short");
    EXPECT_FALSE(Exists(ItemsDir() + "/" + id2 + ".inf")) << "short paths need no path file";
    Spit(ItemsDir() + "/" + id2 + ".inf", "", 0600);
    ASSERT_EQ(restore_file(id2.c_str()), 0);
    EXPECT_EQ(Slurp(shortSrc), "short");
}

// Ids and delete paths from the command handler stay one name inside the
// store; anything else answers 404 and touches nothing.
TEST_F(QtnRestoreTest, RefusesIdsAndPathsOutsideTheStore) {
    const std::string content = "keep me";
    const std::string src = m_dir.File("data/kept.txt");
    const std::string id = Quarantine(src, content);
    ASSERT_EQ(id.size(), 6u);
    // A backup outside the local machine's items, which a bad id could reach.
    ASSERT_EQ(mkdir(QTN_GUESTS_DIR "/other", 0700), 0);
    ASSERT_EQ(mkdir(QTN_GUESTS_DIR "/other/quarantined", 0700), 0);
    ASSERT_EQ(link(Qtn(id).c_str(), QTN_GUESTS_DIR "/other/quarantined/x.qtn"), 0);
    ASSERT_EQ(link(Qtn(id).c_str(), QTN_GUESTS_DIR "/x.qtn"), 0);
    const std::string longId(64, 'a');
    const char *ids[] = {
        "",
        ".",
        "..",
        "../../other/quarantined/x",
        "..\\x",
        "a/b",
        "/etc/passwd",
        "x\\",
        longId.c_str(),
    };
    for (const char *bad : ids)
        EXPECT_EQ(restore_file(bad), QTN_NOT_FOUND) << bad;
    EXPECT_EQ(restore_file(nullptr), QTN_NOT_FOUND);

    const std::string mine = std::string(QTN_GUESTS_DIR "/" QTN_LOCAL_UUID "/quarantined/") + id;
    const std::string paths[] = {
        "",
        "x",
        QTN_GUESTS_DIR "/x",
        QTN_GUESTS_DIR "/../x",
        QTN_GUESTS_DIR "/" QTN_LOCAL_UUID "/quarantined/",
        QTN_GUESTS_DIR "/" QTN_LOCAL_UUID "/quarantined/..",
        QTN_GUESTS_DIR "/" QTN_LOCAL_UUID "/quarantined/../quarantined/" + id,
        QTN_GUESTS_DIR "/../guests/" QTN_LOCAL_UUID "/quarantined/" + id,
        QTN_GUESTS_DIR "/./quarantined/" + id,
        QTN_GUESTS_DIR "/..\\x/quarantined/" + id,
        QTN_GUESTS_DIR "/" QTN_LOCAL_UUID "/other/" + id,
        QTN_GUESTS_DIR "/" QTN_LOCAL_UUID "/quarantined/" + id + "/x",
        QTN_GUESTS_DIR "/" QTN_LOCAL_UUID "/quarantined/" + longId,
        QTN_GUESTS_DIR "/" + longId + "/quarantined/" + id,
        m_dir.File(mine.substr(3)),
        "guests/" QTN_LOCAL_UUID "/quarantined/" + id,
        mine + ".qtn/",
    };
    for (const std::string &bad : paths)
        EXPECT_EQ(delete_file(bad.c_str()), QTN_NOT_FOUND) << bad;
    EXPECT_EQ(delete_file(nullptr), QTN_NOT_FOUND);

    EXPECT_EQ(Decoded(Qtn(id)), content);
    EXPECT_TRUE(Exists(QTN_GUESTS_DIR "/other/quarantined/x.qtn"));
    EXPECT_TRUE(Exists(QTN_GUESTS_DIR "/x.qtn"));
    EXPECT_FALSE(Exists(src));

    // The form the command handler sends removes the whole item.
    Spit(mine + ".inf", "x");
    Spit(mine + ".meta", "x");
    ASSERT_EQ(delete_file(mine.c_str()), 0);
    EXPECT_EQ(List(ItemsDir()), std::vector<std::string>{});
    EXPECT_EQ(quarantine_get_info().usage_kb, 0u);
    EXPECT_EQ(delete_file(QTN_GUESTS_DIR "/other/quarantined/x"), 0) << "another machine's item";
    EXPECT_FALSE(Exists(QTN_GUESTS_DIR "/other/quarantined/x.qtn"));
}

// Usage never wraps below 0: a ".qtn" larger than what was counted for it.
TEST_F(QtnRestoreTest, UsageSubtractsSaturating) {
    const std::string id = Quarantine(m_dir.File("data/one.txt"), "1");
    ASSERT_EQ(quarantine_get_info().usage_kb, 4u);
    ASSERT_EQ(truncate(Qtn(id).c_str(), 0), 0);
    Spit(QTN_GUESTS_DIR "/" QTN_LOCAL_UUID "/quarantined/big.qtn", "");
    ASSERT_EQ(truncate((ItemsDir() + "/big.qtn").c_str(), 1 << 20), 0);
    ASSERT_EQ(delete_file((ItemsDir() + "/big").c_str()), 0);
    EXPECT_EQ(quarantine_get_info().usage_kb, 0u);
}

struct LinkCase {
    const char *name;
    const char *text; // "@" stands for the test's data folder
    uid_t owner;
    bool restores;
};

// The target's folders are walked from "/": a link on the way is followed
// only when root owns it; any other refuses the restore and keeps the item.
TEST_F(QtnRestoreTest, FollowsOnlyRootOwnedLinksToTheTarget) {
    const LinkCase cases[] = {
        {"relative link of root", "real", 0, true},
        {"absolute link of root", "@/real", 0, true},
        {"link of root going up", "../data/real", 0, true},
        {"link of a user", "real", 1000, false},
        {"link of the file's owner", "@/real", kUid, false},
    };
    const std::string data = m_dir.File("data");
    ASSERT_EQ(mkdir((data + "/real").c_str(), 0755), 0);
    int n = 0;
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = data + "/link" + std::to_string(n);
        const std::string file = "f" + std::to_string(n++);
        ASSERT_EQ(symlink((data + "/real").c_str(), link.c_str()), 0);
        const std::string id = Quarantine(link + "/" + file, c.name);
        ASSERT_FALSE(Exists(data + "/real/" + file));
        // Planted after the quarantine.
        std::string text = c.text;
        if (text[0] == '@')
            text = data + text.substr(1);
        ASSERT_EQ(unlink(link.c_str()), 0);
        ASSERT_EQ(symlink(text.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
        if (c.restores) {
            EXPECT_EQ(restore_file(id.c_str()), 0);
            EXPECT_EQ(Slurp(data + "/real/" + file), c.name);
        } else {
            EXPECT_EQ(restore_file(id.c_str()), -3);
            EXPECT_FALSE(Exists(data + "/real/" + file));
            EXPECT_EQ(Decoded(Qtn(id)), c.name) << "the item is kept";
        }
    }
}

// On merged systems "/bin" is root's link to "usr/bin": a target behind it
// is reached (checked without writing there: the restore stops at the
// existing file).
TEST_F(QtnRestoreTest, SystemLinksLeadToExistingTargets) {
    struct stat st;
    if (lstat("/bin", &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != 0 ||
        stat("/bin/sh", &st) != 0)
        GTEST_SKIP() << "no root-owned /bin link here";
    const std::string id = Quarantine(m_dir.File("data/sh"), "not a shell");
    // Point the item at /bin/sh through its path file: the walk passes the
    // link, and the engine refuses the existing file, so nothing is written.
    Spit(ItemsDir() + "/" + id + ".inf", std::string("/bin/sh") + '\0', 0600);
    {
        LogCapture log;
        EXPECT_EQ(restore_file(id.c_str()), -3);
        EXPECT_FALSE(log.Has("target folder of")) << log.All();
    }
    EXPECT_TRUE(Exists(Qtn(id)));
    Spit(ItemsDir() + "/" + id + ".inf", std::string("/bin/no/such/folder/x") + '\0', 0600);
    EXPECT_EQ(restore_file(id.c_str()), -3);
    EXPECT_TRUE(Exists(Qtn(id)));
}

std::string g_swap_dir;

int SwapFolder(qtn_step s) {
    if (s == QTN_STEP_RESTORE_CREATE) {
        if (rename(g_swap_dir.c_str(), (g_swap_dir + ".old").c_str()) != 0 ||
            mkdir((g_swap_dir + ".evil").c_str(), 0755) != 0 ||
            symlink((g_swap_dir + ".evil").c_str(), g_swap_dir.c_str()) != 0)
            return 0;
    }
    return 0;
}

// A link swapped in for a folder between the check and the create is never
// followed: the file goes into the folder that was checked.
TEST_F(QtnRestoreTest, CreatesThroughThePinnedFolder) {
    g_swap_dir = m_dir.File("data/dir");
    ASSERT_EQ(mkdir(g_swap_dir.c_str(), 0755), 0);
    const std::string id = Quarantine(g_swap_dir + "/f", "pinned");
    quarantine_set_step_hook(SwapFolder);
    ASSERT_EQ(restore_file(id.c_str()), 0);
    ASSERT_TRUE(Exists(g_swap_dir + ".evil"));
    EXPECT_EQ(List(g_swap_dir + ".evil"), std::vector<std::string>{});
    EXPECT_EQ(Slurp(g_swap_dir + ".old/f"), "pinned");
    struct stat st;
    ASSERT_EQ(stat((g_swap_dir + ".old/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid);
}

// Two restores of one id: the lock covers the whole restore, so one
// restores and the other finds the item gone.
TEST_F(QtnRestoreTest, RestoreAndDeleteHoldTheStoreLock) {
    const std::string src = m_dir.File("data/twice.bin");
    const std::string id = Quarantine(src, Content(30000, 24));
    int results[2] = {-1, -1};
    std::thread a([&] { results[0] = restore_file(id.c_str()); });
    std::thread b([&] { results[1] = restore_file(id.c_str()); });
    a.join();
    b.join();
    std::sort(results, results + 2);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], QTN_NOT_FOUND) << "the second restore finds the item gone";
    EXPECT_EQ(quarantine_get_info().usage_kb, 0u);
}

} // namespace
} // namespace qt
