// Constructors of the global configuration classes.
#include "global_config.h"

namespace KvaPluginAm {

static_assert(0 KVA_ATTRS_CAmGlobalConfig(KVA_COUNT_ATTR) == 62,
              "CAmGlobalConfig has 62 attributes");
static_assert(0 KVA_ATTRS_CAmTESSELSetting(KVA_COUNT_ATTR) == 14,
              "TesselSetting has 14 attributes");

// The macro pastes the class name onto KVA_ATTRS_ to find the rows, so table and class must keep
// the same spelling.
KVA_PLAIN_CTOR(CAmTESSELSetting)
KVA_PLAIN_CTOR(CAmQuarantineSetting)
KVA_PLAIN_CTOR(CAmAntiSpywareSetting)
KVA_PLAIN_CTOR(CAmScanLimitationSetting)
KVA_PLAIN_CTOR(CAmScanOptionSetting)
KVA_PLAIN_CTOR(CAmScorraXSetting)
KVA_PLAIN_CTOR(CAmScanCacheSetting)
KVA_PLAIN_CTOR(CAmQuorixSetting)
KVA_PLAIN_CTOR(CFastTrackSetting)
KVA_PLAIN_CTOR(CRLNFeedbackConfiguration)

CAmSuspiciousObject::CAmSuspiciousObject() : KvaCore::CIdNameObject(true) {
    KVA_ATTRS_CAmSuspiciousObject(KVA_REGISTER_ATTR);
}
CAmSuspiciousObject::~CAmSuspiciousObject() = default;

CAmSetting::CAmSetting() : KvaCore::XMLObject(false, true) {
    // Members are constructed before this body runs, so the six settings have registered their own
    // attributes by the time they are added.
    AddChild(m_tesselSetting);
    AddChild(m_quarantineSetting);
    AddChild(m_antiSpywareSetting);
    AddChild(m_scanLimitationSetting);
    AddChild(m_scanOptionSetting);
    AddChild(m_scorraXSetting);
}
CAmSetting::~CAmSetting() = default;

CAmGlobalConfig::CAmGlobalConfig() {
    KVA_ATTRS_CAmGlobalConfig(KVA_REGISTER_ATTR);
    // The base constructor has already added its six children, so these follow as the seventh to
    // the fifteenth. The order of the calls sets the child order, whatever order the members are
    // declared in.
    AddChild(m_notificationConfiguration);
    AddChild(m_rlnFeedbackConfiguration);
    AddChild(m_proxyConfigurations);
    AddChild(m_scanCacheSetting);
    AddChild(m_suspiciousObjects);
    AddChild(m_quorixSetting);
    AddChild(m_features);
    AddChild(m_fastTrackSetting);
    AddChild(m_hypersensitiveModeSetting);
}
CAmGlobalConfig::~CAmGlobalConfig() = default;

} // namespace KvaPluginAm
