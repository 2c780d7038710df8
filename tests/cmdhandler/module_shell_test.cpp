// The module shell in the test's process: the argument text, the event
// switch's rows, the command thread's life and the hung-command watchdog.
#include <string.h>

#include "cmdhandler_fixture.h"
#include "vesk_cmdhandler.h"
#include "vesk_time.h"

namespace {

// Sends an event without any payload, so the switch is tested apart from the reports. The result
// pointer is lent to the event and must be taken back before the release, which would otherwise
// treat the caller's variable as its own.
int Deliver(uint32_t type, void *result = nullptr) {
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = VESK_MODULE_CMD_HANDLER;
    ev->src_id = VESK_MODULE_CORE;
    ev->type = type;
    ev->result = result;
    int rc = cmd_handler_module_receive_event(nullptr, ev, nullptr, nullptr);
    ev->result = nullptr; // the caller's buffer
    vesk_event_release(ev);
    return rc;
}

// The text is read as name=value pairs separated by commas. An item without an equals sign or
// without a name ends the reading, so a good pair after "junk" is lost, while an unknown name such
// as a=b is passed over. The last of several equal names wins.
TEST(ModuleShell, ArgumentText) {
    struct Case {
        const char *args;
        // 0 means that no timeout was given. Digits are read up to the first other character, so
        // 12abc gives 12.
        uint32_t timeout;
        // -1 means that no user was given. This value is read more strictly than the timeout: 12x
        // and -1 are both refused as a whole.
        int64_t agentUid;
    } cases[] = {
        {"custom_ipc_conn_timeout=900", 900, -1},
        {"a=b,custom_ipc_conn_timeout=900", 900, -1},
        {"custom_ipc_conn_timeout", 0, -1},
        {"custom_ipc_conn_timeout=", 0, -1},
        {nullptr, 0, -1},
        {"junk,custom_ipc_conn_timeout=900", 0, -1},
        {"=5,custom_ipc_conn_timeout=900", 0, -1},
        {"custom_ipc_conn_timeout=5,custom_ipc_conn_timeout=7", 7, -1},
        {"custom_ipc_conn_timeout=12abc", 12, -1},
        {"agent_uid=1001", 0, 1001},
        {"custom_ipc_conn_timeout=30,agent_uid=1001,agent_uid=1002", 30, 1002},
        {"agent_uid=12x", 0, -1},
        {"agent_uid=-1", 0, -1},
        {"junk,agent_uid=1001", 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args != nullptr ? c.args : "(null)");
        // Each round must start from the defaults. The third row expects 0 right after a row that
        // left 900 behind.
        void *ctx = cmd_handler_module_init(c.args);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(custom_ipc_conn_timeout, c.timeout);
        EXPECT_EQ(cmd_handler_agent_uid.load(), c.agentUid);
        EXPECT_EQ(am_cmd_handler_stop.load(), 0);
        cmd_handler_module_destroy(ctx);
    }
    // Only the first 511 characters count.
    std::string longText = std::string(500, 'k') + "=v,custom_ipc_conn_timeout=900";
    // The first pair takes 503 characters with its comma, so the limit of 511 leaves just the
    // first 8 of the timeout's name, and the timeout stays 0.
    void *ctx = cmd_handler_module_init(longText.c_str());
    EXPECT_EQ(custom_ipc_conn_timeout, 0u);
    cmd_handler_module_destroy(ctx);
}

// The getter must return the module's own table. Its crash entry is null, so a caller has to check
// it before use.
TEST(ModuleShell, OperationsTable) {
    vesk_module_ops *ops = get_vesk_operations();
    ASSERT_EQ(ops, &cmd_handler_module_ope);
    EXPECT_EQ(ops->init, &cmd_handler_module_init);
    EXPECT_EQ(ops->receive_event, &cmd_handler_module_receive_event);
    EXPECT_EQ(ops->crash, nullptr);
    EXPECT_EQ(ops->notify_stop, &cmd_handler_module_notify_stop);
    EXPECT_EQ(ops->module_id(), 0x132000u);
    EXPECT_EQ(ops->interested_event(nullptr), 0x132000u);
}

TEST(ModuleShell, EventSwitchRows) {
    TempDir dir;
    ASSERT_NE(init_vesk_ctx(), nullptr);
    LogCapture log;
    struct Case {
        uint32_t type;
        // Compared with the log letter for letter, so a change to the module's wording has to be
        // made here as well.
        const char *line; // nullptr: no line
        int level;
    } cases[] = {
        {0x132001, "scan vm started", 6},
        {0x132002, "scan vm paused", 6},
        {0x132003, "scan vm resumed", 6},
        {0x132004, "scan vm stopped", 6},
        {0x132005, "scan vm stalled", 6},
        {0x132006, "scan vm result", 6},
        {0x132009, "scan direcotory depth exceeded", 6},
        {0x13200a, "scan quarantine full", 6},
        {0x13200b, "health check category common event", 6},
        {0x13200c, "tessel connection event", 6},
        {0x13200d, "get notifications event", 6},
        {0x13200f, "get ac notifications event", 6},
        {0x132010, "get ac inv report event", 6},
        {0x132011, "get rtim report event", 6},
        {0x132012, "get bm report event", 6},
        {0x132014, "get ImBaselineScanCompleted event", 6},
        {0x132015, "get ImScanForChangesComplete event", 6},
        {0x132016, "get IMEventFQ event", 6},
        {0x132017, "get ImPartialBaselineScanCompleted event", 6},
        {0x132018, "get suspicious event", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // These events carry no data, yet the switch answers 0. A handler's refusal, such as the
        // -1 of handle_bm_report, does not come through as the result.
        EXPECT_EQ(Deliver(c.type), 0);
        EXPECT_TRUE(log.Has("[kv_am/" + std::to_string(c.level) +
                            "] | cmd_handler_module_receive_event() - " + c.line + " |"))
            << log.All();
    }
    for (uint32_t type : {0x11900cu, 0x13200eu, 0x0ffffc07u}) {
        SCOPED_TRACE(type);
        // The log keeps growing, so the search starts behind what was there before. Without this
        // the second and third rounds would be satisfied by the first round's "done".
        std::string before = log.All();
        EXPECT_EQ(Deliver(type), 0);
        // The reload runs on the module's own thread, which logs "done".
        const std::string done =
            "[kv_am/5] | cmd_handler_module_receive_event() - reload all config: done |";
        // Polls for at most 5 seconds, 1000 times 5 ms. If the line does not come, the checks
        // below fail and show the text.
        for (int i = 0; i < 1000 && log.All().find(done, before.size()) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string added = log.All().substr(before.size());
        EXPECT_NE(added.find("[kv_am/5] | cmd_handler_module_receive_event() - reload all config: "
                             "doing |"),
                  std::string::npos)
            << added;
        EXPECT_NE(added.find("[kv_am/5] | cmd_handler_module_receive_event() - reload all config: "
                             "done |"),
                  std::string::npos)
            << added;
        EXPECT_LT(added.find("doing"), added.find("done"));
    }
    // Ends the reload thread before the next loop, which compares the whole log before and after
    // and needs it to stay still.
    kvam_reload_thread_stop();
    // Unlisted ids of the module's range, and others: accepted, ignored.
    for (uint32_t type : {0x132007u, 0x132008u, 0x132019u, 0x47d009u}) {
        std::string before = log.All();
        EXPECT_EQ(Deliver(type), 0);
        EXPECT_EQ(log.All(), before);
    }
    // The watchdog check needs a result buffer.
    EXPECT_EQ(Deliver(0x132013), -1);
    // Starts with all bits set, so the 0 expected afterwards proves that the handler wrote it.
    uint32_t flag = 0xffffffffu;
    EXPECT_EQ(Deliver(0x132013, &flag), 0);
    EXPECT_EQ(flag, 0u);
    EXPECT_TRUE(log.Has("[kv_am/6] | cmd_handler_module_receive_event() - get check cmd thread "
                        "status event |"));
}

// State-ready starts one listener; a second one is ignored; notify_stop
// and stop end it within about half a second and leave the socket file.
TEST(ModuleShell, CommandThreadLife) {
    TempDir dir;
    ASSERT_NE(init_vesk_ctx(), nullptr);
    LogCapture log;
    void *ctx = cmd_handler_module_init(nullptr);
    // stop before any state-ready joins nothing
    EXPECT_EQ(cmd_handler_module_stop(ctx), 0);
    EXPECT_EQ(Deliver(0x119016), 0);
    EXPECT_TRUE(log.Has("[kv_am/6] | cmd_handler_module_receive_event() - get state ready event"));
    EXPECT_TRUE(log.Has("[kv_am/2] | Create cmd_handler_main_thread to accept IPC commands"));
    // The listener makes its socket on its own thread, so the file may appear only after the
    // delivery has returned.
    ASSERT_TRUE(WaitFor([] { return access(KVAM_CMD_SOCKET, F_OK) == 0; }));
    struct stat first;
    ASSERT_EQ(lstat(KVAM_CMD_SOCKET, &first), 0);
    EXPECT_EQ(Deliver(0x119016), 0);
    // Gives a wrongly started second listener time to replace the socket file, which would show as
    // a different inode.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    struct stat second;
    ASSERT_EQ(lstat(KVAM_CMD_SOCKET, &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino); // not rebound under the first listener
    auto start = std::chrono::steady_clock::now();
    cmd_handler_module_notify_stop(ctx);
    EXPECT_EQ(cmd_handler_module_stop(ctx), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Leaves ample room above the expected half second for a busy machine, but still catches a
    // stop that hangs.
    EXPECT_LT(took, 1.5);
    EXPECT_EQ(access(KVAM_CMD_SOCKET, F_OK), 0);
    cmd_handler_module_destroy(ctx);
    // And again, as after a reload of the module.
    ctx = cmd_handler_module_init(nullptr);
    // The socket file of the first round is still in place when this round begins.
    EXPECT_EQ(Deliver(0x119016), 0);
    cmd_handler_module_notify_stop(ctx);
    EXPECT_EQ(cmd_handler_module_stop(ctx), 0);
    cmd_handler_module_destroy(ctx);
}

// stop waits for a connection thread that is inside a request.
TEST(ModuleShell, StopWaitsForARequestInProgress) {
    TempDir dir;
    ASSERT_NE(init_vesk_ctx(), nullptr);
    Receivers::Get().Add(0x232000);
    // The receiver holds the request for 800 ms, which is the time in which the stop below has to
    // fall.
    Receivers::Get().DelayMs(800);
    void *ctx = cmd_handler_module_init(nullptr);
    EXPECT_EQ(Deliver(0x119016), 0);
    ASSERT_TRUE(WaitFor([] { return access(KVAM_CMD_SOCKET, F_OK) == 0; }));
    // 99 marks that no reply was received, so it cannot be mistaken for the expected 0.
    std::atomic<int> result{99};
    std::thread agent([&result] {
        int fd = kvagent::Connect(KVAM_CMD_SOCKET);
        kvagent::Reply r;
        if (fd >= 0 && Ask(fd, 4, 1, r, "", "vm1") == kvagent::ReplyStatus::kOk)
            result = r.result;
        if (fd >= 0)
            close(fd);
    });
    // Not an assertion: the agent's thread is joined below in any case.
    EXPECT_TRUE(WaitFor([] { return Receivers::Get().All().size() == 1; }));
    // The request has reached the receiver by now, so the stop meets a connection thread that is
    // waiting for its answer.
    cmd_handler_module_notify_stop(ctx);
    EXPECT_EQ(cmd_handler_module_stop(ctx), 0);
    EXPECT_EQ(cmd_thread_count(), 0u); // nobody is left inside the module
    agent.join();
    // The agent still gets its proper reply, although the stop began before the answer was ready.
    // The value is read after the join, when the agent's thread can no longer change it.
    EXPECT_EQ(result.load(), 0);
    cmd_handler_module_destroy(ctx);
}

// The watchdog under the request-age rule.
TEST(Watchdog, AgeOfTheCurrentRequestDecides) {
    LogCapture log;
    struct Row {
        int32_t limit;
        int64_t requestAgeSec; // -1: idle
        int64_t threadAgeSec;
        int32_t code;
        int64_t over;
        int32_t restart;
        // 2 when a restart is wanted, 4 when the request is over the limit without a restart, and
        // 7 when nothing is wrong.
        int level; // of the thread's line
    } rows[] = {
        {600, 700, 700, 3, 1, 1, 2}, {600, 700, 700, 18, 1, 0, 4}, {600, 700, 700, 30, 1, 0, 4},
        {600, 10, 5000, 3, 0, 0, 7}, {600, -1, 5000, 3, 0, 0, 7},  {10, 11, 11, 7, 1, 1, 2},
        {10, 9, 11, 7, 0, 0, 7},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.limit) + "/" + std::to_string(r.requestAgeSec) + "/" +
                     std::to_string(r.code));
        vesk_ipc_conn_timeout.store(r.limit);
        uint64_t now = VESKTimeGetTimeStampNS();
        // Registered by address and living on the stack, so it must be unregistered before the
        // round ends. No fatal assertion may stand between the two calls, as it would leave the
        // pointer behind.
        cmd_thread_info info;
        info.code.store(r.code);
        info.lwp = 0x4242;
        info.createdTime = now - (uint64_t)r.threadAgeSec * 1000000000ull;
        // A request time of 0 marks an idle connection, which is not over the limit however old
        // its thread is.
        info.requestTime.store(
            r.requestAgeSec < 0 ? 0 : now - (uint64_t)r.requestAgeSec * 1000000000ull);
        snprintf(info.name, sizeof info.name, "CMDFD_%.05d", 7);
        cmd_thread_register(info.lwp, &info);
        std::string before = log.All();
        cmd_handler_ipc_info_t out;
        get_vesk_ipc_cmd_thread_info(&out);
        cmd_thread_unregister(info.lwp);
        EXPECT_EQ(out.numOfActiveCmdThreads, 1);
        EXPECT_EQ(out.numOfActiveCmdThreadsOverTimeout, r.over);
        EXPECT_EQ(out.shouldRestart, r.restart);
        std::string added = log.All().substr(before.size());
        char line[200];
        snprintf(line, sizeof line,
                 "[kv_am/%d] | [CmdHandler] Cmd processing thread[0x4242] name=CMDFD_00007, "
                 "code=%d, createdTime=",
                 r.level, r.code);
        EXPECT_NE(added.find(line), std::string::npos) << added;
        snprintf(line, sizeof line, "timedout=%d, shouldRestart=%d |", r.over ? 1 : 0, r.restart);
        EXPECT_NE(added.find(line), std::string::npos) << added;
        // The summary takes the level of the thread's line when a request is over the limit, and
        // level 5 otherwise.
        snprintf(line, sizeof line,
                 "[kv_am/%d] | [CmdHandler] IPC info summary: conn_timeout=%d, "
                 "numOfActiveCmdThreads=1, numOfActiveCmdThreadsOverTimeout=%d, shouldRestart=%d |",
                 r.over ? r.level : 5, r.limit, (int)r.over, r.restart);
        EXPECT_NE(added.find(line), std::string::npos) << added;
    }
    // The limit is shared by the whole process, so it is put back for the tests that follow.
    vesk_ipc_conn_timeout.store(600);
}

// Relies on the other tests having unregistered their threads, because the table is shared.
TEST(Watchdog, NoConnectionsNoSummary) {
    LogCapture log;
    cmd_handler_ipc_info_t out;
    get_vesk_ipc_cmd_thread_info(&out);
    EXPECT_EQ(out.numOfActiveCmdThreads, 0);
    EXPECT_EQ(out.numOfActiveCmdThreadsOverTimeout, 0);
    EXPECT_EQ(out.shouldRestart, 0);
    EXPECT_FALSE(log.Has("IPC info summary")) << log.All();
}

TEST(Watchdog, CheckEventWritesTheFlag) {
    ASSERT_NE(init_vesk_ctx(), nullptr);
    LogCapture log;
    // The request below is 5 s old, 5000000000 ns, against a limit of 1 s, and its code 3 is one
    // that asks for a restart. The flag must therefore change from 0 to 1.
    vesk_ipc_conn_timeout.store(1);
    cmd_thread_info info;
    info.code.store(3);
    info.lwp = 77;
    info.createdTime = VESKTimeGetTimeStampNS() - 5000000000ull;
    info.requestTime.store(info.createdTime);
    cmd_thread_register(info.lwp, &info);
    uint32_t flag = 0;
    EXPECT_EQ(Deliver(0x132013, &flag), 0);
    cmd_thread_unregister(info.lwp);
    EXPECT_EQ(flag, 1u);
    EXPECT_TRUE(log.Has("[kv_am/2] | [CmdHandler] Forced to restart VESK since one of IPC thread "
                        "is over timeout. |"))
        << log.All();
    vesk_ipc_conn_timeout.store(600);
}

TEST(Watchdog, DebugPrintShowsTheHeader) {
    LogCapture log;
    KvAmRqHdr hdr = {};
    hdr.version = 1;
    hdr.seq = 9;
    hdr.code = 7;
    hdr.data_len = 3;
    // The top bit of the flags is what the output shows as is_global=1.
    hdr.flags = 0x80000000u;
    // The id is printed as the hex values of its bytes: A is 41 and Z is 5A, which gives 415A.
    strcpy(hdr.vm_id, "AZ");
    printRQ(&hdr);
    for (const char *line :
         {"[kv_am/3] | [AMCMDIPC] --------------------version=1 |",
          "[AMCMDIPC] --------------------seq=9 |", "[AMCMDIPC] --------------------code=7 |",
          "[AMCMDIPC] --------------------data_len=3 |",
          "[AMCMDIPC] --------------------is_global=1 |",
          "[AMCMDIPC] --------------------vm_id=415A |"})
        EXPECT_TRUE(log.Has(line)) << line << log.All();
}

} // namespace
