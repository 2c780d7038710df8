// Constructors of the scan metrics.
#include "metrics_scan.h"

namespace KvaPluginAm {

// Builds the scan elements bottom up: leaf classes register attributes, and the grouping classes
// attach their members as children. Because members are constructed first, a CAmMetricsEvent comes
// up with scan configuration and engine already nested in it.
KVA_PLAIN_CTOR(CBMConfigurationMetrics)
KVA_PLAIN_CTOR(CMLConfigurationMetrics)
KVA_PLAIN_CTOR(CODScanLinuxMetricsEvent)

CRTScanConfigurationMetrics::CRTScanConfigurationMetrics() : KvaCore::XMLObject(false, true) {
    AddChild(m_behaviorMonitor);
    AddChild(m_machineLearning);
    KVA_ATTRS_CRTScanConfigurationMetrics(KVA_REGISTER_ATTR);
}
CRTScanConfigurationMetrics::~CRTScanConfigurationMetrics() = default;

CScanConfigurationMetrics::CScanConfigurationMetrics() : KvaCore::XMLObject(false, true) {
    AddChild(m_realtimeScan);
}
CScanConfigurationMetrics::~CScanConfigurationMetrics() = default;

KVA_PLAIN_CTOR(CScorraEngineMetrics)

CCommonScorraMetrics::CCommonScorraMetrics() : KvaCore::XMLObject(false, true) {
    AddChild(m_scorraEngine);
}
CCommonScorraMetrics::~CCommonScorraMetrics() = default;

CAmMetricsEvent::CAmMetricsEvent() : KvaCore::XMLObject(false, true) {
    AddChild(m_scanConfiguration);
    AddChild(m_scorra);
}
CAmMetricsEvent::~CAmMetricsEvent() = default;

CPlatformSpecifiedAMMetricsEvent::CPlatformSpecifiedAMMetricsEvent()
    : KvaCore::XMLObject(false, true) {
    AddChild(m_odsScan);
}
CPlatformSpecifiedAMMetricsEvent::~CPlatformSpecifiedAMMetricsEvent() = default;

KVA_PLAIN_CTOR(CScanCommonMetrics)

void CScanCommonMetrics::SetMetrics(int64_t count, int64_t timeInUs) {
    // The order must be that of KVA_ATTRS_CScanCommonMetrics, since the macro below walks the list
    // with the value pointer: totalFileScanCount takes count, totalFileScanTimeInUs takes
    // timeInUs. A third attribute in the list would need a third value here.
    const int64_t values[] = {count, timeInUs};
    const int64_t *value = values;
    KVA_ATTRS_CScanCommonMetrics(KVA_STORE_ATTR);
}

} // namespace KvaPluginAm
