// The main job end to end through the real host: kv_am loads the dispatcher
// and command-handler stand-ins, the real-time-scan probe and the real
// libvesk_scanctrl.so from an encrypted mapping in a temporary install root;
// the command-handler stand-in replays the bundled configuration, and the
// host scans folders written by the project's sample maker (plus an empty
// file and a sparse file over the size limit) with the stand-in engine and
// its bundled patterns. The test reads what the host printed for each
// request and what the command-handler stand-in printed for each report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "test_string.h"
#include "test_support.h"

namespace {

// The one line that starts with prefix; empty (and a failure) when there is
// none or more than one.
std::string OnlyLine(const std::string &text, const std::string &prefix) {
    std::vector<std::string> found;
    for (const std::string &l : LinesHolding(text, prefix))
        if (l.compare(0, prefix.size(), prefix) == 0)
            found.push_back(l);
    EXPECT_EQ(found.size(), 1u) << prefix << "\n" << text;
    return found.size() == 1 ? found[0] : std::string();
}

class MainJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_tree.Make(PROBE_DIR, "main");
        m_root = m_tree.Root();
        m_work = m_tree.Work();
        ASSERT_TRUE(CopyPatternFiles(VESK_PATTERN_DIR, m_work));
        WriteText(m_work + "/cmdhandler.cfg", ReadText(CMDHANDLER_FIXTURE));
        WriteText(m_work + "/engines.xml", ReadText(ENGINES_FIXTURE));
        // The installation's folder for scan control's temporary copies.
        ASSERT_EQ(g_mkdir_with_parents((m_work + "/scorra/tmp").c_str(), 0755), 0);
        Mapping();
        m_argfile = m_root + "/module_args.ini";
        WriteText(m_argfile, m_root + "/opt/kv_agent/lib/libvesk_scanctrl.so=max_objs=4,"
                                      "scorrax_telemetry_thread_count=2,virus_info_count=16\n");
        ASSERT_EQ(chmod(m_argfile.c_str(), 0644), 0);
    }

    // The main job's modules, the mapping encrypted with the host's own tool.
    void Mapping() {
        m_tree.EncryptMapping(HostTree::CoreMapping(
            HostTree::Module("libvesk_dispatcher.so", "0x119000", "role=dispatcher") +
            HostTree::Module("libcmdhandler_standin.so", "0x132000", "fixture=cmdhandler.cfg") +
            HostTree::Module("libprobe_rtscan.so", "0x319000") +
            HostTree::Module("libvesk_scanctrl.so", "0x47d000")));
    }

    // The sample maker's folder, as scripts/run makes it.
    void Samples(const std::string &dir) {
        std::string out;
        ASSERT_EQ(RunAll({SAMPLE_MAKER_BIN, dir}, &out), 0) << out;
    }

    void Run(const std::string &script) {
        std::string file = m_root + "/job.script";
        WriteText(file, script);
        ASSERT_EQ(
            RunAll(m_tree.HostArgs({"--argfile", m_argfile, "--log-mask", "255", "--script", file}),
                   &m_out),
            0)
            << m_out;
        m_log = ReadText(m_work + "/kv_am.log");
        EXPECT_EQ(m_out.find("bad command"), std::string::npos) << m_out;
    }

    // The request's verdict line (real-time) or scan-result line (on demand).
    std::string Answer(const std::string &path, const char *kind) {
        return OnlyLine(m_out, "scan " + path + " " + kind);
    }

    // The local host's quarantined items, as scripts/run lists them.
    std::vector<std::string> Quarantined() {
        std::vector<std::string> out;
        GDir *d = g_dir_open((m_root + "/guests/0000-0000-0000/quarantined").c_str(), 0, nullptr);
        if (d == nullptr)
            return out;
        while (const char *name = g_dir_read_name(d))
            out.push_back(name);
        g_dir_close(d);
        return out;
    }

    HostTree m_tree;
    std::string m_root, m_work, m_argfile, m_out, m_log;
};

// Wait for the command handler's replay: scan control is configured.
const char kReplayed[] = "send 132000:132106 sync text=1\n";

// Every kind of file of the main job, real-time (0x47d00c, a placed verdict)
// and on demand (0x0ffffc0d, the scan result sent back), each from a folder
// of its own, since an action may move a detected file away. The detections
// reach the command-handler stand-in as reports; the skipped and excluded
// files send none.
TEST_F(MainJobTest, EachKindOfFileGetsItsVerdictResultAndReport) {
    const std::string rt = m_work + "/rt", od = m_work + "/od";
    Samples(rt);
    Samples(od);
    for (const std::string &dir : {rt, od}) {
        WriteText(dir + "/empty.dat", "");
        // One byte over the default limit of 2147483647 bytes, sparse.
        int fd = open((dir + "/large.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 2147483648LL), 0);
        ASSERT_EQ(close(fd), 0);
    }
    Run(std::string(kReplayed) + "scan rt\n" + "wait\n" + "scan od id=ffffc0d event=3\n" +
        "wait\n" + "send 132000:132105 sync\n" + "stop\n");

    struct Case {
        const char *file;
        int result_code;           // the same on both roads
        const char *verdict;       // real time
        const char *detection;     // real-time report; nullptr: none
        const char *od_detections; // on demand, what the result lists
    };
    // The test string's entry suggests passing it (25), so it is reported
    // and allowed; the cleanable sample cannot be cleaned through the
    // read-only plug-in the host gives each request, so it is quarantined
    // (the second action) and, in real time, denied.
    const Case cases[] = {
        {"test-file.com", 2, "verdict=allow status=1 scan_rc=2 cpu_limit=0 scanned=1",
         "TEST_FILE.STANDIN", "TEST_FILE.STANDIN"},
        {"nested.zip", 2, "verdict=allow status=1 scan_rc=2 cpu_limit=0 scanned=1",
         "TEST_FILE.STANDIN", "TEST_FILE.STANDIN@(inner.zip(test-file.com))"},
        {"cleanme.bin", 2, "verdict=deny status=3 scan_rc=2 cpu_limit=0 scanned=1",
         "TROJAN_STANDIN.CLEANME", "TROJAN_STANDIN.CLEANME"},
        {"clean-text.dat", 1, "verdict=allow status=1 scan_rc=1 cpu_limit=0 scanned=1", nullptr,
         "-"},
        {"clean-bytes.dat", 1, "verdict=allow status=1 scan_rc=1 cpu_limit=0 scanned=1", nullptr,
         "-"},
        {"excluded.log", 5, "verdict=allow status=1 scan_rc=5 cpu_limit=0 scanned=0", nullptr,
         "QJ_EXCLUDED_EXTENSION"},
        {"empty.dat", 8, "verdict=allow status=1 scan_rc=8 cpu_limit=0 scanned=0", nullptr, "-"},
        {"large.dat", 8, "verdict=allow status=1 scan_rc=8 cpu_limit=0 scanned=0", nullptr, "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(Answer(std::string("rt/") + c.file, "verdict"),
                  "scan rt/" + std::string(c.file) + " " + c.verdict);
        const std::string r = Answer(std::string("od/") + c.file, "result");
        EXPECT_NE(r.find("result result_code=" + std::to_string(c.result_code) + " "),
                  std::string::npos)
            << r;
        const std::string listed = std::string(" detections=") + c.od_detections;
        EXPECT_EQ(r.substr(r.size() - std::min(r.size(), listed.size())), listed) << r;
        // Only the real-time road reports; on demand the result goes back
        // to the sender instead.
        EXPECT_TRUE(
            LinesHolding(m_out, "cmdhandler: detection target=od/" + std::string(c.file) + " ")
                .empty())
            << m_out;
        std::vector<std::string> reports =
            LinesHolding(m_out, "cmdhandler: detection target=rt/" + std::string(c.file) + " ");
        ASSERT_EQ(reports.size(), c.detection != nullptr ? 1u : 0u) << m_out;
        for (const std::string &l : reports)
            EXPECT_NE(l.find(" name=" + std::string(c.detection) + " "), std::string::npos) << l;
    }
    // Two layers down, the report names both layers above the test file.
    const std::vector<std::string> nested =
        LinesHolding(m_out, "cmdhandler: detection target=rt/nested.zip ");
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_NE(nested[0].find(" layer=(inner.zip(test-file.com)) "), std::string::npos) << nested[0];
}

// The host decodes paths in a UTF-8 locale whatever its environment sets.
TEST_F(MainJobTest, HostRunsInTheUtf8LocaleWhateverItsEnvironment) {
    std::string file = m_root + "/job.script";
    WriteText(file, "stop\n");
    for (const char *env : {"LC_ALL=C", "LC_ALL=POSIX", "LANG=C.UTF-8"}) {
        SCOPED_TRACE(env);
        std::string out;
        ASSERT_EQ(RunAll({"/usr/bin/env", "-u", "LC_ALL", "-u", "LANG", env, KV_AM_BIN, "--root",
                          m_root, "--workdir", m_work, "--key", TEST_KEY, "--script", file},
                         &out),
                  0)
            << out;
        EXPECT_NE(out.find("start-up: locale C.UTF-8\n"), std::string::npos) << out;
    }
}

// After the host reloads scan control, the replay configures the fresh
// module and its requests are scanned, not skipped as unconfigured.
TEST_F(MainJobTest, AfterReloadRequestsAreScannedAgain) {
    const std::string dir = m_work + "/again";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteText(dir + "/clean.txt", "nothing here\n");
    Run(std::string(kReplayed) + "scan again\n" + "reload 47d000\n" + "send 132000:132103 sync\n" +
        "send 132000:132106 sync text=2\n" + "scan again\n" + "stop\n");
    EXPECT_NE(m_out.find("reload 0x0047d000 ok"), std::string::npos) << m_out;
    std::vector<std::string> answers = LinesHolding(m_out, "scan again/clean.txt verdict");
    ASSERT_EQ(answers.size(), 2u) << m_out;
    for (const std::string &a : answers)
        EXPECT_NE(a.find("verdict=allow status=1 scan_rc=1 "), std::string::npos) << a;
}

// The text from the say line starting with `from` to the next say line.
std::string Step(const std::string &out, const std::string &from) {
    size_t at = out.find("\n-- " + from);
    if (at == std::string::npos)
        return std::string();
    size_t end = out.find("\n-- ", at + 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The bundled main job as scripts/run runs it, on the bundled mapping: the
// kernel-hook stand-in sends a file event for each sample through real-time
// scan to scan control, each detection printed by the command-handler
// stand-in as it arrives, the quarantined items in the local host's
// quarantine folder; the second pass is answered from real-time scan's
// cache; the scan-result cache answers the host; with deferred scanning on
// the answers come first and the detections after.
TEST_F(MainJobTest, BundledMainJobReportsTheSamples) {
    WriteText(m_work + "/feature_set_mapping.cfg", ReadText(MAIN_JOB_MAPPING_CFG));
    ASSERT_EQ(chmod((m_work + "/feature_set_mapping.cfg").c_str(), 0600), 0);
    WriteText(m_work + "/cmdhandler_deferred.cfg", ReadText(DEFERRED_FIXTURE));
    Samples(m_work + "/samples");
    Run(ReadText(MAIN_JOB_SCRIPT));

    const std::string first = Step(m_out, "The kernel hook opens");
    const std::string second = Step(m_out, "The same folder once more");
    const std::string deferred = Step(m_out, "Deferred scanning switched on");
    ASSERT_FALSE(first.empty() || second.empty() || deferred.empty()) << m_out;

    struct Case {
        const char *file;
        const char *first_status; // the answer after the scan
        const char *detection;    // nullptr: no report
        bool second_from_cache;   // allowed, so cached
    };
    const Case cases[] = {
        {"clean-text.dat", "1", nullptr, true},
        {"clean-bytes.dat", "1", nullptr, true},
        {"excluded.log", "1", nullptr, true},
        {"test-file.com", "1", "TEST_FILE.STANDIN", true},
        {"nested.zip", "1", "TEST_FILE.STANDIN", true},
        {"cleanme.bin", "3", "TROJAN_STANDIN.CLEANME", false},
        // Active content (the hook's requests ask for it): reported with
        // result code 12, the file allowed and no engine detection.
        {"active-gifar.gif", "1", "QJ_ACTIVE_CONTENT_GIFAR", true},
        {"active-script.pdf", "1", "QJ_ACTIVE_CONTENT_SCRIPT_PDF", true},
        {"active-script.js", "1", "QJ_ACTIVE_CONTENT_JAVASCRIPT_FILE", true},
        // The markup pages; the UTF-16LE one without byte-order mark is
        // found by the second scan, in the sniffed mode.
        {"active-page.html", "1", "QJ_ACTIVE_CONTENT_JAVASCRIPT_HTML", true},
        {"active-wide.html", "1", "QJ_ACTIVE_CONTENT_JAVASCRIPT_HTML", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string target = std::string("samples/") + c.file;
        EXPECT_EQ(OnlyLine(first, "hook: " + target + " "),
                  "hook: " + target + " status=" + c.first_status);
        std::vector<std::string> reports =
            LinesHolding(first, "cmdhandler: detection target=" + target + " ");
        ASSERT_EQ(reports.size(), c.detection != nullptr ? 1u : 0u) << first;
        const bool active =
            c.detection != nullptr && std::string(c.detection).rfind("QJ_ACTIVE_CONTENT_", 0) == 0;
        for (const std::string &l : reports) {
            EXPECT_NE(l.find(" name=" + std::string(c.detection) + " "), std::string::npos) << l;
            EXPECT_NE(l.find(active ? " result_code=12 " : " result_code=2 "), std::string::npos)
                << l;
        }
        // The second pass: no scan, so no report, for what the cache holds.
        EXPECT_TRUE(LinesHolding(second, "cmdhandler: detection target=" + target + " ").empty())
            << second;
        const std::string hit = "[AMSCAN] Hit AMRT cache, skip scanning, target=" + target + " |";
        EXPECT_EQ(LinesHolding(m_log, hit).size(), c.second_from_cache ? 1u : 0u) << m_log;
        if (c.second_from_cache) {
            EXPECT_EQ(OnlyLine(second, "hook: " + target + " "), "hook: " + target + " status=1");
        }
    }
    // The denied sample was quarantined, so the later passes do not see it.
    EXPECT_TRUE(LinesHolding(second, "samples/cleanme.bin").empty()) << second;
    ASSERT_EQ(Quarantined().size(), 1u);
    // The report carries the file's actions: the clean fails on the
    // read-only real-time plug-in, and the quarantine that follows names
    // the item that is in the store.
    std::vector<std::string> report =
        LinesHolding(first, "cmdhandler: report target=samples/cleanme.bin ");
    ASSERT_EQ(report.size(), 1u) << first;
    std::string item = Quarantined()[0];
    item = item.substr(0, item.find(".qtn"));
    EXPECT_NE(report[0].find(" act_1st=3/-1 act_2nd=2/0 quarantine=" + item), std::string::npos)
        << report[0] << " " << item;
    // One answer per file event.
    EXPECT_EQ(LinesHolding(first, "hook: ").size(), 11u) << first;
    EXPECT_EQ(LinesHolding(second, "hook: ").size(), 10u) << second;

    // Real-time scan's own counts at each metrics query: the first pass
    // asks scan control about every file, the second takes the ten left
    // from the cache and asks nothing, and the deferred pass's scans are
    // its worker's, not the file events'.
    const std::vector<std::string> counts = LinesHolding(m_log, "[AMSCAN] file events: ");
    ASSERT_EQ(counts.size(), 3u) << m_log;
    const char *want[] = {"11 scans asked of scan control, 0 answered from the cache",
                          "11 scans asked of scan control, 10 answered from the cache",
                          "11 scans asked of scan control, 10 answered from the cache"};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NE(counts[i].find(want[i]), std::string::npos) << counts[i];

    // The host's entry in the scan-result cache: one add, two queries, a
    // hit and a miss in the on-demand cache's counts.
    EXPECT_NE(m_out.find("cache-get 0000-0000-0000 0 samples/clean-text.dat hit "),
              std::string::npos)
        << m_out;
    EXPECT_NE(m_out.find("cache-get 0000-0000-0000 0 samples/never-added.dat miss\n"),
              std::string::npos)
        << m_out;
    // Log lines of the host may come between the two output lines.
    const size_t am = m_out.find("states: AM:\t max=1000 \tsize=1 \tadd=1 \texpire=0 \tevict=0 "
                                 "\tcollision=0\n");
    ASSERT_NE(am, std::string::npos) << m_out;
    const size_t stats = m_out.find("\nstates:   \t", am);
    ASSERT_NE(stats, std::string::npos) << m_out;
    EXPECT_EQ(m_out.compare(stats, 36, "\nstates:   \t query=2 \thit=1 \tmiss=1\n"), 0)
        << m_out.substr(stats, 40);

    // Deferred: every file event is answered 2 at once; the detections that
    // the flushed cache no longer hides come after the last answer.
    std::vector<std::string> answers = LinesHolding(deferred, "hook: samples/");
    ASSERT_EQ(answers.size(), 10u) << deferred;
    for (const std::string &a : answers)
        EXPECT_NE(a.find(" status=2"), std::string::npos) << a;
    const size_t last_answer = deferred.find(answers.back());
    for (const char *file : {"test-file.com", "nested.zip", "active-gifar.gif", "active-script.pdf",
                             "active-script.js", "active-page.html", "active-wide.html"}) {
        const std::string report = std::string("cmdhandler: detection target=samples/") + file;
        ASSERT_EQ(LinesHolding(deferred, report + " ").size(), 1u) << file << "\n" << deferred;
        EXPECT_GT(deferred.find(report), last_answer) << deferred;
    }
    EXPECT_NE(deferred.find("results=15 detections=15 "), std::string::npos) << deferred;
    // The worker sent one scan a file and dropped nothing: only the
    // scans-sent word of the deferred block is set.
    const std::string metrics =
        OnlyLine(Step(m_out, "The metrics query"), "query 0x00119010 type=6 ");
    EXPECT_NE(metrics.find(" answers: @32=0x0000000a "), std::string::npos) << metrics;
}

// The scan options belong to each hook command: the same file without the
// option word is scanned by the engine alone, with it its active content is
// reported, and a bad word is refused without a file event.
TEST_F(MainJobTest, HookCommandCarriesTheOptionWord) {
    WriteText(m_work + "/feature_set_mapping.cfg", ReadText(MAIN_JOB_MAPPING_CFG));
    ASSERT_EQ(chmod((m_work + "/feature_set_mapping.cfg").c_str(), 0600), 0);
    Samples(m_work + "/samples");
    Run(std::string(kReplayed) + "send 332000:11908d sync text=samples/active-script.pdf\nwait\n" +
        "send 332000:11908d sync text=samples/active-gifar.gif,option=0x86\nwait\n" +
        "send 332000:11908d sync text=samples/active-script.js,option=0x8z\nwait\nstop\n");
    EXPECT_TRUE(
        LinesHolding(m_out, "cmdhandler: detection target=samples/active-script.pdf ").empty())
        << m_out;
    EXPECT_EQ(OnlyLine(m_out, "hook: samples/active-script.pdf "),
              "hook: samples/active-script.pdf status=1");
    std::vector<std::string> gifar =
        LinesHolding(m_out, "cmdhandler: detection target=samples/active-gifar.gif ");
    ASSERT_EQ(gifar.size(), 1u) << m_out;
    EXPECT_NE(gifar[0].find(" name=QJ_ACTIVE_CONTENT_GIFAR result_code=12 "), std::string::npos)
        << gifar[0];
    EXPECT_TRUE(LinesHolding(m_out, "hook: samples/active-script.js").empty()) << m_out;
    EXPECT_NE(ReadText(m_work + "/probe-00332000.trace").find("refused: bad option word 0x8z"),
              std::string::npos);
}

} // namespace

// The system's own main job, as scripts/run runs it: kv_am on the mapping of
// tests/e2e/main_job/ (the real command handler and the on-demand scan
// stand-in among the modules), configured and driven by kv_agent requests
// on the command socket, with kv_agent listening on the event sockets.
class SystemJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_tree.Make(PROBE_DIR, "work");
        m_root = m_tree.Root();
        m_work = m_tree.Work();
        ASSERT_EQ(g_mkdir_with_parents((m_root + "/patterns").c_str(), 0755), 0);
        ASSERT_EQ(g_mkdir_with_parents((m_root + "/guests/0000-0000-0000").c_str(), 0755), 0);
        ASSERT_TRUE(CopyPatternFiles(VESK_PATTERN_DIR, m_root + "/patterns"));
        WriteText(m_root + "/var/opt/kv_agent/am/kv_agent.version", "20.0.1.5381\n");
        WriteText(m_work + "/engines.xml", ReadText(ENGINES_FIXTURE));
        ASSERT_EQ(g_mkdir_with_parents((m_work + "/scorra/tmp").c_str(), 0755), 0);
        m_tree.EncryptMapping(ReadText(std::string(MAIN_JOB_DIR) + "/mapping.xml"));
        m_argfile = m_root + "/module_args.ini";
        WriteText(m_argfile, m_root + "/opt/kv_agent/lib/libvesk_scanctrl.so=max_objs=4,"
                                      "scorrax_telemetry_thread_count=2,virus_info_count=16\n");
        ASSERT_EQ(chmod(m_argfile.c_str(), 0644), 0);
        m_samples = m_root + "/samples";
    }
    void TearDown() override { StopAgent(); }

    void Samples() {
        ProgramRun r = SpawnProgram({SAMPLE_MAKER_BIN, m_samples});
        ASSERT_EQ(r.status, 0) << r.all();
    }

    void StartAgent() {
        std::vector<std::string> args = {KV_AGENT_BIN, "listen", "--dir", m_root};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out = open(AgentOut().c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
        ASSERT_GE(out, 0);
        GError *err = nullptr;
        ASSERT_TRUE(g_spawn_async_with_pipes_and_fds(
            nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, -1, out,
            out, nullptr, nullptr, 0, &m_agent, nullptr, nullptr, nullptr, &err))
            << (err != nullptr ? err->message : "");
        close(out);
        ASSERT_NE(WaitForText(AgentOut(), "listening on").find("listening on"), std::string::npos);
    }
    void StopAgent() {
        if (m_agent <= 0)
            return;
        kill(m_agent, SIGTERM);
        waitpid(m_agent, nullptr, 0);
        m_agent = -1;
    }
    std::string AgentOut() const { return m_root + "/agent.out"; }

    // A kv_agent request on the command socket; its exit status.
    int Request(const std::vector<std::string> &args) {
        std::vector<std::string> all = {KV_AGENT_BIN, "request", "--work", m_work};
        all.insert(all.end(), args.begin(), args.end());
        ProgramRun r = SpawnProgram(all);
        m_requests += r.all();
        return r.status;
    }

    // Requests 1 and 2 of the main job, the machine's manual scan naming
    // the sample folder.
    void Configure() {
        ASSERT_EQ(Request({"--global", "1", std::string(MAIN_JOB_DIR) + "/global.xml"}), 0)
            << m_requests;
        std::string machine = ReadText(std::string(MAIN_JOB_DIR) + "/machine.xml");
        for (size_t at; (at = machine.find("@SAMPLES@")) != std::string::npos;)
            machine.replace(at, 9, m_samples);
        WriteText(m_root + "/machine.xml", machine);
        ASSERT_EQ(Request({"--vm", "0000-0000-0000", "2", m_root + "/machine.xml"}), 0)
            << m_requests;
    }

    // Starts a manual scan and waits (bounded) for the stand-in to end it.
    void ManualScan(size_t nth = 1) {
        ASSERT_EQ(Request({"--vm", "0000-0000-0000", "4"}), 0) << m_requests;
        const std::string trace = m_work + "/probe-00232000.trace";
        for (int i = 0; i < 2000 && LinesHolding(ReadText(trace), "scan end vm=").size() < nth; ++i)
            g_usleep(10000);
        ASSERT_EQ(LinesHolding(ReadText(trace), "scan end vm=0000-0000-0000 reason=0").size(), nth)
            << ReadText(trace);
    }

    // The AntiMalwareEvent bodies the agent printed, once n have arrived
    // (20 s at most).
    std::vector<std::string> Detections(size_t n) {
        std::vector<std::string> found;
        for (int i = 0; i < 2000; ++i) {
            found = LinesHolding(ReadText(AgentOut()), "<AntiMalwareEvent ");
            if (found.size() >= n)
                break;
            g_usleep(10000);
        }
        return found;
    }

    static std::string Attr(const std::string &xml, const std::string &name) {
        const std::string key = " " + name + "=\"";
        size_t at = xml.find(key);
        if (at == std::string::npos)
            return "<absent>";
        at += key.size();
        return xml.substr(at, xml.find('"', at) - at);
    }

    // The one detection whose path is path; empty (and a failure) otherwise.
    static std::string DetectionOf(const std::vector<std::string> &all, const std::string &path) {
        std::vector<std::string> found;
        for (const std::string &d : all)
            if (Attr(d, "infectedFilePath") == path)
                found.push_back(d);
        EXPECT_EQ(found.size(), 1u) << path;
        return found.size() == 1 ? found[0] : std::string();
    }

    int Stop(LiveHost &host) {
        EXPECT_EQ(Request({"33"}), 0) << m_requests;
        return host.Wait(30);
    }

    HostTree m_tree;
    std::string m_root, m_work, m_argfile, m_samples, m_requests;
    GPid m_agent = -1;
};

// Requests 1, 2 and 4 through kv_agent: each infected sample of the folder
// reaches the agent as one type-2 frame of the local host with its path,
// detection name and actions; clean and excluded files send none.
TEST_F(SystemJobTest, ManualScanReportsEachInfectedSampleToTheAgent) {
    Samples();
    StartAgent();
    LiveHost host(m_tree);
    host.Start({"--argfile", m_argfile, "--log-mask", "255"});
    Configure();
    ManualScan();
    const std::vector<std::string> all = Detections(8);
    EXPECT_EQ(all.size(), 8u) << ReadText(AgentOut());
    struct Case {
        const char *path; // below the sample folder
        const char *name;
        const char *action1; // nullptr: not pinned here
    } cases[] = {
        // The test string's entry suggests passing it (1 to the agent).
        {"/test-file.com", "TEST_FILE.STANDIN", "1"},
        {"/nested.zip(inner.zip(test-file.com))", "TEST_FILE.STANDIN", "1"},
        // Cleaned (4) failing on the read-only plug-in, then quarantined (3).
        {"/cleanme.bin", "TROJAN_STANDIN.CLEANME", "4"},
        {"/active-gifar.gif", "QJ_ACTIVE_CONTENT_GIFAR", nullptr},
        {"/active-script.pdf", "QJ_ACTIVE_CONTENT_SCRIPT_PDF", nullptr},
        {"/active-script.js", "QJ_ACTIVE_CONTENT_JAVASCRIPT_FILE", nullptr},
        {"/active-page.html", "QJ_ACTIVE_CONTENT_JAVASCRIPT_HTML", nullptr},
        {"/active-wide.html", "QJ_ACTIVE_CONTENT_JAVASCRIPT_HTML", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string d = DetectionOf(all, m_samples + c.path);
        EXPECT_EQ(Attr(d, "malwareName"), c.name);
        EXPECT_EQ(Attr(d, "scanType"), "1"); // a manual scan
        EXPECT_EQ(Attr(d, "amConfigId"), "2");
        if (c.action1 != nullptr) {
            EXPECT_EQ(Attr(d, "scanAction1"), c.action1);
        }
    }
    EXPECT_EQ(Attr(DetectionOf(all, m_samples + "/cleanme.bin"), "scanAction2"), "3");
    // Every frame is of the local host: the detections, and the scan's start
    // and completion texts (files asked 11, with a detection 8, denied 3).
    const std::string out = ReadText(AgentOut());
    EXPECT_EQ(LinesHolding(out, "am seq=").size(), 10u) << out;
    EXPECT_EQ(LinesHolding(out, " type=2 0000-0000-0000 data_len=").size(), 8u) << out;
    const std::vector<std::string> texts = LinesHolding(out, " type=1 0000-0000-0000 data_len=");
    ASSERT_EQ(texts.size(), 2u) << out;
    EXPECT_NE(out.find(texts[0] + "\n9001|1|0\n"), std::string::npos) << out;
    EXPECT_NE(out.find(texts[1] + "\n9002|1|11|"), std::string::npos) << out;
    EXPECT_GT(out.find(texts[1]), out.rfind(" type=2 ")) << out;
    for (const char *clean : {"clean-text.dat", "clean-bytes.dat", "excluded.log"})
        EXPECT_EQ(out.find(std::string("/") + clean), std::string::npos) << clean;
    EXPECT_EQ(Stop(host), 0) << host.Out();
}

// With nobody listening the detections are dropped, the daemon keeps
// serving, and once the agent listens the next scan's detections arrive.
TEST_F(SystemJobTest, ScanWithoutAListeningAgentDropsTheEventsAndKeepsServing) {
    Samples();
    LiveHost host(m_tree);
    host.Start({"--argfile", m_argfile, "--log-mask", "255"});
    Configure();
    ManualScan();
    const std::string log =
        WaitForText(m_work + "/kv_am.log", "Could not send event - event_code: 2");
    EXPECT_NE(log.find("Could not send event - event_code: 2"), std::string::npos);
    EXPECT_EQ(Request({"10"}), 0) << m_requests;
    // The quarantined sample is gone; the seven others are found again.
    StartAgent();
    ManualScan(2);
    EXPECT_EQ(Detections(7).size(), 7u) << ReadText(AgentOut());
    EXPECT_EQ(Stop(host), 0) << host.Out();
}

// File names come from the scanned folder: quotes, "<" and "&" reach the
// agent escaped inside the one attribute value, UTF-8 names decode in the
// host's locale and a byte that is not UTF-8 becomes "?".
TEST_F(SystemJobTest, ScannedFileNamesReachTheAgentEscapedAndDecoded) {
    ASSERT_EQ(mkdir(m_samples.c_str(), 0755), 0);
    const std::string infected = standard_test_string();
    struct Case {
        std::string name;     // on disk
        std::string reported; // the attribute value as written
    } cases[] = {
        {"a\" eventId=\"1.com", "a&quot; eventId=&quot;1.com"},
        {"x<&y.com", "x&lt;&amp;y.com"},
        {"caf\xC3\xA9.com", "caf\xC3\xA9.com"},
        {"caf\xE9-latin1.com", "caf?-latin1.com"},
    };
    for (const Case &c : cases)
        WriteText(m_samples + "/" + c.name, infected);
    StartAgent();
    LiveHost host(m_tree);
    host.Start({"--argfile", m_argfile, "--log-mask", "255"});
    Configure();
    ManualScan();
    const std::vector<std::string> all = Detections(4);
    ASSERT_EQ(all.size(), 4u) << ReadText(AgentOut());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported);
        size_t n = 0;
        for (const std::string &d : all) {
            if (d.find("infectedFilePath=\"" + m_samples + "/" + c.reported + "\"") !=
                std::string::npos)
                ++n;
        }
        EXPECT_EQ(n, 1u);
    }
    // No record gained an attribute from a name: eventId is never written.
    for (const std::string &d : all)
        EXPECT_EQ(d.find(" eventId=\""), std::string::npos) << d;
    EXPECT_EQ(Stop(host), 0) << host.Out();
}
