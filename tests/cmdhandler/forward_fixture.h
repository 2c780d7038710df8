// In-process modules for the relayed commands and request 5: they record
// what each event carried (bytes, size, the payload pointer, whether it came
// without a destructor) and answer with whatever reply the test chose.
#ifndef VESK_TESTS_CMDHANDLER_FORWARD_FIXTURE_H
#define VESK_TESTS_CMDHANDLER_FORWARD_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "am_do_rq.h"
#include "cmd_handler.h"
#include "test_support.h"
#include "vesk_delivery.h"
#include "vesk_event.h"

struct Seen {
    uint32_t dst, src, type;
    const void *ptr;      // the payload pointer
    bool noDestructor;    // placed without a destructor (lent)
    uint64_t size;        // payload size
    std::string bytes;    // size bytes, or the text up to its NUL when size is 0
    std::string lentText; // recommendation: the text its request points to
    uint32_t sync;
};

using PeerReply = std::function<void(vesk_event *ev, void **result, uint64_t *size)>;

class Peers {
  public:
    static Peers &Get() {
        static Peers p;
        return p;
    }
    void Reply(PeerReply r) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_reply = std::move(r);
    }
    std::vector<Seen> All() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_seen;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_seen.clear();
        m_reply = nullptr;
    }

  private:
    Peers() {
        for (uint32_t id : {0x596000u, 0x525800u, 0x57d000u, 0x564000u, 0x54b000u, 0x500400u})
            EXPECT_EQ(vesk_delivery_register(id, &Peers::Receive, this), 0) << id;
    }
    static int Receive(void *ctx, vesk_event *ev, void **result, uint64_t *size) {
        auto *self = static_cast<Peers *>(ctx);
        std::lock_guard<std::mutex> g(self->m_mutex);
        Seen s{ev->dst_id,
               ev->src_id,
               ev->type,
               ev->data,
               ev->data != nullptr && ev->data_free == nullptr,
               ev->data_size,
               "",
               "",
               ev->sync};
        if (ev->data != nullptr) {
            const char *d = static_cast<const char *>(ev->data);
            if (ev->data_size > 0)
                s.bytes.assign(d, (size_t)ev->data_size);
            else
                s.bytes = d;
        }
        if (ev->type == 0x54b001 && ev->data != nullptr && ev->data_size == 64) {
            const char *text = nullptr;
            memcpy(&text, static_cast<const char *>(ev->data) + 56, sizeof text);
            if (text != nullptr)
                s.lentText = text;
        }
        self->m_seen.push_back(s);
        if (self->m_reply)
            self->m_reply(ev, result, size);
        return 0;
    }
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
    PeerReply m_reply;
};

// One request through the real dispatch, its body in a buffer as the
// server makes it (data_len + 1 bytes, NUL-terminated).
struct Answer {
    int result;
    std::string text;
    std::string bin;
    bool hasBin;
    const char *body; // where the body was
    const char *binPtr;
};

inline Answer Dispatch(int32_t code, const std::string &body, const char *vm = "vm-1") {
    KvAmRqHdr hdr = {};
    hdr.code = code;
    strncpy(hdr.vm_id, vm, sizeof hdr.vm_id - 1);
    char *buf = static_cast<char *>(malloc(body.size() + 1));
    memcpy(buf, body.data(), body.size());
    buf[body.size()] = '\0';
    std::string text;
    char *bin = nullptr;
    int32_t binLen = 0;
    int rc = do_rq(&hdr, body.empty() ? nullptr : buf, (uint32_t)body.size(), text, &bin, &binLen);
    Answer a{rc,
             text,
             bin != nullptr ? std::string(bin, (size_t)binLen) : std::string(),
             bin != nullptr,
             buf,
             bin};
    free(bin);
    free(buf);
    return a;
}

// Reply helpers: a malloc'ed copy of bytes placed through the result outputs.
inline PeerReply ReplyBytes(const std::string &bytes, uint64_t size) {
    return [bytes, size](vesk_event *, void **result, uint64_t *out) {
        char *b = static_cast<char *>(malloc(bytes.size() + 1));
        memcpy(b, bytes.data(), bytes.size());
        b[bytes.size()] = '\0';
        *result = b;
        *out = size;
    };
}
inline PeerReply ReplyBytes(const std::string &bytes) {
    return ReplyBytes(bytes, bytes.size());
}

class ForwardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(init_vesk_ctx(), nullptr);
        am_cmd_handler_stop.store(0);
        P().Clear();
    }
    void TearDown() override {
        P().Clear();
        am_cmd_handler_stop.store(0);
    }
    static Peers &P() { return Peers::Get(); }
    LogCapture m_log;
};

#endif
