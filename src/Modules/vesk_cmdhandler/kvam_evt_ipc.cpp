// The event socket client: lazy connection per channel, one recursive mutex
// over connect, numbering, both writes and the close after a failure.
#include "kvam_evt_ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "am_event.h"
#include "cmd_handler.h"
#include "vesk_log.h"

namespace {

// Also the value that kvam_evt_set_io_timeout_ms falls back to for zero or a negative argument.
constexpr int kDefaultIoTimeoutMs = 30000;

// The name is both the key callers pass and the end of the socket's file name. An fd of -1 means
// not connected.
struct Channel {
    const char *name;
    int fd;
};

// Module-wide, never freed: the channels stay connected between events.
Channel g_channels[] = {{"am", -1}, {"ac", -1}};
// Shared by both channels and guarded by g_evtMutex, so the numbers seen on one channel can have
// gaps.
uint32_t g_seq = 0;
// Recursive because kvamipc_evt_sync holds it while calling kvam_evt_connect, which locks it
// again; a plain mutex would deadlock there.
std::recursive_mutex g_evtMutex;
std::atomic<int> g_ioTimeoutMs{kDefaultIoTimeoutMs};

Channel *FindChannel(const char *name) {
    if (name == nullptr)
        return nullptr;
    for (Channel &c : g_channels)
        if (strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

// Changes only O_NONBLOCK and keeps the other status flags. If they cannot be read, the mode stays
// as it was.
void SetBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return;
    fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

void SetTimeouts(int fd) {
    // The value is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    int ms = g_ioTimeoutMs.load();
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        VESK_LOG(3, "[AMEVENTIPC] setsockopt() SO_RCVTIMEO failed: %s", strerror(errno));
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        VESK_LOG(3, "[AMEVENTIPC] setsockopt() SO_SNDTIMEO failed: %s", strerror(errno));
}

// Detections carry paths, user names and hashes: only the daemon's own uid
// or the configured agent uid may listen for them.
bool ListenerAllowed(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    // On the connecting side of a Unix socket, SO_PEERCRED reports the credentials the listener
    // had when it called listen.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        VESK_LOG(3, "[AMEVENTIPC] getsockopt() SO_PEERCRED failed: %s", strerror(errno));
        return false;
    }
    // The test for a non-negative agent keeps -1 from matching anyone. Root gets no exception: uid
    // 0 passes only if the daemon runs as root or 0 is the configured uid.
    int64_t agent = cmd_handler_agent_uid.load();
    if (cred.uid == geteuid() || (agent >= 0 && static_cast<int64_t>(cred.uid) == agent))
        return true;
    VESK_LOG(3, "[AMEVENTIPC] event socket listener refused: uid=%u pid=%d", (unsigned)cred.uid,
             (int)cred.pid);
    return false;
}

// Can be called on a closed channel. Resetting fd makes the next kvam_evt_connect open a new
// socket and prevents a second close of a reused number.
void CloseChannel(Channel &c) {
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
}

void FillHeader(KvAmEvtHdr &h, const char *vmId, int32_t type, uint32_t len) {
    // Clearing the whole header keeps stray stack bytes off the socket and supplies the NUL that
    // the strncpy below relies on.
    memset(&h, 0, sizeof h);
    h.version = 1;
    h.code = type;
    if (vmId != nullptr) {
        // NUL-padded, the last byte always NUL.
        strncpy(h.vm_id, vmId, KVAM_VM_ID_LEN - 1);
    } else {
        h.flags = KVAM_IS_GLOBAL_FLAG;
    }
    h.data_len = len;
}

int SendText(const char *vmId, int32_t type, const char *text, const char *channel) {
    // The terminator is not counted or sent. Null or empty text gives length 0 and so an event
    // with a header only.
    size_t n = text != nullptr ? strlen(text) : 0;
    return kvamipc_evt_sync(vmId, type, text, static_cast<uint32_t>(n), channel);
}

// The body is printed before the lock is taken.
int SendRecord(const char *vmId, int32_t type, const KvaCore::XMLObject &record) {
    std::string xml;
    record.PrintTo(xml, 0, false);
    return kvamipc_evt_sync(vmId, type, xml.data(), static_cast<uint32_t>(xml.size()), "am");
}

} // namespace

// The channel keeps ownership of the returned descriptor, so callers must not close it.
int kvam_evt_connect(const char *channel) {
    std::lock_guard<std::recursive_mutex> lock(g_evtMutex);
    Channel *c = FindChannel(channel);
    if (c == nullptr) {
        VESK_LOG(3, "[AMEVENTIPC] unknown event channel %s", channel != nullptr ? channel : "");
        return -1;
    }
    // A stored descriptor is returned untested. A peer that has gone shows up in the next write,
    // and kvamipc_evt_sync then closes the channel and reconnects.
    if (c->fd >= 0)
        return c->fd;

    // The path is relative, so it depends on the daemon's working directory at the time of the
    // call.
    std::string path = std::string("../event_socket_") + c->name;
    // SOCK_CLOEXEC keeps the connection from being inherited by programs the daemon executes.
    c->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        VESK_LOG(3, "[AMEVENTIPC] amsocket connect failed errno=%d %s", errno, strerror(errno));
        c->fd = -1;
        return -1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking during the connect, so a full listen queue returns an error to the loop below
    // instead of holding the caller and the mutex without limit.
    SetBlocking(c->fd, false);

    // With whole seconds, a start at 100 sets the deadline to 101. The first failure sleeps 1.1 s,
    // later ones 0.1 s while the clock still reads 101, and a failure at 102 gives up.
    time_t deadline = time(nullptr) + 1;
    int err = 0;
    for (;;) {
        if (connect(c->fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 ||
            errno == EISCONN) {
            // Back to blocking before use: the send time-out acts only on blocking sends, and
            // do_write would treat a momentarily full buffer as a failure.
            SetBlocking(c->fd, true);
            SetTimeouts(c->fd);
            if (!ListenerAllowed(c->fd)) {
                // No system call failed here, so the error is set by hand for the shared log line
                // and close below the loop.
                err = EACCES;
                break;
            }
            VESK_LOG(3, "[AMEVENTIPC] 2 connect to amsocket fd=%d on %s", c->fd, path.c_str());
            return c->fd;
        }
        err = errno;
        // Nobody listens or the socket file does not exist. This ends the attempt at once, so
        // events are not delayed by a second each while the agent is down.
        if (err == ECONNREFUSED || err == ENOENT)
            break;
        time_t now = time(nullptr);
        if (now > deadline)
            break;
        long left = static_cast<long>(deadline - now);
        VESK_LOG(3, "[AMEVENTIPC] retry connect to amsocket %ld seconds left", left);
        struct timeval tv;
        tv.tv_sec = left;
        tv.tv_usec = 100 * 1000;
        // Without descriptors select is just a sleep. The time is rebuilt on each pass because
        // Linux overwrites it.
        select(0, nullptr, nullptr, nullptr, &tv);
    }
    VESK_LOG(3, "[AMEVENTIPC] amsocket connect failed errno=%d %s", err, strerror(err));
    CloseChannel(*c);
    return -1;
}

// Returns the size of the last send, not the total: a 68-byte header sent as 40 and then 28
// returns 28. Callers may rely only on the sign.
int do_write(int fd, const void *buf, int64_t len) {
    if (len < 1)
        return 0;
    const char *p = static_cast<const char *>(buf);
    int64_t left = len;
    ssize_t n = 0;
    while (left > 0) {
        // MSG_NOSIGNAL: an agent that closed gives EPIPE and the retry rule,
        // not the broken-pipe signal that would end the daemon.
        n = send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // Part of the data may already be out, so the caller has to drop the connection. An
        // expired send time-out also ends here, as -1.
        if (n <= 0)
            return static_cast<int>(n);
        if (n < left)
            VESK_LOG(3, "[AMEVENTIPC] evt_sync() write: %d <= %d", (int)n, (int)left);
        p += n;
        left -= n;
    }
    return static_cast<int>(n);
}

// Same return convention as do_write; 0 also means that the peer closed before all bytes came.
int do_read(int fd, void *buf, int64_t len) {
    if (len < 1)
        return 0;
    char *p = static_cast<char *>(buf);
    int64_t left = len;
    ssize_t n = 0;
    while (left > 0) {
        n = recv(fd, p, static_cast<size_t>(left), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return static_cast<int>(n);
        p += n;
        left -= n;
    }
    return static_cast<int>(n);
}

int kvamipc_evt_sync(const char *vmId, int32_t type, const void *body, uint32_t len,
                     const char *channel) {
    KvAmEvtHdr hdr;
    // A null body forces the length to 0 whatever len says, so the header does not announce bytes
    // that never follow.
    FillHeader(hdr, vmId, type, body != nullptr ? len : 0);
    const char *who = vmId != nullptr ? vmId : "global";
    int last = -1;
    // The second attempt is for a stored connection that died since the last event: the first
    // failure closes it and the next pass connects afresh.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Held over header and body so that events from two threads cannot interleave on the
        // stream. It is released between the attempts.
        std::lock_guard<std::recursive_mutex> lock(g_evtMutex);
        int fd = kvam_evt_connect(channel);
        if (fd == -1) {
            VESK_LOG(3, "[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s",
                     type, (int)g_seq, who);
            // Failing to connect on the first pass is final. On the second pass the result of the
            // earlier failed write is returned instead.
            return attempt == 0 ? -1 : last;
        }
        // Taken after the connect, so an event without a connection uses no number. A retry takes
        // a new one: an event that failed as 7 goes out as 8.
        hdr.seq = g_seq++;
        int r = do_write(fd, &hdr, sizeof hdr);
        if (r <= 0) {
            int e = errno;
            VESK_LOG(3, "[AMEVENTIPC] evt_sync() write evt_hdr failed: seq=%d,errno=%d(%s)",
                     (int)hdr.seq, e, strerror(e));
        } else if (hdr.data_len == 0) {
            return r;
        } else {
            r = do_write(fd, body, hdr.data_len);
            if (r > 0)
                return r;
            int e = errno;
            VESK_LOG(3, "[AMEVENTIPC] evt_sync() write evt_body failed: seq=%d, errno=%d(%s)",
                     (int)hdr.seq, e, strerror(e));
        }
        last = r;
        // After a failed write the stream may end inside a record, so it cannot be used further.
        // The lookup cannot be null, because the connect above succeeded with the same name.
        CloseChannel(*FindChannel(channel));
        if (attempt == 1)
            VESK_LOG(3, "[AMEVENTIPC] Could not send event - event_code: %d, seq: %d, uuid: %s",
                     type, (int)hdr.seq, who);
    }
    return last;
}

int kvam_agentEvent(const char *vmId, const char *text, const char *channel) {
    return SendText(vmId, KVAM_EVT_AGENT_EVENT, text, channel);
}

// The null id makes this a global event, with the global flag set and vm_id left zero.
int kvam_agentSysEvent(const char *text) {
    return SendText(nullptr, KVAM_EVT_AGENT_EVENT, text, "am");
}

int kvam_amEvent(const char *vmId, const KvaPluginAm::CSqlAmEvent &record) {
    return SendRecord(vmId, KVAM_EVT_AM_EVENT, record);
}

int kvam_imEvents(const char *vmId, const KvaCore::XMLObject &record) {
    return SendRecord(vmId, KVAM_EVT_IM_EVENTS, record);
}

// Completion is told by the header alone; there is no body.
int kvam_im_scan_complete(const char *vmId) {
    return kvamipc_evt_sync(vmId, KVAM_EVT_IM_SCAN_COMPLETE, nullptr, 0, "am");
}

int kvam_acEvent(const char *vmId, const void *bytes, uint32_t len) {
    return kvamipc_evt_sync(vmId, KVAM_EVT_AC_EVENT, bytes, len, "ac");
}

int kvam_ac_scan_complete(const char *vmId) {
    return kvamipc_evt_sync(vmId, KVAM_EVT_AC_SCAN_COMPLETE, nullptr, 0, "ac");
}

// Goes over "am", unlike the two senders above, and the caller supplies the event type.
int kvam_ac_inv_report(const char *vmId, int32_t code, const void *bytes, uint32_t len) {
    return kvamipc_evt_sync(vmId, code, bytes, len, "am");
}

int kvam_rtimEvent(const char *vmId, const void *bytes, uint32_t len) {
    return kvamipc_evt_sync(vmId, KVAM_EVT_RTIM_EVENT, bytes, len, "am");
}

int kvam_bmEvent(const char *vmId, const KvaCore::XMLObject &record) {
    return SendRecord(vmId, KVAM_EVT_BM_EVENT, record);
}

int kvam_imEvent2(const char *vmId, int32_t code, const void *bytes, uint32_t len) {
    return kvamipc_evt_sync(vmId, code, bytes, len, "am");
}

int kvam_suspiciousEvent(const char *vmId, const char *json) {
    return SendText(vmId, KVAM_EVT_SUSPICIOUS_EVENT, json, "am");
}

// Affects only connections made afterwards, since SetTimeouts runs once per connect.
int kvam_evt_set_io_timeout_ms(int ms) {
    return g_ioTimeoutMs.exchange(ms > 0 ? ms : kDefaultIoTimeoutMs);
}

int kvam_evt_channel_fd(const char *channel) {
    std::lock_guard<std::recursive_mutex> lock(g_evtMutex);
    Channel *c = FindChannel(channel);
    return c != nullptr ? c->fd : -1;
}

// Does not shut the client down: the next event simply connects again.
void kvam_evt_close_channels() {
    std::lock_guard<std::recursive_mutex> lock(g_evtMutex);
    for (Channel &c : g_channels)
        CloseChannel(c);
}
