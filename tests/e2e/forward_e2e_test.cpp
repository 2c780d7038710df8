// Relayed commands and request 5 end to end: the real kv_am loads the
// dispatcher stand-in, the real command-handler module and probes under the
// ids of the modules it relays to (or the real real-time scan module), from
// a mapping written for the scenario and encrypted with the host's own
// --encrypt; kv_agent sends the requests. One host per scenario.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "test_support.h"

namespace {

struct Module {
    const char *lib;
    const char *id;
    std::string args;
};

class ForwardE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(m_tree.Make(MODULE_DIR));
        ASSERT_NO_FATAL_FAILURE(m_tree.AddAgentFiles());
        m_root = m_tree.Root();
        m_work = m_tree.Work();
    }

    // The dispatcher stand-in and the real command handler, then `more`.
    void WriteMapping(const std::vector<Module> &more) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FeatureSetMapping>"
                          "<Product platform=\"1\"><Feature name=\"CORE\">"
                          "<Module name=\"libvesk_dispatcher.so\" id=\"0x119000\" "
                          "args=\"role=dispatcher\"/>"
                          "<Module name=\"libvesk_cmdhandler.so\" id=\"0x132000\"/>"
                          "</Feature><Feature name=\"TEST\">";
        for (const Module &m : more)
            xml += std::string("<Module name=\"") + m.lib + "\" id=\"" + m.id + "\" args=\"" +
                   m.args + "\"/>";
        xml += "</Feature></Product></FeatureSetMapping>\n";
        m_tree.EncryptMapping(xml);
    }

    void StartHost() { m_host.Start({"--log-mask", "255"}); }
    void StopHost() {
        ASSERT_NO_FATAL_FAILURE(m_host.Say("stop\n"));
        const int code = m_host.Wait(30);
        EXPECT_NE(code, -1) << "the host did not stop\n" << m_host.Out();
        EXPECT_EQ(code, 0) << m_host.Out();
    }
    std::string HostOut() { return m_host.Out(); }

    struct RunRun {
        int status;
        std::string out;
    };
    // Output and error in one text, as the cases compare them.
    static RunRun Run(const std::vector<std::string> &args) {
        ProgramRun r = SpawnProgram(args);
        return {r.status, r.all()};
    }
    // kv_agent request CODE [BODY], the body written to a file first.
    RunRun Agent(const std::string &code, const std::string *body = nullptr,
                 const char *vm = nullptr) {
        std::vector<std::string> args = {KV_AGENT_BIN, "request", "--work", m_work};
        if (vm != nullptr) {
            args.push_back("--vm");
            args.push_back(vm);
        }
        args.push_back(code);
        if (body != nullptr) {
            const std::string file = m_root + "/body-" + std::to_string(++m_bodies);
            WriteText(file, *body);
            args.push_back(file);
        }
        return Run(args);
    }
    std::string Trace(const char *name) { return ReadText(m_work + "/" + name); }

    HostTree m_tree;
    LiveHost m_host{m_tree};
    std::string m_root, m_work;
    int m_bodies = 0;
};

bool Has(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

// Integrity monitoring, application control, the sensor and the SAP status
// reach their probes with the payloads the Parts give, and the replies come
// back to kv_agent.
TEST_F(ForwardE2E, RelayedCommandsReachTheirModules) {
    WriteMapping({{"libprobe_im.so", "0x596000", "answer=0"},
                  {"libprobe_ac.so", "0x525800", "reply=text:inventory-of-vm1"},
                  {"libprobe_nqce.so", "0x57d000", "reply=text:sensor-ok"},
                  {"libprobe_sap.so", "0x564000", "reply=u64:1/2/3/4/5/6"}});
    StartHost();
    const std::string rules = "rules";
    RunRun r = Agent("42", &rules, "vm1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "result 0 data_len 0\n");
    r = Agent("44", &rules, "vm1");
    EXPECT_EQ(r.out, "result 0 data_len 0\n");
    r = Agent("34", nullptr, "vm1"); // no body: refused before sending
    EXPECT_EQ(r.out, "result -1 data_len 0\n");
    const std::string inv = "inv?";
    r = Agent("25", &inv, "vm1");
    EXPECT_EQ(r.out, "result 0 data_len 17\ninventory-of-vm1\n");
    const std::string q = "indicator?";
    r = Agent("31", &q);
    EXPECT_EQ(r.out, "result 0 data_len 9\nsensor-ok\n");
    r = Agent("40", &q);
    EXPECT_EQ(r.out, "result 0 data_len 9\nsensor-ok\n");
    r = Agent("48");
    EXPECT_EQ(r.out, "result 0 data_len 101\n{\"session\":1,\"sessionRejected\":2,\"sessionTotal\":"
                     "3,\"sessionLastTime\":4,\"scanTotal\":5,\"scanLastTime\":6}\n");
    const std::string shortInv(1539, 'i');
    r = Agent("24", &shortInv, "vm1");
    EXPECT_EQ(r.out, "result -1 data_len 0\n");
    StopHost();

    const std::string im = Trace("probe-00596000.payload.trace");
    EXPECT_TRUE(Has(im, "type=0x00596002 src=0x00132000 size=0 hex=\n")) << im;
    EXPECT_TRUE(Has(im, "type=0x00596004 src=0x00132000 size=5 hex=72756c6573\n")) << im;
    EXPECT_FALSE(Has(im, "type=0x00596001")) << im;
    const std::string ac = Trace("probe-00525800.payload.trace");
    EXPECT_TRUE(Has(ac, "type=0x00525805 src=0x00132000 size=4 hex=696e763f\n")) << ac;
    EXPECT_FALSE(Has(ac, "type=0x00525801")) << ac;
    // The sensor query is a copy with a NUL, the command the lent body.
    const std::string nqce = Trace("probe-0057d000.lent.trace");
    EXPECT_TRUE(Has(nqce, "type=0x0057d001 lent=0 ptr=")) << nqce;
    EXPECT_TRUE(Has(nqce, "text=indicator?\n")) << nqce;
    EXPECT_TRUE(Has(nqce, "type=0x0057d005 lent=1 ptr=")) << nqce;
    const std::string sap = Trace("probe-00564000.payload.trace");
    EXPECT_TRUE(Has(sap, "type=0x00564004 src=0x00132000 size=0 hex=\n")) << sap;
}

// Taken-over records are sent with the length found in them, never past
// the reply the module gave; a lent body is marked so in the trace.
TEST_F(ForwardE2E, TakenOverRecordsAreBoundedByTheReply) {
    WriteMapping({{"libprobe_im.so", "0x596000", "reply=record:52:40:64"},
                  {"libprobe_ac.so", "0x525800", "reply=record:56:1000:64"}});
    StartHost();
    const std::string q = "status?";
    RunRun r = Agent("45", &q, "vm1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.substr(0, 21), "result 0 data_len 40\n") << r.out;
    r = Agent("28", &q, "vm1");
    EXPECT_EQ(r.out.substr(0, 21), "result 0 data_len 64\n") << r.out;
    // The running-process record keeps its length at byte 8: 0xa5a5a5a5 here.
    r = Agent("30", &q, "vm1");
    EXPECT_EQ(r.out.substr(0, 21), "result 0 data_len 64\n") << r.out;
    StopHost();
    const std::string im = Trace("probe-00596000.lent.trace");
    EXPECT_TRUE(Has(im, "type=0x00596005 lent=1")) << im;
    const std::string ac = Trace("probe-00525800.lent.trace");
    EXPECT_TRUE(Has(ac, "type=0x00525804 lent=1")) << ac;
    EXPECT_TRUE(Has(ac, "type=0x00525807 lent=1")) << ac;
}

// The recommendation scan carries the timeout of the last global
// configuration: 570 before any and when it gives 0 or none, else its own.
TEST_F(ForwardE2E, RecommendationCarriesTheConfiguredTimeout) {
    WriteMapping({{"libprobe_recommendation.so", "0x54b000", ""}});
    StartHost();
    const std::string request = "{\"recommend\":true}";
    struct Step {
        const char *config; // nullptr: none sent before this request 18
        const char *timeoutHex;
    } steps[] = {
        {nullptr, "3a020000"},
        {"<AmGlobalConfig timeoutEpsecScanRequest=\"900\"/>", "84030000"},
        {"<AmGlobalConfig timeoutEpsecScanRequest=\"0\"/>", "3a020000"},
        {"<AmGlobalConfig timeoutEpsecScanRequest=\"900\"/>", "84030000"},
        {"<AmGlobalConfig/>", "3a020000"},
    };
    for (const Step &s : steps) {
        if (s.config != nullptr) {
            const std::string cfg = s.config;
            RunRun c = Agent("1", &cfg);
            ASSERT_EQ(c.status, 0) << c.out;
        }
        RunRun r = Agent("18", &request, "vm-rec");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "result 0 data_len 0\n");
    }
    StopHost();
    const std::string trace = Trace("probe-0054b000.payload.trace");
    std::vector<std::string> timeouts;
    for (size_t at = trace.find("type=0x0054b001 src=0x00100400 size=64 hex=");
         at != std::string::npos; at = trace.find("type=0x0054b001", at + 1)) {
        const size_t hex = trace.find("hex=", at) + 4;
        EXPECT_EQ(trace.substr(hex, 14), "766d2d72656300") << trace; // "vm-rec"
        timeouts.push_back(trace.substr(hex + 96, 8));
    }
    ASSERT_EQ(timeouts.size(), sizeof steps / sizeof steps[0]) << trace;
    for (size_t i = 0; i < timeouts.size(); ++i)
        EXPECT_EQ(timeouts[i], steps[i].timeoutHex) << i;
    const std::string lent = Trace("probe-0054b000.lent.trace");
    EXPECT_TRUE(Has(lent, "text={\"recommend\":true}\n")) << lent;
}

const char kScanRequest[] =
    R"({"batchID":"batch-7","traceID":"trace-7","action":2,"fileLists":["/tmp/a","/tmp/b"]})";

TEST_F(ForwardE2E, SyncScanWithoutRealTimeScanGives251WithTheEcho) {
    WriteMapping({});
    StartHost();
    const std::string body = kScanRequest;
    RunRun r = Agent("5", &body, "vm1");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string report =
        R"({"errorCode":251,"batchID":"batch-7","traceID":"trace-7","numOfFileScanned":0,)"
        R"("numOfFileInfected":0,"infectedFiles":[]})";
    EXPECT_EQ(r.out, "result 0 data_len " + std::to_string(report.size()) + "\n" + report + "\n");
    StopHost();
}

TEST_F(ForwardE2E, SyncScanWithTheRealRealTimeScanGives255) {
    WriteMapping({{"libvesk_amscan.so", "0x500400", ""}});
    StartHost();
    const std::string body = kScanRequest;
    RunRun r = Agent("5", &body, "vm1");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string report =
        R"({"errorCode":255,"numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})";
    EXPECT_EQ(r.out, "result 0 data_len " + std::to_string(report.size()) + "\n" + report + "\n");
    StopHost();
    EXPECT_TRUE(Has(ReadText(m_work + "/kv_am.log"), "convert_ods_sync_result is NULL"));
}

TEST_F(ForwardE2E, SyncScanReportsTheConversionResult) {
    WriteMapping({{"libprobe_amscan.so", "0x500400",
                   "ods_code=0,ods_scanned=2,ods_infected=1,ods_entry=/tmp/a|Eicar|1|2|q-1|2"}});
    StartHost();
    const std::string body = kScanRequest;
    RunRun r = Agent("5", &body, "vm1");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string report =
        R"({"errorCode":0,"numOfFileScanned":2,"numOfFileInfected":1,"infectedFiles":[)"
        R"({"eventType":"am","event":{"path":"/tmp/a","virusName":"Eicar","virusMajorType":1,)"
        R"("action":3,"quarantineID":"q-1.qtn","errorCode":0}}]})";
    EXPECT_EQ(r.out, "result 0 data_len " + std::to_string(report.size()) + "\n" + report + "\n");
    // Not JSON: refused before anything is sent.
    const std::string bad = "{\"batchID\":";
    r = Agent("5", &bad, "vm1");
    EXPECT_TRUE(Has(r.out, "{\"errorCode\":254,")) << r.out;
    StopHost();
    const std::string sent = Trace("probe-00500400.payload.trace");
    EXPECT_EQ(sent.find("type=0x00500401 src=0x00132000 size=72 "), 0u) << sent;
    EXPECT_EQ(sent.find("type=0x00500401", 1), std::string::npos) << sent;
}

// The shipped mapping, as a user starts the host by hand: every relayed
// code has a receiver, and request 5 reports that real-time scan is absent.
TEST_F(ForwardE2E, ShippedMappingServesTheRelayedCodes) {
    const std::string cfg = m_work + "/feature_set_mapping.cfg";
    WriteText(cfg, ReadText(FORWARD_MAPPING_CFG));
    ASSERT_EQ(chmod(cfg.c_str(), 0600), 0);
    StartHost();
    const std::string body = "body";
    struct Case {
        const char *code;
        bool withBody;
        std::string out;
    } cases[] = {
        {"42", true, "result 0 data_len 0\n"},
        {"25", true, "result 0 data_len 25\ninventory-of-the-machine\n"},
        {"31", true, "result 0 data_len 9\nsensor-ok\n"},
        {"18", true, "result 0 data_len 17\nno-recommendation\n"},
        {"48", false,
         "result 0 data_len 101\n{\"session\":1,\"sessionRejected\":2,\"sessionTotal\":3,"
         "\"sessionLastTime\":4,\"scanTotal\":5,\"scanLastTime\":6}\n"},
    };
    for (const Case &c : cases) {
        RunRun r = Agent(c.code, c.withBody ? &body : nullptr, "vm1");
        EXPECT_EQ(r.out, c.out) << c.code;
    }
    const std::string scan = kScanRequest;
    RunRun r = Agent("5", &scan, "vm1");
    EXPECT_TRUE(Has(r.out, "{\"errorCode\":251,\"batchID\":\"batch-7\",")) << r.out;
    StopHost();
    EXPECT_TRUE(Has(Trace("probe-00596000.payload.trace"), "type=0x00596002 src=0x00132000"));
    EXPECT_TRUE(Has(Trace("probe-00525800.payload.trace"),
                    "type=0x00525805 src=0x00132000 size=4 hex=626f6479\n"));
}

} // namespace
