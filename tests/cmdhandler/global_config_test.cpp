// The global configuration: its conversion into the framework's record and
// its application, with receivers standing in for the modules it reaches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "am_config_convert.h"
#include "cmd_handler.h"
#include "cmdhandler_fixture.h"
#include "scancache.h"
#include "test_support.h"
#include "vesk_prefix.h"
#include "vesk_tunables.h"
#include "vitals.h"

using namespace KvaPluginAm;

namespace {

// One install root for the process: the agent version file lives below it.
class InstallRoot : public ::testing::Environment {
  public:
    // The root is set before the version file path is asked for, since that path is built below
    // it. The directories must exist before a test applies a configuration that writes the file.
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/gblcfg-root-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        ASSERT_EQ(vesk_prefix_set_install_root(m_root.c_str()), 0);
        const std::string file = VESKPrefix::GetInstance()->GetAgentVersionFilePath();
        // A prefix check: comparing the first m_root.size() characters shows that the path lies
        // under the temporary root, before anything is created there.
        ASSERT_EQ(file.compare(0, m_root.size(), m_root), 0) << file;
        // Cutting at the last slash creates the parent directories but not the version file
        // itself.
        const std::string cmd = "mkdir -p '" + file.substr(0, file.rfind('/')) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        ASSERT_NE(init_vesk_ctx(), nullptr);
        // Registered once for the whole process; tests clear what was recorded, not the
        // registrations. In the tests below 0x100400 gets the thread pool change, 0x119000 the
        // record, 0x232000 the worker count and 0x319000 the skip list.
        for (uint32_t id : {0x100400u, 0x119000u, 0x232000u, 0x319000u})
            Receivers::Get().Add(id);
    }
    void TearDown() override {
        internal_scancache_policy_reset_for_test();
        const std::string cmd = "rm -rf '" + m_root + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string m_root;
};
// The initializer runs before main, which puts the environment in place in time for RUN_ALL_TESTS.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto *g_root = ::testing::AddGlobalTestEnvironment(new InstallRoot);

// Owns one converted record and frees it at the end of the scope, also when an ASSERT leaves the
// test early. Pass it by reference: a copy would free the same record twice.
struct Record {
    vesk_global_config *g = nullptr;
    ~Record() { vesk_event_free_global_config(g); }
};

// Converts in the test's own folder (the bulwark lists land there).
void convert(Record &r, const std::string &doc, int *changed = nullptr) {
    // An ASSERT in this void helper returns from the helper alone and the test goes on. r.g is
    // still null if parsing failed, so callers check it before they read fields.
    CAmGlobalConfig cfg;
    ASSERT_EQ(cfg.FromXML(doc.data(), doc.size()), 0) << doc;
    int local = 0;
    // The target folder is the current one, which is why callers create a TempDir first.
    r.g = convert_global_config(cfg, 1, changed != nullptr ? changed : &local, ".");
    ASSERT_NE(r.g, nullptr);
}

// Gives a null pointer a printable form, because building a std::string from null is undefined. A
// missing field then shows as a failed comparison and not as a crash.
std::string text(const char *s) {
    return s == nullptr ? "(null)" : s;
}

// Reads in binary and keeps NUL bytes, which the version file check depends on. A file that cannot
// be opened gives an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// The list is split at commas without trimming. Empty pieces at the front or in the middle are
// kept, but one after the last comma is dropped: "a,,b," gives "a", "" and "b", three servers and
// not four.
TEST(GlobalConfigConversion, TesselServers) {
    struct Case {
        const char *input;
        std::vector<std::string> servers;
    };
    const Case cases[] = {
        {"a,,b,", {"a", "", "b"}},
        {"", {}},
        {nullptr, {}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {",a", {"", "a"}},
        {" a , b", {" a ", " b"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.input == nullptr ? "NULL" : k.input);
        vesk_global_config *g = vesk_event_new_global_config(0);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(parse_tessel_servers(g, k.input), 0);
        ASSERT_EQ(g->n_tessel_server, (int)k.servers.size());
        // With no servers the pointer stays null; there is no array holding just a terminator.
        if (k.servers.empty()) {
            EXPECT_EQ(g->tessel_servers, nullptr);
        } else {
            ASSERT_NE(g->tessel_servers, nullptr);
            for (size_t i = 0; i < k.servers.size(); ++i)
                EXPECT_EQ(text(g->tessel_servers[i]), k.servers[i]);
            // The array has one slot more than the count, so it can be walked by n_tessel_server
            // or up to the null entry.
            EXPECT_EQ(g->tessel_servers[k.servers.size()], nullptr);
        }
        vesk_event_free_global_config(g);
    }
}

// The CPU label is process-wide state that every conversion here changes, so it is saved first and
// put back at the end.
TEST(GlobalConfigConversion, FieldRules) {
    TempDir dir;
    const std::string saved_label = cpu_label_get();
    struct Case {
        const char *attrs;
        int32_t cpu_level;
        const char *label;
        int32_t thread_pool_mode, event_source_mode;
    };
    // Level and label are separate results: "H" gives level 1, the same as no attribute, yet its
    // label stays "H". A thread pool mode outside 0 to 2 becomes 0. An event source mode of 7
    // becomes -1, while -1 is kept and an absent one gives 0.
    const Case cases[] = {
        {"cpuUsage=\"EL\"", 3, "EL", 0, 0},
        {"cpuUsage=\"L\" threadPoolMode=\"2\" eventSourceMode=\"2\"", 2, "L", 2, 2},
        {"threadPoolMode=\"5\" eventSourceMode=\"7\"", 1, "UL", 0, -1},
        {"cpuUsage=\"H\" threadPoolMode=\"-1\" eventSourceMode=\"-1\"", 1, "H", 0, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.attrs);
        Record r;
        convert(r, std::string("<AmGlobalConfig ") + k.attrs + "/>");
        // convert() may have failed without ending this test; skipping the case avoids reading
        // through a null record.
        if (r.g == nullptr)
            continue;
        EXPECT_EQ(r.g->cpu_usage_level, k.cpu_level);
        EXPECT_EQ(cpu_label_get(), k.label);
        EXPECT_EQ(r.g->thread_pool_mode, k.thread_pool_mode);
        EXPECT_EQ(r.g->event_source_mode, k.event_source_mode);
    }
    cpu_label_set(saved_label);
}

TEST(GlobalConfigConversion, FeatureBitsAndActiveNames) {
    TempDir dir;
    const std::string doc = "<AmGlobalConfig><Features><Feature name=\"AM\" state=\"1\"/>"
                            "<Feature name=\"FW\" state=\"1\"/><Feature name=\"AC\" state=\"0\"/>"
                            "<Feature name=\"XYZ\" state=\"1\"/></Features></AmGlobalConfig>";
    Record r;
    convert(r, doc);
    ASSERT_NE(r.g, nullptr);
    // 0x5000 is 0x4000 | 0x1000, two bits, although three features have state 1. The name list
    // below is therefore not simply the bits spelled out: it also holds XYZ, and it leaves out AC,
    // whose state is 0.
    EXPECT_EQ(r.g->features, 0x5000);
    // Parsed a second time because convert() keeps its CAmGlobalConfig local, and
    // get_active_features() reads the parsed document, not the record.
    CAmGlobalConfig cfg;
    ASSERT_EQ(cfg.FromXML(doc.data(), doc.size()), 0);
    std::vector<std::string> names;
    get_active_features(cfg.m_features, names);
    EXPECT_EQ(names, (std::vector<std::string>{"AM", "FW", "XYZ"}));
}

// One document defines proxies 1 and 2, and three settings refer to them by id: the scan and KVN
// proxies use 1, the tally proxy uses 2. Two settings may share an entry, and each gets its values
// in its own fields.
TEST(GlobalConfigConversion, ProxiesFoundById) {
    TempDir dir;
    LogCapture log;
    const std::string proxies =
        "<ProxyConfigurations><ProxyConfiguration id=\"1\" type=\"3\" address=\"p1.example\" "
        "port=\"8080\" user=\"u1\" password=\"pw-one\"/><ProxyConfiguration id=\"2\" "
        "address=\"p2.example\" port=\"3128\"/></ProxyConfigurations>";
    Record r;
    convert(r, "<AmGlobalConfig tallyProxyIDForGlobal=\"2\" kvnProxyIDForGlobal=\"1\">"
               "<TesselSetting lumaScanProxyIDForGlobal=\"1\"/>" +
                   proxies + "</AmGlobalConfig>");
    ASSERT_NE(r.g, nullptr);
    EXPECT_EQ(r.g->proxy_enable, 1);
    EXPECT_EQ(text(r.g->proxy_addr), "p1.example");
    EXPECT_EQ(r.g->proxy_port, 8080);
    EXPECT_EQ(r.g->proxy_auth_enable, 1);
    EXPECT_EQ(text(r.g->proxy_auth_user), "u1");
    EXPECT_EQ(text(r.g->proxy_auth_pass), "pw-one");
    EXPECT_EQ(r.g->kvn_proxy.enable, 1);
    // Taken from the type="3" attribute of proxy 1.
    EXPECT_EQ(r.g->kvn_proxy.proxy_word, 3);
    EXPECT_EQ(text(r.g->kvn_proxy.pass), "pw-one");
    EXPECT_EQ(r.g->tally_proxy.enable, 1);
    // Proxy 2 has neither user nor password, so it is enabled with authentication off and a null
    // password.
    EXPECT_EQ(r.g->tally_proxy.auth_enable, 0);
    EXPECT_EQ(r.g->tally_proxy.pass, nullptr);
    EXPECT_FALSE(log.Has("invalid"));
    // The password reaches the record but must never appear in the log.
    EXPECT_FALSE(log.Has("pw-one"));

    LogCapture missing;
    Record m;
    // Ids 7, 8 and 9 match no entry. The conversion still succeeds, with those proxies disabled
    // and the address left null.
    convert(m, "<AmGlobalConfig tallyProxyIDForGlobal=\"9\" kvnProxyIDForGlobal=\"8\">"
               "<TesselSetting lumaScanProxyIDForGlobal=\"7\"/>" +
                   proxies + "</AmGlobalConfig>");
    ASSERT_NE(m.g, nullptr);
    EXPECT_EQ(m.g->proxy_enable, 0);
    EXPECT_EQ(m.g->proxy_addr, nullptr);
    EXPECT_EQ(m.g->kvn_proxy.enable, 0);
    EXPECT_EQ(m.g->tally_proxy.enable, 0);
    EXPECT_TRUE(missing.Has("ERROR convert_global_config() invalid proxy setting"));
    EXPECT_TRUE(missing.Has("ERROR convert_global_config() invalid KVN proxy setting"));
}

// The limit has an order of precedence: a nonzero custom_ipc_conn_timeout, then a document value
// of at least 1, then the limit already in force. With 900 and "120" the result is 900; with 0 and
// "120" it is 120; with 0 and "-4" it stays 600.
TEST(GlobalConfigConversion, CommandConnectionAgeLimit) {
    TempDir dir;
    const uint32_t saved_custom = custom_ipc_conn_timeout;
    const int32_t saved_limit = vesk_ipc_conn_timeout;
    struct Case {
        uint32_t custom;
        const char *attr;
        int32_t before, after;
    };
    const Case cases[] = {
        {0, "0", 600, 600},     // the document's default keeps the limit
        {0, "-4", 600, 600},    // as does any value below 1
        {0, "120", 600, 120},   // a document value applies
        {900, "120", 600, 900}, // the module argument wins
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.attr);
        custom_ipc_conn_timeout = k.custom;
        vesk_ipc_conn_timeout = k.before;
        Record r;
        // The result under test is the global limit, not a field of the record, so r.g needs no
        // check here.
        convert(r, std::string("<AmGlobalConfig timeoutKvamCommandChannel=\"") + k.attr + "\"/>");
        EXPECT_EQ(vesk_ipc_conn_timeout.load(), k.after);
    }
    custom_ipc_conn_timeout = saved_custom;
    vesk_ipc_conn_timeout = saved_limit;
}

// Applying: what each receiver gets, the agent version file and the
// update-component flag.
class GlobalApplyTest : public ::testing::Test {
  protected:
    // The reset makes the first Apply() of every test count as the first configuration since
    // start, whatever ran before. The pool mode is saved because a test overwrites it.
    void SetUp() override {
        am_cmd_handler_stop.store(0);
        am_global_config_reset_for_test();
        Receivers::Get().Clear();
        m_savedMode = vesk_thread_pool_mode;
    }
    void TearDown() override {
        vesk_thread_pool_mode = m_savedMode;
        Receivers::Get().Clear();
    }
    // A null update stands for a reload and passes 0 as the last argument; otherwise 1 is passed.
    // Parsing is checked with EXPECT because GoogleTest's ASSERT macros cannot be used in a
    // function that returns a value.
    int Apply(const std::string &doc, int *update) {
        CAmGlobalConfig cfg;
        EXPECT_EQ(cfg.FromXML(doc.data(), doc.size()), 0) << doc;
        return am_set_global_config(cfg, update, update != nullptr ? 1 : 0);
    }
    static std::vector<Received> To(uint32_t dst) {
        std::vector<Received> out;
        for (const Received &r : Receivers::Get().All())
            if (r.dst == dst)
                out.push_back(r);
        return out;
    }
    // As a member it is built before SetUp() and destroyed after TearDown(), so it covers every
    // Apply() of the test.
    TempDir m_dir;
    int m_savedMode = 0;
};

TEST_F(GlobalApplyTest, SendsTheRecordWorkersAndSkipListAndChecksHealth) {
    // The counter runs on across tests, so the check below compares with this starting value.
    const int calls = vitals_standin_calls();
    int update = 0;
    ASSERT_EQ(Apply("<AmGlobalConfig agentVersion=\"1.2.3.4\"><ScanCacheSettings "
                    "maxConcurrentScans=\"6\"/><ScanOptionSetting "
                    "skipFileSystemTypeListForOnDemandScan=\"nfs:cifs\"/></AmGlobalConfig>",
                    &update),
              0);
    const auto workers = To(0x232000);
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_EQ(workers[0].type, 0x232005u);
    EXPECT_EQ(workers[0].src, 0x132000u);
    ASSERT_EQ(workers[0].payload.size(), 4u);
    uint32_t n = 0;
    // The payload is a byte string with no promised alignment, hence memcpy and not a cast.
    memcpy(&n, workers[0].payload.data(), 4);
    EXPECT_EQ(n, 6u);
    const auto records = To(0x119000);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 0x11900du);
    // Size alone is compared: the record holds pointers such as proxy_addr, so its raw bytes would
    // say little about its contents.
    EXPECT_EQ(records[0].payload.size(), sizeof(vesk_global_config));
    const auto skip = To(0x319000);
    ASSERT_EQ(skip.size(), 1u);
    EXPECT_EQ(skip[0].type, 0x319005u);
    // Eight characters and the terminating NUL make nine bytes.
    EXPECT_EQ(skip[0].payload, std::string("nfs:cifs", 9));
    EXPECT_EQ(vitals_standin_calls(), calls + 1);
    EXPECT_EQ(update, 1); // the first configuration since start
    EXPECT_TRUE(To(0x100400).empty());
}

TEST_F(GlobalApplyTest, SkipListRulesAndZeroWorkers) {
    struct Case {
        const char *option; // ScanOptionSetting attributes
        bool payload;
        std::string text;
    };
    // An event goes out in all three cases, and its payload tells them apart: none when the
    // attribute is absent, a single NUL when the list is empty. A list that starts with a colon
    // counts as empty, so ":nfs" also gives one NUL byte.
    const Case cases[] = {
        {"", false, ""},
        {"skipFileSystemTypeListForOnDemandScan=\"\"", true, std::string("", 1)},
        {"skipFileSystemTypeListForOnDemandScan=\":nfs\"", true, std::string("", 1)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.option);
        Receivers::Get().Clear();
        LogCapture log;
        ASSERT_EQ(Apply(std::string("<AmGlobalConfig><ScanOptionSetting ") + k.option +
                            "/></AmGlobalConfig>",
                        nullptr),
                  0);
        const auto skip = To(0x319000);
        ASSERT_EQ(skip.size(), 1u);
        EXPECT_EQ(!skip[0].payload.empty(), k.payload);
        EXPECT_EQ(skip[0].payload, k.payload ? k.text : std::string());
        // These documents set no maxConcurrentScans, so the worker count is zero and no worker
        // event is sent.
        EXPECT_TRUE(To(0x232000).empty());
        EXPECT_TRUE(log.Has("cmd_handler - notify_num_workers() num_worker is zero. SKIP!"));
        EXPECT_TRUE(log.Has(k.payload ? "SkipODSFileSystemType is ''"
                                      : "No SkipODSFileSystemType attribute"));
    }
}

TEST_F(GlobalApplyTest, UpdateComponentFollowsVersionFileAndCloudSwitch) {
    const std::string file = VESKPrefix::GetInstance()->GetAgentVersionFilePath();
    // The version file lives in the shared install root and outlasts a test, so this version is
    // one that no other test applies.
    const std::string doc = "<AmGlobalConfig agentVersion=\"5.6.7.8\"/>";
    int update = 0;
    ASSERT_EQ(Apply(doc, &update), 0);
    EXPECT_EQ(update, 1);
    EXPECT_EQ(slurp(file), std::string("5.6.7.8", 8)); // the text and its NUL
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask removes the file type bits; what remains must be read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Cleared before each call, so that a 1 left from the previous one cannot pass for a new
    // answer.
    update = 0;
    ASSERT_EQ(Apply(doc, &update), 0);
    EXPECT_EQ(update, 0); // identical: nothing to update

    update = 0;
    ASSERT_EQ(Apply("<AmGlobalConfig agentVersion=\"5.6.7.9\"/>", &update), 0);
    EXPECT_EQ(update, 1);
    EXPECT_EQ(slurp(file), std::string("5.6.7.9", 8));

    // A changed cloud switch alone asks for an update too; a reload only records it.
    update = 0;
    // The version repeats the last one, which leaves the switch as the single difference.
    ASSERT_EQ(Apply("<AmGlobalConfig agentVersion=\"5.6.7.9\"><TesselSetting "
                    "lumaScanEnabled=\"true\"/></AmGlobalConfig>",
                    &update),
              0);
    EXPECT_EQ(update, 1);
    // This reload turns the switch back off. Had it not been recorded, the next call would compare
    // with "true", see a change and set update to 1.
    ASSERT_EQ(Apply("<AmGlobalConfig agentVersion=\"5.6.7.9\"/>", nullptr), 0);
    update = 0;
    ASSERT_EQ(Apply("<AmGlobalConfig agentVersion=\"5.6.7.9\"/>", &update), 0);
    EXPECT_EQ(update, 0);
}

TEST_F(GlobalApplyTest, ThreadPoolModeChangeSendsOnlyTheCoreEvent) {
    vesk_thread_pool_mode = 1;
    const int calls = vitals_standin_calls();
    int update = 0;
    LogCapture log;
    // The document also asks for 3 workers, so a missing worker event shows that the mode change
    // cut the work short, not that the count was zero.
    ASSERT_EQ(Apply("<AmGlobalConfig threadPoolMode=\"2\"><ScanCacheSettings "
                    "maxConcurrentScans=\"3\"/></AmGlobalConfig>",
                    &update),
              0);
    // The core event may arrive after Apply() has returned, so the test waits for it before
    // counting what was received.
    ASSERT_TRUE(WaitFor([&] { return !To(0x100400).empty(); }));
    const auto all = Receivers::Get().All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].dst, 0x100400u);
    EXPECT_EQ(all[0].type, 0x100403u);
    EXPECT_EQ(all[0].src, 0x132000u);
    EXPECT_TRUE(all[0].payload.empty());
    EXPECT_EQ(update, 0);
    EXPECT_EQ(vitals_standin_calls(), calls);
    EXPECT_TRUE(log.Has("cmd_handler - Thread pool mode changed from 1 to 2"));

    // An invalid mode is no change.
    Receivers::Get().Clear();
    // Mode 5 converts to 0, but that fallback must not be taken for a request to switch to mode 0.
    // The normal path runs instead and the record is sent.
    ASSERT_EQ(Apply("<AmGlobalConfig threadPoolMode=\"5\"/>", nullptr), 0);
    EXPECT_TRUE(To(0x100400).empty());
    EXPECT_EQ(To(0x119000).size(), 1u);
}

TEST_F(GlobalApplyTest, RefusedWhenStoppingAndNothingSent) {
    // With the stop flag raised the call returns -1 before any event is sent, and the caller's
    // update value keeps its 0.
    am_cmd_handler_stop.store(1);
    int update = 0;
    EXPECT_EQ(Apply("<AmGlobalConfig/>", &update), -1);
    am_cmd_handler_stop.store(0);
    EXPECT_TRUE(Receivers::Get().All().empty());
    EXPECT_EQ(update, 0);
}
