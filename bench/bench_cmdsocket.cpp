// Command round trips over the real command socket server (listener, thread
// per connection, framing, dispatch) beside a minimal AF_UNIX echo server
// that reads 68 bytes and writes 12, with the same connection patterns: one
// persistent connection per client, or one connection per request; 1 and 8
// clients. Each run reports p50 and p99 latency; BM_ThreadPerConnection is
// the cost of the thread that each connection gets.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd_handler.h"
#include "kv_agent_client.h"
#include "vesk_event.h"
#include "vesk_log.h"

namespace {

std::string g_dir;
std::string g_cmdPath, g_echoPath;
std::once_flag g_once;

void *EchoConnection(void *cell) {
    int fd = *static_cast<int *>(cell);
    free(cell);
    uint8_t hdr[68], rsp[12] = {};
    for (;;) {
        size_t got = 0;
        while (got < sizeof hdr) {
            ssize_t n = read(fd, hdr + got, sizeof hdr - got);
            if (n <= 0)
                goto done;
            got += (size_t)n;
        }
        memcpy(rsp, hdr + 4, 4); // the seq
        if (send(fd, rsp, sizeof rsp, MSG_NOSIGNAL) != (ssize_t)sizeof rsp)
            break;
    }
done:
    close(fd);
    return nullptr;
}

void EchoServer(int lfd) {
    for (;;) {
        int cfd = accept(lfd, nullptr, nullptr);
        if (cfd < 0)
            continue;
        int *cell = static_cast<int *>(malloc(sizeof(int)));
        *cell = cfd;
        pthread_t th;
        if (pthread_create(&th, nullptr, EchoConnection, cell) != 0) {
            free(cell);
            close(cfd);
            continue;
        }
        pthread_detach(th);
    }
}

void StartServers() {
    std::call_once(g_once, [] {
        char tmpl[] = "/tmp/vesk-bench-cmd-XXXXXX";
        g_dir = mkdtemp(tmpl);
        if (chdir(g_dir.c_str()) != 0)
            abort();
        vesk_log_mask = 0;
        if (init_vesk_ctx() == nullptr)
            abort();
        am_cmd_handler_stop.store(0);
        std::thread(am_cmd_handler).detach();
        g_cmdPath = g_dir + "/" KVAM_CMD_SOCKET;
        g_echoPath = g_dir + "/echo_socket";
        int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, g_echoPath.c_str(), sizeof addr.sun_path - 1);
        if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(lfd, 64) != 0)
            abort();
        std::thread(EchoServer, lfd).detach();
        for (int i = 0; i < 400 && access(g_cmdPath.c_str(), F_OK) != 0; ++i)
            usleep(5000);
    });
}

// Round trips on `path`; a new connection per request when !persistent.
void RoundTrips(benchmark::State &state, const std::string *path, int32_t code, bool persistent) {
    StartServers();
    std::vector<double> us;
    us.reserve(1 << 16);
    int fd = persistent ? kvagent::Connect(*path) : -1;
    uint32_t seq = 0;
    kvagent::Header h;
    h.code = code;
    h.vmId = "vm1";
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!persistent)
            fd = kvagent::Connect(*path);
        h.seq = ++seq;
        kvagent::Reply r;
        if (fd < 0 || !kvagent::SendRequest(fd, h, "") ||
            kvagent::ReadReply(fd, h.seq, r) != kvagent::ReplyStatus::kOk) {
            state.SkipWithError("no reply");
            break;
        }
        if (!persistent) {
            close(fd);
            fd = -1;
        }
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    if (fd >= 0)
        close(fd);
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}

void BM_Cmd10(benchmark::State &s) {
    RoundTrips(s, &g_cmdPath, 10, s.range(0) != 0);
}
void BM_Cmd7(benchmark::State &s) {
    RoundTrips(s, &g_cmdPath, 7, s.range(0) != 0);
}
void BM_Echo(benchmark::State &s) {
    RoundTrips(s, &g_echoPath, 10, s.range(0) != 0);
}

// range(0): 1 one persistent connection per client, 0 a connection per request.
BENCHMARK(BM_Echo)->ArgName("persistent")->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Cmd10)->ArgName("persistent")->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Cmd7)->ArgName("persistent")->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();

void *Nothing(void *) {
    return nullptr;
}

// What each connection pays for its own thread: create and end one.
void BM_ThreadPerConnection(benchmark::State &state) {
    for (auto _ : state) {
        pthread_t th;
        if (pthread_create(&th, nullptr, Nothing, nullptr) != 0) {
            state.SkipWithError("no thread");
            break;
        }
        pthread_join(th, nullptr);
    }
}
BENCHMARK(BM_ThreadPerConnection)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
