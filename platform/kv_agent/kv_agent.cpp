// kv_agent: the agent stand-in. Sends requests to the daemon's command
// socket and listens on the agent's two event sockets, for people, scripts
// and tests.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "kv_agent_client.h"

using namespace kvagent;

namespace {

// Drives the daemon's sockets from the command line. main picks one of three modes: Request makes
// one exchange on its own connection, Run keeps a connection across the lines of a script and
// renews it when it was closed, and Listen fills a ListenOptions and hands control to ListenLoop.
// Encoding, framing and reply text come from the kvagent client functions, so this code deals with
// arguments, bodies and exit statuses. The signal handler and the listening side share g_stop,
// which must be hooked into the options before ListenLoop starts.
const char kHelp[] =
    "Usage:\n"
    "  kv_agent request [--work DIR] [--vm ID] [--seq N] [--global] CODE [BODY_FILE | -]\n"
    "      Connects to DIR/am_cmd_socket (DIR defaults to .), sends the request header and\n"
    "      the body (a file, or standard input for -), reads the 12-byte reply, checks its\n"
    "      seq and prints \"result R data_len N\" and the body: text as it is (a text + NUL\n"
    "      reply counts its NUL), binary bodies as \"hex ...\". A body is read only after\n"
    "      result 0. --global sets bit 31 (is_global) of the flags. For example\n"
    "      \"request --vm ID 5 files.json\" sends an on-demand scan request in JSON and\n"
    "      prints the JSON report; the relayed codes print their module's reply.\n"
    "      Exit status: 0 for result 0, 1 for another result, 2 when it cannot connect or\n"
    "      the reply is malformed.\n"
    "  kv_agent run [--work DIR] SCRIPT\n"
    "      Several requests on one connection, one per line, one in flight at a time:\n"
    "        CODE [vm=ID] [body=FILE] [text=WORD]     (# starts a comment)\n"
    "        sleep MS\n"
    "      Connects again when the daemon has closed an idle connection. Exit status: 0\n"
    "      when every result was 0, 1 when one was not, 2 on a connection failure.\n"
    "  kv_agent listen [--dir DIR] [--record FILE] [--peer-uid UID] [--close-after N]\n"
    "                  [--exit-after N] [--no-read] [--no-listen [--stale]]\n"
    "      Serves DIR/event_socket_am and DIR/event_socket_ac (mode 0600; DIR is the\n"
    "      parent of the daemon's working directory, default .), accepts again and again,\n"
    "      reads 68 header bytes and data_len body bytes per frame, never writes, and\n"
    "      prints \"CHANNEL seq=S type=T VM|global data_len=N\" and the body. --record\n"
    "      appends every frame (channel, header fields, body in hex) to FILE. A peer whose\n"
    "      uid is neither ours nor --peer-uid is refused. Test knobs: --close-after N closes\n"
    "      a connection after N frames; --exit-after N ends after N frames; --no-read\n"
    "      accepts but never reads; --no-listen makes no socket (--stale leaves a socket\n"
    "      file that nobody listens on) and waits. Ends on SIGINT or SIGTERM.\n"
    "  kv_agent --help\n";

// Set by OnSignal and watched by Listen itself or, through ListenOptions::stop, by ListenLoop.
// Nothing sets it back to 0, so a stop is final.
volatile int g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

// A null file means no body and leaves the string as it was. Bytes are taken raw, with no NUL or
// newline added, so the data_len sent for a file equals its size.
bool ReadBody(const char *file, std::string &body) {
    if (file == nullptr)
        return true;
    if (strcmp(file, "-") == 0) {
        body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "kv_agent: cannot read %s\n", file);
        return false;
    }
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Base 0 lets the prefix choose the base: 16, 0x10 and 020 give the same value. Text without
// digits, with something after the number (12x) or out of range is refused; errno is cleared first
// because strtoll reports overflow there and does not reset it.
bool ParseInt(const char *text, long long &v) {
    char *end = nullptr;
    errno = 0;
    v = strtoll(text, &end, 0);
    return end != text && *end == '\0' && errno == 0;
}

// Options must come before CODE, because the loop ends at the first argument that does not begin
// with two dashes. That also lets a negative CODE such as -1 through.
int Request(int argc, char **argv) {
    std::string work = ".";
    Header h;
    h.seq = 1;
    int i = 0;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        long long v = 0;
        // A branch that takes a value consumes it with ++i. When ParseInt refuses the value of
        // --seq, i already stands on the value, so --seq 12x ends in a message that names 12x.
        if (strcmp(argv[i], "--work") == 0 && i + 1 < argc) {
            work = argv[++i];
        } else if (strcmp(argv[i], "--vm") == 0 && i + 1 < argc) {
            h.vmId = argv[++i];
        } else if (strcmp(argv[i], "--seq") == 0 && i + 1 < argc && ParseInt(argv[++i], v)) {
            h.seq = (uint32_t)v;
        } else if (strcmp(argv[i], "--global") == 0) {
            h.flags |= kIsGlobal;
        } else {
            fprintf(stderr, "kv_agent: bad option %s\n%s", argv[i], kHelp);
            return 2;
        }
    }
    long long code = 0;
    if (i >= argc || !ParseInt(argv[i], code)) {
        fprintf(stderr, "kv_agent: request needs a CODE\n%s", kHelp);
        return 2;
    }
    h.code = (int32_t)code;
    std::string body;
    // The body is read in full before connecting, so slow standard input does not hold a
    // connection to the daemon open.
    if (!ReadBody(i + 1 < argc ? argv[i + 1] : nullptr, body))
        return 2;
    Reply reply;
    std::string path = work + "/am_cmd_socket";
    int fd = Connect(path);
    if (fd < 0) {
        fprintf(stderr, "kv_agent: cannot connect to %s: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    bool sent = SendRequest(fd, h, body);
    // A failed send counts as kClosed without trying to read, so both cases give the same message
    // and status 2.
    ReplyStatus st = sent ? ReadReply(fd, h.seq, reply) : ReplyStatus::kClosed;
    close(fd);
    if (st != ReplyStatus::kOk) {
        fprintf(stderr, "kv_agent: %s\n",
                st == ReplyStatus::kClosed ? "the daemon closed the connection without a reply"
                                           : "malformed reply");
        return 2;
    }
    fputs(FormatReply(h.code, reply).c_str(), stdout);
    return reply.result == 0 ? 0 : 1;
}

// The next request goes out after the previous reply has been read. A result other than 0 is
// remembered in status and the script goes on; a bad line or a lost reply ends the run at once
// with 2.
int Run(int argc, char **argv) {
    std::string work = ".";
    int i = 0;
    if (i + 1 < argc && strcmp(argv[i], "--work") == 0) {
        work = argv[i + 1];
        i += 2;
    }
    if (i >= argc) {
        fprintf(stderr, "kv_agent: run needs a SCRIPT\n%s", kHelp);
        return 2;
    }
    std::ifstream script(argv[i]);
    if (!script) {
        fprintf(stderr, "kv_agent: cannot read %s\n", argv[i]);
        return 2;
    }
    std::string path = work + "/am_cmd_socket";
    int fd = -1;
    uint32_t seq = 0;
    int status = 0;
    std::string line;
    while (std::getline(script, line)) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first[0] == '#')
            continue;
        if (first == "sleep") {
            long ms = 0;
            words >> ms;
            usleep((useconds_t)ms * 1000);
            continue;
        }
        long long code = 0;
        if (!ParseInt(first.c_str(), code)) {
            fprintf(stderr, "kv_agent: bad line: %s\n", line.c_str());
            return 2;
        }
        Header h;
        h.code = (int32_t)code;
        // Counted up before use, so the first request has seq 1; comments and sleep lines use up
        // no number. A second attempt below sends the same seq, which ReadReply then expects.
        h.seq = ++seq;
        std::string body, word;
        // Splitting at white space limits text= to one word, sent without a NUL. The later word
        // wins: text=a body=f sends the contents of f.
        while (words >> word) {
            if (word.rfind("vm=", 0) == 0)
                h.vmId = word.substr(3);
            else if (word.rfind("text=", 0) == 0)
                body = word.substr(5);
            else if (word.rfind("body=", 0) != 0 || !ReadBody(word.c_str() + 5, body))
                return 2;
        }
        Reply reply;
        ReplyStatus st = ReplyStatus::kClosed;
        // A connection the daemon closed while idle ends in EPIPE or EOF
        // before any reply byte: connect again and send once more.
        for (int attempt = 0; attempt < 2 && st == ReplyStatus::kClosed; ++attempt) {
            // The short-circuit keeps an open connection and calls Connect when there is none, as
            // on the first request and after a failure below.
            if (fd < 0 && (fd = Connect(path)) < 0) {
                fprintf(stderr, "kv_agent: cannot connect to %s: %s\n", path.c_str(),
                        strerror(errno));
                return 2;
            }
            st = SendRequest(fd, h, body) ? ReadReply(fd, h.seq, reply) : ReplyStatus::kClosed;
            // kMalformed also gives up the connection, since bytes left on it could not be matched
            // to a request, but it ends the loop: the second attempt is for kClosed.
            if (st != ReplyStatus::kOk) {
                close(fd);
                fd = -1;
            }
        }
        if (st != ReplyStatus::kOk) {
            fprintf(stderr, "kv_agent: request %d: no reply\n", h.code);
            return 2;
        }
        printf("request %d: ", h.code);
        fputs(FormatReply(h.code, reply).c_str(), stdout);
        fflush(stdout);
        if (reply.result != 0)
            status = 1;
    }
    if (fd >= 0)
        close(fd);
    return status;
}

// A socket file nobody listens on: bound, then closed.
void MakeStale(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The zeroed address and the size less one keep sun_path NUL-terminated.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    fchmod(fd, 0600);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0)
        fprintf(stderr, "kv_agent: cannot bind %s: %s\n", path.c_str(), strerror(errno));
    // close does not remove the file that bind made, so a later connect finds it and gets
    // ECONNREFUSED, where a missing file would give ENOENT.
    close(fd);
}

int Listen(int argc, char **argv) {
    ListenOptions o;
    bool noListen = false, stale = false;
    for (int i = 0; i < argc; ++i) {
        long long v = 0;
        if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            o.dir = argv[++i];
        } else if (strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
            o.record = argv[++i];
        } else if (strcmp(argv[i], "--peer-uid") == 0 && i + 1 < argc && ParseInt(argv[++i], v)) {
            o.peerUid = v;
        } else if (strcmp(argv[i], "--close-after") == 0 && i + 1 < argc &&
                   ParseInt(argv[++i], v)) {
            o.closeAfter = (int)v;
        } else if (strcmp(argv[i], "--exit-after") == 0 && i + 1 < argc && ParseInt(argv[++i], v)) {
            o.exitAfter = (long)v;
        } else if (strcmp(argv[i], "--no-read") == 0) {
            o.noRead = true;
        } else if (strcmp(argv[i], "--no-listen") == 0) {
            noListen = true;
        } else if (strcmp(argv[i], "--stale") == 0) {
            stale = true;
        } else {
            fprintf(stderr, "kv_agent: bad option %s\n%s", argv[i], kHelp);
            return 2;
        }
    }
    struct sigaction sa;
    // The zeroed flags leave SA_RESTART out, and a signal then makes pause and poll return with
    // EINTR, so the loops get to test g_stop.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    o.stop = &g_stop;
    if (noListen) {
        if (stale) {
            MakeStale(o.dir + "/event_socket_am");
            MakeStale(o.dir + "/event_socket_ac");
        }
        printf("not listening in %s\n", o.dir.c_str());
        fflush(stdout);
        while (!g_stop)
            pause();
        return 0;
    }
    return ListenLoop(o);
}

} // namespace

int main(int argc, char **argv) {
    // Without arguments the help goes to stderr as a usage error with status 2; when asked for, it
    // goes to stdout with 0.
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs(kHelp, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (strcmp(argv[1], "request") == 0)
        return Request(argc - 2, argv + 2);
    if (strcmp(argv[1], "run") == 0)
        return Run(argc - 2, argv + 2);
    if (strcmp(argv[1], "listen") == 0)
        return Listen(argc - 2, argv + 2);
    fprintf(stderr, "kv_agent: unknown command %s\n%s", argv[1], kHelp);
    return 2;
}
