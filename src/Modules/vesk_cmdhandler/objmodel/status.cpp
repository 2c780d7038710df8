// Constructors of the status and request classes.
#include "status.h"

namespace KvaPluginAm {

CAmScanStatus::CAmScanStatus() {
    // The X list that declares the members in status.h is expanded here a second time with the
    // registering macro, so an attribute added to that list gets both its member and its
    // registration.
    KVA_ATTRS_CAmScanStatus(KVA_REGISTER_ATTR);
}
CAmScanStatus::~CAmScanStatus() = default;

CAmStatus::CAmStatus() {
    KVA_ATTRS_CAmStatus(KVA_REGISTER_ATTR);
}
CAmStatus::~CAmStatus() = default;

KVA_PLAIN_CTOR(CKvvaStatus)
KVA_PLAIN_CTOR(CAmSpecifiedScanDirectoryList)
KVA_PLAIN_CTOR(CAmSpecifiedScanProcessList)

CAmRequest::CAmRequest() : KvaCore::XMLObject(false, true) {
    KVA_ATTRS_CAmRequest(KVA_REGISTER_ATTR);
    // Child elements stand outside the X list, so each new member object needs its own AddChild
    // call.
    AddChild(m_scanDirectoryList);
    AddChild(m_scanProcessList);
}
CAmRequest::~CAmRequest() = default;

CAmScanSetting::CAmScanSetting() : KvaCore::XMLObject(false, true) {
    KVA_ATTRS_CAmScanSetting(KVA_REGISTER_ATTR);
    AddChild(m_scanCacheSetting);
}
CAmScanSetting::~CAmScanSetting() = default;

} // namespace KvaPluginAm
