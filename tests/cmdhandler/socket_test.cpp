// The command socket end to end in the test's process: the real listener,
// connection threads and dispatcher, driven by the agent stand-in's client.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "cmdhandler_fixture.h"

using kvagent::Reply;
using kvagent::ReplyStatus;

namespace {

struct FramingCase {
    const char *what;
    int32_t code;
    uint32_t seq;
    bool splitHeader;
    int32_t result;
    bool body; // a reply body follows
    const char *log;
};

// One connection serves every row in turn: a refused code never ends it.
TEST_F(ServerTest, FramingOnOneConnection) {
    const FramingCase cases[] = {
        {"code 0", 0, 7, false, -1, false, "[kv_am/3] | [AMCMDIPC] unexpected type code 0 |"},
        {"code 50", 50, 8, false, -1, false, "[kv_am/3] | [AMCMDIPC] unexpected type code 50 |"},
        {"unlisted 21", 21, 9, false, -1, false, "[AMCMDIPC] unexpected type code 21 |"},
        {"status 10", 10, 10, false, 0, true, nullptr},
        {"split header", 10, 11, true, 0, true, nullptr},
        {"negative code", -3, 12, false, -1, false, "[AMCMDIPC] unexpected type code -3 |"},
    };
    int fd = Connect();
    ASSERT_GE(fd, 0);
    for (const FramingCase &c : cases) {
        SCOPED_TRACE(c.what);
        Reply r;
        kvagent::SendKnobs knobs;
        knobs.splitHeader = c.splitHeader;
        ASSERT_EQ(Ask(fd, c.code, c.seq, r, "", "", knobs), ReplyStatus::kOk);
        EXPECT_EQ(r.seq, c.seq);
        EXPECT_EQ(r.result, c.result);
        if (c.body) {
            std::string text(r.body.begin(), r.body.end());
            EXPECT_EQ(r.dataLen, text.size());
            EXPECT_EQ(text, "<KvvaStatus kvamModulesReady=\"true\"/>");
        } else {
            EXPECT_EQ(r.dataLen, 0u);
            EXPECT_TRUE(r.body.empty());
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(m_log.Has(c.log)) << m_log.All();
        }
    }
    close(fd);
}

// The bytes that end a connection without a reply, and the log line each
// leaves; the registry is empty afterwards.
TEST_F(ServerTest, BrokenRequestsCloseWithoutReply) {
    struct Case {
        const char *what;
        int64_t announce;
        int64_t send;
        const char *log;
    } cases[] = {
        {"body cut short", 100, 10, "[kv_am/3] | [AMCMDIPC] request read body failed |"},
        {"body over the cap", (int64_t)kMaxRequestBody + 1, 0,
         "[AMCMDIPC] request read body failed"},
        {"header cut short", -2, 0, "[kv_am/3] | [AMCMDIPC] agent/log disconnect |"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = Connect();
        ASSERT_GE(fd, 0);
        if (c.announce == -2) {
            uint8_t part[20] = {};
            ASSERT_TRUE(kvagent::WriteAll(fd, part, sizeof part));
        } else {
            kvagent::Header h;
            h.code = 49;
            h.seq = 3;
            kvagent::SendKnobs knobs;
            knobs.announceLen = c.announce;
            knobs.sendBodyBytes = c.send;
            ASSERT_TRUE(kvagent::SendRequest(fd, h, std::string(100, 'x'), knobs));
        }
        shutdown(fd, SHUT_WR);
        Reply r;
        EXPECT_EQ(kvagent::ReadReply(fd, 3, r), ReplyStatus::kClosed);
        close(fd);
        EXPECT_TRUE(WaitFor([] { return cmd_thread_count() == 0; }));
        EXPECT_TRUE(m_log.Has(c.log)) << m_log.All();
    }
}

TEST_F(ServerTest, IdleConnectionClosesAfterItsReceiveTimeout) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    Reply r;
    ASSERT_EQ(Ask(fd, 10, 1, r), ReplyStatus::kOk);
    auto start = std::chrono::steady_clock::now();
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 0); // the daemon closed it
    double idle = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(idle, 2.5);
    EXPECT_LT(idle, 5.0);
    close(fd);
    EXPECT_TRUE(WaitFor([] { return cmd_thread_count() == 0; }));
    EXPECT_TRUE(m_log.Has("[kv_am/3] | [AMCMDIPC] agent/log disconnect |")) << m_log.All();
}

TEST_F(ServerTest, ClientClosingEndsTheConnectionQuietly) {
    // Between requests: no line. Before its reply: the daemon lives on.
    int fd = Connect();
    ASSERT_GE(fd, 0);
    Reply r;
    ASSERT_EQ(Ask(fd, 10, 1, r), ReplyStatus::kOk);
    close(fd);
    ASSERT_TRUE(WaitFor([] { return cmd_thread_count() == 0; }));
    EXPECT_FALSE(m_log.Has("agent/log disconnect")) << m_log.All();

    for (int i = 0; i < 20; ++i) {
        int early = Connect();
        ASSERT_GE(early, 0);
        kvagent::Header h;
        h.code = 10;
        ASSERT_TRUE(kvagent::SendRequest(early, h, ""));
        close(early);
    }
    ASSERT_TRUE(WaitFor([] { return cmd_thread_count() == 0; }));
    fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Ask(fd, 10, 2, r), ReplyStatus::kOk);
    EXPECT_EQ(r.result, 0);
    close(fd);
}

TEST_F(ServerTest, SocketIsOwnerOnly) {
    struct stat st;
    ASSERT_EQ(lstat(KVAM_CMD_SOCKET, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Only a socket is removed before bind: any other file stays as it was.
TEST(ServerPath, ExistingFileThatIsNoSocketIsKept) {
    TempDir dir;
    LogCapture log;
    ASSERT_NE(init_vesk_ctx(), nullptr);
    WriteText(KVAM_CMD_SOCKET, "keep me");
    am_cmd_handler_stop.store(0);
    std::thread server(am_cmd_handler);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    am_cmd_handler_stop.store(1);
    server.join();
    EXPECT_EQ(ReadText(KVAM_CMD_SOCKET), "keep me");
    EXPECT_TRUE(log.Has("[kv_am/3] | [AMCMDIPC] Error on socket bind: ")) << log.All();
}

// A child that switches to another uid: refused without a reply unless it
// is the configured agent uid.
int ChildAsks(const std::string &path, uid_t uid) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0)
            _exit(10);
        int fd = kvagent::Connect(path);
        if (fd < 0)
            _exit(11);
        kvagent::Header h;
        h.code = 10;
        h.seq = 5;
        Reply r;
        // A refusal may close the connection before the request is out.
        if (!kvagent::SendRequest(fd, h, ""))
            _exit(errno == EPIPE || errno == ECONNRESET ? 1 : 12);
        ReplyStatus st = kvagent::ReadReply(fd, 5, r);
        // Refused: closed without a reply (EOF, or a reset for the unread request).
        _exit(st != ReplyStatus::kOk ? 1 : r.result == 0 ? 0 : 13);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServerTest, PeerOfAnotherUidIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching to another uid needs root";
    const uid_t other = 65534;
    ASSERT_EQ(chmod(".", 0755), 0);
    if (!OtherUidReaches(m_dir_path(), other) || !OtherUidReaches(m_dir_path(), other + 1))
        GTEST_SKIP() << "other uids cannot reach " << m_dir_path() << " here";
    // Past the file mode, so that the peer check itself is what refuses.
    ASSERT_EQ(chmod(KVAM_CMD_SOCKET, 0666), 0);
    std::string path = std::string(m_dir_path()) + "/" KVAM_CMD_SOCKET;
    EXPECT_EQ(ChildAsks(path, other), 1);
    EXPECT_TRUE(m_log.Has("[kv_am/2] | [AMCMDIPC] Refused connection fd=")) << m_log.All();
    EXPECT_TRUE(m_log.Has("from uid=65534 pid=")) << m_log.All();
    cmd_handler_agent_uid.store(other);
    EXPECT_EQ(ChildAsks(path, other), 0);
    EXPECT_EQ(ChildAsks(path, other + 1), 1);
    cmd_handler_agent_uid.store(-1);
}

// With agent_uid configured, the owner-only socket belongs to the agent, so
// that it can connect without opening the mode.
TEST(ServerPath, ConfiguredAgentOwnsTheSocket) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the socket away needs root";
    TempDir dir;
    ASSERT_EQ(chmod(".", 0755), 0);
    if (!OtherUidReaches(dir.Path(), 65534))
        GTEST_SKIP() << "other uids cannot reach " << dir.Path() << " here";
    ASSERT_NE(init_vesk_ctx(), nullptr);
    cmd_handler_agent_uid.store(65534);
    am_cmd_handler_stop.store(0);
    std::thread server(am_cmd_handler);
    struct stat st = {};
    for (int i = 0; i < 200 && lstat(KVAM_CMD_SOCKET, &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(lstat(KVAM_CMD_SOCKET, &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(ChildAsks(std::string(cwd) + "/" KVAM_CMD_SOCKET, 65534), 0);
    am_cmd_handler_stop.store(1);
    server.join();
    EXPECT_TRUE(cmd_handler_wait_connections(5000));
}

} // namespace
