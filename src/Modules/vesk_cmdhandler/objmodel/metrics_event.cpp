// Constructors of the metrics report's root and its two plain children.
#include "metrics_event.h"

namespace KvaPluginAm {

KVA_PLAIN_CTOR(CIMMetricsEvent)
KVA_PLAIN_CTOR(CCatalogMetricsEvent)

CMetricsEvent::CMetricsEvent() : KvaCore::XMLObject(false, true) {
    AddChild(m_im);
    AddChild(m_sensor);
    AddChild(m_ac);
    AddChild(m_am);
    AddChild(m_platform);
    AddChild(m_catalog);
    KVA_ATTRS_CMetricsEvent(KVA_REGISTER_ATTR);
}
CMetricsEvent::~CMetricsEvent() = default;

} // namespace KvaPluginAm
