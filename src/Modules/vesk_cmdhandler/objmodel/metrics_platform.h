// The Platform element of the metrics report: what depends on the operating
// system and on the anti-malware process itself, with the on-demand scan,
// telemetry and event-provider subtrees.
#ifndef KVAPLUGINAM_METRICS_PLATFORM_H
#define KVAPLUGINAM_METRICS_PLATFORM_H

#include "metrics_items.h"
#include "metrics_provider.h"
#include "metrics_reports.h"
#include "metrics_scan.h"

namespace KvaPluginAm {

// Describes the Platform element as a tree of XMLObject classes whose attributes come from macro
// lists. Each list gives type, name and default once; it is expanded with KVA_DECLARE_ATTR in the
// class to make the members and with KVA_REGISTER_ATTR in the constructor to register them, so the
// two cannot drift apart. CPlatformSpecifiedMetricsEvent holds the subtrees by value and attaches
// them in its constructor, so they live exactly as long as the report element. A value counts as
// present in the report only once its attribute is marked so with SetAttributeNull(&member,
// false).
#define KVA_ATTRS_CPlatformSpecifiedProcessStatusMetricsEvent(X)                                   \
    X(I32, pid, 0)                                                                                 \
    X(I32, ppid, 0)                                                                                \
    X(I32, threads, 0)                                                                             \
    X(I32, virtualMemSizeInKb, 0)                                                                  \
    X(I32, virtualMemMaxSizeInKb, 0)                                                               \
    X(I32, physicalMemSizeInKb, 0)                                                                 \
    X(I32, physicalMemMaxSizeInKb, 0)                                                              \
    X(I32, heapMemLimitSizeInKb, 0)                                                                \
    X(I32, heapMemAllocatedSizeInKb, 0)                                                            \
    X(I32, heapMemAllocatedMaxSizeInKb, 0)                                                         \
    X(I32, heapMemAllocatedInUsedSizeInKb, 0)                                                      \
    X(I32, heapMemFreedSizeInKb, 0)                                                                \
    X(I32, outOfMemRestartCount, 0)                                                                \
    X(I32, cmdThreadHangedRestartCount, 0)                                                         \
    X(I32, threadPoolModeChangedRestartCount, 0)                                                   \
    X(I32, fdLeaksRestartCount, 0)                                                                 \
    X(TEXT, cpuLabel, "")

// Counters of a single pool. The two totals are 64-bit because they accumulate: a signed 32-bit
// sum of microseconds would overflow after about 2147 seconds, or 36 minutes. Both start at 0, so
// a reader that divides the time by the count to get a mean has to handle a zero count.
#define KVA_ATTRS_CPlatformSpecifiedThreadPoolObject(X)                                            \
    X(I32, minAllowedThreads, 0)                                                                   \
    X(I32, maxAllowedThreads, 0)                                                                   \
    X(I32, currentThreads, 0)                                                                      \
    X(I32, unprocessedDataCount, 0)                                                                \
    X(I64, totalDequeueCount, 0)                                                                   \
    X(I64, totalDequeueTimeInUs, 0)

// These four belong to the ThreadPoolEvent element itself and are not sums kept by this code over
// the pools; the figures of a pool sit in its own child object.
#define KVA_ATTRS_CPlatformSpecifiedThreadPoolEvent(X)                                             \
    X(I32, maxConcurrentEventCount, 0)                                                             \
    X(I32, concurrentEventCount, 0)                                                                \
    X(I32, dropEventCount, 0)                                                                      \
    X(I32, mode, 0)

#define KVA_ATTRS_CPlatformSpecifiedIPCStatusEvent(X)                                              \
    X(I32, numOfActiveCmdThreads, 0)                                                               \
    X(I32, numOfActiveCmdThreadsOverTimeout, 0)

// The yes/no entries are I32 and not BOOL, with 0 as default. An entry that was never filled
// therefore holds the same 0 as one set to 0, and only its present mark tells them apart.
#define KVA_ATTRS_CPlatformSpecifiedRealTimeHookEvent(X)                                           \
    X(TEXT, kernelVersion, "")                                                                     \
    X(I32, realTimeHookSupported, 0)                                                               \
    X(I32, realTimeHookEnabled, 0)                                                                 \
    X(I32, kspFound, 0)                                                                            \
    X(I32, realTimeHookInstalled, 0)                                                               \
    X(I32, realTimeHookState, 0)                                                                   \
    X(TEXT, realTimeHookRegEvents, "")                                                             \
    X(I32, nativeHookEnabled, 0)                                                                   \
    X(I32, nativeHookFanotifySupported, 0)                                                         \
    X(I32, nativeHookFanotifyInstalled, 0)                                                         \
    X(I32, nativeHookFanotifyState, 0)                                                             \
    X(TEXT, nativeHookFanotifyRegEvents, "")                                                       \
    X(I32, nativeHookEBPFRunning, 0)                                                               \
    X(I32, nativeHookEBPFPatterns, 0)                                                              \
    X(I32, nativeHookEBPFLoadedPatterns, 0)                                                        \
    X(I32, driverOffline, 0)                                                                       \
    X(I32, driverFallback, 0)                                                                      \
    X(TEXT, drvLivepatchQjhookStatus, "")                                                          \
    X(TEXT, sysLivepatchQjhookStatus, "")

// The whole report travels as one text attribute, so its inner structure is not visible to the
// object model.
#define KVA_ATTRS_CPlatformSpecifiedBmMetricsEvent(X) X(TEXT, metricsReport, "")

#define KVA_ATTRS_CLinuxContainerConfigMetrics(X) X(I32, containerProtection, 0)

// The three names ending in All are attributes of their own with their own members. Nothing here
// derives them from file, dir and process, so whoever fills the element sets each of the six.
#define KVA_ATTRS_CLinuxKernelExclusion(X)                                                         \
    X(TEXT, file, "")                                                                              \
    X(TEXT, dir, "")                                                                               \
    X(TEXT, process, "")                                                                           \
    X(TEXT, fileAll, "")                                                                           \
    X(TEXT, dirAll, "")                                                                            \
    X(TEXT, processAll, "")

// The empty default lasts only until the constructor body stores the fixed platform name.
#define KVA_ATTRS_CPlatformSpecifiedMetricsEvent(X) X(TEXT, name, "")

// Classes with attributes but no children. The macro receives only the class and the element name,
// so the attribute list is tied to the class by its name, KVA_ATTRS_ followed by the class name;
// rename both together. Each class here also has a KVA_PLAIN_CTOR line in metrics_platform.cpp.
KVA_PLAIN_CLASS(CPlatformSpecifiedProcessStatusMetricsEvent, L"ProcessStatus")
KVA_PLAIN_CLASS(CPlatformSpecifiedIPCStatusEvent, L"IPCStatus")
// Never filled on this platform: part of the report format.
KVA_PLAIN_CLASS(CPlatformSpecifiedRealTimeHookEvent, L"RealTimeHook")
KVA_PLAIN_CLASS(CPlatformSpecifiedBmMetricsEvent, L"Bm")
KVA_PLAIN_CLASS(CLinuxContainerConfigMetrics, L"Container")
KVA_PLAIN_CLASS(CLinuxKernelExclusion, L"KernelExclusion")

class CPlatformSpecifiedThreadPoolObject : public KvaCore::XMLObject {
  public:
    CPlatformSpecifiedThreadPoolObject();
    ~CPlatformSpecifiedThreadPoolObject() override;
    KVA_ATTRS_CPlatformSpecifiedThreadPoolObject(KVA_DECLARE_ATTR);
    // The element name belongs to the object and not to the class, because six objects of this
    // class sit under one parent and must be told apart. The name is given when the parent
    // attaches them.
    KVA_INSTANCE_ELEMENT
};

// The framework's event pools, in child order.
enum ThreadPoolSlot : size_t {
    // Values count up from 0 and serve as indexes into m_pools, in the order of kPoolNames.
    // kSyncFileThreadPool is 4, which is "syncFileThreadPool" in the table. A pool inserted in the
    // middle has to go to the same place in both.
    kSyncThreadPool,
    kAsyncThreadPool,
    kSingleThreadPool,
    kSyncProcessThreadPool,
    kSyncFileThreadPool,
    kAsyncCommonThreadPool,
};
inline constexpr size_t kThreadPools = 6;

// One child per pool plus four attributes of its own. The constructor attaches the pools in index
// order, so the enum fixes the order of the child elements.
class CPlatformSpecifiedThreadPoolEvent : public KvaCore::XMLObject {
  public:
    CPlatformSpecifiedThreadPoolEvent();
    ~CPlatformSpecifiedThreadPoolEvent() override;
    KVA_ELEMENT(L"ThreadPoolEvent");
    CPlatformSpecifiedThreadPoolObject m_pools[kThreadPools];
    KVA_ATTRS_CPlatformSpecifiedThreadPoolEvent(KVA_DECLARE_ATTR);
};

// Pure grouping element: it has no attribute list, so its constructor only attaches the two
// children.
class CPlatformSpecifiedConfigMetrics : public KvaCore::XMLObject {
  public:
    CPlatformSpecifiedConfigMetrics();
    ~CPlatformSpecifiedConfigMetrics() override;
    KVA_ELEMENT(L"Config");
    CLinuxContainerConfigMetrics m_container;
    CLinuxKernelExclusion m_kernelExclusion;
};

// Its name reads "Solaris" from construction on.
class CPlatformSpecifiedMetricsEvent : public KvaCore::XMLObject {
  public:
    CPlatformSpecifiedMetricsEvent();
    ~CPlatformSpecifiedMetricsEvent() override;
    KVA_ELEMENT(L"Platform");
    // Shares the element name AM with CAmMetricsEvent under the report's root, but is another
    // class with other content. The members from here to m_config stand in the order in which the
    // constructor attaches them.
    CPlatformSpecifiedAMMetricsEvent m_am;
    CTelemetryMetricsEvent m_telemetry;
    CPlatformSpecifiedProviderMetricsEvent m_eventProvider;
    CPlatformSpecifiedProcessStatusMetricsEvent m_processStatus;
    CPlatformSpecifiedThreadPoolEvent m_threadPool;
    CPlatformSpecifiedIPCStatusEvent m_ipcStatus;
    CPlatformSpecifiedRealTimeHookEvent m_realTimeHook;
    CPlatformSpecifiedBmMetricsEvent m_bm;
    CPlatformSpecifiedConfigMetrics m_config;
    KVA_ATTRS_CPlatformSpecifiedMetricsEvent(KVA_DECLARE_ATTR);
};

} // namespace KvaPluginAm

#endif
