// The module shell: the operations the module manager calls, the argument
// text, the two dispatcher subscriptions, the command thread and the switch
// that routes every event addressed to the module.
#include "cmd_handler.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <wx/app.h>

#include "EventDispatch.h"
#include "am_cfg_store.h"
#include "vesk_cmdhandler.h"
#include "vesk_ids.h"
#include "vesk_log.h"

// Cleared by init and set by both notify_stop and stop, so threads that poll it can begin to give
// up before stop joins anything.
VESK_EXPORT std::atomic<int32_t> am_cmd_handler_stop{0};
// Holds a real handle only while th_cmd_handler_created is true. pthread_t has no portable "no
// thread" value, so the flag decides whether there is anything to join.
VESK_EXPORT pthread_t th_cmd_handler{};
VESK_EXPORT bool th_cmd_handler_created = false;
VESK_EXPORT uint32_t custom_ipc_conn_timeout = 0;
VESK_EXPORT std::atomic<int32_t> vesk_ipc_conn_timeout{600};
// Sixty-four bits hold each 32-bit uid and still leave -1 free to mean "none", which a plain uid_t
// could not.
VESK_EXPORT std::atomic<int64_t> cmd_handler_agent_uid{-1};

namespace {

// The terminator is included, so argument text after the first 511 bytes is not read.
constexpr size_t kArgBufferSize = 512;
// The operations in this file store nothing in the block. It gives init a non-null result to
// return, and destroy frees it.
constexpr size_t kContextSize = 32;

// Guards the command thread's handle between state-ready and stop.
std::mutex g_threadMutex;

constexpr vesk_dispatch_entry kSubscriptions[] = {
    {VESK_EVENT_DISPATCHER_SCANCTRL_LOADED, 2, 1, 0},
    {VESK_EVENT_DISPATCHER_STATE_READY, 1, 1, 0},
};
// cmd_handler_module_start passes the row count as a literal 2, so adding a row here without
// changing that call must not compile.
static_assert(sizeof kSubscriptions / sizeof kSubscriptions[0] == 2, "two subscriptions");

// "key=value" pairs split at commas; the first pair without key or value
// ends the parse, a repeated key keeps its last value.
void ParseArguments(const char *args) {
    // Without arguments the defaults that init has just set stay in force.
    if (args == nullptr)
        return;
    char buf[kArgBufferSize];
    // strtok_r writes into the text it splits, so the caller's string is copied first. strncpy
    // adds no terminator when the source fills the space, hence the explicit NUL on the next line.
    strncpy(buf, args, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    char *save = nullptr;
    // strtok_r skips empty fields, so "a=1,,b=2" yields two pairs and the double comma does not
    // end the parse.
    for (char *pair = strtok_r(buf, ",", &save); pair != nullptr;
         pair = strtok_r(nullptr, ",", &save)) {
        char *eq = strchr(pair, '=');
        // Pairs already read keep their effect: "agent_uid=1001,foo,custom_ipc_conn_timeout=5"
        // stores 1001, stops at "foo" and leaves the time-out at 0.
        if (eq == nullptr || eq == pair || eq[1] == '\0')
            return;
        *eq = '\0';
        // Only the first '=' splits the pair, so a later one belongs to the value. Keys other than
        // the two below are skipped without ending the parse.
        const char *value = eq + 1;
        if (strcmp(pair, "custom_ipc_conn_timeout") == 0) {
            custom_ipc_conn_timeout = (uint32_t)strtoul(value, nullptr, 10);
        } else if (strcmp(pair, "agent_uid") == 0) {
            char *end = nullptr;
            // The end pointer shows whether the whole value was digits: "1001" is stored, "1001x"
            // gives -1. The bound also refuses (uid_t)-1, which is 4294967295 on Linux and is no
            // usable uid.
            unsigned long uid = strtoul(value, &end, 10);
            // A uid that does not read whole is no uid: only the daemon's
            // own stays accepted.
            cmd_handler_agent_uid.store(
                end != value && *end == '\0' && uid < (uid_t)-1 ? (int64_t)uid : -1);
        }
    }
}

// The lock is held across the check, the creation and the flag, so stop sees either no thread or a
// completely stored handle. A repeated state-ready event succeeds without starting anything.
int CreateCommandThread(void *ctx) {
    std::lock_guard<std::mutex> lock(g_threadMutex);
    if (th_cmd_handler_created) {
        // A second listener would unlink and rebind the socket under the first.
        VESK_LOG(4, "%s() - command thread already running, state ready ignored",
                 "cmd_handler_module_receive_event");
        return 0;
    }
    // pthread_create returns its error instead of setting errno. On failure the flag stays false,
    // so a later state-ready event can try again, and the error number becomes the result of the
    // event.
    int rc = pthread_create(&th_cmd_handler, nullptr, cmd_handler_main_thread, ctx);
    if (rc != 0) {
        VESK_LOG(2, "Can not create cmd_handler_main_thread");
        return rc;
    }
    th_cmd_handler_created = true;
    VESK_LOG(2, "Create cmd_handler_main_thread to accept IPC commands");
    return 0;
}

// wx takes the thread that initialises it for its main thread and wants
// that thread to release it; the manager calls init and destroy from
// different threads, so one thread of ours owns wx from init to destroy.
class WxOwner {
  public:
    // Returns only when Run has reported how wxInitialize ended, so a caller that gets true can
    // use wx at once. Run cannot publish its state until the wait below releases the mutex.
    bool Start() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_state = State::kStarting;
        try {
            m_thread = std::thread(&WxOwner::Run, this);
        } catch (const std::system_error &) {
            // No thread came into being, so m_thread is not joinable and a later Stop passes over
            // it.
            return false;
        }
        // The state is tested under the mutex, so neither a spurious wake-up nor an early
        // notification can end or lose the wait.
        m_cv.wait(lock, [this] { return m_state != State::kStarting; });
        if (m_state == State::kFailed) {
            lock.unlock();
            // Run has returned or is about to. Joining leaves m_thread empty; assigning a new
            // thread over a joinable one in a later Start would terminate the process.
            m_thread.join();
            return false;
        }
        return true;
    }
    void Stop() {
        {
            // The state changes under the mutex so that Run cannot test it, miss the notification
            // and then sleep for ever.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_state = State::kStopping;
        }
        m_cv.notify_all();
        // False after a failed Start or an earlier Stop, which makes a further call harmless.
        // Otherwise the join makes sure wxUninitialize has finished before Stop returns.
        if (m_thread.joinable())
            m_thread.join();
    }

  private:
    enum class State { kStarting, kRunning, kFailed, kStopping };
    // Body of the owning thread: it initialises wx, reports the outcome to Start, sleeps until
    // Stop changes the state, and then releases wx from the same thread.
    void Run() {
        bool ok = wxInitialize();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_state = ok ? State::kRunning : State::kFailed;
        m_cv.notify_all();
        // A failed wxInitialize has nothing to release, so wxUninitialize is left out on this
        // path.
        if (!ok)
            return;
        m_cv.wait(lock, [this] { return m_state == State::kStopping; });
        lock.unlock();
        wxUninitialize();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    State m_state = State::kStarting;
    std::thread m_thread;
};

WxOwner g_wx;

// Uses the variable fn of the function it is expanded in. The do/while wrapper makes the two steps
// one statement.
#define RELOAD_ROW()                                                                               \
    do {                                                                                           \
        VESK_LOG(5, "%s() - reload all config: doing", fn);                                        \
        kvam_reload(); /* the reload thread logs the "done" line */                                \
    } while (0)

// Only state-ready and the thread status check return what their handler answered. The other rows
// drop the handler's result and return 0, so a failure there reaches the manager only when it is
// thrown as an exception.
int Receive(vesk_event *ev) {
    static const char fn[] = "cmd_handler_module_receive_event";
    switch (ev->type) {
    case VESK_EVENT_DISPATCHER_SCANCTRL_LOADED:
    case VESK_EVENT_CMDHANDLER_RELOAD_CONFIG:
    case VESK_EVENT_COMMON_RELOAD_CONFIG:
        RELOAD_ROW();
        return 0;
    case VESK_EVENT_DISPATCHER_STATE_READY:
        VESK_LOG(6, "%s() - get state ready event", fn);
        // The thread gets a null context, which is enough because cmd_handler_main_thread ignores
        // its argument.
        return CreateCommandThread(nullptr);
    case VESK_EVENT_CMDHANDLER_SCAN_VM_STARTED:
        VESK_LOG(6, "%s() - scan vm started", fn);
        handle_agent_event(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_SCAN_VM_PAUSED:
        VESK_LOG(6, "%s() - scan vm paused", fn);
        handle_agent_event(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_SCAN_VM_RESUMED:
        VESK_LOG(6, "%s() - scan vm resumed", fn);
        handle_agent_event(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_SCAN_VM_STOPPED:
        VESK_LOG(6, "%s() - scan vm stopped", fn);
        handle_agent_event(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_SCAN_VM_STALLED:
        VESK_LOG(6, "%s() - scan vm stalled", fn);
        handle_agent_event(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_SCAN_VM_RESULT:
        VESK_LOG(6, "%s() - scan vm result", fn);
        handle_am_event(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED:
        VESK_LOG(6, "%s() - scan direcotory depth exceeded", fn);
        handle_agent_event(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_SCAN_QUARANTINE_FULL:
        VESK_LOG(6, "%s() - scan quarantine full", fn);
        handle_qtn_full_event(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_HC_CAT_COMMON:
        VESK_LOG(6, "%s() - health check category common event", fn);
        handle_hc_cat_common_event(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_TESSEL_CONNECTION:
        VESK_LOG(6, "%s() - tessel connection event", fn);
        handle_tessel_connection_event(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_GET_NOTIFICATIONS:
        VESK_LOG(6, "%s() - get notifications event", fn);
        handle_kvam_get_notification_event(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_GET_AC_NOTIFICATIONS:
        VESK_LOG(6, "%s() - get ac notifications event", fn);
        handle_ac_event(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_AC_INV_REPORT:
        VESK_LOG(6, "%s() - get ac inv report event", fn);
        handle_ac_inv_report(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_RTIM_REPORT:
        VESK_LOG(6, "%s() - get rtim report event", fn);
        handle_rtim_report(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_BM_REPORT:
        VESK_LOG(6, "%s() - get bm report event", fn);
        handle_bm_report(ev);
        return 0;
    case VESK_EVENT_CMDHANDLER_CHECK_CMD_THREAD_STATUS:
        VESK_LOG(6, "%s() - get check cmd thread status event", fn);
        return handle_check_cmd_thread_status(ev);
    case VESK_EVENT_CMDHANDLER_IM_BASELINE_SCAN_COMPLETED:
        VESK_LOG(6, "%s() - get ImBaselineScanCompleted event", fn);
        // The numbers 18 to 21 passed by the four integrity rows equal the KVAM_EVT_IM_* values in
        // kvam_evt_ipc.h. Keep the two in step.
        handle_im_event(ev, 18);
        return 0;
    case VESK_EVENT_CMDHANDLER_IM_SCAN_FOR_CHANGES_COMPLETE:
        VESK_LOG(6, "%s() - get ImScanForChangesComplete event", fn);
        handle_im_event(ev, 19);
        return 0;
    case VESK_EVENT_CMDHANDLER_IM_EVENT_FQ:
        VESK_LOG(6, "%s() - get IMEventFQ event", fn);
        handle_im_event(ev, 20);
        return 0;
    case VESK_EVENT_CMDHANDLER_IM_PARTIAL_BASELINE_SCAN_COMPLETED:
        VESK_LOG(6, "%s() - get ImPartialBaselineScanCompleted event", fn);
        handle_im_event(ev, 21);
        return 0;
    case VESK_EVENT_CMDHANDLER_SUSPICIOUS_EVENT:
        VESK_LOG(6, "%s() - get suspicious event", fn);
        handle_suspicious_event(ev);
        return 0;
    // An event type without a row is answered with 0, the same as a handled one.
    default:
        return 0;
    }
}

} // namespace

void *cmd_handler_module_init(const char *args) {
    // The module's globals outlive a stop, so init puts them back before anything reads them. A
    // stop flag left at 1 would tell new threads to end at once.
    am_cmd_handler_stop.store(0);
    {
        std::lock_guard<std::mutex> lock(g_threadMutex);
        th_cmd_handler = pthread_t{};
        th_cmd_handler_created = false;
    }
    // Both settings are reset before the parse because ParseArguments writes only the keys it
    // finds; otherwise a value from an earlier init would remain.
    custom_ipc_conn_timeout = 0;
    cmd_handler_agent_uid.store(-1);
    ParseArguments(args);
    KvaPluginAm::am_cfg_store_use_work_dir_key();
    kvam_reload_thread_init();
    void *ctx = calloc(1, kContextSize);
    if (ctx == nullptr)
        return nullptr;
    // The object model and the agent core log through wxLog.
    if (!g_wx.Start()) {
        free(ctx);
        return nullptr;
    }
    return ctx;
}

void cmd_handler_module_destroy(void *ctx) {
    free(ctx);
    // Blocks until the owning thread has released wx and ended.
    g_wx.Stop();
}

int cmd_handler_module_start(void *) {
    // The flush brings the line out at once even when stdout is a file or pipe, where a newline
    // alone does not.
    printf("cmd_handler_module_start()\n");
    fflush(stdout);
    VESKDispatchEventRegister(VESK_MODULE_CMD_HANDLER, 2, kSubscriptions);
    return 0;
}

int cmd_handler_module_stop(void *) {
    printf("cmd_handler_module_stop()\n");
    fflush(stdout);
    VESKDispatchEventUnregister(VESK_MODULE_CMD_HANDLER, 0, nullptr);
    // A reload or request waiting for the manager lock, which our caller
    // holds, gives up on this flag; without it the join below would wait
    // for ever.
    am_cmd_handler_stop.store(1);
    kvam_reload_thread_stop();
    std::lock_guard<std::mutex> lock(g_threadMutex);
    if (th_cmd_handler_created) {
        // The listener sees the stop flag within half a second.
        am_cmd_handler_stop.store(1);
        // The listener is joined before the connections are waited for, so it cannot add a new one
        // while the wait counts them down.
        pthread_join(th_cmd_handler, nullptr);
        th_cmd_handler_created = false;
        th_cmd_handler = pthread_t{};
        // Connection threads run this library's code, which goes with the
        // unload: wait for them.
        if (!cmd_handler_wait_connections(kConnectionDrainMs))
            VESK_LOG(2, "[CmdHandler] %zu IPC thread(s) still inside a request at stop",
                     cmd_thread_count());
    }
    return 0;
}

uint32_t cmd_handler_module_interested_event(void *) {
    return VESK_MODULE_CMD_HANDLER;
}

// Turns standard exceptions from the handlers into a log line and -1, so that they do not unwind
// into the module manager. A null event is also -1.
int cmd_handler_module_receive_event(void *, vesk_event *event, void **, uint64_t *) {
    if (event == nullptr)
        return -1;
    try {
        return Receive(event);
    } catch (const std::exception &e) {
        VESK_LOG(3, "%s() - event 0x%08x failed: %s", "cmd_handler_module_receive_event",
                 event->type, e.what());
        return -1;
    }
}

uint32_t cmd_handler_module_id(void) {
    return VESK_MODULE_CMD_HANDLER;
}

// Takes no lock and joins nothing, so it returns at once; the waiting is left to
// cmd_handler_module_stop.
int cmd_handler_module_notify_stop(void *) {
    am_cmd_handler_stop.store(1);
    return 0;
}

// The pattern links are built before the command server starts, and their result does not hold the
// server back. The thread lives as long as am_cmd_handler runs, which is what stop waits for.
void *cmd_handler_main_thread(void *) {
    VESK_LOG(6, "%s()\n", "cmd_handler_main_thread");
    build_pattern_softlinks();
    am_cmd_handler();
    return nullptr;
}

// The entries are matched by position, so their order must follow the members of vesk_module_ops;
// the null one fills a slot for which this module has no function.
VESK_EXPORT vesk_module_ops cmd_handler_module_ope = {
    cmd_handler_module_init,
    cmd_handler_module_destroy,
    cmd_handler_module_start,
    cmd_handler_module_stop,
    cmd_handler_module_interested_event,
    cmd_handler_module_receive_event,
    cmd_handler_module_id,
    nullptr,
    cmd_handler_module_notify_stop,
};

// C linkage keeps the symbol name unmangled, so it can be looked up by its plain name.
extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operations(void) {
    return &cmd_handler_module_ope;
}
