// End to end through the real host: the kv_am stand-in executable loads the
// real probe libraries from an encrypted mapping file in a temporary install
// root, runs commands, and stops; the tests read its output, its log and the
// probes' trace files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "test_support.h"
#include "vesk_cmdhandler.h"

namespace {

// The trace lines of one probe, in order, without the id column.
std::vector<std::string> Lines(const std::string &text, const std::string &prefix = "") {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (prefix.empty() || line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

// Operation names in order, "0x00119000 start" style: init lines without
// their arguments, receives shortened to "receive <type>".
std::vector<std::string> Ops(const std::string &trace) {
    std::vector<std::string> out;
    for (const std::string &l : Lines(trace)) {
        const std::string id = l.substr(0, 10);
        if (l.compare(11, 13, "receive type=") == 0)
            out.push_back(id + " receive " + l.substr(24, 10));
        else if (l.compare(11, 10, "init args=") == 0)
            out.push_back(id + " init");
        else
            out.push_back(l);
    }
    return out;
}

// The host's own output without the log lines that the log thread also
// writes to standard output: they arrive whenever that thread gets to them,
// so they may fall between two answers. Each is one write, and all of them
// are in the log file too.
std::string WithoutLogLines(const std::string &out) {
    std::string kept;
    for (const std::string &l : Lines(out)) {
        // "%F %R:%S.%06ld: " opens every log line.
        bool log = l.size() > 28 && g_ascii_isdigit(l[0]) && l[4] == '-' && l[7] == '-' &&
                   l[10] == ' ' && l[13] == ':' && l[16] == ':' && l[19] == '.' &&
                   l.compare(26, 2, ": ") == 0;
        if (!log)
            kept += l + "\n";
    }
    return kept;
}

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_tree.Make(PROBE_DIR);
        m_root = m_tree.Root();
        m_work = m_tree.Work();
        m_mapping = m_tree.MappingPath();
        InstallMapping(ReadText(TEST_MAPPING_CFG), false);
    }

    // Puts a mapping file in place: the bundled one as it is, or plain XML
    // encrypted with the host's own tool.
    void InstallMapping(const std::string &text, bool encrypt) {
        if (encrypt)
            m_tree.EncryptMapping(text);
        else
            m_tree.InstallMapping(text);
    }

    bool Spawn(const std::vector<std::string> &args, std::string *out, int *status) {
        ProgramRun r = SpawnProgram(args);
        if (out != nullptr)
            *out = r.all();
        *status = r.status;
        return r.started;
    }

    std::vector<std::string> HostArgs(const std::string &script) {
        std::string file = m_root + "/script";
        WriteText(file, script);
        return m_tree.HostArgs({"--log-mask", "255", "--script", file});
    }

    // Runs the host on a script; returns its exit status. Its answers, then
    // its log, land in m_out, the shared probe trace in m_trace.
    int Run(const std::string &script, const std::vector<std::string> &more = {}) {
        int status = -1;
        std::vector<std::string> args = HostArgs(script);
        args.insert(args.end(), more.begin(), more.end());
        EXPECT_TRUE(Spawn(args, &m_out, &status));
        m_out = WithoutLogLines(m_out) + ReadText(m_work + "/kv_am.log");
        m_trace = ReadText(m_work + "/probes.trace");
        return status;
    }

    // The dump printed after a step, as its lines.
    std::vector<std::string> DumpAfter(const std::string &when) {
        std::string head = "== modules.dmp " + when + "\n";
        size_t at = m_out.find(head);
        if (at == std::string::npos)
            return {"<no dump " + when + ">"};
        std::vector<std::string> lines;
        for (const std::string &l : Lines(m_out.substr(at + head.size()))) {
            if (l.empty() || l[0] != '[')
                break;
            lines.push_back(l);
        }
        if (lines.empty() && m_out.compare(at + head.size(), 6, "(none)") == 0)
            lines.push_back("(none)");
        return lines;
    }

    HostTree m_tree;
    std::string m_root, m_work, m_mapping, m_out, m_trace;
};

using V = std::vector<std::string>;

TEST_F(HostTest, StartAndStopOrderWithDump) {
    ASSERT_EQ(Run(""), 0) << m_out;
    EXPECT_EQ(Ops(m_trace), (V{
                                "0x00119000 init",
                                "0x00132000 init",
                                "0x00319000 init",
                                "0x00119000 start",
                                "0x00132000 start",
                                "0x00319000 start",
                                "0x00119000 receive 0x00119016",
                                "0x00119000 receive 0x00119013", // disable hook, before any notify
                                "0x00319000 notify_stop",
                                "0x00132000 notify_stop",
                                "0x00119000 notify_stop",
                                "0x00319000 stop",
                                "0x00132000 stop",
                                "0x00119000 stop",
                                "0x00319000 destroy",
                                "0x00132000 destroy",
                                "0x00119000 destroy",
                            }))
        << m_trace;
    EXPECT_EQ(DumpAfter("after start"), (V{
                                            "[STARTED] MID=0x00119000",
                                            "[STARTED] MID=0x00132000",
                                            "[STARTED] MID=0x00319000",
                                            "[STOPPED] MID=0x0047d000",
                                            "[STOPPED] MID=0x00500400",
                                        }))
        << m_out;
    EXPECT_EQ(DumpAfter("after stop"), (V{
                                           "[STOPPED] MID=0x00119000",
                                           "[STOPPED] MID=0x00132000",
                                           "[STOPPED] MID=0x00319000",
                                           "[STOPPED] MID=0x0047d000",
                                           "[STOPPED] MID=0x00500400",
                                       }))
        << m_out;
    EXPECT_NE(m_trace.find("0x00119000 init args=role=dispatcher\n"), std::string::npos) << m_trace;
    EXPECT_NE(m_out.find("counters in_flight=0"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("Init VESK states successfully"), std::string::npos) << m_out;
}

TEST_F(HostTest, FeaturesLoadAndUnloadModules) {
    ASSERT_EQ(Run("ready\n"
                  "started 500400\n"
                  "features AV\n"
                  "started 500400\n"
                  "send 47d000:47d001 sync\n"
                  "send 500400:500401 sync\n"
                  "send 132000:132001 async\n"
                  "wait\n"
                  "features\n"
                  "send 47d000:47d002 sync\n"
                  "ready\n"),
              0)
        << m_out;
    EXPECT_NE(m_out.find("ready yes\nstarted 0x00500400 no\n"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("features AV CORE TEST\n"), std::string::npos) << m_out;
    EXPECT_EQ(DumpAfter("after features"), (V{
                                               "[STARTED] MID=0x00119000",
                                               "[STARTED] MID=0x00132000",
                                               "[STARTED] MID=0x00319000",
                                               "[STARTED] MID=0x0047d000",
                                               "[STARTED] MID=0x00500400",
                                           }))
        << m_out;
    EXPECT_NE(m_out.find("started 0x00500400 yes\n"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("sent 0x0047d000:0x0047d001 sync answer=7\n"), std::string::npos) << m_out;
    // 0x500400 passes the event on to 0x47d000 inside its own delivery.
    EXPECT_NE(m_out.find("sent 0x00500400:0x00500401 sync answer=5\n"), std::string::npos) << m_out;
    EXPECT_NE(m_trace.find("0x0047d000 receive type=0x00500401 src=0x00500400 sync=1"),
              std::string::npos)
        << m_trace;
    EXPECT_NE(m_trace.find("0x00132000 receive type=0x00132001 src=0x00100400 sync=0"),
              std::string::npos)
        << m_trace;
    // After the feature is off the module is gone: no answer, no receive.
    EXPECT_NE(m_out.find("sent 0x0047d000:0x0047d002 sync answer=none\n"), std::string::npos)
        << m_out;
    EXPECT_EQ(m_trace.find("receive type=0x0047d002"), std::string::npos) << m_trace;
    EXPECT_EQ(Ops(ReadText(m_work + "/probe-0047d000.trace")), (V{
                                                                   "0x0047d000 init",
                                                                   "0x0047d000 start",
                                                                   "0x0047d000 receive 0x0047d001",
                                                                   "0x0047d000 receive 0x00500401",
                                                                   "0x0047d000 notify_stop",
                                                                   "0x0047d000 stop",
                                                                   "0x0047d000 destroy",
                                                               }));
    EXPECT_NE(
        m_out.find("features CORE TEST\n== modules.dmp after features\n"
                   "[STARTED] MID=0x00119000\n[STARTED] MID=0x00132000\n[STARTED] MID=0x00319000\n"
                   "[STOPPED] MID=0x0047d000\n[STOPPED] MID=0x00500400\n"),
        std::string::npos)
        << m_out;
}

// The dispatcher comes from the mapping file like any module; the AV probes
// subscribe when they start, answer one synchronous query each at their
// own place in the placed metrics result, and are gone once they stop.
TEST_F(HostTest, DispatcherQueryAnsweredByTwoProbes) {
    ASSERT_EQ(Run("query 119010 6\n"
                  "features AV\n"
                  "dispatch-dump\n"
                  "query 119010 6\n"
                  "query 119005 1\n"
                  "features\n"
                  "query 119010 6\n"),
              0)
        << m_out;
    EXPECT_NE(m_out.find("[MODULE] Load module " + m_root +
                         "/opt/kv_agent/lib/libvesk_dispatcher.so successfully"),
              std::string::npos)
        << m_out;
    const std::string none = "query 0x00119010 type=6 valid=yes status=0 answers: none\n";
    const std::string both =
        "query 0x00119010 type=6 valid=yes status=0 answers: @40=0x00500400 @16792=0x0047d000\n";
    size_t before = m_out.find(none);
    size_t answered = m_out.find(both);
    ASSERT_NE(before, std::string::npos) << m_out;
    ASSERT_NE(answered, std::string::npos) << m_out;
    EXPECT_LT(before, answered);
    EXPECT_NE(m_out.find(none, answered), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("query 0x00119005 type=1 valid=yes status=0 answers: none\n"),
              std::string::npos)
        << m_out;
    EXPECT_NE(m_out.find("== dispatcher.dmp\n[DISPATCHER] disable_hook=0 at_ns=0\n"
                         "0x0011900d VESK_EVENT_DISPATCHER_GLOBAL_CONFIG module=0x0047d000 "
                         "priority=2 mode=0 flag=0\n"
                         "0x00119010 VESK_EVENT_DISPATCHER_GET_METRICS module=0x0047d000 "
                         "priority=2 mode=0 flag=0\n"
                         "0x00119010 VESK_EVENT_DISPATCHER_GET_METRICS module=0x00500400 "
                         "priority=2 mode=0 flag=0\n"
                         "query"),
              std::string::npos)
        << m_out;
    EXPECT_NE(m_trace.find("0x00119000 register module=0x0047d000 count=2 size=16 taken=2"),
              std::string::npos)
        << m_trace;
    EXPECT_NE(m_trace.find("0x00119000 unregister module=0x0047d000 count=0 all gone=2"),
              std::string::npos)
        << m_trace;
}

// A send straight to a module with a placed dispatch result: the module
// writes only into a result of the type it answers, the host prints it after
// a synchronous send, and an asynchronous one frees it with the event.
TEST_F(HostTest, SendWithPlacedResult) {
    ASSERT_EQ(Run("features AV\n"
                  "send 47d000:47d010 sync result=6\n"
                  "send 47d000:47d011 sync result=1\n"
                  "send 47d000:47d012 async result=6\n"
                  "send 47d000:47d013 sync result=zz\n"
                  "wait\n"),
              0)
        << m_out;
    EXPECT_NE(m_out.find("sent 0x0047d000:0x0047d010 sync type=6 valid=yes status=0 answers: "
                         "@16792=0x0047d000\n"),
              std::string::npos)
        << m_out;
    EXPECT_NE(
        m_out.find("sent 0x0047d000:0x0047d011 sync type=1 valid=yes status=0 answers: none\n"),
        std::string::npos)
        << m_out;
    EXPECT_NE(m_out.find("sent 0x0047d000:0x0047d012 async\n"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("bad command: send 47d000:47d013 sync result=zz"), std::string::npos)
        << m_out;
    EXPECT_NE(m_trace.find("0x0047d000 receive type=0x0047d012 src=0x00100400 sync=0"),
              std::string::npos)
        << m_trace;
}

TEST_F(HostTest, DeliveryToUnknownStoppedAndCoreModules) {
    ASSERT_EQ(Run("send 600400:600401 sync\n"
                  "send 47d000:47d001 sync\n"
                  "send 100400:100403 async\n"
                  "send 100400:100402 sync\n"
                  "wait\n"
                  "sleep 200\n"
                  "counters\n"),
              0)
        << m_out;
    EXPECT_NE(m_out.find("Event to module ID 0x00600400 is not found, skipped"), std::string::npos)
        << m_out;
    EXPECT_NE(m_out.find("sent 0x00600400:0x00600401 sync answer=none"), std::string::npos)
        << m_out;
    // Described but not loaded: dropped without a word.
    EXPECT_NE(m_out.find("sent 0x0047d000:0x0047d001 sync answer=none"), std::string::npos)
        << m_out;
    EXPECT_EQ(m_out.find("0x0047d000 is not found"), std::string::npos) << m_out;
    EXPECT_EQ(ReadText(m_work + "/probe-0047d000.trace"), "<missing>");
    // Both core events were queued for the host and taken off by it.
    EXPECT_NE(m_out.find("core_taken=2\n"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("Event to module ID 0x00100400 is not found, skipped"), std::string::npos)
        << m_out;
}

TEST_F(HostTest, ReloadRunsTheWholeCycle) {
    ASSERT_EQ(Run("reload 132000\nreload 777000\n"), 0) << m_out;
    EXPECT_NE(m_out.find("reload 0x00132000 ok"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("reload 0x00777000 failed"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("[MODULE] Invalid module ID (0x00777000) requested"), std::string::npos)
        << m_out;
    V ops = Ops(ReadText(m_work + "/probe-00132000.trace"));
    EXPECT_EQ(V(ops.begin(), ops.begin() + 7), (V{
                                                   "0x00132000 init",
                                                   "0x00132000 start",
                                                   "0x00132000 notify_stop",
                                                   "0x00132000 stop",
                                                   "0x00132000 destroy",
                                                   "0x00132000 init",
                                                   "0x00132000 start",
                                               }));
}

// Every refusal: its log line, InitAllModules false, no module of a higher
// id loaded, and the stop order still runs.
TEST_F(HostTest, LoadRefusals) {
    const struct {
        const char *what;
        const char *name;
        const char *id;
        const char *line; // %s: the library path
        bool startFails;
    } cases[] = {
        {"missing file", "libnothere.so", "0x400000",
         "[MODULE] Open shared object %s failed: ", false},
        {"no entry symbol", "libprobe_nosym.so", "0x400100",
         "[MODULE] Get module %s operations failed: ", false},
        {"NULL table", "libprobe_nulltable.so", "0x400200",
         "[MODULE] Module %s has no operations table", false},
        {"NULL module_id", "libprobe_nullid.so", "0x400300",
         "[MODULE] Module %s has no operations table", false},
        {"wrong id", "libprobe_wrongid.so", "0x119000",
         "[MODULE] Module ID of %s mismatched: 0x00119000, 0x00119001", false},
        {"init fails", "libprobe_initfail.so", "0x400500", "[MODULE] Load module %s failed", false},
        {"start fails", "libprobe_startfail.so", "0x400600", "[MODULE] Start module %s failed",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((m_work + "/probes.trace").c_str());
        unlink((m_work + "/kv_am.log").c_str());
        unlink((m_work + "/modules.dmp").c_str());
        InstallMapping(std::string("<m><p platform=\"1\"><f name=\"CORE\">") + "<x name=\"" +
                           c.name + "\" id=\"" + c.id +
                           "\"/><x name=\"libprobe_amscan.so\" id=\"0x500400\"/></f></p></m>",
                       true);
        EXPECT_EQ(Run(""), 3) << m_out;
        std::string path = m_root + "/opt/kv_agent/lib/" + c.name;
        std::string line = c.line;
        line.replace(line.find("%s"), 2, path);
        EXPECT_NE(m_out.find(line), std::string::npos) << line << "\n" << m_out;
        if (c.startFails) {
            EXPECT_NE(m_out.find("start-up: StartAllModules failed"), std::string::npos) << m_out;
            // Loaded, so traced, but the higher id was not started.
            EXPECT_NE(m_trace.find("0x00500400 init"), std::string::npos) << m_trace;
            EXPECT_EQ(m_trace.find("0x00500400 start"), std::string::npos) << m_trace;
        } else {
            EXPECT_NE(m_out.find("start-up: InitAllModules failed"), std::string::npos) << m_out;
            EXPECT_EQ(m_trace.find("0x00500400"), std::string::npos) << m_trace;
        }
        EXPECT_EQ(DumpAfter("after start"), V{"(none)"}) << m_out;
        EXPECT_EQ(DumpAfter("after stop").size(), 2u) << m_out;
        EXPECT_EQ(DumpAfter("after stop")[0].substr(0, 9), "[STOPPED]") << m_out;
    }
}

// The argument file named on the command line extends a module's argument
// text by its full library path; one that others may write is refused and
// changes nothing.
TEST_F(HostTest, ArgumentFileFromTheCommandLine) {
    const struct {
        const char *what;
        mode_t mode;
        int status;
        const char *initArgs, *answer;
    } cases[] = {
        {"owner writes", 0644, 0, "0x00319000 init args=answer=9\n",
         "sent 0x00319000:0x00319001 sync answer=9\n"},
        {"others write", 0666, 3, "0x00319000 init args=\n",
         "sent 0x00319000:0x00319001 sync answer=none\n"},
    };
    const std::string argFile = m_root + "/module.args";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((m_work + "/probes.trace").c_str());
        unlink((m_work + "/kv_am.log").c_str());
        WriteText(argFile, "libprobe_rtscan.so=answer=7\n" + m_root +
                               "/opt/kv_agent/lib/libprobe_rtscan.so=answer=9\n");
        ASSERT_EQ(chmod(argFile.c_str(), c.mode), 0);
        EXPECT_EQ(Run("send 319000:319001 sync\n", {"--argfile", argFile}), c.status) << m_out;
        EXPECT_NE(m_trace.find(c.initArgs), std::string::npos) << m_trace;
        EXPECT_NE(m_out.find(c.answer), std::string::npos) << m_out;
        if (c.status != 0) {
            EXPECT_NE(m_out.find("Refuse " + argFile + ": writable by group or others"),
                      std::string::npos)
                << m_out;
        }
    }
}

TEST_F(HostTest, LibraryFolderOthersMayWriteIsRefused) {
    std::string lib = m_root + "/opt/kv_agent/lib";
    ASSERT_EQ(unlink(lib.c_str()), 0);
    ASSERT_EQ(mkdir(lib.c_str(), 0755), 0);
    ASSERT_EQ(chmod(lib.c_str(), 0777), 0);
    ASSERT_EQ(symlink(PROBE_DIR "/libvesk_dispatcher.so", (lib + "/libvesk_dispatcher.so").c_str()),
              0);
    EXPECT_EQ(Run(""), 3) << m_out;
    EXPECT_NE(m_out.find("[MODULE] Refuse shared object " + lib + "/libvesk_dispatcher.so: " + lib +
                         "/ is writable by group or others"),
              std::string::npos)
        << m_out;
    EXPECT_EQ(m_trace.find("init"), std::string::npos) << m_trace;
}

// Not only the write bits: the library, its folder and every folder up to
// the install root must belong to root or the daemon's own user, and be
// closed to writing by group and others. The failing path is named.
TEST_F(HostTest, LibraryChainOwnedOrWritableByOthersIsRefused) {
    const std::string lib = m_root + "/opt/kv_agent/lib";
    const std::string so = lib + "/libvesk_dispatcher.so";
    const uid_t other = 54321;
    const struct {
        const char *what;
        std::string path; // the part made unsafe
        bool chownIt;     // else opened to group writing
        std::string named;
        std::string why;
    } cases[] = {
        {"library of another user", so, true, so, "is owned by uid 54321"},
        {"folder of another user", lib, true, lib + "/", "is owned by uid 54321"},
        {"parent of another user", m_root + "/opt/kv_agent", true, m_root + "/opt/kv_agent/",
         "is owned by uid 54321"},
        {"parent group may write", m_root + "/opt", false, m_root + "/opt/",
         "is writable by group or others"},
    };
    ASSERT_EQ(unlink(lib.c_str()), 0);
    ASSERT_EQ(mkdir(lib.c_str(), 0755), 0);
    WriteText(so, ReadText(PROBE_DIR "/libvesk_dispatcher.so"));
    ASSERT_EQ(chmod(so.c_str(), 0755), 0);
    if (chown(so.c_str(), other, (gid_t)-1) != 0)
        GTEST_SKIP() << "cannot give a file to another user here: " << g_strerror(errno);
    ASSERT_EQ(chown(so.c_str(), geteuid(), (gid_t)-1), 0);
    InstallMapping("<m><p platform=\"1\"><f name=\"CORE\"><x name=\"libvesk_dispatcher.so\" "
                   "id=\"0x119000\"/></f></p></m>",
                   true);
    // The copy loads while its chain is ours.
    ASSERT_EQ(Run(""), 0) << m_out;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct stat before;
        ASSERT_EQ(stat(c.path.c_str(), &before), 0);
        if (c.chownIt)
            ASSERT_EQ(chown(c.path.c_str(), other, (gid_t)-1), 0);
        else
            ASSERT_EQ(chmod(c.path.c_str(), 0775), 0);
        unlink((m_work + "/probes.trace").c_str());
        unlink((m_work + "/kv_am.log").c_str());
        EXPECT_EQ(Run(""), 3) << m_out;
        EXPECT_NE(m_out.find("[MODULE] Refuse shared object " + so + ": " + c.named + " " + c.why),
                  std::string::npos)
            << m_out;
        EXPECT_EQ(m_trace.find("0x00119000 init"), std::string::npos) << m_trace;
        ASSERT_EQ(chown(c.path.c_str(), before.st_uid, (gid_t)-1), 0);
        ASSERT_EQ(chmod(c.path.c_str(), before.st_mode & 07777), 0);
    }
}

// Every file the host and the managers read is opened without blocking and
// must be a regular file: a FIFO in its place is refused at once (or, for
// the optional ones, taken as absent) instead of holding start-up for ever.
TEST_F(HostTest, FifoInPlaceOfAFileDoesNotBlock) {
    const std::string fifo = m_root + "/fifo";
    const struct {
        const char *what;
        std::string path; // replaced by a FIFO
        std::vector<std::string> more;
        int status;
        std::string line;
    } cases[] = {
        {"mapping file",
         m_mapping,
         {},
         3,
         "Open input file feature_set_mapping.cfg failed: not a regular file"},
        {"argument file", fifo, {"--argfile", fifo}, 3, "Refuse " + fifo + ": not a regular file"},
        {"content key",
         fifo,
         {"--key", fifo},
         3,
         "Content key file " + fifo + " is not a regular file"},
        {"agent version",
         m_root + "/var/opt/kv_agent/am/kv_agent.version",
         {},
         0,
         "Agent version file " + m_root +
             "/var/opt/kv_agent/am/kv_agent.version is not a regular file"},
        {"global configuration", m_work + "/amgblcfg.xml", {}, 0, "Failed to load ./amgblcfg.xml"},
        {"script",
         fifo,
         {"--script", fifo},
         2,
         "kv_am: cannot open " + fifo + ": not a regular file"},
    };
    const std::string mapping = ReadText(m_mapping);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((m_work + "/kv_am.log").c_str());
        unlink(c.path.c_str());
        ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0);
        std::vector<std::string> args = HostArgs("");
        // Later options win: the FIFO replaces the fixture's key or script.
        args.insert(args.end(), c.more.begin(), c.more.end());
        // A host that blocks ignores SIGTERM (it takes signals through a
        // descriptor), so the bound ends in SIGKILL.
        args.insert(args.begin(), {"/usr/bin/timeout", "-k", "5", "30"});
        int status = -1;
        ASSERT_TRUE(Spawn(args, &m_out, &status));
        m_out = WithoutLogLines(m_out) + ReadText(m_work + "/kv_am.log");
        EXPECT_EQ(status, c.status) << m_out; // 137: it blocked
        EXPECT_NE(m_out.find(c.line), std::string::npos) << m_out;
        ASSERT_EQ(unlink(c.path.c_str()), 0);
        if (c.path == m_mapping)
            InstallMapping(mapping, false);
    }
}

// A stop signal while a module's start runs: the host names the module and
// stops once the call returns; a call that does not return within the
// bounded wait makes the host exit without the stop order.
TEST_F(HostTest, StopSignalDuringStartUp) {
    const std::string so = m_root + "/opt/kv_agent/lib/libprobe_amscan.so";
    const struct {
        const char *what;
        const char *delayMs, *stopWait;
        int status;
        std::vector<std::string> lines;
        bool stopOrder;
    } cases[] = {
        {"start returns", // long enough that the signal lands inside start on a loaded machine
         "5000",
         "30",
         0,
         {"signal 15 during start-up: stopping once start of module " + so + " returns"},
         true},
        {"start hangs",
         "60000",
         "1",
         3,
         {"signal 15 during start-up: stopping once start of module " + so + " returns",
          "start of module " + so +
              " did not return within 1 s of the stop signal: exiting without the stop order"},
         false},
    };
    const std::string trace = m_work + "/probe-00500400.trace";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((m_work + "/probes.trace").c_str());
        unlink((m_work + "/kv_am.log").c_str());
        unlink(trace.c_str());
        InstallMapping(std::string("<m><p platform=\"1\"><f name=\"CORE\">"
                                   "<x name=\"libprobe_dispatcher.so\" id=\"0x119000\"/>"
                                   "<x name=\"libprobe_amscan.so\" id=\"0x500400\" "
                                   "args=\"start_delay_ms=") +
                           c.delayMs + "\"/></f></p></m>",
                       true);
        std::vector<std::string> args = HostArgs("");
        args.resize(args.size() - 2); // standard input, kept open
        args.insert(args.end(), {"--stop-wait", c.stopWait});
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        GPid pid;
        gint in = -1, out = -1;
        GError *err = nullptr;
        ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                             G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &in,
                                             &out, nullptr, &err));
        // The probe traces its start before it sleeps. The whole line: its
        // init line carries the argument "start_delay_ms".
        for (int i = 0; i < 2000 && ReadText(trace).find("0x00500400 start") == std::string::npos;
             ++i)
            g_usleep(5000);
        ASSERT_NE(ReadText(trace).find("0x00500400 start"), std::string::npos);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(out, buf, sizeof buf)) > 0)
            text.append(buf, n);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(in);
        close(out);
        g_spawn_close_pid(pid);
        ASSERT_TRUE(WIFEXITED(status)) << status << text;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << text;
        text += ReadText(m_work + "/kv_am.log");
        for (const std::string &l : c.lines)
            EXPECT_NE(text.find(l), std::string::npos) << l << "\n" << text;
        const std::string ops = ReadText(trace);
        EXPECT_EQ(ops.find("0x00500400 destroy") != std::string::npos, c.stopOrder) << ops;
        EXPECT_EQ(text.find("== modules.dmp after stop") != std::string::npos, c.stopOrder) << text;
    }
}

TEST_F(HostTest, MappingWithAnotherKeyStopsCleanly) {
    std::string key = m_root + "/other.key";
    ASSERT_EQ(system((std::string(MAKE_TEST_KEY) + " " + key).c_str()), 0);
    std::string args0;
    std::vector<std::string> args = HostArgs("dump\n");
    for (std::string &a : args)
        if (a == TEST_KEY)
            a = key;
    int status = -1;
    ASSERT_TRUE(Spawn(args, &m_out, &status));
    EXPECT_EQ(status, 3) << m_out;
    EXPECT_NE(m_out.find("Parse XML buffer failed"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("start-up: LoadFeatureSetMappingFile failed"), std::string::npos) << m_out;
}

// The bundled mapping is the fixture encrypted with the generated key, and
// the host's own tool gives it back; a wrong key file is refused.
TEST_F(HostTest, ContentToolRoundTrip) {
    const std::string back = m_root + "/back.xml";
    int status = -1;
    std::string out;
    ASSERT_TRUE(
        Spawn({KV_AM_BIN, "--key", TEST_KEY, "--decrypt", TEST_MAPPING_CFG, "--decrypt", back},
              &out, &status));
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(ReadText(back), ReadText(MAPPING_FIXTURE));

    const std::string open = m_root + "/open.key";
    WriteText(open, ReadText(TEST_KEY));
    ASSERT_EQ(chmod(open.c_str(), 0644), 0);
    WriteText(back, "kept");
    ASSERT_TRUE(Spawn({KV_AM_BIN, "--key", open, "--decrypt", TEST_MAPPING_CFG, "--decrypt", back},
                      &out, &status));
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("must be owned by the process user and closed to group and others"),
              std::string::npos)
        << out;
    EXPECT_EQ(ReadText(back), "kept");
}

TEST_F(HostTest, SignalRunsTheStopOrder) {
    std::vector<std::string> args = HostArgs("");
    args.resize(args.size() - 2); // commands from standard input, kept open
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    GPid pid;
    gint in = -1, out = -1;
    GError *err = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                         nullptr, nullptr, &pid, &in, &out, nullptr, &err));
    // Once a command has been answered, start-up is over.
    const char ask[] = "started 119000\n";
    ASSERT_EQ(write(in, ask, sizeof ask - 1), (ssize_t)(sizeof ask - 1));
    std::string text;
    char buf[4096];
    while (text.find("started 0x00119000") == std::string::npos) {
        ssize_t n = read(out, buf, sizeof buf);
        ASSERT_GT(n, 0) << text;
        text.append(buf, n);
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0)
        text.append(buf, n);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(in);
    close(out);
    g_spawn_close_pid(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << text;
    EXPECT_NE(text.find("started 0x00119000 yes"), std::string::npos) << text;
    EXPECT_NE(text.find("signal 15: stopping"), std::string::npos) << text;
    EXPECT_NE(text.find("== modules.dmp after stop\n[STOPPED] MID=0x00119000"), std::string::npos)
        << text;
    EXPECT_NE(ReadText(m_work + "/probes.trace").find("0x00119000 destroy"), std::string::npos);
}

} // namespace

// The command-handler stand-in end to end: the dispatcher stand-in, the
// stand-in and a probe in scan control's place that subscribes to the
// configurations and announces itself (0x11900c) at start, as scan control.
class CmdHandlerHostTest : public HostTest {
  protected:
    void UseMapping(const std::string &probeArgs, const char *probeFeature = "CORE") {
        std::string probe =
            "<x name=\"libprobe_scanctrl.so\" id=\"0x47d000\" args=\"" + probeArgs + "\"/>";
        bool core = strcmp(probeFeature, "CORE") == 0;
        InstallMapping("<m><p platform=\"1\"><f name=\"CORE\">"
                       "<x name=\"libvesk_dispatcher.so\" id=\"0x119000\"/>"
                       "<x name=\"libcmdhandler_standin.so\" id=\"0x132000\"/>" +
                           (core ? probe : "") + "</f><f name=\"AV\">" + (core ? "" : probe) +
                           "</f></p></m>",
                       true);
    }
    void Fixture(const std::string &text, const std::string &name = "cmdhandler.cfg") {
        WriteText(m_work + "/" + name, text);
    }
    void ClearTraces() {
        for (const char *f : {"probes.trace", "probe-00119000.trace", "probe-00132000.trace",
                              "probe-0047d000.trace", "kv_am.log"})
            unlink((m_work + "/" + f).c_str());
    }
    // What the probe of that id received, in order.
    V Receives(const char *id = "0047d000") {
        V out;
        for (const std::string &op : Ops(ReadText(m_work + "/probe-" + id + ".trace")))
            if (op.find(" receive ") != std::string::npos)
                out.push_back(op.substr(19));
        return out;
    }
    std::string Bytes(const std::string &name) { return ReadText(m_work + "/" + name); }
};

const char kSha1A[] = "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3";
const char kSha1B[] = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";

const std::string kTwoMachines = std::string("agent_version 1.2.3.4\n"
                                             "global thread_pool_mode 2\n"
                                             "vm 0000-0000-0000 1\n"
                                             "vm guest-a 2\n"
                                             "config 1 config_id 9\n"
                                             "config 1 exception_dir_list /tmp, /var\n"
                                             "assign rts 1 3 5\n"
                                             "bulwark cdf 1a2b3c4d 2 ") +
                                 kSha1A + " rule-a\nbulwark cdf ff 3 " + kSha1B +
                                 " sixteen-chars-16\nbulwark udf abcdef 4 " + kSha1A +
                                 " u1 7 1893456000\n";

const V kOneReplay = {"0x0011900d", "0x0011900e", "0x0011900e"};

// Global configuration first, then the machines, every run: with a probe
// whose start returns at once and with one whose start waits after its
// announcement, so that the replay would reach a module not yet started.
TEST_F(CmdHandlerHostTest, ReplayFollowsScanControlStartEveryRun) {
    Fixture(kTwoMachines);
    for (unsigned delay_us : {0u, 20000u}) {
        UseMapping("subscribe=11900d/11900e,announce=11900c,start_delay_us=" +
                   std::to_string(delay_us));
        for (int run = 0; run < 8; ++run) {
            SCOPED_TRACE("start_delay_us=" + std::to_string(delay_us) + " run " +
                         std::to_string(run));
            ClearTraces();
            ASSERT_EQ(Run("send 132000:132106 sync text=1\n"), 0) << m_out;
            EXPECT_EQ(Receives(), kOneReplay) << m_trace;
            EXPECT_NE(m_out.find("counts loaded=1 state_ready=1 replays=1 globals=1 machines=2"),
                      std::string::npos)
                << m_out;
            std::string own = ReadText(m_work + "/probe-00132000.trace");
            EXPECT_NE(own.find("replay thread joined replays=1"), std::string::npos) << own;
            EXPECT_EQ(m_out.find("replaying anyway"), std::string::npos) << m_out;
        }
    }
}

// A module that the host starts after scan control (real-time scan) gets the
// replay too: its start takes a while before it subscribes, so that a replay
// sent as soon as scan control is started would come too early for it.
TEST_F(CmdHandlerHostTest, ReplayReachesTheModulesStartedAfterScanControl) {
    Fixture(kTwoMachines);
    InstallMapping("<m><p platform=\"1\"><f name=\"CORE\">"
                   "<x name=\"libvesk_dispatcher.so\" id=\"0x119000\"/>"
                   "<x name=\"libcmdhandler_standin.so\" id=\"0x132000\"/>"
                   "<x name=\"libprobe_scanctrl.so\" id=\"0x47d000\" "
                   "args=\"subscribe=11900d/11900e,announce=11900c\"/>"
                   "<x name=\"libprobe_amscan.so\" id=\"0x500400\" "
                   "args=\"subscribe=11900d/11900e,start_delay_ms=50\"/>"
                   "</f></p></m>",
                   true);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ClearTraces();
        unlink((m_work + "/probe-00500400.trace").c_str());
        ASSERT_EQ(Run("send 132000:132106 sync text=1\n"), 0) << m_out;
        EXPECT_EQ(Receives("00500400"), kOneReplay) << m_trace;
        EXPECT_EQ(Receives(), kOneReplay) << m_trace;
    }
}

// A replay that waits for a scan control that never starts ends when the
// host stops: the stop joins the thread, and nothing is replayed.
TEST_F(CmdHandlerHostTest, StopEndsAReplayWaitingForScanControl) {
    Fixture(kTwoMachines);
    UseMapping("subscribe=11900d/11900e", "AV");
    ASSERT_EQ(Run("send 119000:11900c async\nwait\n"), 0) << m_out;
    std::string own = ReadText(m_work + "/probe-00132000.trace");
    EXPECT_NE(own.find("receive type=0x0011900c"), std::string::npos) << own;
    EXPECT_NE(own.find("replay thread joined replays=0"), std::string::npos) << own;
    EXPECT_EQ(own.find("replay global"), std::string::npos) << own;
}

// The files of the fixture: amgblcfg.xml, the agent version file under the
// install root, and the bulwark lists, read back through the shared entry.
TEST_F(CmdHandlerHostTest, WritesItsFiles) {
    Fixture(kTwoMachines);
    UseMapping("subscribe=11900d/11900e,announce=11900c");
    ASSERT_EQ(Run("send 132000:132106 sync text=1\n"), 0) << m_out;
    EXPECT_EQ(Bytes("amgblcfg.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                     "<AmGlobalConfig threadPoolMode=\"2\"/>\n");
    EXPECT_EQ(ReadText(m_root + "/var/opt/kv_agent/am/kv_agent.version"), "1.2.3.4\n");

    struct Want {
        uint32_t crc, source, action;
        int64_t expire;
        const char *sha1, *name;
    };
    const struct {
        const char *file;
        std::vector<Want> entries;
    } lists[] = {
        {VESK_BULWARK_CDF_FILE,
         {{0x1a2b3c4d, 0, 2, 0, kSha1A, "rule-a"}, {0xff, 0, 3, 0, kSha1B, "sixteen-chars-16"}}},
        {VESK_BULWARK_UDF_FILE, {{0xabcdef, 7, 4, 1893456000, kSha1A, "u1"}}},
    };
    for (const auto &l : lists) {
        SCOPED_TRACE(l.file);
        std::string bytes = Bytes(l.file);
        ASSERT_EQ(bytes.size(), 4 + 64 * l.entries.size());
        int32_t count = 0;
        memcpy(&count, bytes.data(), sizeof count);
        ASSERT_EQ(count, (int32_t)l.entries.size());
        for (size_t i = 0; i < l.entries.size(); ++i) {
            vesk_bulwark_entry e;
            memcpy(&e, bytes.data() + 4 + 64 * i, sizeof e);
            const Want &w = l.entries[i];
            EXPECT_EQ(e.filter_crc, w.crc);
            EXPECT_EQ(e.source_type, w.source);
            EXPECT_EQ(e.action, w.action);
            EXPECT_EQ(e.expire_time, w.expire);
            char hex[41];
            for (int b = 0; b < 20; ++b)
                snprintf(hex + 2 * b, 3, "%02x", e.sha1[b]);
            gchar *lower = g_ascii_strdown(w.sha1, -1);
            EXPECT_EQ(std::string(hex), std::string(lower));
            g_free(lower);
            EXPECT_STREQ(e.rule_name, w.name);
            EXPECT_EQ(e.rule_name[16], '\0');
            for (uint8_t z : e.reserved1)
                EXPECT_EQ(z, 0);
            for (uint8_t z : e.reserved2)
                EXPECT_EQ(z, 0);
        }
    }
}

// Host commands: quarantine restore and delete answered by scan control,
// replay again, state-ready by hand, and a fixture swapped for another.
TEST_F(CmdHandlerHostTest, HostCommands) {
    Fixture(kTwoMachines);
    Fixture("global thread_pool_mode 0\nvm solo 1\n", "other.cfg");
    UseMapping("answer=404,subscribe=11900d/11900e,announce=11900c");
    ASSERT_EQ(Run("send 132000:132106 sync text=1\n"
                  "dispatch-dump\n"
                  "send 132000:132101 sync text=item-1\n"
                  "send 132000:132102 sync text=guest-a/item-2\n"
                  "send 119000:119016 async\n"
                  "wait\n"
                  "send 132000:132103 sync\n"
                  "send 132000:132106 sync text=2\n"
                  "send 132000:132104 sync text=../other.cfg\n"
                  "send 132000:132104 sync text=missing.cfg\n"
                  "send 132000:132104 sync text=other.cfg\n"
                  "send 132000:132106 sync text=3\n"),
              0)
        << m_out;
    for (const char *line :
         {"0x0011900c VESK_EVENT_DISPATCHER_SCANCTRL_LOADED module=0x00132000 priority=2 mode=1 "
          "flag=0\n",
          "0x00119016 VESK_EVENT_DISPATCHER_STATE_READY module=0x00132000 priority=1 mode=1 "
          "flag=0\n"})
        EXPECT_NE(m_out.find(line), std::string::npos) << line << m_out;
    EXPECT_NE(ReadText(m_work + "/probe-00119000.trace")
                  .find("unregister module=0x00132000 count=0 all gone=2"),
              std::string::npos);
    EXPECT_NE(m_out.find("cmdhandler: 0x0047d009 item-1 answer=404"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("cmdhandler: 0x0047d011 ../guests/guest-a/quarantined/item-2 answer=404"),
              std::string::npos)
        << m_out;
    EXPECT_NE(m_out.find("cmdhandler: fixture ../other.cfg refused"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("cmdhandler: fixture missing.cfg refused"), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("counts loaded=1 state_ready=2 replays=3 globals=3 machines=5"),
              std::string::npos)
        << m_out;
    EXPECT_EQ(Receives(), (V{"0x0011900d", "0x0011900e", "0x0011900e", "0x0047d009", "0x0047d011",
                             "0x0011900d", "0x0011900e", "0x0011900e", "0x0011900d", "0x0011900e"}))
        << m_trace;
    // The swapped fixture wrote its own files: no rules, so no lists.
    EXPECT_NE(Bytes("amgblcfg.xml").find("threadPoolMode=\"0\""), std::string::npos);
    EXPECT_EQ(access((m_work + "/" VESK_BULWARK_CDF_FILE).c_str(), F_OK), -1);
    EXPECT_EQ(access((m_work + "/" VESK_BULWARK_UDF_FILE).c_str(), F_OK), -1);
}

// A fixture that does not parse fails the stand-in's start with the line
// and the reason, and writes none of its files.
TEST_F(CmdHandlerHostTest, BadFixtureFailsStart) {
    const struct {
        const char *text, *line;
    } cases[] = {
        {"global no_such_field 1\n", "cmdhandler.cfg:1: unknown global field or bad value"},
        {"global thread_pool_mode x\n", "cmdhandler.cfg:1: unknown global field or bad value"},
        {"config 0 config_id 1\n", "cmdhandler.cfg:1: no vm line before it"},
        {"vm u 1\nconfig 1 config_id 1\n", "cmdhandler.cfg:2: config I FIELD VALUE"},
        {"vm u 1\nassign rts 0 5 200\n", "cmdhandler.cfg:2: assign ss|ms I"},
        {"bulwark cdf zz 2 0000 name\n", "cmdhandler.cfg:1: bad bulwark entry"},
        {"bulwark cdf 1 2 00 seventeen-chars-17\n", "cmdhandler.cfg:1: bad bulwark entry"},
        {"frobnicate\n", "cmdhandler.cfg:1: unknown item"},
        {"global features 0x10000\n", "cmdhandler.cfg:1: unknown global field or bad value"},
        {"scancache cfg 1 2 x\n", "cmdhandler.cfg:1: scancache cfg IM AM AM_RT"},
        {"scancache policy 1 7 3600 2 - -\n", "cmdhandler.cfg:1: scancache policy TENANT"},
        {"scancache vm u 4 7 1 text\n", "cmdhandler.cfg:1: scancache vm UUID KIND(0..3)"},
        {"scancache vm u 0 7 1\n", "cmdhandler.cfg:1: unknown scancache line"},
    };
    UseMapping("subscribe=11900d/11900e,announce=11900c");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ClearTraces();
        Fixture(c.text);
        EXPECT_EQ(Run(""), 3) << m_out;
        EXPECT_NE(m_out.find(c.line), std::string::npos) << m_out;
        EXPECT_NE(m_out.find("start-up: StartAllModules failed"), std::string::npos) << m_out;
        EXPECT_EQ(access((m_work + "/amgblcfg.xml").c_str(), F_OK), -1);
    }
}

// The main job of scripts/run: the bundled mapping, fixture and script.
TEST_F(CmdHandlerHostTest, MainJobScenario) {
    WriteText(m_mapping, ReadText(MAIN_JOB_MAPPING_CFG));
    ASSERT_EQ(chmod(m_mapping.c_str(), 0600), 0);
    WriteText(m_work + "/cmdhandler.cfg", ReadText(MAIN_JOB_FIXTURE));
    int status = -1;
    std::vector<std::string> args = {KV_AM_BIN, "--root", m_root,     "--workdir",    m_work,
                                     "--key",   TEST_KEY, "--script", MAIN_JOB_SCRIPT};
    ASSERT_TRUE(Spawn(args, &m_out, &status));
    EXPECT_EQ(status, 0) << m_out;
    EXPECT_EQ(Receives(), (V{"0x0011900d", "0x0011900e", "0x0011900e", "0x0047d009", "0x0047d011",
                             "0x0011900d", "0x0011900e", "0x0011900e"}))
        << ReadText(m_work + "/probes.trace");
    EXPECT_NE(m_out.find("counts loaded=1 state_ready=2 replays=2 globals=2 machines=4"),
              std::string::npos)
        << m_out;
    EXPECT_EQ(m_out.find("bad command"), std::string::npos) << m_out;
}
