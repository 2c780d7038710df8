// The agent stand-in's wire code: frames encoded and decoded at explicit
// offsets (never through the daemon's own header), a client of the command
// socket with knobs that break the framing on purpose, and a listener of
// the agent's event sockets. Used by the kv_agent program and the tests.
#ifndef KV_AGENT_CLIENT_H
#define KV_AGENT_CLIENT_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kvagent {

constexpr size_t kHeaderSize = 68;
constexpr size_t kReplySize = 12;
constexpr size_t kVmIdSize = 48;
constexpr uint32_t kIsGlobal = 0x80000000u;
constexpr uint32_t kMaxReplyBody = 64u * 1024u * 1024u;

// Offsets of the 68-byte header (requests and events share it).
constexpr size_t kOffVersion = 0, kOffSeq = 4, kOffCode = 8, kOffVmId = 12, kOffDataLen = 60,
                 kOffFlags = 64;
// Offsets of the 12-byte reply header.
constexpr size_t kOffReplySeq = 0, kOffReplyResult = 4, kOffReplyDataLen = 8;

struct Header {
    uint32_t version = 1;
    uint32_t seq = 0;
    int32_t code = 0;
    std::string vmId; // at most 47 bytes are sent
    uint32_t dataLen = 0;
    uint32_t flags = 0;
};

std::vector<uint8_t> EncodeHeader(const Header &h);
Header DecodeHeader(const uint8_t *bytes); // kHeaderSize bytes

struct Reply {
    uint32_t seq = 0;
    int32_t result = 0;
    uint32_t dataLen = 0;
    std::vector<uint8_t> body; // read only after result 0 with dataLen > 0
};

// How a request is put on the wire; the defaults send it whole and right.
struct SendKnobs {
    bool splitHeader = false;   // the header in two writes, a pause between
    int64_t announceLen = -1;   // data_len announced in place of the body's size
    int64_t sendBodyBytes = -1; // body bytes actually sent (-1: all)
};

enum class ReplyStatus { kOk, kClosed, kMalformed };

// Connects to a local stream socket, trying a refusing one again for 2 s;
// -1 with errno on failure.
int Connect(const std::string &path);
bool WriteAll(int fd, const void *buf, size_t len); // MSG_NOSIGNAL
bool SendRequest(int fd, Header h, const std::string &body, const SendKnobs &knobs = {});
// Reads one reply; kMalformed for a wrong seq, a cut header or body.
ReplyStatus ReadReply(int fd, uint32_t expectSeq, Reply &reply);

// One request on a connection of its own: 0 with the reply, 2 when it could
// not connect or the reply was malformed.
int RequestOnce(const std::string &socketPath, const Header &h, const std::string &body,
                Reply &reply);

// Printing of a reply for people and scripts.
bool ReplyIsText(int32_t code);
std::string FormatReply(int32_t code, const Reply &reply);

// ---- the event sockets ----
struct Frame {
    std::string channel; // "am" or "ac"
    Header header;
    std::vector<uint8_t> body;
};

struct ListenOptions {
    std::string dir = ".";
    std::string record;   // append every frame here when not empty
    int64_t peerUid = -1; // accepted beside our own effective uid
    int closeAfter = 0;   // close a connection after this many frames (0: never)
    bool noRead = false;  // accept but never read
    long exitAfter = 0;   // stop after this many frames in all (0: never)
    volatile int *stop = nullptr;
};

// True when the connected peer runs as our effective uid or as peerUid.
bool PeerAllowed(int fd, int64_t peerUid, uid_t *uid = nullptr, pid_t *pid = nullptr);
// Creates DIR/event_socket_<channel> with mode 0600, listening; -1 on failure.
int ListenChannel(const std::string &dir, const std::string &channel);
// Serves both channels until stop is set or exitAfter frames; prints each.
int ListenLoop(const ListenOptions &o);
std::string FormatFrame(const Frame &f);
std::string RecordLine(const Frame &f);

} // namespace kvagent

#endif
