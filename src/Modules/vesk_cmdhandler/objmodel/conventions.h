// Conventions every object-model class follows: attribute tables as X-macro
// rows, the two setter forms, list classes, and the secret-bearing attributes.
#ifndef KVAPLUGINAM_CONVENTIONS_H
#define KVAPLUGINAM_CONVENTIONS_H

#include <cstddef>
#include <cstdint>

#include <KvaCore/CoreObjects.h>
#include <KvaCore/XMLObject.h>

namespace KvaPluginAm {

// NULL or text that is not valid UTF-8 as a whole gives the empty text.
wxString Utf8OrEmpty(const char *text);

// clang-format off
// ---- attribute tables ----
// A class lists its attributes in registration (= print) order as rows
//   X(KIND, name, default)
// with KIND one of I32, I64, BOOL, BOOLND (bool without default), TEXT (the
// default column of a TEXT row is ignored: always empty). The member is
// m_<name>, the XML attribute <name>.
#define KVA_MEMBER_I32 int32_t
#define KVA_MEMBER_I64 int64_t
#define KVA_MEMBER_BOOL bool
#define KVA_MEMBER_BOOLND bool
#define KVA_MEMBER_TEXT wxString
#define KVA_INIT_I32(d) (d)
#define KVA_INIT_I64(d) (d)
#define KVA_INIT_BOOL(d) (d)
#define KVA_INIT_BOOLND(d) false  // never read uninitialised, even before a parse
#define KVA_INIT_TEXT(d) wxString()

#define KVA_DECLARE_ATTR(kind, name, def) KVA_MEMBER_##kind m_##name = KVA_INIT_##kind(def);

#define KVA_REG_I32(n, d) \
    m_##n = (d);          \
    AddAttribute(L"" #n, m_##n, static_cast<int32_t>(d), false)
#define KVA_REG_I64(n, d) \
    m_##n = (d);          \
    AddAttribute(L"" #n, m_##n, static_cast<int64_t>(d), false)
#define KVA_REG_BOOL(n, d) \
    m_##n = (d);           \
    AddAttribute(L"" #n, m_##n, static_cast<bool>(d))
#define KVA_REG_BOOLND(n, d) AddAttribute(L"" #n, m_##n)
#define KVA_REG_TEXT(n, d) \
    m_##n.clear();         \
    AddAttribute(L"" #n, m_##n, false)
#define KVA_REGISTER_ATTR(kind, name, def) KVA_REG_##kind(name, def);

// Rows of a table, for a static_assert on its size.
#define KVA_COUNT_ATTR(kind, name, def) +1

// Constructor of a plain class: XMLObject base (false, true), then its table.
#define KVA_PLAIN_CTOR(cls)                                                             \
    cls::cls() : KvaCore::XMLObject(false, true) { KVA_ATTRS_##cls(KVA_REGISTER_ATTR); } \
    cls::~cls() = default;

// Declaration of such a class, with its members from the same table.
#define KVA_PLAIN_CLASS(cls, elem)          \
    class cls : public KvaCore::XMLObject { \
    public:                                 \
        cls();                              \
        ~cls() override;                    \
        KVA_ELEMENT(elem);                  \
        KVA_ATTRS_##cls(KVA_DECLARE_ATTR);  \
    };

// Element name of a class: static ElementName and the virtual GetElementName.
#define KVA_ELEMENT(elem)                                  \
    static const wchar_t* ElementName() { return elem; }   \
    const wchar_t* GetElementName() const override { return ElementName(); }

// ---- setters ----
// Wide form: no copy when handed the member itself; present even when empty.
#define KVA_WIDE_SETTER(fn, member)          \
    void fn(const wxString& value) {         \
        if (&value != &member)               \
            member = value;                  \
        SetAttributeNull(&member, false);    \
    }
// UTF-8 form: NULL or invalid UTF-8 stores the empty text.
#define KVA_UTF8_SETTER(fn, member)          \
    void fn(const char* value) {             \
        member = Utf8OrEmpty(value);         \
        SetAttributeNull(&member, false);    \
    }

// ---- list classes ----
// Configuration lists construct their base with true, false; event and
// metrics lists with false, false.
#define KVA_LIST_CLASS(cls, member, elem, f1)                         \
    class cls final : public KvaCore::XMLObjectListOf<member, f1, false> { \
    public:                                                            \
        KVA_ELEMENT(elem);                                             \
    };

// clang-format on

// ---- secret-bearing attributes ----
// Never logged, never written into a reply; stored protected.
struct SecretAttr {
    const wchar_t *element;
    const wchar_t *attribute;
};
inline constexpr SecretAttr kSecretAttrs[] = {
    {L"AmGlobalConfig", L"agentHardenPassword"},  {L"AmGlobalConfig", L"databaseKey"},
    {L"AmGlobalConfig", L"pynHardcodeDeviceKey"}, {L"AmGlobalConfig", L"pynDeviceKey"},
    {L"AmGlobalConfig", L"pynServerKey"},         {L"ProxyConfiguration", L"password"},
    {L"TesselSetting", L"proxyPasswd"},
};
static_assert(sizeof kSecretAttrs / sizeof kSecretAttrs[0] == 7, "seven secret-bearing attributes");

} // namespace KvaPluginAm

#endif
