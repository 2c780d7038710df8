// Request 22 end to end: kv_am loads the dispatcher stand-in, the real
// command-handler module and either the patterned probe or the real scan
// control and real-time scan, in a fresh tree; kv_agent asks on the socket
// and the report it prints is read back with tinyxml2, field by field.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "metrics_pattern.h"
#include "test_support.h"
#include "xml_path.h"

namespace {

constexpr const char *kPatternModules =
    "      <Module name=\"libprobe_scanctrl.so\" id=\"0x47d000\" "
    "args=\"answer=0,subscribe=119010,metrics_pattern=1\"/>\n";
constexpr const char *kRealModules =
    "      <Module name=\"libvesk_scanctrl.so\" id=\"0x47d000\"/>\n"
    "      <Module name=\"libvesk_amscan.so\" id=\"0x500400\"/>\n";

// Output and error in one text.
struct SpawnRun {
    int status = -1;
    std::string out;
};

SpawnRun Spawn(const std::vector<std::string> &args) {
    ProgramRun r = SpawnProgram(args);
    return {r.status, r.all()};
}

// One report as kv_agent printed it: "result R data_len N" and the XML.
struct Report {
    int result = -99;
    std::string xml;
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement *At(const std::string &path) const { return XmlAt(doc, path); }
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
        ASSERT_NO_FATAL_FAILURE(m_tree.Make(MODULE_DIR));
        ASSERT_NO_FATAL_FAILURE(m_tree.AddAgentFiles());
        m_root = m_tree.Root();
        m_work = m_tree.Work();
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
        m_tree.EncryptMapping(
            std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<FeatureSetMapping>\n  <Product platform=\"1\">\n"
                        "    <Feature name=\"CORE\">\n"
                        "      <Module name=\"libvesk_dispatcher.so\" id=\"0x119000\" "
                        "args=\"role=dispatcher\"/>\n"
                        "      <Module name=\"libvesk_cmdhandler.so\" id=\"0x132000\"/>\n") +
            modules + "    </Feature>\n  </Product>\n</FeatureSetMapping>\n");
    }

    // Pool mode 0: the host's own choice.
    void StartHost(int poolMode) {
        std::vector<std::string> more = {"--log-mask", "255"};
        if (poolMode != 0) {
            more.push_back("--pool-mode");
            more.push_back(std::to_string(poolMode));
        }
        m_host = std::make_unique<LiveHost>(m_tree);
        m_host->Start(more);
    }
    // A host that does not stop in time is killed.
    void StopHost() {
        if (m_host != nullptr)
            m_host->Stop(20);
        m_host.reset();
    }
    GPid HostPid() const { return m_host != nullptr ? m_host->Pid() : -1; }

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

    HostTree m_tree;
    std::unique_ptr<LiveHost> m_host;
    std::string m_root, m_work;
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
        EXPECT_EQ(r->Attr("Platform/ProcessStatus", "pid"), std::to_string(HostPid()));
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
    EXPECT_EQ(r->Attr("Platform/ProcessStatus", "pid"), std::to_string(HostPid()));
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
    ASSERT_TRUE(CopyPatternFiles(PATTERN_DIR, m_root + "/patterns"));
    StartHost(1);
    // The global configuration makes scan control's first engine object.
    SpawnRun cfg = Spawn({KV_AGENT_BIN, "request", "--work", m_work, "1", GLOBAL_CONFIG});
    EXPECT_EQ(cfg.status, 0) << cfg.out;
    auto r = Ask();
    ASSERT_EQ(r->result, 0) << r->xml;
    // Both answered the query in the daemon; scan control wrote its engine
    // values, its two JSON texts and its (still empty) top-N list.
    // The log is written by its own thread, so its lines may follow the reply.
    std::string log = WaitForText(m_work + "/kv_am.log",
                                  "[AMSCAN] Received VESK_EVENT_DISPATCHER_GET_METRICS event");
    EXPECT_NE(log.find("[AMSCAN] Received VESK_EVENT_DISPATCHER_GET_METRICS event"),
              std::string::npos)
        << log;
    log = WaitForText(m_work + "/kv_am.log",
                      "scanctrl_vesk_module_receive_event(): scorrax ScanFlag: 0");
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
