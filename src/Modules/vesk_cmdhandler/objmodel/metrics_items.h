// Performance items of the metrics report: small count-and-time elements
// whose owner names each instance, so one class serves every event kind and
// every consuming module.
#ifndef KVAPLUGINAM_METRICS_ITEMS_H
#define KVAPLUGINAM_METRICS_ITEMS_H

#include "conventions.h"

namespace KvaPluginAm {

// The name an owner gives one instance. The writer asks for it at every
// print, so a later initElementName shows in the next print.
class InstanceElementName {
  public:
    // Converted with the C library's current conversion; NULL, or a text
    // that does not convert, gives the empty name.
    void Set(const char *name);
    const wchar_t *Get() const { return m_name.wc_str(); }

  private:
    wxString m_name;
};

// clang-format off
// The per-instance element name of a class: declared after its attributes.
#define KVA_INSTANCE_ELEMENT                                                   \
  public:                                                                      \
    void initElementName(const char *name) { m_elementName.Set(name); }        \
    const wchar_t *ElementName() const { return m_elementName.Get(); }         \
    const wchar_t *GetElementName() const override { return ElementName(); }  \
  private:                                                                     \
    InstanceElementName m_elementName;                                         \
  public:
// clang-format on

#define KVA_ATTRS_CMetricsItemPerf(X)                                                              \
    X(I64, count, 0)                                                                               \
    X(I64, totalTimeInUs, 0)

#define KVA_ATTRS_CMetricsLinuxItemPerf(X)                                                         \
    X(I64, otherNsCount, 0)                                                                        \
    X(I64, otherNsTotalTimeInUs, 0)

#define KVA_ATTRS_CMetricsCacheItemPerf(X)                                                         \
    X(I64, count, 0)                                                                               \
    X(I64, totalSizeInBytes, 0)                                                                    \
    X(I64, numOfCacheHit, 0)                                                                       \
    X(I64, numOfCacheCheck, 0)                                                                     \
    X(I64, numOfCacheDroppedItem, 0)                                                               \
    X(I64, cacheHitRate, 0)

#define KVA_ATTRS_CMetricsFilteringItemPerf(X)                                                     \
    X(I64, activeFilteringCount, 0)                                                                \
    X(I64, totalFilteredCount, 0)                                                                  \
    X(I64, processActTotalFilteredCount, 0)                                                        \
    X(I64, fileActTotalFilteredCount, 0)                                                           \
    X(I64, registryActTotalFilteredCount, 0)                                                       \
    X(I64, connectionActTotalFilteredCount, 0)                                                     \
    X(I64, dnsQueryActTotalFilteredCount, 0)                                                       \
    X(I64, portlistenActTotalFilteredCount, 0)                                                     \
    X(I64, userAccountActTotalFilteredCount, 0)

// Stores the values of a table, in its order, and marks each present.
#define KVA_STORE_ATTR(kind, name, def)                                                            \
    m_##name = *value++;                                                                           \
    SetAttributeNull(&m_##name, false);

class CMetricsItemPerf : public KvaCore::XMLObject {
  public:
    CMetricsItemPerf();
    ~CMetricsItemPerf() override;
    KVA_ATTRS_CMetricsItemPerf(KVA_DECLARE_ATTR);
    KVA_INSTANCE_ELEMENT
    void SetMetrics(int64_t count, int64_t totalTimeInUs);
};

// Keeps its base's per-instance name.
class CMetricsLinuxItemPerf : public CMetricsItemPerf {
  public:
    CMetricsLinuxItemPerf();
    ~CMetricsLinuxItemPerf() override;
    KVA_ATTRS_CMetricsLinuxItemPerf(KVA_DECLARE_ATTR);
    void SetOtherNsMetrics(int64_t count, int64_t totalTimeInUs);
};

// Declared for the report format; the module builds neither of these two.
class CMetricsCacheItemPerf : public KvaCore::XMLObject {
  public:
    CMetricsCacheItemPerf();
    ~CMetricsCacheItemPerf() override;
    KVA_ATTRS_CMetricsCacheItemPerf(KVA_DECLARE_ATTR);
    KVA_INSTANCE_ELEMENT
    void SetMetrics(int64_t count, int64_t totalSizeInBytes, int64_t numOfCacheHit,
                    int64_t numOfCacheCheck, int64_t numOfCacheDroppedItem, int64_t cacheHitRate);
};

class CMetricsFilteringItemPerf : public KvaCore::XMLObject {
  public:
    CMetricsFilteringItemPerf();
    ~CMetricsFilteringItemPerf() override;
    KVA_ATTRS_CMetricsFilteringItemPerf(KVA_DECLARE_ATTR);
    KVA_INSTANCE_ELEMENT
    void SetMetrics(int64_t activeFilteringCount, int64_t totalFilteredCount,
                    int64_t processActTotalFilteredCount, int64_t fileActTotalFilteredCount,
                    int64_t registryActTotalFilteredCount, int64_t connectionActTotalFilteredCount,
                    int64_t dnsQueryActTotalFilteredCount, int64_t portlistenActTotalFilteredCount,
                    int64_t userAccountActTotalFilteredCount);
};

// Names each item of an owner's array, in order, and registers it as the
// owner's next child.
template <class Item, size_t N>
void NameAndAddChildren(KvaCore::XMLObject &owner, Item (&items)[N],
                        const char *const (&names)[N]) {
    for (size_t i = 0; i < N; ++i) {
        items[i].initElementName(names[i]);
        owner.AddChild(items[i]);
    }
}

} // namespace KvaPluginAm

#endif
