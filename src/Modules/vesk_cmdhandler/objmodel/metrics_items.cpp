// Constructors and fillers of the performance items.
#include "metrics_items.h"

namespace KvaPluginAm {

void InstanceElementName::Set(const char *name) {
    // wxConvLibc gives an empty text when the bytes do not convert.
    m_name = name != nullptr ? wxString(name, wxConvLibc) : wxString();
}

CMetricsItemPerf::CMetricsItemPerf() : KvaCore::XMLObject(false, true) {
    KVA_ATTRS_CMetricsItemPerf(KVA_REGISTER_ATTR);
}
CMetricsItemPerf::~CMetricsItemPerf() = default;

void CMetricsItemPerf::SetMetrics(int64_t count, int64_t totalTimeInUs) {
    const int64_t values[] = {count, totalTimeInUs};
    const int64_t *value = values;
    KVA_ATTRS_CMetricsItemPerf(KVA_STORE_ATTR);
}

CMetricsLinuxItemPerf::CMetricsLinuxItemPerf() {
    KVA_ATTRS_CMetricsLinuxItemPerf(KVA_REGISTER_ATTR);
}
CMetricsLinuxItemPerf::~CMetricsLinuxItemPerf() = default;

void CMetricsLinuxItemPerf::SetOtherNsMetrics(int64_t count, int64_t totalTimeInUs) {
    const int64_t values[] = {count, totalTimeInUs};
    const int64_t *value = values;
    KVA_ATTRS_CMetricsLinuxItemPerf(KVA_STORE_ATTR);
}

KVA_PLAIN_CTOR(CMetricsCacheItemPerf)

void CMetricsCacheItemPerf::SetMetrics(int64_t count, int64_t totalSizeInBytes,
                                       int64_t numOfCacheHit, int64_t numOfCacheCheck,
                                       int64_t numOfCacheDroppedItem, int64_t cacheHitRate) {
    const int64_t values[] = {count,           totalSizeInBytes,      numOfCacheHit,
                              numOfCacheCheck, numOfCacheDroppedItem, cacheHitRate};
    static_assert(sizeof values / sizeof values[0] ==
                      0 KVA_ATTRS_CMetricsCacheItemPerf(KVA_COUNT_ATTR),
                  "one value per attribute");
    const int64_t *value = values;
    KVA_ATTRS_CMetricsCacheItemPerf(KVA_STORE_ATTR);
}

KVA_PLAIN_CTOR(CMetricsFilteringItemPerf)

void CMetricsFilteringItemPerf::SetMetrics(
    int64_t activeFilteringCount, int64_t totalFilteredCount, int64_t processActTotalFilteredCount,
    int64_t fileActTotalFilteredCount, int64_t registryActTotalFilteredCount,
    int64_t connectionActTotalFilteredCount, int64_t dnsQueryActTotalFilteredCount,
    int64_t portlistenActTotalFilteredCount, int64_t userAccountActTotalFilteredCount) {
    const int64_t values[] = {activeFilteringCount,
                              totalFilteredCount,
                              processActTotalFilteredCount,
                              fileActTotalFilteredCount,
                              registryActTotalFilteredCount,
                              connectionActTotalFilteredCount,
                              dnsQueryActTotalFilteredCount,
                              portlistenActTotalFilteredCount,
                              userAccountActTotalFilteredCount};
    static_assert(sizeof values / sizeof values[0] ==
                      0 KVA_ATTRS_CMetricsFilteringItemPerf(KVA_COUNT_ATTR),
                  "one value per attribute");
    const int64_t *value = values;
    KVA_ATTRS_CMetricsFilteringItemPerf(KVA_STORE_ATTR);
}

} // namespace KvaPluginAm
