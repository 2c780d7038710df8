// The real deliverables together: kv_am loads the dispatcher stand-in, the
// command-handler module and the probes from the command handler's own
// mapping in a fresh tree, and kv_agent sends the requests on the socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "test_support.h"

namespace {

// Runs kv_am in a fresh tree on the command handler's own mapping, sends it requests through
// separate kv_agent processes and judges the outcome by the text both leave behind. Control takes
// two paths: console lines go down the host's pipe through Say, while requests go over the socket
// found through m_work. A test starts the host, exchanges requests, ends it with a stop line or
// with request 33, and waits for its exit before it reads the final output, log and traces. Tree
// and host are members of the fixture, so no test sees another's state.
class HostScenario : public ::testing::Test {
  protected:
    void SetUp() override {
        m_tree.Make(MODULE_DIR);
        m_root = m_tree.Root();
        m_work = m_tree.Work();
        ASSERT_EQ(mkdir((m_root + "/patterns").c_str(), 0755), 0);
        WriteText(m_root + "/var/opt/kv_agent/am/kv_agent.version", "20.0.1.5381\n");
        m_tree.InstallMapping(ReadText(CMDHANDLER_MAPPING_CFG));
    }

    // The host with its commands on a pipe that stays open.
    void StartHost() { m_host.Start({"--log-mask", "255"}); }
    // The line goes down as given, so the caller ends each command with a newline and may put
    // several commands in one call.
    void Say(const std::string &line) { m_host.Say(line); }
    // The host's exit status once it has ended on its own.
    int WaitHost(int seconds) { return m_host.Wait(seconds); }
    std::string HostOut() { return m_host.Out(); }

    struct AgentRun {
        int status;
        std::string out;
    };
    // Output and error come back joined in one text, so an exact match on out also proves that no
    // error text was printed.
    AgentRun Agent(std::vector<std::string> args) {
        args.insert(args.begin(), KV_AGENT_BIN);
        ProgramRun r = SpawnProgram(args);
        return {r.status, r.all()};
    }

    HostTree m_tree;
    // Built from m_tree and therefore declared after it: members are destroyed in reverse order,
    // so the host object goes before the tree it refers to.
    LiveHost m_host{m_tree};
    std::string m_root, m_work;
};

// The search resumes one character after each hit, so matches may overlap: "aa" is counted twice
// in "aaa".
size_t Count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST_F(HostScenario, StatusRequestsThenStopEndTheHost) {
    StartHost();
    AgentRun r = Agent({"request", "--work", m_work, "10"});
    EXPECT_EQ(r.status, 0) << r.out;
    // 37 is the length of the XML element alone; the newline after it is added when kv_agent
    // prints the reply.
    EXPECT_EQ(r.out, "result 0 data_len 37\n<KvvaStatus kvamModulesReady=\"true\"/>\n");
    r = Agent({"request", "--work", m_work, "--vm", "vm1", "7"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The on-demand probe answers the status query: a manual scan running.
    EXPECT_NE(r.out.find("<AmStatus scanning=\"true\" scanStatus=\"1\" scanType=\"1\" "
                         "imScanStatus=\"4\""),
              std::string::npos)
        << r.out;
    r = Agent({"request", "--work", m_work, "50"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "result -1 data_len 0\n");
    r = Agent({"request", "--work", m_work, "--vm", "vm1", "4"});
    EXPECT_EQ(r.status, 0) << r.out;
    Say("dispatch-dump\n");
    // The pipe and the socket have no order between them, so the pause gives the host time to take
    // the dump command before request 33 ends it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r = Agent({"request", "--work", m_work, "33"});
    EXPECT_EQ(r.status, 0) << r.out;
    // No stop line was sent here: request 33 alone has to bring the host to a clean exit.
    EXPECT_EQ(WaitHost(20), 0) << HostOut();
    // Requests after the stop are refused until the socket is gone.
    std::string out = HostOut();
    std::string log = ReadText(m_work + "/kv_am.log");
    EXPECT_EQ(Count(log, "get state ready event"), 1u) << log;
    EXPECT_NE(log.find("Create cmd_handler_main_thread to accept IPC commands"), std::string::npos);
    EXPECT_NE(out.find("core: stop process event taken: stopping"), std::string::npos) << out;
    EXPECT_NE(out.find("== modules.dmp after stop"), std::string::npos) << out;
    for (const char *line :
         {"0x0011900c VESK_EVENT_DISPATCHER_SCANCTRL_LOADED module=0x00132000 priority=2 mode=1 "
          "flag=0\n",
          "0x00119016 VESK_EVENT_DISPATCHER_STATE_READY module=0x00132000 priority=1 mode=1 "
          "flag=0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    std::string core = ReadText(m_work + "/core.trace");
    // Compared whole rather than searched, so a second event in the core's trace would fail the
    // test as well.
    EXPECT_EQ(core, "0x00100400 take type=0x00100401 src=0x00132000 size=0\n");
    std::string odscan = ReadText(m_work + "/probe-00232000.payload.trace");
    // The bytes 76 6d 31 spell "vm1", the name given with --vm; the match ends there and leaves
    // the rest of the 64 bytes unchecked.
    EXPECT_NE(odscan.find("type=0x00232001 src=0x00132000 size=64 hex=766d31"), std::string::npos)
        << odscan;
    std::string dispatcher = ReadText(m_work + "/probe-00119000.trace");
    // The two registrations are the two subscription lines looked for above, and the unregister
    // line below must report the same two gone.
    EXPECT_NE(dispatcher.find("register module=0x00132000 count=2 size=16 taken=2"),
              std::string::npos)
        << dispatcher;
    EXPECT_NE(dispatcher.find("unregister module=0x00132000 count=0 all gone=2"), std::string::npos)
        << dispatcher;
}

// Quarantine and top-N requests reach scan control's id (its probe here)
// with the payloads it reads; a refused name sends nothing.
TEST_F(HostScenario, ScanControlRequestsCarryTheirPayloads) {
    StartHost();
    WriteText(m_root + "/qid", "q-1");
    WriteText(m_root + "/name", "f.bin");
    WriteText(m_root + "/bad", "../x");
    WriteText(m_root + "/out", m_root + "/top.txt");
    // The first entry spells out its vector type because the loop's element type is deduced from
    // it; the bare braces after it could not supply one.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--vm", "vm1", "17", m_root + "/qid"},
          {"--vm", "vm1", "49", m_root + "/name"},
          {"36", m_root + "/out"}}) {
        std::vector<std::string> full = {"request", "--work", m_work};
        full.insert(full.end(), args.begin(), args.end());
        AgentRun r = Agent(full);
        EXPECT_EQ(r.status, 0) << r.out;
    }
    AgentRun r = Agent({"request", "--work", m_work, "--vm", "vm1", "49", m_root + "/bad"});
    EXPECT_EQ(r.status, 1) << r.out;
    Say("stop\n");
    EXPECT_EQ(WaitHost(20), 0) << HostOut();
    std::string sc = ReadText(m_work + "/probe-0047d000.payload.trace");
    // Four bytes for a three-character id: 71 2d 31 is "q-1" and the last byte is the terminating
    // zero.
    EXPECT_NE(sc.find("type=0x0047d009 src=0x00100400 size=4 hex=712d3100\n"), std::string::npos)
        << sc;
    // "../guests/vm1/quarantined/f.bin" in a 1024-byte buffer, shown up to the cap.
    EXPECT_NE(sc.find("type=0x0047d011 src=0x00100400 size=1024 "
                      "hex=2e2e2f6775657374732f766d312f71756172616e74696e65642f662e62696e00"),
              std::string::npos)
        << sc;
    EXPECT_NE(sc.find("type=0x0047d00e src=0x00132000"), std::string::npos) << sc;
    // Request 49 was sent twice, with "f.bin" and with "../x"; a count of one shows that the
    // second never got this far.
    EXPECT_EQ(Count(sc, "type=0x0047d011"), 1u) << sc;
}

TEST_F(HostScenario, AgentScriptOnOneConnectionReconnectsAfterIdle) {
    StartHost();
    WriteText(m_root + "/agent.script", "10\n7 vm=vm1\n50\nsleep 3500\n10\n");
    AgentRun r = Agent({"run", "--work", m_work, m_root + "/agent.script"});
    EXPECT_EQ(r.status, 1) << r.out; // request 50 failed
    // Two hits need the script to go on after the failed 50 and the last 10 to be answered after
    // the sleep.
    EXPECT_EQ(Count(r.out, "request 10: result 0 data_len 37\n"), 2u) << r.out;
    EXPECT_NE(r.out.find("request 50: result -1 data_len 0\n"), std::string::npos) << r.out;
    Say("stop\n");
    EXPECT_EQ(WaitHost(20), 0) << HostOut();
    std::string log = ReadText(m_work + "/kv_am.log");
    EXPECT_NE(log.find("[AMCMDIPC] agent/log disconnect"), std::string::npos) << log;
}

TEST_F(HostScenario, SecondStateReadyIsIgnored) {
    StartHost();
    Say("send 119000:119016 async\nwait\nsleep 200\n");
    // Longer than the 200 in the console script, so the second event should be handled before
    // request 10 checks that the socket still answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    AgentRun r = Agent({"request", "--work", m_work, "10"});
    EXPECT_EQ(r.status, 0) << r.out;
    Say("stop\n");
    EXPECT_EQ(WaitHost(20), 0) << HostOut();
    std::string log = ReadText(m_work + "/kv_am.log");
    // Two ready events in the log prove that the second one arrived; the single thread creation
    // below proves that it started nothing.
    EXPECT_EQ(Count(log, "get state ready event"), 2u) << log;
    EXPECT_EQ(Count(log, "Create cmd_handler_main_thread to accept IPC commands"), 1u) << log;
}

} // namespace
