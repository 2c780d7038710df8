// Cloud reputation module stand-in: a recording table of operations.
#include <mutex>

#include "tessel_ops.h"

namespace {

// The caller's init struct is copied in here, so it need not outlive the t_init call.
struct Context {
    vesk_tessel_init init;
    int token; // the engine handle points here
};

// Guards all the globals below; it is not recursive, so no function here may call another that
// locks it.
std::mutex g_mu;
tessel_standin_counts g_counts{};
bool g_fail_init = false;
int g_apply_rc = 0;
Context *g_live = nullptr;

void *t_init(const vesk_tessel_init *init) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.init++;
    // The call is already counted, so refused attempts show in the init count as well. While one
    // context is live a second init gets null, until t_fini releases the first.
    if (g_fail_init || !init || g_live)
        return nullptr;
    g_counts.last_try_update = init->try_update;
    g_counts.last_ipresolve_mode = init->ipresolve_mode;
    g_live = new Context{*init, 0};
    return g_live;
}

void t_fini(void *ctx) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.fini++;
    // Any pointer other than the live context is counted but not freed.
    if (ctx && ctx == g_live) {
        delete g_live;
        g_live = nullptr;
    }
}

void t_start(void *) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.start++;
    g_counts.started = 1;
}

void t_stop(void *) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.stop++;
    g_counts.started = 0;
}

void *t_engine_handle(void *ctx, int) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.engine_handle++;
    // The handle points inside the context, so it dangles once t_fini deletes that context.
    return ctx && ctx == g_live ? &g_live->token : nullptr;
}

int t_apply(void *, const void *) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.apply_config++;
    return g_apply_rc;
}

void t_report(void *, int) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts.report_error++;
}

constexpr vesk_tessel_operations kOps = {t_init,          t_fini,  t_start, t_stop,
                                         t_engine_handle, t_apply, t_report};

} // namespace

extern "C" {

const vesk_tessel_operations *get_tessel_operations(void) {
    return &kOps;
}

// Leaves a live context in place: without a t_fini, the next t_init still returns null.
void tessel_standin_reset(void) {
    std::lock_guard<std::mutex> g(g_mu);
    g_counts = {};
    g_fail_init = false;
    g_apply_rc = 0;
}

void tessel_standin_fail_init(int fail) {
    std::lock_guard<std::mutex> g(g_mu);
    g_fail_init = fail != 0;
}

void tessel_standin_set_apply_result(int rc) {
    std::lock_guard<std::mutex> g(g_mu);
    g_apply_rc = rc;
}

tessel_standin_counts tessel_standin_get_counts(void) {
    std::lock_guard<std::mutex> g(g_mu);
    return g_counts;
}

int tessel_standin_purge(void) {
    int (*cb)(void) = nullptr;
    {
        // The lock covers only the read of the pointer. The callback runs after release, so it can
        // call back into this module without deadlock.
        std::lock_guard<std::mutex> g(g_mu);
        if (g_live)
            cb = g_live->init.purge_cache;
    }
    return cb ? cb() : -1;
}

} // extern "C"
