// In-process fixtures of the command handler's tests: receivers under module
// ids that record what the module sends them, and the command socket server
// running in the test's own working folder.
#ifndef VESK_TESTS_CMDHANDLER_FIXTURE_H
#define VESK_TESTS_CMDHANDLER_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventDispatch.h"
#include "cmd_handler.h"
#include "kv_agent_client.h"
#include "test_support.h"
#include "vesk_delivery.h"
#include "vesk_event.h"

// What one receiver got.
struct Received {
    // The payload is a copy of the event's bytes, so a test can read it after the event itself is
    // gone.
    uint32_t dst, src, type;
    std::string payload;
    uint32_t sync;
};

// Receivers under module ids: record every event, answer with an int when
// told, write words of a placed machine-status result when told.
class Receivers {
  public:
    // One object serves all tests in the binary. Clear drops the recorded events only;
    // registrations, answers, words and the delay stay until they are set again.
    static Receivers &Get() {
        static Receivers r;
        return r;
    }
    void Add(uint32_t id) { ASSERT_EQ(vesk_delivery_register(id, &Receivers::Receive, this), 0); }
    void Answer(uint32_t id, int32_t value) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_answers[id] = value;
    }
    // The keys are indexes of 4-byte words in the result, so key 3 writes bytes 12 to 15. They
    // have to lie inside the result, since Receive does not check them.
    void Words(uint32_t id, std::map<int, uint32_t> words) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_words[id] = std::move(words);
    }
    void DelayMs(int ms) { m_delayMs = ms; }
    std::vector<Received> All() {
        // Returns a copy made under the lock, so a test can walk through it while further events
        // arrive.
        std::lock_guard<std::mutex> g(m_mutex);
        return m_got;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_got.clear();
    }

  private:
    static int Receive(void *ctx, vesk_event *ev, void **result, uint64_t *size) {
        auto *self = static_cast<Receivers *>(ctx);
        // Sleeps before taking the lock, so a slow receiver does not block All or Clear in the
        // test's thread.
        if (self->m_delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(self->m_delayMs));
        std::lock_guard<std::mutex> g(self->m_mutex);
        Received r{ev->dst_id, ev->src_id, ev->type, "", ev->sync};
        if (ev->data != nullptr)
            r.payload.assign(static_cast<const char *>(ev->data), (size_t)ev->data_size);
        self->m_got.push_back(r);
        auto w = self->m_words.find(ev->dst_id);
        if (w != self->m_words.end()) {
            // Words are written only when the event carries a result of this type; otherwise the
            // event is just recorded.
            if (EventDispatchResult *d =
                    EventDispatchResultOf(ev, VESK_DISPATCH_RESULT_TYPE_QUERY_VM))
                for (const auto &kv : w->second)
                    memcpy(static_cast<char *>(d->data) + 4 * kv.first, &kv.second, 4);
        }
        auto a = self->m_answers.find(ev->dst_id);
        if (a != self->m_answers.end() && result != nullptr) {
            // The answer is allocated on the heap and not freed here, so it passes to whoever
            // receives the result. Without a configured answer, result and size are left
            // untouched.
            auto *v = static_cast<int32_t *>(malloc(sizeof(int32_t)));
            *v = a->second;
            *result = v;
            *size = sizeof *v;
        }
        return 0;
    }
    std::mutex m_mutex;
    std::vector<Received> m_got;
    std::map<uint32_t, int32_t> m_answers;
    std::map<uint32_t, std::map<int, uint32_t>> m_words;
    // Atomic because it is read outside the lock while a test may be changing it.
    std::atomic<int> m_delayMs{0};
};

// One request on fd; the reply status.
inline kvagent::ReplyStatus Ask(int fd, int32_t code, uint32_t seq, kvagent::Reply &reply,
                                const std::string &body = "", const std::string &vm = "",
                                const kvagent::SendKnobs &knobs = {}) {
    kvagent::Header h;
    h.code = code;
    h.seq = seq;
    h.vmId = vm;
    // A failed send is reported as a closed connection, so callers have one status to check for
    // both.
    if (!kvagent::SendRequest(fd, h, body, knobs))
        return kvagent::ReplyStatus::kClosed;
    return kvagent::ReadReply(fd, seq, reply);
}

// Checks every 5 ms, by default 1000 times. The last check after the loop catches a condition that
// came true during the final sleep, and still gives one try when ms is below 5.
inline bool WaitFor(const std::function<bool()> &cond, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// The listener in a thread of the test, in a fresh working folder.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(init_vesk_ctx(), nullptr);
        // The previous TearDown leaves the flag at 1, so it has to be cleared before the listener
        // thread starts.
        am_cmd_handler_stop.store(0);
        m_server = std::thread(am_cmd_handler);
        // Waits up to about a second for the socket file, because the thread needs time to create
        // it.
        for (int i = 0; i < 200 && access(KVAM_CMD_SOCKET, F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(access(KVAM_CMD_SOCKET, F_OK), 0);
    }
    void TearDown() override {
        // The order matters: the flag lets the listener end, join waits for that, and only then,
        // with no new connections coming in, are the remaining ones waited for.
        am_cmd_handler_stop.store(1);
        m_server.join();
        EXPECT_TRUE(cmd_handler_wait_connections(5000));
    }
    static int Connect() {
        return kvagent::Connect(std::string(m_dir_path()) + "/" KVAM_CMD_SOCKET);
    }
    static const char *m_dir_path() {
        // Static, so the returned pointer stays valid after the call; the next call overwrites it.
        static char cwd[4096];
        return getcwd(cwd, sizeof cwd);
    }
    // Declared first and so destroyed last: the folder outlives the log capture and the thread
    // object.
    TempDir m_dir;
    LogCapture m_log;
    std::thread m_server;
};

#endif
