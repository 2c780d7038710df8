// Constructor of the application-control metrics.
#include "metrics_ac.h"

namespace KvaPluginAm {

CAcMetricsEvent::CAcMetricsEvent() {
    KVA_ATTRS_CAcMetricsEvent(KVA_REGISTER_ATTR);
}
CAcMetricsEvent::~CAcMetricsEvent() = default;

} // namespace KvaPluginAm
