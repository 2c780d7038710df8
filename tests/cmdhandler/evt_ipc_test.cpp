// The event socket client against the agent stand-in on real sockets: the
// header of every sender, the shared numbering, reconnecting after the agent
// closed, no listener, partial writes, a listener of another uid, an agent
// that stops reading.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include "am_event.h"
#include "evt_agent_fixture.h"
#include "kv_agent_client.h"

using KvaPluginAm::CSqlAmEvent;

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down. The steady clock does not jump when the system time is set, so
// the bounds in the tests hold.
long MsSince(Clock::time_point t) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Waits (10 s bound) until the peer of the channel's connection has closed.
bool PeerClosed(const char *channel) {
    // The descriptor still belongs to the channel, so it is polled here and must not be closed.
    int fd = kvam_evt_channel_fd(channel);
    if (fd < 0)
        return false;
    // POLLRDHUP is reported only when asked for, whereas POLLHUP comes unasked. A time-out makes
    // poll return 0, which counts as not closed.
    struct pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 10000) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

class EvtSocket : public EvtAgent {};

} // namespace

// Sends one event through each row's function and compares the recorded frames with the table. The
// two channels are separate connections, so the frames are put back into send order by their
// number before row i is compared with frame i.
TEST_F(EvtSocket, EverySenderFramesItsTypeChannelAndBody) {
    StartAgent({});
    CSqlAmEvent am;
    am.SetMalwareName("TEST_FILE.STANDIN");
    const std::string amXml = "<AntiMalwareEvent malwareName=\"TEST_FILE.STANDIN\"/>";
    // The lambdas capture nothing so that they convert to plain function pointers. That is why the
    // event record is passed to them as an argument.
    const struct {
        const char *what;
        int (*send)(const CSqlAmEvent &);
        const char *channel;
        int32_t type;
        const char *vm; // nullptr: global
        std::string body;
    } rows[] = {
        {"agentEvent", [](const CSqlAmEvent &) { return kvam_agentEvent("vm1", "5|0|msg", "am"); },
         "am", 1, "vm1", "5|0|msg"},
        {"agentSysEvent", [](const CSqlAmEvent &) { return kvam_agentSysEvent("7|daemon"); }, "am",
         1, nullptr, "7|daemon"},
        {"amEvent", [](const CSqlAmEvent &r) { return kvam_amEvent("vm1", r); }, "am", 2, "vm1",
         amXml},
        {"imEvents", [](const CSqlAmEvent &r) { return kvam_imEvents("vm1", r); }, "am", 3, "vm1",
         amXml},
        {"im_scan_complete", [](const CSqlAmEvent &) { return kvam_im_scan_complete("vm1"); }, "am",
         4, "vm1", ""},
        {"acEvent", [](const CSqlAmEvent &) { return kvam_acEvent("vm2", "\x01\x00\x02", 3); },
         "ac", 7, "vm2", std::string("\x01\x00\x02", 3)},
        {"ac_scan_complete", [](const CSqlAmEvent &) { return kvam_ac_scan_complete("vm2"); }, "ac",
         8, "vm2", ""},
        {"ac_inv_report global",
         [](const CSqlAmEvent &) { return kvam_ac_inv_report(nullptr, 12, "inv", 3); }, "am", 12,
         nullptr, "inv"},
        {"ac_inv_report machine",
         [](const CSqlAmEvent &) { return kvam_ac_inv_report("vm3", 13, nullptr, 0); }, "am", 13,
         "vm3", ""},
        {"rtimEvent", [](const CSqlAmEvent &) { return kvam_rtimEvent("vm1", "rt", 2); }, "am", 15,
         "vm1", "rt"},
        {"bmEvent", [](const CSqlAmEvent &r) { return kvam_bmEvent("vm1", r); }, "am", 17, "vm1",
         amXml},
        {"imEvent2", [](const CSqlAmEvent &) { return kvam_imEvent2("vm1", 20, "q", 1); }, "am", 20,
         "vm1", "q"},
        {"suspiciousEvent",
         [](const CSqlAmEvent &) { return kvam_suspiciousEvent("vm1", "{\"a\":1}"); }, "am", 22,
         "vm1", "{\"a\":1}"},
    };
    // A sender returns a positive count even when the body is empty, because the header is counted
    // too.
    for (const auto &r : rows)
        EXPECT_GT(r.send(am), 0) << r.what;
    const size_t n = sizeof rows / sizeof rows[0];
    std::vector<RecordedFrame> frames = WaitFrames(n);
    ASSERT_EQ(frames.size(), n) << AgentOut();
    // The two channels are read in any order; the numbers give the send order.
    std::sort(frames.begin(), frames.end(),
              [](const RecordedFrame &a, const RecordedFrame &b) { return a.seq < b.seq; });
    for (size_t i = 0; i < n; ++i) {
        const auto &r = rows[i];
        const RecordedFrame &f = frames[i];
        SCOPED_TRACE(r.what);
        // Compared with the first frame and not with a fixed number, because the counter belongs
        // to the process and other tests may have advanced it.
        EXPECT_EQ(f.seq, frames[0].seq + i) << "one counter over both channels";
        EXPECT_EQ(f.version, 1u);
        EXPECT_EQ(f.channel, r.channel);
        EXPECT_EQ(f.type, r.type);
        EXPECT_EQ(f.vm, r.vm != nullptr ? r.vm : "");
        // A global event has an empty machine id and the top bit set in its flags. A machine event
        // has flags of 0.
        EXPECT_EQ(f.flags, r.vm != nullptr ? 0u : 0x80000000u);
        EXPECT_EQ(f.dataLen, r.body.size());
        EXPECT_EQ(f.body, r.body);
    }
}

TEST_F(EvtSocket, EmptyBodySendsExactlyTheHeader) {
    // A bare listener counts every byte until the channel is closed.
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", m_dir.File("event_socket_am").c_str());
    ASSERT_EQ(bind(l, (struct sockaddr *)&a, sizeof a), 0);
    // A connection completes as soon as it is in the backlog, so this one thread can send first
    // and accept afterwards.
    ASSERT_EQ(listen(l, 1), 0);
    const char vm[KVAM_VM_ID_LEN] = "machine-0123456789-0123456789-0123456789-012345";
    // The return value is the full frame, here the 68 bytes of the header and nothing else.
    EXPECT_EQ(kvam_im_scan_complete(vm), 68);
    int c = accept(l, nullptr, nullptr);
    ASSERT_GE(c, 0);
    // The read loop below ends at end of file, which comes once the sending side is closed.
    // Without this it would wait forever.
    kvam_evt_close_channels();
    std::string bytes;
    char buf[256];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0)
        bytes.append(buf, n);
    close(c);
    close(l);
    ASSERT_EQ(bytes.size(), 68u);
    kvagent::Header h = kvagent::DecodeHeader(reinterpret_cast<const uint8_t *>(bytes.data()));
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.code, 4);
    EXPECT_EQ(h.vmId, vm) << "47 characters and the NUL";
    EXPECT_EQ(h.dataLen, 0u);
    EXPECT_EQ(h.flags, 0u);
}

TEST_F(EvtSocket, AgentThatClosedGetsTheNextEventOnANewConnection) {
    StartAgent({"--close-after", "1"});
    LogCapture log;
    ASSERT_GT(kvam_agentEvent("vm1", "first", "am"), 0);
    ASSERT_EQ(WaitFrames(1).size(), 1u);
    // Without this wait the second event could be written before the agent's close takes effect.
    // That write would succeed, and the event would be lost instead of being sent again.
    ASSERT_TRUE(PeerClosed("am"));
    // The write to the closed peer fails with EPIPE, not the broken-pipe signal.
    EXPECT_GT(kvam_agentEvent("vm1", "second", "am"), 0);
    std::vector<RecordedFrame> f = WaitFrames(2);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].body, "second");
    EXPECT_EQ(f[1].seq, f[0].seq + 2) << "the failed attempt used one number";
    // On Linux errno 32 is EPIPE. If the first event has number n, the failed attempt logs n+1 and
    // the event arrives as n+2.
    EXPECT_TRUE(log.Has("[AMEVENTIPC] evt_sync() write evt_hdr failed: seq=" +
                        std::to_string(f[0].seq + 1) + ",errno=32"))
        << log.All();
    // The line about giving up belongs to a failed last attempt, and here the second attempt went
    // through.
    EXPECT_FALSE(log.Has("Could not send event")) << log.All();
}

// A missing path gives ENOENT, while a socket file that nobody listens on gives ECONNREFUSED. Both
// must fail without waiting, and both must log the cause and the lost event with its code and
// machine.
TEST_F(EvtSocket, NoListenerFailsAtOnceWithTwoLines) {
    const struct {
        const char *what;
        std::vector<std::string> agent; // empty: no agent, no socket file
        int err;
    } rows[] = {
        {"missing path", {}, ENOENT},
        {"stale socket file", {"--no-listen", "--stale"}, ECONNREFUSED},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        if (!r.agent.empty())
            StartAgent(r.agent);
        LogCapture log;
        Clock::time_point t = Clock::now();
        EXPECT_EQ(kvam_amEvent("vm1", CSqlAmEvent()), -1);
        // The refused or missing path skips the retry window of 1 to 2 s.
        EXPECT_LT(MsSince(t), 1000);
        EXPECT_TRUE(log.Has("[AMEVENTIPC] amsocket connect failed errno=" + std::to_string(r.err) +
                            " " + strerror(r.err)))
            << log.All();
        EXPECT_TRUE(log.Has("[AMEVENTIPC] Could not send event - event_code: 2, seq: "))
            << log.All();
        EXPECT_TRUE(log.Has(", uuid: vm1")) << log.All();
        EXPECT_EQ(kvam_evt_channel_fd("am"), -1);
        // Ends this row's agent before the next row may start another, since the fixture remembers
        // just one process.
        Stop();
    }
}

// Forces do_write to go round its loop: a small send buffer, a reader that starts late, and
// signals that interrupt the blocked send. The data must still arrive complete and in order.
TEST(EvtWrite, PartialWritesAreCompleted) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    // Far smaller than the 256 KiB to be sent, so the writer blocks until the reader drains the
    // socket.
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string data(256 * 1024, '\0');
    // The bytes run 3, 10, 17 and so on and repeat after 256, so a lost or doubled byte shifts
    // everything behind it and the comparison fails.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char)(i * 7 + 3);
    std::string got(data.size(), '\0');
    struct timeval bound = {10, 0}; // a lost byte fails the test instead of hanging it
    ASSERT_EQ(setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
    // A signal without SA_RESTART ends a blocked send early: with some bytes
    // out it returns their count, with none it fails with EINTR.
    struct sigaction sa = {}, old = {};
    // The handler does nothing but has to exist, because the default action of this signal would
    // end the process. The flags stay 0, which leaves SA_RESTART off.
    sa.sa_handler = [](int) {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    // Taken here, since inside the lambda pthread_self() would name the reader thread.
    const pthread_t writer = pthread_self();
    int readResult = 0;
    std::thread reader([&] {
        // For about 200 ms nothing is read, so the signals reach a writer that is stuck on a full
        // buffer.
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(writer, SIGUSR1);
        }
        readResult = do_read(sv[1], got.data(), (int64_t)got.size());
    });
    LogCapture log;
    int w = do_write(sv[0], data.data(), (int64_t)data.size());
    // The join makes readResult and got safe to read here, as the reader has finished writing
    // them.
    reader.join();
    EXPECT_GT(w, 0);
    EXPECT_GT(readResult, 0);
    EXPECT_TRUE(got == data) << "every byte, in order";
    EXPECT_TRUE(log.Has("[AMEVENTIPC] evt_sync() write: ")) << log.All();
    // The first write asks for all 262144 bytes, and the logged line sets the count actually
    // written against that number.
    EXPECT_TRUE(log.Has(" <= " + std::to_string(data.size()))) << "the first write's request";

    // A length of zero returns 0 at once in both directions, which is not an error here.
    EXPECT_EQ(do_write(sv[0], data.data(), 0), 0);
    EXPECT_EQ(do_read(sv[1], got.data(), 0), 0);
    close(sv[1]);
    // Writing to a closed peer must come back as an error. An unsuppressed SIGPIPE would end the
    // whole test program instead.
    EXPECT_LT(do_write(sv[0], "x", 1), 0);
    EXPECT_EQ(errno, EPIPE);
    close(sv[0]);
    // Puts back the earlier action, because signal handlers are shared by all tests in the
    // process.
    sigaction(SIGUSR1, &old, nullptr);
}

// A stream that ends early gives 0 and not the three bytes that did arrive, so a caller cannot
// take part of a message for a whole one.
TEST(EvtWrite, ReadEndsAtEndOfFile) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[0], "abc", 3), 3);
    close(sv[0]);
    char buf[8];
    EXPECT_EQ(do_read(sv[1], buf, 8), 0) << "three of eight bytes, then the end";
    close(sv[1]);
}

TEST_F(EvtSocket, ListenerOfAnotherUidIsRefusedUnlessItIsTheAgentUid) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a listener of another uid needs root";
    // The other uid needs search permission on the folder before it can reach anything inside.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
    if (!OtherUidReaches(m_dir.Path(), 65534))
        GTEST_SKIP() << "other uids cannot reach " << m_dir.Path() << " here";
    // The agent runs as 65534 and has to create its sockets and its record file here.
    ASSERT_EQ(chown(m_dir.Path().c_str(), 65534, 65534), 0);
    StartAgent({"--peer-uid", "0"}, 65534);
    ASSERT_NE(AgentOut().find("listening on"), std::string::npos) << AgentOut();
    // The socket is the agent's (0600); open it so that only the check decides.
    ASSERT_EQ(chmod(m_dir.File("event_socket_am").c_str(), 0666), 0);

    // No uid can be -1, so this setting names no agent and the listener's 65534 is refused.
    cmd_handler_agent_uid = -1;
    {
        LogCapture log;
        EXPECT_EQ(kvam_agentEvent("vm1", "secret path", "am"), -1);
        EXPECT_TRUE(log.Has("[AMEVENTIPC] event socket listener refused: uid=65534")) << log.All();
        EXPECT_TRUE(log.Has("Could not send event - event_code: 1")) << log.All();
        // The refused connection is not kept, so the next send connects again and is checked anew.
        EXPECT_EQ(kvam_evt_channel_fd("am"), -1);
    }
    cmd_handler_agent_uid = 65534;
    EXPECT_GT(kvam_agentEvent("vm1", "to the agent", "am"), 0);
    std::vector<RecordedFrame> f = WaitFrames(1);
    // Exactly one frame: the event that was refused left nothing with the listener, not even a
    // header.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].body, "to the agent");
}

// The agent accepts but does not read, so the send blocks once the socket buffers are full. Two
// attempts of 300 ms each make about 600 ms, and the lower bound of 550 leaves 50 ms for timer
// inaccuracy.
TEST_F(EvtSocket, AgentThatStopsReadingFailsTheSendAfterTheTimeout) {
    StartAgent({"--no-read"});
    kvam_evt_set_io_timeout_ms(300);
    // 16 MiB is far more than the socket buffers hold, so the write cannot finish without a
    // reader.
    std::string big(16 * 1024 * 1024, 'x');
    LogCapture log;
    Clock::time_point t = Clock::now();
    int r = kvam_agentEvent("vm1", big.c_str(), "am");
    long ms = MsSince(t);
    EXPECT_LE(r, 0);
    EXPECT_GE(ms, 2 * 300 - 50) << "two attempts, each ending in the send time-out";
    EXPECT_LT(ms, 30000) << "bounded by the time-out, not by the agent";
    // The small header still fits into the buffer, so it is the body whose write fails, with
    // EAGAIN from the expired send time-out.
    EXPECT_TRUE(log.Has("evt_sync() write evt_body failed: seq=")) << log.All();
    EXPECT_TRUE(log.Has("errno=" + std::to_string(EAGAIN))) << log.All();
    EXPECT_TRUE(log.Has("Could not send event - event_code: 1")) << log.All();
    // The connection is dropped after the failure, since part of a frame has gone out and a new
    // header would be read as the rest of that body.
    EXPECT_EQ(kvam_evt_channel_fd("am"), -1);
}
