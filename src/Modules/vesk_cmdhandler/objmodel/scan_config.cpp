// Constructors of the per-machine configuration classes: each registers its
// table, then its children in print order.
#include "scan_config.h"

namespace KvaPluginAm {

// Every table row adds one to a sum that starts at the leading 0, so adding or dropping a row
// stops the build until this number is changed with it. What the CIdNameObject base brings is not
// a table row and is not part of the 76.
static_assert(0 KVA_ATTRS_CAmConfig(KVA_COUNT_ATTR) == 76, "CAmConfig has 76 attributes");
static_assert(0 KVA_ATTRS_CAmVmConfig(KVA_COUNT_ATTR) == 7, "CAmVmConfig has 7 attributes");

KVA_PLAIN_CTOR(CAmAssignment)
KVA_PLAIN_CTOR(CAmOmbraRuleSetting)
KVA_PLAIN_CTOR(CAmLinkwardSetting)
KVA_PLAIN_CTOR(CCmdLineException)
KVA_PLAIN_CTOR(CAmFileHashSetting)
KVA_PLAIN_CTOR(CAmQuorixScanSetting)
KVA_PLAIN_CTOR(CAmKernelExclusionHiddenSetting)
KVA_PLAIN_CTOR(CSensorDataSetting)
KVA_PLAIN_CTOR(CAppControl)
KVA_PLAIN_CTOR(CProtectionLoss)
KVA_PLAIN_CTOR(CAmExclusionCert)
KVA_PLAIN_CTOR(CAmAmsiExclusion)
KVA_PLAIN_CTOR(CAmProcessMemoryScanSetting)
KVA_PLAIN_CTOR(CAmUMHSetting)
KVA_PLAIN_CTOR(CAmHypersensitiveModeSetting)

CAmConfig::CAmConfig() : KvaCore::CIdNameObject(true) {
    // The fields are already constructed when this body runs, because the language builds bases
    // and members first. The table that declared them in the header is expanded again here, so a
    // new row is declared and registered by one edit.
    KVA_ATTRS_CAmConfig(KVA_REGISTER_ATTR);
}
CAmConfig::~CAmConfig() = default;

CAmScanCachePolicy::CAmScanCachePolicy() : KvaCore::CIdNameObject(true) {
    KVA_ATTRS_CAmScanCachePolicy(KVA_REGISTER_ATTR);
}
CAmScanCachePolicy::~CAmScanCachePolicy() = default;

CAmScanCachePolicyAssignment::CAmScanCachePolicyAssignment() : KvaCore::CIdNameObject(true) {
    KVA_ATTRS_CAmScanCachePolicyAssignment(KVA_REGISTER_ATTR);
}
CAmScanCachePolicyAssignment::~CAmScanCachePolicyAssignment() = default;

CAmScanDirectoryList::CAmScanDirectoryList() {
    // Registered by hand because this class has no attribute table. The base constructor has
    // finished by now, so a parsed "items" value such as "a" ends up both in the base's field and
    // in m_ownItems.
    AddAttribute(L"items", m_ownItems, false);
}
CAmScanDirectoryList::~CAmScanDirectoryList() = default;
// The two file list classes add no field to their base, so they declare no constructor and rely on
// the implicit one.
CAmScanFileList::~CAmScanFileList() = default;
CAmScanFileExtList::~CAmScanFileExtList() = default;

CAmVantorSetting::CAmVantorSetting() : KvaCore::XMLObject(false, true) {
    KVA_ATTRS_CAmVantorSetting(KVA_REGISTER_ATTR);
    // The exceptions are a child element with entries of their own, so they cannot be a row in the
    // attribute table and are added separately.
    AddChild(m_cmdLineExceptions);
}
CAmVantorSetting::~CAmVantorSetting() = default;

CAmCertExclusion::CAmCertExclusion() : KvaCore::XMLObject(false, true) {
    KVA_ATTRS_CAmCertExclusion(KVA_REGISTER_ATTR);
    AddChild(m_exclusionCerts);
}
CAmCertExclusion::~CAmCertExclusion() = default;

CAmVmConfig::CAmVmConfig() : KvaCore::XMLObject(false, true) {
    KVA_ATTRS_CAmVmConfig(KVA_REGISTER_ATTR);
    // These calls fix the print order, which differs from the declaration order. Schedules and
    // assignments are declared fifth and sixth but come first and second here, and the cache
    // policy assignment comes before the policies although it is declared after them. From the
    // Ombra rule setting onwards both orders agree. Moving a call changes the printed document but
    // not construction.
    AddChild(m_schedules);
    AddChild(m_assignments);
    AddChild(m_amConfigs);
    AddChild(m_scanFileLists);
    AddChild(m_scanFileExtLists);
    AddChild(m_scanDirectoryLists);
    AddChild(m_scanCachePolicyAssignment);
    AddChild(m_scanCachePolicys);
    AddChild(m_ombraRuleSetting);
    AddChild(m_linkwardSetting);
    AddChild(m_vantorSetting);
    AddChild(m_fileHashSetting);
    AddChild(m_quorixScanSetting);
    AddChild(m_kernelExclusionHiddenSetting);
    AddChild(m_sensorDataSetting);
    AddChild(m_appControl);
    AddChild(m_protectionLoss);
    AddChild(m_certExclusion);
    AddChild(m_amsiExclusion);
    AddChild(m_processMemoryScanSetting);
    AddChild(m_umhSetting);
    AddChild(m_hypersensitiveModeSetting);
}
CAmVmConfig::~CAmVmConfig() = default;

} // namespace KvaPluginAm
