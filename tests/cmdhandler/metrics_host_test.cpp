// Request 22 end to end: kv_am loads the dispatcher stand-in, the real
// command-handler module and either the patterned probe or the real scan
// control and real-time scan, in a fresh tree; kv_agent asks on the socket
// and the report it prints is read back with tinyxml2, field by field.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics_pattern.h"
#include "test_support.h"

namespace {

constexpr const char *kPatternModules =
    "      <Module name=\"libprobe_scanctrl.so\" id=\"0x47d000\" "
    "args=\"answer=0,subscribe=119010,metrics_pattern=1\"/>\n";
constexpr const char *kRealModules =
    "      <Module name=\"libvesk_scanctrl.so\" id=\"0x47d000\"/>\n"
    "      <Module name=\"libvesk_amscan.so\" id=\"0x500400\"/>\n";

struct SpawnRun {
    int status = -1;
    std::string out;
};

SpawnRun Spawn(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    gchar *o = nullptr, *e = nullptr;
    int status = -1;
    GError *err = nullptr;
    EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &o,
                             &e, &status, &err));
    SpawnRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
               std::string(o != nullptr ? o : "") + (e != nullptr ? e : "")};
    g_free(o);
    g_free(e);
    return r;
}

// One report as kv_agent printed it: "result R data_len N" and the XML.
struct Report {
    int result = -99;
    std::string xml;
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement *At(const std::string &path) const {
        const tinyxml2::XMLElement *e = doc.RootElement();
        size_t from = 0;
        while (e != nullptr && from < path.size()) {
            size_t slash = path.find('/', from);
            e = e->FirstChildElement(path.substr(from, slash - from).c_str());
            from = slash == std::string::npos ? path.size() : slash + 1;
        }
        return e;
    }
    std::string Attr(const std::string &path, const char *name) const {
        const tinyxml2::XMLElement *e = At(path);
        EXPECT_NE(e, nullptr) << path;
        const char *v = e != nullptr ? e->Attribute(name) : nullptr;
        EXPECT_NE(v, nullptr) << path << "/@" << name;
        return v != nullptr ? v : "";
    }
    bool Has(const std::string &path, const char *name) const {
        const tinyxml2::XMLElement *e = At(path);
        return e != nullptr && e->Attribute(name) != nullptr;
    }
};

class MetricsHost : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = m_dir.Path();
        m_work = m_root + "/work";
        for (const char *d : {"/opt/kv_agent", "/var/opt/kv_agent/am", "/work", "/patterns"})
            ASSERT_EQ(g_mkdir_with_parents((m_root + d).c_str(), 0755), 0);
        ASSERT_EQ(symlink(MODULE_DIR, (m_root + "/opt/kv_agent/lib").c_str()), 0);
        WriteText(m_root + "/var/opt/kv_agent/am/kv_agent.version", "20.0.1.5381\n");
    }
    void TearDown() override { StopHost(); }

    // The shared state block with the four restart counters.
    void WriteStates(const uint32_t (&counts)[4]) {
        std::string bytes(164, '\0');
        memcpy(&bytes[148], counts, sizeof counts);
        const std::string shm = m_root + "/var/opt/kv_agent/am/kv_am.shm";
        WriteText(shm, bytes);
        ASSERT_EQ(chmod(shm.c_str(), 0600), 0);
    }

    // The feature mapping: the dispatcher, the command handler and `modules`,
    // encrypted with the build's key as kv_am wants it.
    void WriteMapping(const char *modules) {
        const std::string plain = m_root + "/mapping.xml";
        WriteText(plain,
                  std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<FeatureSetMapping>\n  <Product platform=\"1\">\n"
                              "    <Feature name=\"CORE\">\n"
                              "      <Module name=\"libvesk_dispatcher.so\" id=\"0x119000\" "
                              "args=\"role=dispatcher\"/>\n"
                              "      <Module name=\"libvesk_cmdhandler.so\" id=\"0x132000\"/>\n") +
                      modules + "    </Feature>\n  </Product>\n</FeatureSetMapping>\n");
        const std::string cfg = m_work + "/feature_set_mapping.cfg";
        SpawnRun r = Spawn({KV_AM_BIN, "--key", TEST_KEY, "--encrypt", plain, "--encrypt", cfg});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(chmod(cfg.c_str(), 0600), 0);
    }

    // Pool mode 0: the host's own choice.
    void StartHost(int poolMode) {
        std::vector<std::string> args = {KV_AM_BIN, "--root", m_root,       "--workdir", m_work,
                                         "--key",   TEST_KEY, "--log-mask", "255"};
        if (poolMode != 0) {
            args.push_back("--pool-mode");
            args.push_back(std::to_string(poolMode));
        }
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int out = open((m_root + "/host.out").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(out, 0);
        GError *err = nullptr;
        ASSERT_TRUE(g_spawn_async_with_pipes_and_fds(
            nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, -1, out,
            out, nullptr, nullptr, 0, &m_pid, &m_in, nullptr, nullptr, &err))
            << (err != nullptr ? err->message : "");
        close(out);
        for (int i = 0; i < 2000 && access((m_work + "/am_cmd_socket").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access((m_work + "/am_cmd_socket").c_str(), F_OK), 0) << HostOut();
    }
    void StopHost() {
        if (m_in >= 0) {
            (void)!write(m_in, "stop\n", 5);
            for (int i = 0; i < 2000 && m_pid > 0; ++i) {
                if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                    m_pid = -1;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            close(m_in);
            m_in = -1;
        }
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    std::string HostOut() { return ReadText(m_root + "/host.out"); }

    std::unique_ptr<Report> Ask() {
        auto r = std::make_unique<Report>();
        SpawnRun run = Spawn({KV_AGENT_BIN, "request", "--work", m_work, "22"});
        EXPECT_EQ(run.status, 0) << run.out;
        size_t nl = run.out.find('\n');
        EXPECT_NE(nl, std::string::npos) << run.out;
        EXPECT_EQ(sscanf(run.out.c_str(), "result %d", &r->result), 1) << run.out;
        r->xml = nl != std::string::npos ? run.out.substr(nl + 1) : "";
        EXPECT_EQ(r->doc.Parse(r->xml.c_str()), tinyxml2::XML_SUCCESS) << run.out;
        EXPECT_NE(r->doc.RootElement(), nullptr) << run.out;
        return r;
    }

    TempDir m_dir;
    std::string m_root, m_work;
    GPid m_pid = -1;
    int m_in = -1;
};

// The pools each mode writes, with their bounds; the others carry nothing.
struct PoolCase {
    const char *name;
    int mode;
    const char *min;
    const char *max;
};

TEST_F(MetricsHost, PatternedProbeFillsTheReportInEachPoolMode) {
    const PoolCase pools[] = {
        {"syncThreadPool", 1, "8", "64"},
        {"asyncThreadPool", 1, "8", "32"},
        {"singleThreadPool", 0, "1", "1"},
        {"syncProcessThreadPool", 2, nullptr, nullptr},
        {"syncFileThreadPool", 2, nullptr, nullptr},
        {"asyncCommonThreadPool", 2, nullptr, nullptr},
    };
    for (int mode : {1, 2}) {
        SCOPED_TRACE("pool mode " + std::to_string(mode));
        const uint32_t counts[4] = {1, 2, 3, 4};
        WriteStates(counts);
        WriteMapping(kPatternModules);
        StartHost(mode);
        auto first = Ask();
        ASSERT_EQ(first->result, 0) << first->xml;
        auto r = Ask();
        ASSERT_EQ(r->result, 0) << r->xml;
        // The block, as the probe's pattern has it.
        EXPECT_EQ(r->Attr("IM", "evtPostClose"), "41");
        EXPECT_EQ(r->Attr("IM", "scanFailedDirs"), "55");
        EXPECT_EQ(r->Attr("IM", "imengine"), "im-engine 1.0");
        EXPECT_EQ(r->Attr("Catalog", "processTableVersion"), probe_pattern::kProcessTableVersion);
        EXPECT_EQ(r->Attr("Catalog", "numOfWaitInHashCalculation"), "88");
        EXPECT_EQ(r->Attr("Sensor", "metricsReport"), probe_pattern::kOwnedTexts[1].text);
        EXPECT_EQ(r->Attr("AM/scanConfiguration/realtimeScan", "scanSchedule"),
                  probe_pattern::Schedule());
        EXPECT_EQ(r->Attr("Platform/EventProvider/Async/NetworkEvents/netAcceptPost/Am", "count"),
                  "1938");
        EXPECT_EQ(r->Attr("AM/scorra/scorraEngine", "metrics"), probe_pattern::kOwnedTexts[9].text);
        EXPECT_EQ(r->Attr("AC", "inventoryBuildStatus"), "1970");
        EXPECT_EQ(r->Attr("AC", "evtFilePreCreateHandled"), "2011");
        EXPECT_EQ(r->Attr("AC", "acengine"), "ac-engine 2.0");
        EXPECT_FALSE(r->Has("AC", "evtPreCreateProcessEx"));
        // The process: the host itself, its parent this test.
        EXPECT_EQ(r->Attr("Platform/ProcessStatus", "pid"), std::to_string(m_pid));
        EXPECT_EQ(r->Attr("Platform/ProcessStatus", "ppid"), std::to_string(getpid()));
        EXPECT_GT(std::stol(r->Attr("Platform/ProcessStatus", "virtualMemSizeInKb")), 0);
        EXPECT_GT(std::stol(r->Attr("Platform/ProcessStatus", "physicalMemSizeInKb")), 0);
        for (const char *peak : {"virtualMemMaxSizeInKb", "physicalMemMaxSizeInKb"})
            EXPECT_GE(std::stol(r->Attr("Platform/ProcessStatus", peak)),
                      std::stol(first->Attr("Platform/ProcessStatus", peak)))
                << peak;
        EXPECT_EQ(r->Attr("Platform/ProcessStatus", "outOfMemRestartCount"), "1");
        EXPECT_EQ(r->Attr("Platform/ProcessStatus", "fdLeaksRestartCount"), "4");
        EXPECT_EQ(r->Attr("Platform/IPCStatus", "numOfActiveCmdThreads"), "1");
        // The framework's pools of the running mode.
        EXPECT_EQ(r->Attr("Platform/ThreadPoolEvent", "mode"), std::to_string(mode));
        for (const PoolCase &p : pools) {
            SCOPED_TRACE(p.name);
            const std::string path = std::string("Platform/ThreadPoolEvent/") + p.name;
            const bool written = p.mode == 0 || p.mode == mode;
            EXPECT_EQ(r->Has(path, "maxAllowedThreads"), written);
            EXPECT_EQ(r->Has(path, "totalDequeueCount"), written);
            if (written && p.min != nullptr) {
                EXPECT_EQ(r->Attr(path, "minAllowedThreads"), p.min);
                EXPECT_EQ(r->Attr(path, "maxAllowedThreads"), p.max);
            }
            if (written) {
                EXPECT_GT(std::stol(r->Attr(path, "currentThreads")), 0);
            }
        }
        StopHost();
        unlink((m_work + "/am_cmd_socket").c_str());
    }
}

// The command handler's bundled mapping, as the run script starts it.
TEST_F(MetricsHost, BundledMappingReportsTheProbesBlock) {
    const uint32_t counts[4] = {0, 0, 0, 0};
    WriteStates(counts);
    const std::string cfg = m_work + "/feature_set_mapping.cfg";
    WriteText(cfg, ReadText(CMDHANDLER_MAPPING_CFG));
    ASSERT_EQ(chmod(cfg.c_str(), 0600), 0);
    StartHost(0);
    auto r = Ask();
    ASSERT_EQ(r->result, 0) << r->xml;
    EXPECT_EQ(r->Attr("IM", "evtPostClose"), "41");
    EXPECT_EQ(r->Attr("Platform", "name"), "Solaris");
    EXPECT_EQ(r->Attr("Platform/ProcessStatus", "pid"), std::to_string(m_pid));
    EXPECT_EQ(r->Attr("Platform/IPCStatus", "numOfActiveCmdThreads"), "1");
    EXPECT_TRUE(r->Has("Platform/ThreadPoolEvent", "mode"));
}

// The real scan control and real-time scan answer the query themselves.
TEST_F(MetricsHost, RealScanControlFillsItsOwnPositions) {
    const uint32_t counts[4] = {0, 0, 0, 0};
    WriteStates(counts);
    WriteMapping(kRealModules);
    // The bundled patterns, which the command thread links into the work
    // folder for scan control's engine.
    GDir *dir = g_dir_open(PATTERN_DIR, 0, nullptr);
    ASSERT_NE(dir, nullptr);
    while (const char *name = g_dir_read_name(dir))
        WriteText(m_root + "/patterns/" + name, ReadText(std::string(PATTERN_DIR) + "/" + name));
    g_dir_close(dir);
    StartHost(1);
    // The global configuration makes scan control's first engine object.
    SpawnRun cfg = Spawn({KV_AGENT_BIN, "request", "--work", m_work, "1", GLOBAL_CONFIG});
    EXPECT_EQ(cfg.status, 0) << cfg.out;
    auto r = Ask();
    ASSERT_EQ(r->result, 0) << r->xml;
    // Both answered the query in the daemon; scan control wrote its engine
    // values, its two JSON texts and its (still empty) top-N list.
    const std::string log = ReadText(m_work + "/kv_am.log");
    EXPECT_NE(log.find("[AMSCAN] Received VESK_EVENT_DISPATCHER_GET_METRICS event"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("scanctrl_vesk_module_receive_event(): scorrax ScanFlag: 0"),
              std::string::npos)
        << log;
    EXPECT_EQ(r->Attr("AM/scorra/scorraEngine", "scanFlag"), "0") << r->xml;
    EXPECT_EQ(r->Attr("AM/scorra/scorraEngine", "disableReason"), "0");
    EXPECT_EQ(r->Attr("AM/scorra/scorraEngine", "telemetryEnable"), "1");
    EXPECT_EQ(r->Attr("AM/scorra/scorraEngine", "metrics"),
              "{\"files\":0,\"bytes\":0,\"detections\":0}");
    EXPECT_NE(r->Attr("AM/scorra/scorraEngine", "telemetry").find("\"telemetry\":1"),
              std::string::npos);
    EXPECT_EQ(r->Attr("Platform/Telemetry", "topNScannedFiles"), "[]");
    EXPECT_FALSE(r->Has("Platform/Telemetry", "topNBusyProcess"));
    // Nothing else writes the block.
    EXPECT_EQ(r->Attr("IM", "evtPostClose"), "0");
    EXPECT_FALSE(r->Has("IM", "imengine"));
    EXPECT_FALSE(r->Has("Sensor", "metricsReport"));
    EXPECT_EQ(r->Attr("Platform/ThreadPoolEvent", "mode"), "1");
}

} // namespace
