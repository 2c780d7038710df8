// The agent core library's own object classes: id and name bases, scan
// status, schedules, features, notification settings and proxies.
#ifndef KVACORE_COREOBJECTS_H
#define KVACORE_COREOBJECTS_H

#include <cstdint>

#include "KvaCore/XMLObject.h"

namespace KvaCore {

// Data classes that XMLObject can parse, print and copy. Each holds public members, and its
// constructor registers their addresses under attribute names, so a member added here stays out of
// the XML until it is registered too. Base constructors run first, which puts id before name and
// name before items. The list classes own members of one class and take the child element name
// from that class's static ElementName.
class CIdObject : public XMLObject {
  public:
    CIdObject();
    CIdObject(bool f1, bool f2);
    int32_t m_id = 0;
};

class CIdNameObject : public CIdObject {
  public:
    explicit CIdNameObject(bool flag);
    wxString m_name;
};

class CIdNameItemsObject : public CIdNameObject {
  public:
    CIdNameItemsObject();
    wxString m_items;
};

class CScanStatus : public XMLObject {
  public:
    CScanStatus();
    static const wchar_t *ElementName() { return L"ScanStatus"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    bool m_scanning = false;
    int32_t m_scanStatus = 0;
    int32_t m_scanType = 0;
};

// One schedule: 168 characters, one per hour of the week from Sunday 0:00.
class CSchedule : public CIdObject {
  public:
    CSchedule();
    // The static form lets XMLObjectListOf ask for the name without an object; the virtual form
    // below serves code that holds just an XMLObject.
    static const wchar_t *ElementName() { return L"Schedule"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    // A character other than '0' selects its hour; a missing one does not.
    bool HourSelected(int hourOfWeek) const;
    // Index is day * 24 + hour with Sunday as day 0: Monday 9:00 is 24 + 9 = 33.
    wxString m_hours;
};

class CSchedules : public XMLObjectListOf<CSchedule> {
  public:
    static const wchar_t *ElementName() { return L"Schedules"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
};

class CFeature : public XMLObject {
  public:
    CFeature();
    static const wchar_t *ElementName() { return L"Feature"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    // Any state but 1 counts as inactive, including the default 0.
    bool IsActive() const { return m_state == 1; }
    wxString m_name;
    int32_t m_state = 0;
};

class CFeatures : public XMLObjectListOf<CFeature> {
  public:
    static const wchar_t *ElementName() { return L"Features"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
};

// Registers no attributes of its own, so it carries nothing but its element name.
class CNotificationConfiguration : public XMLObject {
  public:
    CNotificationConfiguration();
    static const wchar_t *ElementName() { return L"NotificationConfiguration"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
};

class CProxyConfiguration : public CIdObject {
  public:
    CProxyConfiguration();
    static const wchar_t *ElementName() { return L"ProxyConfiguration"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    // Also clears the null mark, which a direct assignment to m_password would leave as it was.
    void SetPassword(const wxString &password);
    int32_t m_type = 0;
    wxString m_address;
    int32_t m_port = 0;
    wxString m_user;
    wxString m_password;
};

class CProxyConfigurations : public XMLObjectListOf<CProxyConfiguration> {
  public:
    static const wchar_t *ElementName() { return L"ProxyConfigurations"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
};

} // namespace KvaCore

#endif
