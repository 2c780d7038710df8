// The event-provider subtree of the metrics report: a synchronous and an
// asynchronous branch, each with file, process and network groups, each
// group with one item per event kind and each item with one per module.
#ifndef KVAPLUGINAM_METRICS_PROVIDER_H
#define KVAPLUGINAM_METRICS_PROVIDER_H

#include "metrics_items.h"

namespace KvaPluginAm {

// The consuming modules of a per-event item, in child order.
enum ProviderModule : size_t { kAm, kAc, kIm, kSensor, kBmEngine, kCatalog, kTally };
inline constexpr size_t kProviderModules = 7;

// One event kind: its own four counters and one item per module.
class CProviderLinuxPluginMetricsEvent : public CMetricsLinuxItemPerf {
  public:
    CProviderLinuxPluginMetricsEvent();
    ~CProviderLinuxPluginMetricsEvent() override;
    CMetricsLinuxItemPerf m_modules[kProviderModules];
};

#define KVA_ATTRS_CProviderCommonMetrics(X)                                                        \
    X(I64, totalCount, 0)                                                                          \
    X(I64, totalTimeInUs, 0)                                                                       \
    X(I64, otherNsTotalCount, 0)                                                                   \
    X(I64, otherNsTotalTimeInUs, 0)

// The totals of a group; each group class supplies the element name.
class CProviderCommonMetrics : public KvaCore::XMLObject {
  public:
    CProviderCommonMetrics();
    ~CProviderCommonMetrics() override;
    KVA_ATTRS_CProviderCommonMetrics(KVA_DECLARE_ATTR);
    void SetMetrics(int64_t totalCount, int64_t totalTimeInUs);
    void SetOtherNsMetrics(int64_t otherNsTotalCount, int64_t otherNsTotalTimeInUs);
};

inline constexpr size_t kFileEventKinds = 12;
inline constexpr size_t kProcEventKinds = 13;
inline constexpr size_t kNetEventKinds = 4;

class CProviderLinuxFileMetricsEvent : public CProviderCommonMetrics {
  public:
    CProviderLinuxFileMetricsEvent();
    ~CProviderLinuxFileMetricsEvent() override;
    KVA_ELEMENT(L"FileEvents");
    CProviderLinuxPluginMetricsEvent m_items[kFileEventKinds];
};

class CProviderLinuxProcMetricsEvent : public CProviderCommonMetrics {
  public:
    CProviderLinuxProcMetricsEvent();
    ~CProviderLinuxProcMetricsEvent() override;
    KVA_ELEMENT(L"ProcessEvents");
    CProviderLinuxPluginMetricsEvent m_items[kProcEventKinds];
};

class CProviderLinuxNetMetricsEvent : public CProviderCommonMetrics {
  public:
    CProviderLinuxNetMetricsEvent();
    ~CProviderLinuxNetMetricsEvent() override;
    KVA_ELEMENT(L"NetworkEvents");
    CProviderLinuxPluginMetricsEvent m_items[kNetEventKinds];
};

// Sync and Async are one shape under two names.
struct ProviderSyncName {
    static constexpr const wchar_t *kName = L"Sync";
};
struct ProviderAsyncName {
    static constexpr const wchar_t *kName = L"Async";
};

template <class Name> class CProviderLinuxBranchMetrics : public KvaCore::XMLObject {
  public:
    CProviderLinuxBranchMetrics() : KvaCore::XMLObject(false, true) {
        AddChild(m_file);
        AddChild(m_proc);
        AddChild(m_net);
    }
    ~CProviderLinuxBranchMetrics() override = default;
    KVA_ELEMENT(Name::kName);
    CProviderLinuxFileMetricsEvent m_file;
    CProviderLinuxProcMetricsEvent m_proc;
    CProviderLinuxNetMetricsEvent m_net;
};

using CProviderLinuxSyncMetrics = CProviderLinuxBranchMetrics<ProviderSyncName>;
using CProviderLinuxAsyncMetrics = CProviderLinuxBranchMetrics<ProviderAsyncName>;

class CPlatformSpecifiedProviderMetricsEvent : public KvaCore::XMLObject {
  public:
    CPlatformSpecifiedProviderMetricsEvent();
    ~CPlatformSpecifiedProviderMetricsEvent() override;
    KVA_ELEMENT(L"EventProvider");
    CProviderLinuxSyncMetrics m_sync;
    CProviderLinuxAsyncMetrics m_async;
};

} // namespace KvaPluginAm

#endif
