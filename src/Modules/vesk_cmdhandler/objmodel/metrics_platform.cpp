// Constructors of the platform metrics and the report texts.
#include "metrics_platform.h"

namespace KvaPluginAm {
namespace {

// Builds the Platform subtree of the metrics report. Each constructor hands its member objects to
// the parent as children and registers its attributes, so a finished
// CPlatformSpecifiedMetricsEvent already holds its whole subtree, with only the platform name
// filled in. The pool names below give the six objects of one class their separate element names.
constexpr const char *kPoolNames[] = {
    "syncThreadPool",        "asyncThreadPool",    "singleThreadPool",
    "syncProcessThreadPool", "syncFileThreadPool", "asyncCommonThreadPool",
};
// The array takes its size from its initialisers, so a name added or dropped without changing
// kThreadPools stops the build. The order of the names is not checked.
static_assert(sizeof kPoolNames / sizeof kPoolNames[0] == kThreadPools, "six pools");

} // namespace

KVA_PLAIN_CTOR(CSensorMetricsEvent)
KVA_PLAIN_CTOR(CTelemetryMetricsEvent)

KVA_PLAIN_CTOR(CPlatformSpecifiedProcessStatusMetricsEvent)
KVA_PLAIN_CTOR(CPlatformSpecifiedIPCStatusEvent)
KVA_PLAIN_CTOR(CPlatformSpecifiedRealTimeHookEvent)
KVA_PLAIN_CTOR(CPlatformSpecifiedBmMetricsEvent)
KVA_PLAIN_CTOR(CLinuxContainerConfigMetrics)
KVA_PLAIN_CTOR(CLinuxKernelExclusion)
KVA_PLAIN_CTOR(CPlatformSpecifiedThreadPoolObject)

CPlatformSpecifiedThreadPoolEvent::CPlatformSpecifiedThreadPoolEvent()
    : KvaCore::XMLObject(false, true) {
    // kPoolNames follows the order of ThreadPoolSlot, so m_pools[kSingleThreadPool], index 2, goes
    // with "singleThreadPool".
    NameAndAddChildren(*this, m_pools, kPoolNames);
    KVA_ATTRS_CPlatformSpecifiedThreadPoolEvent(KVA_REGISTER_ATTR);
}
CPlatformSpecifiedThreadPoolEvent::~CPlatformSpecifiedThreadPoolEvent() = default;

CPlatformSpecifiedConfigMetrics::CPlatformSpecifiedConfigMetrics()
    : KvaCore::XMLObject(false, true) {
    AddChild(m_container);
    AddChild(m_kernelExclusion);
}
CPlatformSpecifiedConfigMetrics::~CPlatformSpecifiedConfigMetrics() = default;

CPlatformSpecifiedMetricsEvent::CPlatformSpecifiedMetricsEvent() : KvaCore::XMLObject(false, true) {
    // Members are constructed before this body runs, so each child already has its own children
    // when it is attached.
    AddChild(m_am);
    AddChild(m_telemetry);
    AddChild(m_eventProvider);
    AddChild(m_processStatus);
    AddChild(m_threadPool);
    AddChild(m_ipcStatus);
    AddChild(m_realTimeHook);
    AddChild(m_bm);
    AddChild(m_config);
    KVA_ATTRS_CPlatformSpecifiedMetricsEvent(KVA_REGISTER_ATTR);
    m_name = Utf8OrEmpty("Solaris");
    // Storing the text does not mark the attribute present; this call does, through the address of
    // the member registered above.
    SetAttributeNull(&m_name, false);
}
CPlatformSpecifiedMetricsEvent::~CPlatformSpecifiedMetricsEvent() = default;

} // namespace KvaPluginAm
