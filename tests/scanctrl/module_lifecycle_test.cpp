// The module's operations end to end through the real library: arguments,
// init without a cloud module, start and its subscriptions, the stop drain,
// destroy with a busy engine object, and the scheduler's stop.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "EventDispatch.h"
#include "module_test_fixture.h"
#include "tessel_ops.h"
#include "vesk_module.h"
#include "zr_engine.h"

namespace {

// The dispatcher's table as it writes it, one line per subscription.
std::vector<std::string> DispatcherLines(const char *module) {
    // An earlier dump is removed so that the file read below can only come from the call that
    // follows. A file that was not there is fine; any other error fails the test.
    EXPECT_EQ(remove("dispatcher.dmp") == 0 || errno == ENOENT, true);
    EventDispatchDump();
    std::string text;
    // The file may appear some time after the call, so it is polled for up to 200 times 10 ms,
    // about two seconds. ReadText() returns "<missing>" while there is no file.
    for (int i = 0; i < 200; ++i) {
        text = ReadText("dispatcher.dmp");
        if (text != "<missing>")
            break;
        g_usleep(10000);
    }
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // If the last line has no newline, nl is npos and the length becomes huge. substr() cuts
        // it at the end of the text, and the step below then ends the loop.
        std::string line = text.substr(pos, nl - pos);
        if (line.find(module) != std::string::npos)
            out.push_back(line);
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// Counts lines and not occurrences: a line holding the text twice adds one.
int CountLines(LogCapture &log, const std::string &text) {
    int n = 0;
    for (const std::string &l : LogLines(log))
        if (l.find(text) != std::string::npos)
            ++n;
    return n;
}

struct ArgCase {
    const char *name;
    std::string args;
    // Compared with the object count of the context that init returns, since this argument has no
    // log line of its own.
    int max_objs;
    std::vector<std::string> lines; // level-5 lines, each expected once
};

// The level-5 line of one argument, as init logs it.
std::string Line(const std::string &text) {
    // The prefix and the closing bar make the match exact, so "mmap_threshold=1" does not also
    // match a line with "mmap_threshold=16".
    return "[kv_am/5] | " + text + " | ";
}

std::string LongArgs() {
    // virus_info_count is read; the filler reaches past 511 characters, so
    // error_info_count, which starts beyond them, is never seen.
    std::string s = "virus_info_count=7";
    // The start is 18 characters long and each filler 17. After 28 fillers there are 494, so a
    // 29th is added and the text ends at 18 + 493 = 511, exactly the limit. The cut therefore
    // falls between two tokens and not inside one. Changing either text moves this boundary.
    while (s.size() < 505)
        s += ",mmap_threshold=1";
    s += ",error_info_count=9";
    return s;
}

class ModuleArguments : public ScanctrlModuleTest {};

TEST_F(ModuleArguments, TableOfArgumentTexts) {
    // A stopped parse keeps what came before it and leaves the rest at its defaults. In the bogus
    // row audit_performance is 1, but virus_info_count still shows 2147483647. In the empty-value
    // row max_objs=2 comes too late, so the count stays 8. The value 4294967295 is the largest a
    // 32-bit unsigned holds and would not print like this from a signed one.
    const std::vector<ArgCase> cases = {
        {"max_objs 0 gives 8", "max_objs=0", 8, {Line("mmap_threshold=4096")}},
        {"max_objs 9 gives 8", "max_objs=9", 8, {}},
        {"max_objs 3 is taken", "max_objs=3", 3, {}},
        {"ip resolve mode 5 gives 0",
         "tessel_ipresolve_mode=5",
         8,
         {Line("tessel_ipresolve_mode=0")}},
        {"a token without = stops the parse",
         "audit_performance=1,bogus,virus_info_count=5",
         8,
         {Line("audit_performance=1"), Line("virus_info_count=2147483647")}},
        {"a key without a value stops the parse",
         "extract_file_ratio=4,debug_qjdt=,max_objs=2",
         8,
         {Line("extract_file_radio=4"), Line("sctrl_debug_qjdt=0")}},
        {"at most 511 characters are read",
         LongArgs(),
         8,
         {Line("virus_info_count=7"), Line("mmap_threshold=1"),
          Line("error_info_count=2147483647")}},
        {"unsigned values and the renamed lines",
         "suspicious_trigger_type=4294967295,xdr_wave_fields_enabled=0,"
         "process_chain_info_size_threshold_kb=64,debug_read_unit=4096",
         8,
         {Line("suspicious_trigger_type=4294967295"), Line("xdr_wave_fields_enabled_level=0"),
          Line("process_chain_info_size_threshold_kb=64"), Line("debug_read_unit=4096")}},
    };
    // The operations are called directly, without the host, so each row can run its own init and
    // destroy.
    vesk_module_ops *ops = Sym<vesk_module_ops *(*)(void)>("get_vesk_operations")();
    ASSERT_NE(ops, nullptr);
    for (const ArgCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, because the lines are expected exactly once and earlier rows
        // log the same keys.
        LogCapture log;
        void *ctx = ops->init(c.args.c_str());
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(static_cast<sctrl_manager *>(ctx)->obj_count, c.max_objs);
        for (const std::string &l : c.lines)
            EXPECT_EQ(CountLines(log, l), 1) << l;
        // Every key is logged once, in the order of the table; max_objs never.
        std::vector<std::string> order;
        // The source file name filters out other level-5 lines. The prefix is 12 characters long,
        // so the key is what lies between position 12 and the first equals sign.
        for (const std::string &l : LogLines(log))
            if (l.rfind("[kv_am/5] | ", 0) == 0 && l.find("sctrl_args.cpp") != std::string::npos)
                order.push_back(l.substr(12, l.find('=') - 12));
        EXPECT_EQ(order, (std::vector<std::string>{"mmap_threshold",
                                                   "audit_performance",
                                                   "extract_file_count",
                                                   "extract_file_radio",
                                                   "extract_file_size",
                                                   "active_content_quick",
                                                   "sctrl_debug_qjdt",
                                                   "virus_info_count",
                                                   "object_info_count",
                                                   "error_info_count",
                                                   "debug_read_unit",
                                                   "ombra_paging_enable",
                                                   "scorrax_enable",
                                                   "scorrax_telemetry_enable",
                                                   "scorrax_telemetry_thread_count",
                                                   "scorrax_telemetry_stop_timeout",
                                                   "filetype_cache_enable",
                                                   "tessel_try_update",
                                                   "tessel_ipresolve_mode",
                                                   "deep_scan_enable",
                                                   "hypersensitive_mode_enabled",
                                                   "suspicious_trigger_type",
                                                   "xdr_wave_fields_enabled_level",
                                                   "process_chain_info_size_threshold_kb"}));
        // The context is given back before the next row calls init again.
        ops->destroy(ctx);
    }
}

class ModuleLifeCycle : public ScanctrlModuleTest {};

// The engine's telemetry workers: ZRStartService gives the number already
// running, or starts the asked one when none runs (stopped again here).
int TelemetryWorkers() {
    // A result of 1 is taken to mean that this call started the worker itself, so it is stopped
    // and reported as 0. A module configured for exactly one worker would look the same, so
    // callers must use another number, as the tests do with 4.
    int n = ZRStartService(1);
    if (n == 1)
        ZRStopService(0);
    return n == 1 ? 0 : n;
}

struct InitFailure {
    const char *name;
    // Selects the init step that is made to fail.
    int step;
    const char *line;
};

class ModuleInitFailure : public ScanctrlModuleTest,
                          public ::testing::WithParamInterface<InitFailure> {};

// A failed init leaves no thread of the library running and releases the
// cloud module: the framework closes the library right after.
TEST_P(ModuleInitFailure, UndoesWhatInitStarted) {
    // Set before init, so that the cloud module is already open when the later step fails and
    // there is something to undo.
    m_set_tessel_lib(VESK_TESSEL_LIB);
    // A second handle on the library the module opens. It shares the same counters and keeps them
    // readable after the module has let go of its own handle.
    void *tessel = dlopen(VESK_TESSEL_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(tessel, nullptr);
    auto counts = reinterpret_cast<tessel_standin_counts (*)(void)>(
        dlsym(tessel, "tessel_standin_get_counts"));
    ASSERT_NE(counts, nullptr);
    vesk_module_ops *ops = Sym<vesk_module_ops *(*)(void)>("get_vesk_operations")();
    // Arms the failure for the next init.
    Sym<void (*)(int)>("sctrl_module_fail_init")(GetParam().step);
    EXPECT_EQ(ops->init("scorrax_telemetry_thread_count=4"), nullptr);
    EXPECT_TRUE(m_log.Has(GetParam().line));
    EXPECT_EQ(TelemetryWorkers(), 0);
    // The two counters are compared with each other and not with fixed numbers, so earlier uses of
    // the library do not matter.
    EXPECT_EQ(counts().init, counts().fini);
    EXPECT_EQ(m_context(), nullptr);
    // The next init works and starts the service's threads again.
    void *ctx = ops->init("scorrax_telemetry_thread_count=4");
    // The armed failure applies to one init only; this one gets through without being reset.
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(TelemetryWorkers(), 4);
    ops->destroy(ctx);
    EXPECT_EQ(TelemetryWorkers(), 0);
    EXPECT_EQ(counts().init, counts().fini);
    // Closed last, because counts points into this library.
    dlclose(tessel);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ModuleInitFailure,
    ::testing::Values(InitFailure{"context", 1, "SCTRL initialization failed."},
                      InitFailure{"manager", 2, "[SCAN] scanctrl_vesk_module_init"}),
    [](const ::testing::TestParamInfo<InitFailure> &i) { return std::string(i.param.name); });

TEST_F(ModuleLifeCycle, InitWithoutCloudModuleSucceedsAndSaysSo) {
    vesk_module_ops *ops = Sym<vesk_module_ops *(*)(void)>("get_vesk_operations")();
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->crash, nullptr);
    EXPECT_EQ(ops->module_id(), 0x47d000u);
    // A null argument text is accepted and leaves the defaults in place.
    void *ctx = ops->init(nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(m_log.Has("[SCAN] Tessel is not supporterd."));
    auto *sm = static_cast<sctrl_manager *>(ctx);
    EXPECT_EQ(sm->tessel_ops, nullptr);
    // Equal to the object count below: the slots are 0 to 7, so 8 says that no engine object is
    // current yet.
    EXPECT_EQ(sm->current_index, 8);
    EXPECT_EQ(sm->working_objs, 0);
    EXPECT_EQ(sm->obj_count, 8);
    ops->destroy(ctx);
    EXPECT_TRUE(m_log.Has("SCTRL module has destroyed."));
}

TEST_F(ModuleLifeCycle, StartWithoutContextRegistersNothing) {
    // Only the dispatcher is described to the host. It has to run so that its table can be dumped,
    // while scan control's operations are called by hand.
    Describe(Module("libvesk_dispatcher.so", "0x119000", "role=dispatcher"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());
    // Noted by hand, because this test starts the host's modules itself instead of going through
    // Start().
    m_started = true;
    vesk_module_ops *ops = Sym<vesk_module_ops *(*)(void)>("get_vesk_operations")();
    EXPECT_EQ(ops->start(nullptr), 3);
    EXPECT_TRUE(m_log.Has("scanctrl_vesk_module_start(): sctrl_M is null."));
    EXPECT_FALSE(m_log.Has("scanctrl - scanctrl_loaded() ok"));
    // Returning 3 is not enough: the table must also show that no subscription was made before the
    // null check.
    EXPECT_TRUE(DispatcherLines("module=0x0047d000").empty());
    EXPECT_EQ(ops->stop(nullptr), 3);
}

TEST_F(ModuleLifeCycle, StartSubscribesSixEventsThenAnnounces) {
    Start();
    // Comparing the whole list checks the number, the order and the priority, mode and flag of the
    // subscriptions in one go.
    EXPECT_EQ(DispatcherLines("module=0x0047d000"),
              (std::vector<std::string>{
                  "0x00119009 VESK_EVENT_DISPATCHER_QUERY_VM module=0x0047d000 priority=2 mode=0 "
                  "flag=0",
                  "0x0011900a VESK_EVENT_DISPATCHER_DELETE_VM module=0x0047d000 priority=2 mode=0 "
                  "flag=0",
                  "0x0011900d VESK_EVENT_DISPATCHER_GLOBAL_CONFIG module=0x0047d000 priority=2 "
                  "mode=0 flag=0",
                  "0x0011900e VESK_EVENT_DISPATCHER_VM_CONFIG module=0x0047d000 priority=2 mode=0 "
                  "flag=0",
                  "0x0011900f VESK_EVENT_DISPATCHER_PATTERN_UPDATE module=0x0047d000 priority=2 "
                  "mode=0 flag=0",
                  "0x00119010 VESK_EVENT_DISPATCHER_GET_METRICS module=0x0047d000 priority=2 "
                  "mode=0 flag=0",
              }));
    EXPECT_TRUE(m_log.Has("scanctrl - scanctrl_loaded() ok"));
    // Start also launches the scheduler thread, so it must be seen running here.
    EXPECT_TRUE(State().scheduler_running);
}

TEST_F(ModuleLifeCycle, IdleStopUnsubscribesTellsRealTimeScanAndWaitsOnePass) {
    CopyPatterns();
    Start();
    Configure();
    Stop();
    EXPECT_TRUE(DispatcherLines("module=0x0047d000").empty());
    std::vector<std::string> got = RtscanReceived();
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(got.empty());
    // The unloading notice has to be the last thing real-time scan hears from the module.
    EXPECT_EQ(got.back(), "0x0ffffc08");
    // The idle object is cleaned on the first pass; one wait of a second
    // follows, and then the drain finds nothing left.
    EXPECT_EQ(CountLines(m_log, "SCTRL module stop pending..."), 1);
    EXPECT_EQ(CountLines(m_log, "sctrl_manager_clean() - Cleaning objects: "), 1);
    EXPECT_TRUE(m_log.Has("SCTRL module has stopped."));
    // Stop empties the context but does not free it; it can still be read until destroy.
    EXPECT_EQ(m_context()->working_objs, 0);
    EXPECT_FALSE(State().scheduler_running);
}

TEST_F(ModuleLifeCycle, BusyScanMakesStopGiveUpAfterItsPassesAndDestroyLeaveIt) {
    CopyPatterns();
    // Set before the stop so that the drain gives up after three passes. The waits lie between
    // passes, which is why three passes log two pending lines below and three refusals to clean.
    m_set_passes(3);
    Start();
    Configure();
    // If the hold failed, the object would be idle, the first pass would clean it, and the rest of
    // the test would check nothing.
    ASSERT_GE(m_hold(-1, 1), 0);
    Stop();
    EXPECT_EQ(CountLines(m_log, "SCTRL module stop pending..."), 2);
    EXPECT_EQ(CountLines(m_log, "sctrl_manager_clean() - don't clean objects: "), 3);
    EXPECT_EQ(m_context()->working_objs, 1);
    EXPECT_EQ(RtscanReceived().back(), "0x0ffffc08");
    // Destroy leaves the busy object and the tables it reads.
    Mm()->ReleaseAllModules();
    EXPECT_TRUE(m_log.Has("still has 1 threads, left in place"));
    EXPECT_FALSE(m_log.Has("SCTRL module has destroyed."));
    // What a scan still uses stays reachable from the module, which the
    // test keeps mapped to the end.
    m_handle = nullptr;
}

// The operation is called alone, without a stop after it, so any further effect would show up as a
// scheduler that no longer runs.
TEST_F(ModuleLifeCycle, NotifyStopSetsTheStoppingFlagOnly) {
    Start();
    EXPECT_EQ(State().going_to_stop, 0);
    vesk_module_ops *ops = Sym<vesk_module_ops *(*)(void)>("get_vesk_operations")();
    EXPECT_EQ(ops->notify_stop(m_context()), 0);
    EXPECT_EQ(State().going_to_stop, 1);
    EXPECT_TRUE(State().scheduler_running);
}

TEST_F(ModuleLifeCycle, SchedulerRecountsAtItsPeriodAndStopsAtOnce) {
    // Has to come before Start(), which launches the thread that uses the period.
    m_set_period(20);
    Start();
    // Waits for at most 500 times 10 ms, about five seconds, and ends early once three recounts
    // are seen.
    for (int i = 0; i < 500 && State().recounts_sent < 3; ++i)
        g_usleep(10000);
    // Not an exact number, since the thread keeps running and may send another between the loop
    // and this check.
    EXPECT_GE(State().recounts_sent, 3);
    Stop();
    EXPECT_FALSE(State().scheduler_running);
    // Written when the scheduler's function ends, so it shows that the thread came to a regular
    // end.
    EXPECT_TRUE(m_log.Has("<<<check quarantine dir scheduler func rc=0"));
}

TEST_F(ModuleLifeCycle, StopRightAfterStartIsNotLostBeforeTheFirstWait) {
    // With the default period of 600 s a lost stop signal would hold the
    // join for ten minutes; the predicate makes the thread see it whenever
    // it starts waiting.
    Start();
    Stop();
    EXPECT_FALSE(State().scheduler_running);
    // The first recount comes only after a full period, and being stopped does not trigger one.
    EXPECT_EQ(State().recounts_sent, 0);
}

TEST_F(ModuleLifeCycle, EventsAreRefusedWhileStoppingAndBeforeTheFirstEngineObject) {
    Start();
    vesk_vm_config *vm = NewVm("vm-0", 1);
    // There was no global configuration, so no engine object exists. A machine configuration does
    // not create one and is refused.
    EXPECT_EQ(SendVm(vm), 3);
    EXPECT_TRUE(m_log.Has("SCTRL object has NOT been initialized."));
    vesk_module_ops *ops = Sym<vesk_module_ops *(*)(void)>("get_vesk_operations")();
    // The missing context is noticed first and gives 3. With a context but nothing else the answer
    // is 8, so the two cases stay distinguishable.
    EXPECT_EQ(ops->receive_event(nullptr, nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(ops->receive_event(m_context(), nullptr, nullptr, nullptr), 8);
    // The flag is set by hand because a real stop would also unsubscribe, and the event would then
    // never reach the handler.
    m_context()->stopping = 1;
    // A global configuration is the event that may create the first engine object, so a 3 here
    // comes from the stopping flag and not from the missing object.
    EXPECT_EQ(SendGlobal(NewGlobal()), 3);
    EXPECT_TRUE(m_log.Has("Receiving shutdown. SCTRL object might be destroyed."));
    // Cleared again so that the fixture ends a module in its normal started state.
    m_context()->stopping = 0;
}

} // namespace
