// Health check stand-in.
#include "vitals.h"

#include <atomic>

namespace {
// Atomic, so health checks on several threads lose no count; never reset.
std::atomic<int> g_calls{0};
}

extern "C" int DoHealthCheck(void) {
    g_calls.fetch_add(1);
    return 0;
}

extern "C" int vitals_standin_calls(void) {
    return g_calls.load();
}
