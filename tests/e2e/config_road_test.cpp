// The road of a configuration end to end: kv_agent sends the bundled global
// and machine configurations (requests 1 and 2) to the real command-handler
// module in the kv_am host; the real scan control and real-time scan read
// the published records, and their log dumps are read back field by field.
// The stored copies, the bulwark lists that scan control's loader reads, the
// replay when scan control starts and on the reload event, and the deletion
// of a machine (request 11) are checked in the same tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "test_support.h"
#include "vesk_agent_version.h"
#include "vesk_event.h"
#include "vesk_prefix.h"

namespace {

const char kMachine[] = "vm-road-1";
// The made-up secrets of the bundled global configuration.
const char *const kSecrets[] = {"proxy-one-pass", "proxy-two-pass", "tessel-proxy-pass",
                                "device-key-word"};

std::string Fixture(const char *name) {
    return std::string(CONFIG_ROAD_DIR) + "/" + name;
}

size_t Count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The message of each log line ("... | message | file:line:function | ...").
std::vector<std::string> Messages(const std::string &log) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t nl = log.find('\n', pos);
        if (nl == std::string::npos)
            nl = log.size();
        const std::string line = log.substr(pos, nl - pos);
        const size_t a = line.find(" | ");
        const size_t b = a == std::string::npos ? a : line.find(" | ", a + 3);
        if (b != std::string::npos)
            out.push_back(line.substr(a + 3, b - a - 3));
        pos = nl + 1;
    }
    return out;
}

bool HasMessage(const std::vector<std::string> &messages, const std::string &m) {
    for (const std::string &l : messages)
        if (l == m)
            return true;
    return false;
}

// The fields of the last scan-configuration dump (of the framework's dump
// function, as scan control calls it) for config_id, "name" -> "value".
std::map<std::string, std::string> AmConfigDump(const std::vector<std::string> &messages,
                                                int config_id) {
    std::map<std::string, std::string> fields;
    const std::string head = "[AmConfig] ==config_id = " + std::to_string(config_id);
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i] != head)
            continue;
        fields.clear();
        for (size_t j = i + 1; j < messages.size(); ++j) {
            const std::string &m = messages[j];
            if (m.compare(0, 11, "[AmConfig] ") != 0)
                continue; // another thread's line in between
            if (m.find("<--dump_am_config") != std::string::npos)
                break;
            const size_t eq = m.find('=', 13);
            if (m.compare(11, 2, "==") != 0 || eq == std::string::npos)
                continue;
            std::string name = m.substr(13, eq - 13), value = m.substr(eq + 1);
            while (!name.empty() && name.back() == ' ')
                name.pop_back();
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            fields[name] = value;
        }
    }
    return fields;
}

// The stored value of an attribute, first occurrence after from.
std::string Attr(const std::string &doc, const std::string &name, size_t from = 0) {
    const std::string key = " " + name + "=\"";
    const size_t at = doc.find(key, from);
    if (at == std::string::npos)
        return "(absent)";
    const size_t start = at + key.size();
    return doc.substr(start, doc.find('"', start) - start);
}

// Every regular file below dir, links not followed.
std::vector<std::string> FilesUnder(const std::string &dir) {
    std::vector<std::string> out;
    GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
    if (d == nullptr)
        return out;
    while (const gchar *name = g_dir_read_name(d)) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            for (const std::string &f : FilesUnder(path))
                out.push_back(f);
        } else if (S_ISREG(st.st_mode)) {
            out.push_back(path);
        }
    }
    g_dir_close(d);
    return out;
}

uint32_t U32(const std::string &bytes, size_t at) {
    uint32_t v = 0;
    memcpy(&v, bytes.data() + at, 4);
    return v;
}

class ConfigRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        m_tree.Make(PROBE_DIR);
        m_work = m_tree.Work();
        const std::string root = m_tree.Root();
        // What the installer leaves: the agent version, the pattern folder,
        // the engines' list, and the machine's folder the agent makes.
        WriteText(root + "/var/opt/kv_agent/am/kv_agent.version", "20.0.1.5381\n");
        ASSERT_TRUE(CopyPatternFiles(VESK_PATTERN_DIR, m_work));
        WriteText(m_work + "/engines.xml", ReadText(ENGINES_FIXTURE));
        for (const std::string d : {"/work/scorra/tmp", "/patterns", "/guests/vm-road-1"})
            ASSERT_EQ(g_mkdir_with_parents((root + d).c_str(), 0755), 0) << d;
        m_tree.EncryptMapping(ReadText(Fixture("config_road_mapping.xml")));
    }

    ProgramRun Agent(std::vector<std::string> args) {
        args.insert(args.begin(), {KV_AGENT_BIN, "request", "--work", m_work});
        return SpawnProgram(args);
    }

    // Requests 1 and 2 with the bundled documents to a running host.
    void SendBoth() {
        ProgramRun r = Agent({"--global", "1", Fixture("global_config.xml")});
        EXPECT_EQ(r.status, 0) << r.all();
        EXPECT_EQ(r.out, "result 0 data_len 15\nUpdateComponent\n");
        r = Agent({"--vm", kMachine, "2", Fixture("machine_config.xml")});
        EXPECT_EQ(r.status, 0) << r.all();
        EXPECT_EQ(r.out, "result 0 data_len 0\n");
    }

    // A host on the tree that gets both requests, then stops.
    void ConfigureOnce() {
        LiveHost host(m_tree);
        host.Start({"--log-mask", "255"});
        SendBoth();
        host.Say("stop\n");
        ASSERT_EQ(host.Wait(30), 0) << host.Out();
        m_log = ReadText(m_work + "/kv_am.log");
    }

    std::string Guest() const { return m_tree.Root() + "/guests/" + kMachine + "/amvmcfg.xml"; }

    HostTree m_tree;
    std::string m_work, m_log;
};

// What the two requests publish is what scan control and real-time scan
// read, field by field; what the handler stores holds no secret in clear.
TEST_F(ConfigRoad, RequestsReachScanControlAndRealTimeScan) {
    ConfigureOnce();
    const std::vector<std::string> msgs = Messages(m_log);
    auto expect = [&](const std::string &m) { EXPECT_TRUE(HasMessage(msgs, m)) << m; };

    // The global record as scan control read it.
    for (const char *m : {
             "[SCAN] conf_from_agent: 1",
             "[SCAN] tessel_enable = 1",
             "[SCAN] n_tessel_server = 2",
             "[SCAN] tessel_servers[0] = tessel-a.example:443",
             "[SCAN] tessel_servers[1] = tessel-b.example:8443",
             "[SCAN] proxy_enable = 1",
             "[SCAN] proxy_addr = proxy-one.example",
             "[SCAN] proxy_port = 8080",
             "[SCAN] proxy_auth_enable = 1",
             "[SCAN] proxy_auth_user = agent-one",
             "[SCAN] max_quarantined_space_mb = 512",
             "[SCAN] max_guest_quarantined_space_mb = 64",
             "[SCAN] max_quarantined_file_size_b = 1048576",
             "[SCAN] enable_auto_purge_quarantined_folder = 1",
             "[SCAN] max_file_scan_size_mb = 32",
             "[SCAN] [Enabled Features]: ac=0, am=1, dpi=0, fw=0, icap=0, im=0, li=0, relay=0, "
             "sap=0, qlt=0, sensor=0",
         })
        expect(m);
    // ... and as real-time scan took it: the CPU level of "L", the feature
    // bit, deferred scanning off.
    for (const char *m : {"HandleGlobalConfig, gCpuUsage = 2", "HandleGlobalConfig, AM feature = 1",
                          "HandleGlobalConfig, Deferred Scan = 0"})
        expect(m);
    // The anti-malware feature's modules came up for the configuration.
    for (const char *so : {"libvesk_amscan.so", "libprobe_sap.so"})
        expect("[MODULE] Load and start module " + m_tree.Root() + "/opt/kv_agent/lib/" + so +
               " due to feature is on");
    expect("cmd_handler - notify_num_workers() num_worker is zero. SKIP!");

    // The scan configurations as scan control read them.
    struct Field {
        int config_id;
        const char *name, *value;
    };
    const Field fields[] = {
        {10, "extract_file_count", "10"},        // 0 gives 10
        {10, "extract_file_size", "2097152"},    // 2 MB
        {10, "cpu_usage_level", "2"},            // (2, 0)
        {10, "cpu_limit", "50"},                 //   gives (2, 50)
        {10, "SFLAG_EXTRACT_ARCHIVE", "1"},      // scanCompressed
        {20, "cpu_usage_level", "3"},            // (7, 0)
        {20, "cpu_limit", "100"},                //   gives (3, 100)
        {20, "SFLAG_EXTRACT_ARCHIVE", "0"},      //
        {30, "extract_file_count", "0"},         // -5 gives 0
        {30, "extract_file_size", "2147483647"}, // 4096 MB, clamped
        {30, "cfg_ombra_prevention_level", "2"}, // out of range: 2
        {10, "cfg_ombra_detection_level", "2"},  //
        {10, "active_action_enable", "1"},       // recommended actions
        {10, "action_1st", "25"},
    };
    std::map<int, std::map<std::string, std::string>> dumps;
    for (int id : {10, 20, 30})
        dumps[id] = AmConfigDump(msgs, id);
    for (const Field &f : fields) {
        SCOPED_TRACE(std::to_string(f.config_id) + " " + f.name);
        ASSERT_FALSE(dumps[f.config_id].empty()) << "no dump of " << f.config_id;
        EXPECT_EQ(dumps[f.config_id][f.name], f.value);
    }
    expect("GetPreventionLevel out of valid range, set to default 2");
    expect("[BM] CpuLabel=L, am_config->config_id=10, am_config->bmConfig.enabled=0");

    // Real-time scan's view of the machine: configuration 20 (index 1)
    // takes the first six hours of each day at its better priority, 10
    // (index 0) the rest; the manual scan has its own index.
    std::string day = std::string(6, '1') + std::string(18, '0'), week;
    for (int d = 0; d < 7; ++d)
        week += day;
    expect("  rts_idx: " + week);
    expect(">>> AmscanConfigDump() uuid=vm-road-1 nr_config=3, ms_idx=2, ss_idx=-1, "
           "rtFeaturesOn=0x00000001");

    // The scan-cache calls of each application of the machine (a reload
    // that scan control's restart asks for may apply the stored copy once
    // more): one per real-time assignment (kind 2) with its normalised
    // text, the manual one (kind 0), the policy, and the instant-message
    // kind (3) with an empty text.
    const size_t applied = Count(m_log, "cmd_handler - am_set_vm_config('vm-road-1')");
    ASSERT_GE(applied, 1u);
    for (const char *call : {
             "set config for <vm-road-1> type 2 policy=0 tenant=3 id=/ 2-><AntiMalware "
             "filesToScan=\"0\" scanCompressed=\"true\" scanCompressedSmaller=\"2\" "
             "scanCompressedNumberOfFiles=\"0\" scanCompressedLayer=\"2\"/> ",
             "set config for <vm-road-1> type 2 policy=0 tenant=3 id=/ 2-><AntiMalware "
             "filesToScan=\"1\" scanCompressed=\"false\"/> ",
             "set config for <vm-road-1> type 0 policy=0 tenant=3 id=/ 0-><AntiMalware "
             "filesToScan=\"3\"",
             "set config for <vm-road-1> type 3 policy=0 tenant=3 id=/ 3-> ",
             "policy set tenant=3 policy=1 expiry=3600 use_usn=0 includes=/usr/* "
             "excludes=/usr/local/*",
         })
        EXPECT_EQ(Count(m_log, call), applied) << call;
    EXPECT_EQ(Count(m_log, "set config for <vm-road-1> type "), 4 * applied);
    // The SAP settings, 24 bytes, before the record.
    EXPECT_NE(ReadText(m_work + "/probe-00564000.payload.trace")
                  .find("type=0x00564003 src=0x00132000 size=24 hex="),
              std::string::npos);
    expect("[SCAN]>>Receive Event: VESK_EVENT_DISPATCHER_VM_CONFIG");
    expect("[SCAN] vm [vm-road-1] is configuring by agent.");

    // The bulwark lists the handler wrote, read by scan control's loader.
    for (const char *m :
         {"[load_bulwark_list] Total CDF entries is 1",
          "[load_bulwark_list] Total UDF entries is 3", "ZRLoadBulwarkList() succeeded, rc=0"})
        expect(m);
    const std::string cdf = ReadText(m_work + "/BulwarkListCDF.dat");
    ASSERT_EQ(cdf.size(), 4u + 64u);
    EXPECT_EQ(U32(cdf, 0), 1u);
    EXPECT_EQ(U32(cdf, 4), 0xabcdefu); // crc
    EXPECT_EQ(U32(cdf, 12), 2u);       // action 3 stored as 2
    EXPECT_EQ(cdf.substr(4 + 44, 17), std::string("cdf-rule-quarant") + '\0'); // cut to 16
    EXPECT_EQ(ReadText(m_work + "/BulwarkListUDF.dat").size(), 4u + 3 * 64u);

    // The stored copies: 0600, the secrets as "$crypto$" values, none in
    // clear in any file of the tree or in the log.
    struct stat st;
    for (const std::string &f : {m_work + "/amgblcfg.xml", Guest(), m_work + "/BulwarkListCDF.dat",
                                 m_work + "/BulwarkListUDF.dat"}) {
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
    const std::string stored = ReadText(m_work + "/amgblcfg.xml");
    for (const char *name :
         {"databaseKey", "pynHardcodeDeviceKey", "pynDeviceKey", "pynServerKey", "proxyPasswd"})
        EXPECT_EQ(Attr(stored, name).compare(0, 8, "$crypto$"), 0) << name;
    const size_t p1 = stored.find("<ProxyConfiguration id=\"1\"");
    const size_t p2 = stored.find("<ProxyConfiguration id=\"2\"");
    ASSERT_NE(p1, std::string::npos);
    ASSERT_NE(p2, std::string::npos);
    EXPECT_EQ(Attr(stored, "password", p1).compare(0, 8, "$crypto$"), 0);
    EXPECT_NE(Attr(stored, "password", p1), Attr(stored, "password", p2));
    EXPECT_EQ(Attr(stored, "agentHardenPassword"), "");
    EXPECT_EQ(ReadText(Guest()), ReadText(Fixture("machine_config.xml")));
    for (const std::string &f : FilesUnder(m_tree.Root())) {
        const std::string text = ReadText(f);
        for (const char *secret : kSecrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in clear in " << f;
    }

    // The agent version file, rewritten with the text and its NUL, as the
    // framework reads it at start-up.
    const std::string version_file = m_tree.Root() + "/var/opt/kv_agent/am/kv_agent.version";
    EXPECT_EQ(ReadText(version_file), std::string("20.0.1.5381", 12));
    ASSERT_EQ(vesk_prefix_set_install_root(m_tree.Root().c_str()), 0);
    ASSERT_EQ(VESKPrefix::GetInstance()->GetAgentVersionFilePath(), version_file);
    ASSERT_TRUE(AgentVersion::GetInstance()->ReadAgentVersionFromFile());
    std::string version;
    ASSERT_TRUE(AgentVersion::GetInstance()->GetAgentFullVersionString(version));
    EXPECT_EQ(version, "20.0.1.5381");

    // The framework's start-up read of the thread-pool mode finds the
    // stored attribute.
    ASSERT_EQ(chdir(m_work.c_str()), 0);
    EXPECT_EQ(vesk_thread_pool_mode_get_from_config(), 0);
    WriteText("amgblcfg.xml", std::string(stored).replace(stored.find("threadPoolMode=\"0\""), 18,
                                                          "threadPoolMode=\"2\""));
    EXPECT_EQ(vesk_thread_pool_mode_get_from_config(), 2);
    ASSERT_EQ(chdir(m_tree.Root().c_str()), 0);
}

// A later start replays the stored copies once scan control has announced
// itself, and again on the reload event: the global record with its proxy
// from the decrypted password's entry, then the machine.
TEST_F(ConfigRoad, StoredConfigurationReplaysOnScanControlStartAndOnReloadEvent) {
    ConfigureOnce();
    ASSERT_EQ(unlink((m_work + "/kv_am.log").c_str()), 0);
    ProgramRun r = m_tree.RunScript("sleep 1500\nsend 132000:13200e async\nsleep 1500\nstop\n",
                                    {"--log-mask", "255"});
    ASSERT_EQ(r.status, 0) << r.all();
    const std::string log = ReadText(m_work + "/kv_am.log");
    const std::vector<std::string> msgs = Messages(log);
    const size_t doing =
        Count(log, "cmd_handler_module_receive_event() - reload all config: doing |");
    EXPECT_GE(doing, 2u) << log;
    EXPECT_EQ(Count(log, "cmd_handler_module_receive_event() - reload all config: done |"), doing);
    EXPECT_EQ(Count(log, "[AMCMDIPC] could not load"), 0u) << log;
    // Replayed, not from the agent: no update asked, the stored values.
    EXPECT_GE(Count(log, "| [SCAN] conf_from_agent: 0 |"), 2u);
    EXPECT_EQ(Count(log, "| [SCAN] conf_from_agent: 1 |"), 0u);
    for (const char *m : {"[SCAN] proxy_addr = proxy-one.example", "[SCAN] proxy_auth_enable = 1",
                          "[SCAN] proxy_auth_user = agent-one",
                          "[SCAN]>>Receive Event: VESK_EVENT_DISPATCHER_VM_CONFIG",
                          "HandleGlobalConfig, AM feature = 1"})
        EXPECT_TRUE(HasMessage(msgs, m)) << m;
    EXPECT_GE(Count(log, "cmd_handler - am_set_vm_config('vm-road-1')"), 2u);
    EXPECT_EQ(AmConfigDump(msgs, 30)["extract_file_size"], "2147483647");
    for (const char *s : kSecrets)
        EXPECT_EQ(log.find(s), std::string::npos) << s;
    // The dispatcher took both records from the handler each time.
    const std::string trace = m_tree.WorkText("probe-00119000.trace");
    EXPECT_GE(Count(trace, "receive type=0x0011900d src=0x00132000"), 2u) << trace;
    EXPECT_GE(Count(trace, "receive type=0x0011900e src=0x00132000"), 2u) << trace;
}

// A stop that comes while a reload is on its way to the module manager (its
// pattern update to scan control still under way, scan control's own stop
// slow) ends: the reload gives the manager lock up instead of holding the
// stop's join for ever.
TEST_F(ConfigRoad, StopDuringAReloadEnds) {
    ConfigureOnce();
    for (int delay_ms : {0, 10, 25, 50, 100, 200}) {
        SCOPED_TRACE("stop " + std::to_string(delay_ms) + " ms after the reload event");
        // Lists that differ from the stored ones: the replay updates the
        // patterns before it reaches the manager.
        for (const char *f : {"/BulwarkListCDF.dat", "/BulwarkListUDF.dat"})
            unlink((m_work + f).c_str());
        LiveHost host(m_tree);
        host.Start({"--log-mask", "255"});
        host.Say("sleep 500\nsend 132000:13200e async\nsleep " + std::to_string(delay_ms) +
                 "\nstop\n");
        ASSERT_EQ(host.Wait(30), 0) << host.Out();
    }
}

// Request 11 tells the dispatcher, from the daemon core's id, that the
// machine is gone.
TEST_F(ConfigRoad, DeletingAMachineReachesTheDispatcher) {
    LiveHost host(m_tree);
    host.Start({"--log-mask", "255"});
    SendBoth();
    ProgramRun r = Agent({"--vm", kMachine, "11"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.out, "result 0 data_len 0\n");
    host.Say("stop\n");
    ASSERT_EQ(host.Wait(30), 0) << host.Out();
    const std::string trace = m_tree.WorkText("probe-00119000.trace");
    EXPECT_EQ(Count(trace, "receive type=0x0011900a src=0x00100400"), 1u) << trace;
}

} // namespace
