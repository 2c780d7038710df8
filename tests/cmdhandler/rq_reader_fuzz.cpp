// libFuzzer target: the bytes an agent sends on one connection, read by the
// real connection reader (header and body framing) and dispatched by do_rq,
// with the replies drained on the other end.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cmd_handler.h"
#include "vesk_event.h"

namespace {

void Drain(int fd) {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = init_vesk_ctx() != nullptr;
    if (!ready)
        abort();
    am_cmd_handler_stop.store(0);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    std::thread drain(Drain, sv[0]);
    // The whole input is written first (a writer thread keeps a large input
    // from filling the buffer), then the agent's side of writing is closed.
    std::thread writer([&] {
        size_t put = 0;
        while (put < size) {
            ssize_t n = send(sv[0], data + put, size - put, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            put += (size_t)n;
        }
        shutdown(sv[0], SHUT_WR);
    });
    cmd_handler_serve_connection(sv[1]); // closes sv[1]
    writer.join();
    drain.join();
    close(sv[0]);
    while (gpointer ev = g_async_queue_try_pop(get_vesk_ctx()->core_queue))
        vesk_event_release(static_cast<vesk_event *>(ev));
    return 0;
}
