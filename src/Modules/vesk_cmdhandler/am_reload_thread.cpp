// The reload runs on a thread of the module, never inside an event's
// delivery: it reaches the module manager's locked calls, which a delivery
// may not make. Reloads run one after the other; one asked while another
// runs is run once more after it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "am_cfg_store.h"
#include "cmd_handler.h"
#include "module_mgr.h"
#include "vesk_ids.h"
#include "vesk_log.h"

namespace {

// How long a reload waits for scan control to be started before it
// publishes (a record that reaches a module not yet started is dropped).
constexpr int kScanControlWaitMs = 5000;

std::mutex g_mutex;
std::condition_variable g_cv;
// Never destroyed: a joinable thread object at exit would end the process.
// It lives in the module's own static storage, not on the heap, so that
// unloading the module leaves no allocation behind.
alignas(std::thread) unsigned char g_thread_storage[sizeof(std::thread)];
std::thread &g_thread = *new (g_thread_storage) std::thread;
bool g_running = false;
bool g_stop = false;
bool g_pending = false;

// True when the reload may go on: scan control is started, or no module
// operation is under way that could still start it.
bool wait_for_scan_control() {
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kScanControlWaitMs);
    std::unique_lock<std::mutex> lock(g_mutex);
    for (;;) {
        if (g_stop)
            return false;
        if (mgr->IsModuleStartedNoLock(VESK_MODULE_SCANENGINE))
            return true;
        std::string op, path;
        if (!mgr->CurrentCall(op, path))
            return true; // nothing is being started: scan control is not loaded
        if (std::chrono::steady_clock::now() >= until) {
            VESK_LOG(3, "cmd_handler - reload: scan control not started after %d ms, going on",
                     kScanControlWaitMs);
            return true;
        }
        g_cv.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void reload_loop() {
    std::unique_lock<std::mutex> lock(g_mutex);
    for (;;) {
        g_cv.wait(lock, [] { return g_stop || g_pending; });
        if (g_stop)
            return;
        g_pending = false;
        lock.unlock();
        if (wait_for_scan_control())
            KvaPluginAm::kvam_reload_now();
        VESK_LOG(5, "%s() - reload all config: done", "cmd_handler_module_receive_event");
        lock.lock();
    }
}

} // namespace

int kvam_reload() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_stop)
        return 0;
    g_pending = true;
    if (!g_running) {
        g_thread = std::thread(reload_loop);
        g_running = true;
    }
    g_cv.notify_all();
    return 0;
}

void kvam_reload_thread_init() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stop = false;
    g_pending = false;
}

void kvam_reload_thread_stop() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_stop = true;
        g_running = false;
        t = std::move(g_thread);
        g_cv.notify_all();
    }
    if (t.joinable())
        t.join();
}
