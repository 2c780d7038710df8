// The agent stand-in's wire code (see kv_agent_client.h).
#include "kv_agent_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>

namespace kvagent {

namespace {

// Carries requests, replies and events over Unix stream sockets. A request passes through Connect,
// SendRequest and ReadReply on one descriptor; ListenLoop works in the other direction, accepting
// on the sockets of ListenChannel, checking peers with PeerAllowed and decoding frames of the same
// header layout. Numbers are copied at fixed offsets in host byte order, so both ends must share
// it. ReadAll and WriteAll hide short transfers from the other functions.
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, sizeof v); // host byte order
}

uint32_t Get32(const uint8_t *b, size_t at) {
    uint32_t v;
    memcpy(&v, b + at, sizeof v);
    return v;
}

// kEof is a close before the first byte; a close in the middle of an item is kError, because the
// peer cut it short.
enum class ReadEnd { kDone, kEof, kError };

// A stream read may return less than asked, so a 12-byte reply that arrives as 5 and 7 bytes takes
// two rounds. A read error gives kError even when nothing has arrived yet, and a len of 0 gives
// kDone without reading.
ReadEnd ReadAll(int fd, void *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, static_cast<char *>(buf) + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return got == 0 ? ReadEnd::kEof : ReadEnd::kError;
        if (n < 0)
            return ReadEnd::kError;
        got += (size_t)n;
    }
    return ReadEnd::kDone;
}

std::string Hex(const std::vector<uint8_t> &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

} // namespace

std::vector<uint8_t> EncodeHeader(const Header &h) {
    std::vector<uint8_t> b(kHeaderSize, 0);
    Put32(b, kOffVersion, h.version);
    Put32(b, kOffSeq, h.seq);
    Put32(b, kOffCode, (uint32_t)h.code);
    // At most 47 bytes are copied into a field that starts as zeros, so its last byte stays NUL.
    memcpy(b.data() + kOffVmId, h.vmId.data(), std::min(h.vmId.size(), kVmIdSize - 1));
    Put32(b, kOffDataLen, h.dataLen);
    Put32(b, kOffFlags, h.flags);
    return b;
}

// The vm id is bounded by strnlen, as a peer may fill the full 48 bytes and leave no NUL.
Header DecodeHeader(const uint8_t *bytes) {
    Header h;
    h.version = Get32(bytes, kOffVersion);
    h.seq = Get32(bytes, kOffSeq);
    h.code = (int32_t)Get32(bytes, kOffCode);
    h.vmId.assign(reinterpret_cast<const char *>(bytes + kOffVmId),
                  strnlen(reinterpret_cast<const char *>(bytes + kOffVmId), kVmIdSize));
    h.dataLen = Get32(bytes, kOffDataLen);
    h.flags = Get32(bytes, kOffFlags);
    return h;
}

int Connect(const std::string &path) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The copy below includes the NUL: with Linux's 108-byte sun_path the longest accepted path is
    // 107 bytes.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The daemon's socket file appears at bind, a moment before it listens:
    // a refusal in that moment is tried again, for 2 s at most (a stale file
    // refuses as long).
    for (int waitedMs = 0;; waitedMs += 10) {
        // A new socket for each try, since the state of one whose connect failed is unspecified.
        // Tries run at waitedMs 0, 10 and so on to 2000, so there are 201 at most.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        // Saved before close, which may change errno; callers print the reason from it.
        int e = errno;
        close(fd);
        if (e != ECONNREFUSED || waitedMs >= 2000) {
            errno = e;
            return -1;
        }
        usleep(10 * 1000);
    }
}

// MSG_NOSIGNAL turns a send to a closed peer into false with EPIPE, where SIGPIPE would by default
// end the process. The script mode relies on that to connect again.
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

// The header is a copy because dataLen is overwritten here, whatever the caller put in it. With
// announceLen 100 and sendBodyBytes 10 on a 50-byte body, the header says 100 and 10 bytes follow.
bool SendRequest(int fd, Header h, const std::string &body, const SendKnobs &knobs) {
    h.dataLen = knobs.announceLen >= 0 ? (uint32_t)knobs.announceLen : (uint32_t)body.size();
    std::vector<uint8_t> hdr = EncodeHeader(h);
    if (knobs.splitHeader) {
        // Byte 30 lies inside the vm id field (12 to 59), so the first write ends in the middle of
        // a field; the other 38 bytes follow after 50 ms.
        if (!WriteAll(fd, hdr.data(), 30))
            return false;
        usleep(50 * 1000);
        if (!WriteAll(fd, hdr.data() + 30, hdr.size() - 30))
            return false;
    } else if (!WriteAll(fd, hdr.data(), hdr.size())) {
        return false;
    }
    size_t n =
        knobs.sendBodyBytes >= 0 ? std::min((size_t)knobs.sendBodyBytes, body.size()) : body.size();
    return n == 0 || WriteAll(fd, body.data(), n);
}

// The seq is checked before the body is touched. After a mismatch the body's bytes are still on
// the stream, so the connection cannot carry another exchange, though reply already holds the
// header's numbers.
ReplyStatus ReadReply(int fd, uint32_t expectSeq, Reply &reply) {
    uint8_t b[kReplySize];
    switch (ReadAll(fd, b, sizeof b)) {
    case ReadEnd::kDone:
        break;
    case ReadEnd::kEof:
        return ReplyStatus::kClosed;
    case ReadEnd::kError:
        return ReplyStatus::kMalformed;
    }
    reply.seq = Get32(b, kOffReplySeq);
    reply.result = (int32_t)Get32(b, kOffReplyResult);
    reply.dataLen = Get32(b, kOffReplyDataLen);
    reply.body.clear();
    if (reply.seq != expectSeq)
        return ReplyStatus::kMalformed;
    // A failed request announces a length but sends no body.
    if (reply.result != 0 || reply.dataLen == 0)
        return ReplyStatus::kOk;
    // Checked before resize, so a wrong length cannot ask for close to 4 GiB of memory.
    if (reply.dataLen > kMaxReplyBody)
        return ReplyStatus::kMalformed;
    reply.body.resize(reply.dataLen);
    return ReadAll(fd, reply.body.data(), reply.body.size()) == ReadEnd::kDone
               ? ReplyStatus::kOk
               : ReplyStatus::kMalformed;
}

// The daemon's own result is not looked at: 0 may come with a non-zero reply.result.
int RequestOnce(const std::string &socketPath, const Header &h, const std::string &body,
                Reply &reply) {
    int fd = Connect(socketPath);
    if (fd < 0)
        return 2;
    bool ok = SendRequest(fd, h, body) && ReadReply(fd, h.seq, reply) == ReplyStatus::kOk;
    close(fd);
    return ok ? 0 : 2;
}

// Codes not listed are printed in hex, so a further code with a text reply needs its case here.
bool ReplyIsText(int32_t code) {
    switch (code) {
    case 1:
    case 5:
    case 7:
    case 10:
    case 18:
    case 22:
    case 25:
    case 31:
    case 32:
    case 40:
    case 47:
    case 48:
        return true;
    default:
        return false;
    }
}

// The first line shows the announced data_len even when a failed result came without a body. The
// three bytes "hi" and NUL print as data_len 3 and then hi.
std::string FormatReply(int32_t code, const Reply &reply) {
    char head[96];
    snprintf(head, sizeof head, "result %d data_len %u\n", reply.result, reply.dataLen);
    std::string out = head;
    if (reply.body.empty())
        return out;
    if (ReplyIsText(code)) {
        // A text + NUL reply counts its NUL; the text is printed without it.
        size_t n = reply.body.size();
        if (reply.body[n - 1] == 0)
            --n;
        out.append(reinterpret_cast<const char *>(reply.body.data()), n);
        out += "\n";
    } else {
        out += "hex " + Hex(reply.body) + "\n";
    }
    return out;
}

// Uses the credentials the kernel recorded when the connection was made. If they cannot be read,
// uid and pid stay untouched, so ListenLoop presets them to 0.
bool PeerAllowed(int fd, int64_t peerUid, uid_t *uid, pid_t *pid) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    if (uid != nullptr)
        *uid = cred.uid;
    if (pid != nullptr)
        *pid = cred.pid;
    return cred.uid == geteuid() || (peerUid >= 0 && (int64_t)cred.uid == peerUid);
}

int ListenChannel(const std::string &dir, const std::string &channel) {
    std::string path = dir + "/event_socket_" + channel;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The socket file takes this mode: owner only.
    fchmod(fd, 0600);
    struct stat st;
    // A socket file left by an earlier run would make bind fail with EADDRINUSE. lstat does not
    // follow a link, and something other than a socket is kept, so bind then fails and -1 is
    // returned.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string FormatFrame(const Frame &f) {
    char head[160];
    snprintf(head, sizeof head, "%s seq=%u type=%d %s data_len=%u\n", f.channel.c_str(),
             f.header.seq, f.header.code,
             (f.header.flags & kIsGlobal) != 0 ? "global" : f.header.vmId.c_str(),
             f.header.dataLen);
    std::string out = head;
    if (!f.body.empty()) {
        out.append(reinterpret_cast<const char *>(f.body.data()), f.body.size());
        out += "\n";
    }
    return out;
}

std::string RecordLine(const Frame &f) {
    char head[200];
    snprintf(head, sizeof head,
             "channel=%s version=%u seq=%u type=%d vm=%s flags=0x%08x data_len=%u",
             f.channel.c_str(), f.header.version, f.header.seq, f.header.code,
             f.header.vmId.c_str(), f.header.flags, f.header.dataLen);
    return std::string(head) + " body=" + Hex(f.body) + "\n";
}

// One thread serves both listeners and their connections, which conns keys by descriptor. Reads
// block, so a frame once begun is taken to its end before another connection gets its turn.
int ListenLoop(const ListenOptions &o) {
    struct Conn {
        std::string channel;
        int frames = 0;
    };
    int lam = ListenChannel(o.dir, "am");
    int lac = ListenChannel(o.dir, "ac");
    if (lam < 0 || lac < 0) {
        fprintf(stderr, "kv_agent: cannot listen in %s: %s\n", o.dir.c_str(), strerror(errno));
        if (lam >= 0)
            close(lam);
        if (lac >= 0)
            close(lac);
        return 2;
    }
    printf("listening on %s/event_socket_am and %s/event_socket_ac\n", o.dir.c_str(),
           o.dir.c_str());
    fflush(stdout);
    std::map<int, Conn> conns;
    long total = 0;
    while (o.stop == nullptr || *o.stop == 0) {
        // Entries 0 and 1 are the listeners and connections follow from 2. The list is rebuilt
        // each round, so a connection accepted below is polled from the next round on.
        std::vector<struct pollfd> p = {{lam, POLLIN, 0}, {lac, POLLIN, 0}};
        if (!o.noRead)
            for (const auto &c : conns)
                p.push_back({c.first, POLLIN, 0});
        // The 200 ms limit bounds how long a stop goes unseen when the signal lands between the
        // loop's test and poll.
        int n = poll(p.data(), p.size(), 200);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        for (size_t i = 0; i < 2; ++i) {
            if ((p[i].revents & POLLIN) == 0)
                continue;
            int cfd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (cfd < 0)
                continue;
            uid_t uid = 0;
            pid_t pid = 0;
            if (!PeerAllowed(cfd, o.peerUid, &uid, &pid)) {
                printf("refused peer uid=%u pid=%d\n", (unsigned)uid, (int)pid);
                fflush(stdout);
                close(cfd);
                continue;
            }
            conns[cfd] = Conn{i == 0 ? "am" : "ac", 0};
        }
        for (size_t i = 2; i < p.size(); ++i) {
            if (p[i].revents == 0)
                continue;
            int fd = p[i].fd;
            Conn &c = conns[fd];
            uint8_t hb[kHeaderSize];
            Frame f;
            bool ok = ReadAll(fd, hb, sizeof hb) == ReadEnd::kDone;
            if (ok) {
                f.channel = c.channel;
                f.header = DecodeHeader(hb);
                ok = f.header.dataLen <= kMaxReplyBody;
                if (ok && f.header.dataLen > 0) {
                    f.body.resize(f.header.dataLen);
                    ok = ReadAll(fd, f.body.data(), f.body.size()) == ReadEnd::kDone;
                }
            }
            if (!ok) {
                close(fd);
                conns.erase(fd);
                continue;
            }
            fputs(FormatFrame(f).c_str(), stdout);
            fflush(stdout);
            if (!o.record.empty()) {
                // Opened and closed for each frame, so another process can read complete records
                // while this one goes on.
                if (FILE *r = fopen(o.record.c_str(), "a")) {
                    fputs(RecordLine(f).c_str(), r);
                    fclose(r);
                }
            }
            ++total;
            // c refers into conns and is no longer valid after the erase; the test below uses
            // total instead.
            if (o.closeAfter > 0 && ++c.frames >= o.closeAfter) {
                close(fd);
                conns.erase(fd);
            }
            if (o.exitAfter > 0 && total >= o.exitAfter)
                goto done;
        }
    }
done:
    for (const auto &c : conns)
        close(c.first);
    close(lam);
    close(lac);
    return 0;
}

} // namespace kvagent
