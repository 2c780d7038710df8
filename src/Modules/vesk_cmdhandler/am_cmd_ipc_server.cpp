// The command socket server: the listener of "am_cmd_socket", one detached
// thread per agent connection reading requests and writing replies, the
// registry of those threads and the hung-command watchdog that reads it.
#include "cmd_handler.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>

#include "vesk_log.h"
#include "vesk_time.h"

namespace {

// Guards activeCmdThreadMap. The map holds bare pointers to records on the connection threads'
// stacks, so the watchdog keeps this lock for its whole walk: no record can leave the map, and
// then its stack frame, while it is being read.
std::mutex procCmdThreadMutex;
std::map<uint32_t, cmd_thread_info *> activeCmdThreadMap;
// Connection threads from their creation to their last instruction in this
// library; stop waits for it to drop to 0.
std::atomic<int> g_liveConnections{0};

// The kernel's thread id is unique among live threads, so it can serve as the map key.
uint32_t OwnTid() {
    return (uint32_t)syscall(SYS_gettid);
}

// kEof is a peer that closed between two messages, kError a failed read or a message broken off
// midway. ServeOne ends the connection on both but logs only the second for a header.
enum class ReadEnd { kDone, kEof, kError };

// Reads exactly len bytes; EOF after some bytes counts as an error too.
ReadEnd ReadAll(int fd, void *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        // A stream read may deliver less than asked: for 10 bytes arriving as 4 and 6, got goes 0,
        // 4, 10.
        ssize_t n = read(fd, static_cast<char *>(buf) + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return got == 0 ? ReadEnd::kEof : ReadEnd::kError;
        // An expired SO_RCVTIMEO also lands here, as EAGAIN, so a silent peer ends its connection
        // instead of being retried.
        if (n < 0)
            return ReadEnd::kError;
        got += (size_t)n;
    }
    return ReadEnd::kDone;
}

// Writes every byte; a peer that has gone gives EPIPE, never SIGPIPE.
bool WriteAll(int fd, const void *buf, size_t len) {
    size_t put = 0;
    while (put < len) {
        ssize_t n = send(fd, static_cast<const char *>(buf) + put, len - put, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        put += (size_t)n;
    }
    return true;
}

// One request read whole, dispatched and answered; false ends the
// connection.
bool ServeOne(int fd, cmd_thread_info &info) {
    // Control runs header, body, do_rq, reply header, reply body. The stream has no markers
    // between messages, so each step must consume or send its exact length for the next request to
    // be found.
    KvAmRqHdr hdr;
    memset(&hdr, 0, sizeof hdr);
    switch (ReadAll(fd, &hdr, sizeof hdr)) {
    case ReadEnd::kDone:
        break;
    case ReadEnd::kEof:
        return false;
    case ReadEnd::kError:
        VESK_LOG(3, "[AMCMDIPC] agent/log disconnect");
        return false;
    }
    // The clock starts once the header is in: waiting for a request does not count as age, reading
    // its body does. The watchdog reads both fields from another thread, hence the atomic stores.
    info.requestTime.store(VESKTimeGetTimeStampNS());
    info.code.store(hdr.code);
    // The id comes from the peer and may fill its field, so the terminator is forced before anyone
    // uses it as a string.
    hdr.vm_id[KVAM_VM_ID_LEN - 1] = '\0';

    char *body = nullptr;
    if (hdr.data_len != 0) {
        // The limit is tested before allocating. An oversized length leaves body null and takes
        // the same exit as a failed malloc. The extra byte holds the terminator: 10 bytes of data
        // get 11, with body[10] set to 0.
        if (hdr.data_len <= kMaxRequestBody)
            body = static_cast<char *>(malloc((size_t)hdr.data_len + 1));
        if (body == nullptr || ReadAll(fd, body, hdr.data_len) != ReadEnd::kDone) {
            VESK_LOG(3, "[AMCMDIPC] request read body failed");
            free(body);
            return false;
        }
        // Whoever reads the body as text stops here.
        body[hdr.data_len] = '\0';
    }

    std::string text;
    // do_rq may answer through text or through this buffer. The buffer is released with free
    // below, so it has to come from malloc.
    char *bin = nullptr;
    int32_t binLen = 0;
    int32_t result = -1;
    // An exception that escaped a thread's start function would terminate the whole process, so a
    // failing request is turned into result -1 and the connection goes on.
    try {
        result = do_rq(&hdr, body, hdr.data_len, text, &bin, &binLen);
    } catch (const std::exception &e) {
        VESK_LOG(3, "[AMCMDIPC] request %d failed: %s", hdr.code, e.what());
        result = -1;
        text.clear();
    }
    free(body);

    KvAmRspHdr rsp;
    rsp.seq = hdr.seq;
    rsp.result = result;
    // Text wins over binary: with 12 bytes of text and a binLen of 40, 12 is announced. The body
    // below is chosen in the same order.
    rsp.data_len = !text.empty() ? (uint32_t)text.size() : (binLen > 0 ? (uint32_t)binLen : 0);
    bool ok = WriteAll(fd, &rsp, sizeof rsp);
    if (!ok) {
        VESK_LOG(3, "[AMCMDIPC] write rsp len failed");
    } else if (result == 0) {
        if (!text.empty()) {
            ok = WriteAll(fd, text.data(), text.size());
            if (!ok)
                VESK_LOG(3, "[AMCMDIPC] write rsp body failed with utf8");
        } else if (binLen > 0 && bin != nullptr) {
            ok = WriteAll(fd, bin, (size_t)binLen);
            if (!ok)
                VESK_LOG(3, "[AMCMDIPC] write rsp body failed with binary data");
        }
    }
    free(bin);
    // Zero marks the connection as idle for the watchdog. It is stored after the reply is out, so
    // a write that blocks on a slow peer still counts towards the request's age.
    info.requestTime.store(0);
    // A reply cut short leaves the stream out of step: end the connection.
    return ok;
}

int OpenListener() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        VESK_LOG(3, "[AMCMDIPC] Error on socket creation: ");
        return -1;
    }
    // Linux gives the socket file the mode of the socket: owner only, and
    // the process-wide umask stays untouched.
    if (fchmod(fd, 0600) != 0)
        VESK_LOG(3, "[AMCMDIPC] Error on socket mode: %s", strerror(errno));
    // bind fails when the path already exists, so a socket left by an earlier run is removed
    // first. lstat with S_ISSOCK leaves a regular file or a symbolic link at that path alone.
    struct stat st;
    if (lstat(KVAM_CMD_SOCKET, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(KVAM_CMD_SOCKET);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, KVAM_CMD_SOCKET, sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        VESK_LOG(3, "[AMCMDIPC] Error on socket bind: ");
    } else {
        // An owner-only socket admits the configured agent only when the
        // agent owns it; the daemon's own uid passes the peer check anyway.
        int64_t agent = cmd_handler_agent_uid.load();
        // A negative uid means that no agent is configured. Passing -1 as the group leaves the
        // group unchanged.
        if (agent >= 0 && (uid_t)agent != geteuid() &&
            lchown(KVAM_CMD_SOCKET, (uid_t)agent, (gid_t)-1) != 0)
            VESK_LOG(3, "[AMCMDIPC] Error on socket owner for agent uid %lld: %s", (long long)agent,
                     strerror(errno));
    }
    listen(fd, 5);
    return fd;
}

// Takes over cfd: the new thread closes it, or the failure paths here do. The number travels in a
// heap cell because this function may have returned before the thread reads it.
void StartConnection(int cfd) {
    int *cell = static_cast<int *>(malloc(sizeof(int)));
    if (cell == nullptr) {
        close(cfd);
        return;
    }
    *cell = cfd;
    // Counted before the thread exists. Otherwise cmd_handler_wait_connections could see 0 while a
    // thread is just starting, or a short connection could decrement first.
    g_liveConnections.fetch_add(1);
    pthread_t th;
    if (pthread_create(&th, nullptr, processRequest, cell) != 0) {
        g_liveConnections.fetch_sub(1);
        free(cell);
        close(cfd);
        return;
    }
    pthread_detach(th);
}

} // namespace

// Decides by the uid the kernel recorded for the peer, not by anything the peer sends. With the
// daemon running as 0 and the agent set to 1001, uids 0 and 1001 pass and 1000 is refused;
// unreadable credentials are refused too.
bool cmd_handler_peer_allowed(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        VESK_LOG(2, "[AMCMDIPC] Refused connection fd=%d: no peer credentials, %s(%d)", fd,
                 strerror(errno), errno);
        return false;
    }
    int64_t agent = cmd_handler_agent_uid.load();
    if (cred.uid == geteuid() || (agent >= 0 && (int64_t)cred.uid == agent))
        return true;
    VESK_LOG(2, "[AMCMDIPC] Refused connection fd=%d from uid=%u pid=%d", fd, (unsigned)cred.uid,
             (int)cred.pid);
    return false;
}

// Runs until am_cmd_handler_stop becomes non-zero, which it notices within about half a second. It
// does not wait for the connection threads; cmd_handler_wait_connections does that.
void am_cmd_handler() {
    int lfd = OpenListener();
    while (am_cmd_handler_stop.load() == 0) {
        // Set and time-out are rebuilt on every pass because select overwrites both on Linux.
        // Without a listener the set is empty and select only sleeps, so the loop still waits for
        // the stop flag.
        fd_set set;
        FD_ZERO(&set);
        if (lfd >= 0)
            FD_SET(lfd, &set);
        struct timeval tv = {0, 500000};
        int n = select(lfd >= 0 ? lfd + 1 : 0, &set, nullptr, nullptr, &tv);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            continue;
        int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            VESK_LOG(3, "[AMCMDIPC] Invalid fd=%d from accept(), %s(%d)", cfd, strerror(errno),
                     errno);
            continue;
        }
        // The peer is checked before a thread is started and before a byte of its data is read.
        if (!cmd_handler_peer_allowed(cfd)) {
            close(cfd);
            continue;
        }
        struct timeval rcv = {kReceiveTimeoutSec, 0};
        if (setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0)
            VESK_LOG(3, "[AMCMDIPC] Set socket option (SO_RCVTIMEO) for fd=%d failed: %s(%d)", cfd,
                     strerror(errno), errno);
        StartConnection(cfd);
    }
    // The socket file stays behind; the next OpenListener removes it.
    if (lfd >= 0)
        close(lfd);
}

// Stores the pointer only, so info must stay valid until cmd_thread_unregister has returned for
// the same tid.
void cmd_thread_register(uint32_t tid, cmd_thread_info *info) {
    std::lock_guard<std::mutex> lock(procCmdThreadMutex);
    activeCmdThreadMap[tid] = info;
}

void cmd_thread_unregister(uint32_t tid) {
    std::lock_guard<std::mutex> lock(procCmdThreadMutex);
    activeCmdThreadMap.erase(tid);
}

size_t cmd_thread_count() {
    std::lock_guard<std::mutex> lock(procCmdThreadMutex);
    return activeCmdThreadMap.size();
}

// Owns fd and closes it on every path. The plain fields of info are filled before registration,
// since the watchdog may read them as soon as the record is in the map.
void cmd_handler_serve_connection(int fd) {
    cmd_thread_info info;
    info.createdTime = VESKTimeGetTimeStampNS();
    info.lwp = OwnTid();
    // The precision pads to five digits: fd 12 becomes CMDFD_00012.
    snprintf(info.name, sizeof info.name, "CMDFD_%.05d", fd);
    try {
        cmd_thread_register(info.lwp, &info);
    } catch (const std::bad_alloc &) {
        VESK_LOG(3, "[AMCMDIPC] no memory to register fd=%d", fd);
        close(fd);
        return;
    }
    while (ServeOne(fd, info)) {
    }
    // Must come before the return, as info lives in this stack frame and the map still points to
    // it.
    cmd_thread_unregister(info.lwp);
    close(fd);
}

void *processRequest(void *cell) {
    int fd = *static_cast<int *>(cell);
    free(cell);
    cmd_handler_serve_connection(fd);
    // Has to stay the last step: once the count is 0, whoever waits for it may go on with the
    // stop.
    g_liveConnections.fetch_sub(1);
    return nullptr;
}

// Polls in steps of 10 ms, so the limit is rounded up: 25 gives up after three sleeps, at waited
// 30. With 0 it only reports whether connections are live now.
bool cmd_handler_wait_connections(int timeoutMs) {
    for (int waited = 0; g_liveConnections.load() > 0; waited += 10) {
        if (waited >= timeoutMs)
            return false;
        usleep(10 * 1000);
    }
    return true;
}

void get_vesk_ipc_cmd_thread_info(cmd_handler_ipc_info_t *info) {
    uint64_t now = VESKTimeGetTimeStampNS();
    int32_t limitSec = vesk_ipc_conn_timeout.load();
    // Widened before multiplying, since 30 seconds are already 30000000000 ns. A negative time-out
    // becomes a huge unsigned limit that no age exceeds.
    uint64_t limit = (uint64_t)((int64_t)limitSec * 1000000000LL);
    memset(info, 0, sizeof *info);
    std::lock_guard<std::mutex> lock(procCmdThreadMutex);
    info->numOfActiveCmdThreads = (int64_t)activeCmdThreadMap.size();
    int summaryLevel = 5;
    for (const auto &entry : activeCmdThreadMap) {
        const cmd_thread_info *t = entry.second;
        // The age runs from the start of the request being served; an idle
        // connection ends on its own after its receive time-out.
        uint64_t started = t->requestTime.load();
        uint64_t age = 0;
        if (started != 0) {
            // now was taken before the lock, so a request may have started since. The clock is
            // read again, and if it is still not ahead the age becomes 0 instead of wrapping
            // round.
            if (started >= now) {
                uint64_t fresh = VESKTimeGetTimeStampNS();
                VESK_LOG(4, "Warning: Get a new currentTime. %ju (ns) -> %ju (ns)", (uintmax_t)now,
                         (uintmax_t)fresh);
                now = fresh;
            }
            age = now > started ? now - started : 0;
        }
        int32_t code = t->code.load();
        bool over = started != 0 && age > limit;
        // Codes 18 and 30 are counted as over time but never ask for a restart. With a limit of 30
        // s and an age of 45 s, code 7 gives level 2 and a restart, code 18 gives level 4 and
        // none.
        bool restart = over && code != 18 && code != 30;
        int level = 7;
        if (over) {
            info->numOfActiveCmdThreadsOverTimeout++;
            level = restart ? 2 : 4;
            summaryLevel = level;
        }
        if (restart)
            info->shouldRestart = 1;
        VESK_LOG(level,
                 "[CmdHandler] Cmd processing thread[0x%X] name=%s, code=%d, createdTime=%ju "
                 "(ns), liveTime=%ju (ns), timedout=%d, shouldRestart=%d",
                 t->lwp, t->name, code, (uintmax_t)t->createdTime, (uintmax_t)age, over ? 1 : 0,
                 restart ? 1 : 0);
    }
    if (info->numOfActiveCmdThreads > 0)
        VESK_LOG(summaryLevel,
                 "[CmdHandler] IPC info summary: conn_timeout=%d, numOfActiveCmdThreads=%jd, "
                 "numOfActiveCmdThreadsOverTimeout=%jd, shouldRestart=%d",
                 limitSec, (intmax_t)info->numOfActiveCmdThreads,
                 (intmax_t)info->numOfActiveCmdThreadsOverTimeout, info->shouldRestart);
}

// The answer is the flag in event->result, which must have room for four bytes. The return value
// only tells whether it could be written, not whether a restart is wanted.
int handle_check_cmd_thread_status(vesk_event *event) {
    if (event == nullptr || event->result == nullptr)
        return -1;
    cmd_handler_ipc_info_t info;
    get_vesk_ipc_cmd_thread_info(&info);
    uint32_t flag = (uint32_t)info.shouldRestart;
    memcpy(event->result, &flag, sizeof flag);
    if (flag != 0)
        VESK_LOG(2, "[CmdHandler] Forced to restart VESK since one of IPC thread is over timeout.");
    return 0;
}

void printRQ(const KvAmRqHdr *hdr) {
    char hex[1024];
    size_t at = 0;
    hex[0] = '\0';
    // A byte adds at most two digits, so a margin of three leaves room for the terminator. The
    // cast matters: a negative char would be widened and print as eight digits.
    for (size_t i = 0; i < KVAM_VM_ID_LEN && hdr->vm_id[i] != '\0' && at + 3 < sizeof hex; ++i)
        at += (size_t)snprintf(hex + at, sizeof hex - at, "%X", (unsigned char)hdr->vm_id[i]);
    VESK_LOG(3, "[AMCMDIPC] --------------------version=%d", (int)hdr->version);
    VESK_LOG(3, "[AMCMDIPC] --------------------seq=%d", (int)hdr->seq);
    VESK_LOG(3, "[AMCMDIPC] --------------------code=%d", hdr->code);
    VESK_LOG(3, "[AMCMDIPC] --------------------data_len=%d", (int)hdr->data_len);
    VESK_LOG(3, "[AMCMDIPC] --------------------is_global=%d",
             (hdr->flags & KVAM_IS_GLOBAL_FLAG) != 0 ? 1 : 0);
    VESK_LOG(3, "[AMCMDIPC] --------------------vm_id=%s", hex);
}
