// Registrations of the core library's own classes.
#include "KvaCore/CoreObjects.h"

namespace KvaCore {

// Constructors register members by address in print order, base class first, so a proxy prints id
// before type and address. The literals are the XML attribute names, so changing one changes the
// format read and written.
CIdObject::CIdObject() : CIdObject(false, true) {}

CIdObject::CIdObject(bool f1, bool f2) : XMLObject(f1, f2) {
    AddAttribute(L"id", m_id, 0, false);
}

CIdNameObject::CIdNameObject(bool flag) : CIdObject(false, flag) {
    AddAttribute(L"name", m_name, false);
}

CIdNameItemsObject::CIdNameItemsObject() : CIdNameObject(true) {
    AddAttribute(L"items", m_items, false);
}

CScanStatus::CScanStatus() : XMLObject(false, true) {
    // For a bool member the third argument is the default value; for a wxString it is the flag.
    AddAttribute(L"scanning", m_scanning, false);
    AddAttribute(L"scanStatus", m_scanStatus, 0, false);
    AddAttribute(L"scanType", m_scanType, 0, false);
}

CSchedule::CSchedule() {
    AddAttribute(L"hours", m_hours, false);
}

bool CSchedule::HourSelected(int hourOfWeek) const {
    // The negative test comes before the cast, which would turn -1 into a huge index. With "01",
    // hour 1 is selected and hour 2 is not.
    if (hourOfWeek < 0 || static_cast<size_t>(hourOfWeek) >= m_hours.length())
        return false;
    return m_hours[static_cast<size_t>(hourOfWeek)] != '0';
}

CFeature::CFeature() : XMLObject(false, true) {
    AddAttribute(L"name", m_name, false);
    AddAttribute(L"state", m_state, 0, false);
}

CNotificationConfiguration::CNotificationConfiguration() : XMLObject(false, true) {}

CProxyConfiguration::CProxyConfiguration() {
    AddAttribute(L"type", m_type, 0, false);
    AddAttribute(L"address", m_address, false);
    AddAttribute(L"port", m_port, 0, false);
    AddAttribute(L"user", m_user, false);
    AddAttribute(L"password", m_password, false);
}

void CProxyConfiguration::SetPassword(const wxString &password) {
    // Passing m_password itself is allowed and just clears the null mark.
    if (&password != &m_password)
        m_password = password;
    SetAttributeNull(&m_password, false);
}

} // namespace KvaCore
