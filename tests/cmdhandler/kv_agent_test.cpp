// The agent stand-in itself: its frames at their offsets, its reply reader
// against a scripted daemon, and its event-socket listener as a program.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "child_program.h"
#include "kv_agent_client.h"
#include "kvam_ipc_hdr.h"
#include "test_support.h"

namespace {

// The stand-in's own encoding and the module's header agree byte for byte.
TEST(KvAgentFrames, HeaderMatchesTheModulesLayout) {
    // The fields hold different values, and the larger ones differ in each byte, so a swapped
    // field or a wrong byte order shows up as a mismatch.
    kvagent::Header h;
    h.version = 0x01020304;
    h.seq = 0x0a0b0c0d;
    h.code = -7;
    h.vmId = std::string(60, 'v'); // cut to 47
    h.dataLen = 0x11223344;
    h.flags = 0x80000001u;
    std::vector<uint8_t> b = kvagent::EncodeHeader(h);
    // Must hold before the copy below, which reads sizeof(KvAmRqHdr) bytes from the vector
    // whatever its size.
    ASSERT_EQ(b.size(), sizeof(KvAmRqHdr));
    KvAmRqHdr m;
    memcpy(&m, b.data(), sizeof m);
    EXPECT_EQ(m.version, h.version);
    EXPECT_EQ(m.seq, h.seq);
    EXPECT_EQ(m.code, -7);
    // Reading vm_id as a C string also checks that a zero byte follows the 47 characters kept.
    EXPECT_EQ(std::string(m.vm_id), std::string(47, 'v'));
    EXPECT_EQ(m.data_len, h.dataLen);
    EXPECT_EQ(m.flags, h.flags);
    kvagent::Header back = kvagent::DecodeHeader(b.data());
    EXPECT_EQ(back.seq, h.seq);
    EXPECT_EQ(back.vmId, std::string(47, 'v'));
}

// A failed request may announce a length: no body is read after it, so the
// next reply on the connection is read whole.
TEST(KvAgentFrames, NoBodyIsReadAfterAFailure) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The fields are seq, result and announced length. The first reply fails yet announces 5
    // bytes, the second succeeds with 3.
    KvAmRspHdr replies[2] = {{1, -1, 5}, {2, 0, 3}};
    std::string wire(reinterpret_cast<const char *>(replies), sizeof replies);
    // The offset is the end of both headers, so "abc" directly follows the second one. A reader
    // that took 5 bytes for the first reply would eat into the second header.
    wire.insert(sizeof(KvAmRspHdr) * 2, "abc");
    ASSERT_TRUE(kvagent::WriteAll(sv[1], wire.data(), wire.size()));
    kvagent::Reply r;
    ASSERT_EQ(kvagent::ReadReply(sv[0], 1, r), kvagent::ReplyStatus::kOk);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.dataLen, 5u);
    EXPECT_TRUE(r.body.empty());
    ASSERT_EQ(kvagent::ReadReply(sv[0], 2, r), kvagent::ReplyStatus::kOk);
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "abc");
    // A wrong seq and a cut body are malformed.
    KvAmRspHdr bad = {9, 0, 10};
    // Seq 9 arrives where 3 is expected. The 10 bytes it announces are never sent, so the mismatch
    // has to be noticed from the header alone.
    ASSERT_TRUE(kvagent::WriteAll(sv[1], &bad, sizeof bad));
    EXPECT_EQ(kvagent::ReadReply(sv[0], 3, r), kvagent::ReplyStatus::kMalformed);
    KvAmRspHdr cut = {4, 0, 10};
    ASSERT_TRUE(kvagent::WriteAll(sv[1], &cut, sizeof cut));
    ASSERT_TRUE(kvagent::WriteAll(sv[1], "12", 2));
    // Closing the writing end turns the wait for the remaining 8 of 10 bytes into an end of file.
    close(sv[1]);
    EXPECT_EQ(kvagent::ReadReply(sv[0], 4, r), kvagent::ReplyStatus::kMalformed);
    close(sv[0]);
}

TEST(KvAgentFrames, TextAndBinaryReplies) {
    kvagent::Reply r;
    r.result = 0;
    r.body = {'a', 'b', 0};
    r.dataLen = 3;
    // The trailing zero byte is left out of the printed text but still counted in data_len.
    EXPECT_EQ(kvagent::FormatReply(25, r), "result 0 data_len 3\nab\n");
    r.body = {0x01, 0xfe};
    r.dataLen = 2;
    EXPECT_EQ(kvagent::FormatReply(28, r), "result 0 data_len 2\nhex 01fe\n");
}

// Runs kv_agent listen as a child process in a temporary folder. Start launches it and waits for
// its sockets, the tests send frames with SendEvent, and Wait collects the exit status, after
// which the record and listen.out are complete.
class Listener : public ::testing::Test {
  protected:
    void Start(std::vector<std::string> more) {
        std::vector<std::string> args = {KV_AGENT_BIN, "listen",   "--dir",
                                         m_dir.Path(), "--record", m_dir.File("record")};
        args.insert(args.end(), more.begin(), more.end());
        m_pid = ForkProgram(args, m_dir.File("listen.out"));
        // Polls for up to 2 seconds (400 times 5 ms) and returns without failing if the socket
        // never appears; the caller's own checks catch that. Only the ac socket is watched, so
        // tests that go straight to the am socket rely on it existing by then.
        for (int i = 0; i < 400 && access(m_dir.File("event_socket_ac").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Gives the exit status, -1 if a signal ended the child, or -2 if it still runs after about 10
    // seconds.
    int Wait() {
        int status = 0;
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // The child is reaped now and its pid may be reused, so TearDown must not signal
                // it.
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -2;
    }
    void TearDown() override {
        // Still set when a test failed early or Wait ran out of time; the child is then killed and
        // reaped so that it does not outlive the test.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // A null vm makes the event global: the flag is set and the name stays empty. The type doubles
    // as the seq, which makes each frame easy to find in the record.
    static bool SendEvent(int fd, int32_t type, const char *vm, const std::string &body) {
        kvagent::Header h;
        h.seq = (uint32_t)type;
        h.code = type;
        if (vm != nullptr)
            h.vmId = vm;
        else
            h.flags = kvagent::kIsGlobal;
        return kvagent::SendRequest(fd, h, body);
    }
    TempDir m_dir;
    pid_t m_pid = -1;
};

TEST_F(Listener, RecordsEveryFrameOfBothChannels) {
    // The limit counts frames over both channels together: two on am and one on ac end the
    // program.
    Start({"--exit-after", "3"});
    for (const char *ch : {"event_socket_am", "event_socket_ac"}) {
        struct stat st;
        ASSERT_EQ(lstat(m_dir.File(ch).c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u) << ch;
    }
    int am = kvagent::Connect(m_dir.File("event_socket_am"));
    int ac = kvagent::Connect(m_dir.File("event_socket_ac"));
    ASSERT_GE(am, 0);
    ASSERT_GE(ac, 0);
    ASSERT_TRUE(SendEvent(am, 2, "vm1", "<AntiMalwareEvent/>"));
    ASSERT_TRUE(SendEvent(am, 1, nullptr, "1|2|text"));
    ASSERT_TRUE(SendEvent(ac, 7, "vm2", ""));
    // The child's exit comes before the reads below, so they see the finished files.
    EXPECT_EQ(Wait(), 0);
    close(am);
    close(ac);
    std::string record = ReadText(m_dir.File("record"));
    // The body is recorded in hex: 19 bytes for the 19 characters of "<AntiMalwareEvent/>".
    EXPECT_NE(record.find("channel=am version=1 seq=2 type=2 vm=vm1 flags=0x00000000 data_len=19 "
                          "body=3c416e74694d616c776172654576656e742f3e\n"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("channel=am version=1 seq=1 type=1 vm= flags=0x80000000 data_len=8"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("channel=ac version=1 seq=7 type=7 vm=vm2 flags=0x00000000 data_len=0 "
                          "body=\n"),
              std::string::npos)
        << record;
    std::string out = ReadText(m_dir.File("listen.out"));
    EXPECT_NE(out.find("am seq=1 type=1 global data_len=8\n1|2|text\n"), std::string::npos) << out;
}

TEST_F(Listener, ClosesAfterNFramesAndAcceptsAgain) {
    // The first limit applies to each connection and the second to the whole run, so the listener
    // has to accept a second connection to reach two frames.
    Start({"--close-after", "1", "--exit-after", "2"});
    int a = kvagent::Connect(m_dir.File("event_socket_am"));
    ASSERT_GE(a, 0);
    ASSERT_TRUE(SendEvent(a, 2, "vm1", "x"));
    char byte;
    EXPECT_EQ(read(a, &byte, 1), 0); // closed after its one frame
    close(a);
    int b = kvagent::Connect(m_dir.File("event_socket_am"));
    ASSERT_GE(b, 0);
    ASSERT_TRUE(SendEvent(b, 4, "vm1", ""));
    EXPECT_EQ(Wait(), 0);
    close(b);
}

TEST_F(Listener, PeerOfAnotherUidIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching to another uid needs root";
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
    // Both uids are tried beforehand, so a folder they cannot enter skips the test instead of
    // looking like a refusal.
    if (!OtherUidReaches(m_dir.Path(), 65534) || !OtherUidReaches(m_dir.Path(), 65533))
        GTEST_SKIP() << "other uids cannot reach " << m_dir.Path() << " here";
    Start({"--exit-after", "1", "--peer-uid", "65533"});
    // Past the file mode, so that the peer check itself is what refuses.
    ASSERT_EQ(chmod(m_dir.File("event_socket_am").c_str(), 0666), 0);
    // Connects from a forked child, since the uid change must not touch the test process. Exit 0
    // means that the connection ended without data, 10 that setuid failed, 11 that connecting or
    // sending failed, 12 that a byte came back. Zero fits both a refused and an accepted peer, so
    // only the record tells them apart.
    auto asUid = [this](uid_t uid) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setuid(uid) != 0)
                _exit(10);
            int fd = kvagent::Connect(m_dir.File("event_socket_am"));
            if (fd < 0)
                _exit(11);
            // A refusal may close the connection before the frame is out;
            // the record below shows whether an accepted frame arrived.
            if (!SendEvent(fd, 2, "vm1", "x"))
                _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 11);
            char byte;
            _exit(read(fd, &byte, 1) <= 0 ? 0 : 12);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(asUid(65534), 0);
    // Gives a wrongly accepted frame time to reach the record before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReadText(m_dir.File("record")), "<missing>");
    EXPECT_EQ(asUid(65533), 0);
    // With a limit of one frame, the exit after the permitted peer shows that the refused one was
    // not counted.
    EXPECT_EQ(Wait(), 0);
    EXPECT_NE(ReadText(m_dir.File("record")).find("vm=vm1"), std::string::npos);
    EXPECT_NE(ReadText(m_dir.File("listen.out")).find("refused peer uid=65534"), std::string::npos);
}

TEST(KvAgentProgram, HelpAndExitStatus) {
    std::string cmd = std::string(KV_AGENT_BIN) + " --help";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    // The output is read to its end first, so the program can finish writing; a zero wait status
    // then means a normal exit with 0.
    EXPECT_EQ(pclose(p), 0);
    for (const char *form : {"kv_agent request", "kv_agent run", "kv_agent listen", "--peer-uid",
                             "--close-after", "--no-read", "--no-listen", "--record"})
        EXPECT_NE(out.find(form), std::string::npos) << form;
    TempDir dir;
    std::string none =
        std::string(KV_AGENT_BIN) + " request --work " + dir.Path() + " 10 2>/dev/null";
    int status = system(none.c_str());
    // Status 2 sets a missing daemon apart from status 1, which the host tests see for a request
    // the daemon failed.
    EXPECT_EQ(WEXITSTATUS(status), 2); // nothing listens
}

} // namespace
