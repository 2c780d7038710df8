// Object-model conventions: the two setter forms, list members, presence.
#include <gtest/gtest.h>

#include "conventions.h"
#include "global_config.h"
#include "model_test_util.h"
#include "scan_config.h"

using namespace KvaPluginAm;

// Null, empty and malformed input must all overwrite the old text and still count as present, so a
// caller cannot tell them apart afterwards. One bad byte drops the whole string: "ok\xFF" gives
// "", not "ok".
TEST(Utf8Setter, InvalidOrNullTextBecomesEmptyAndPresent) {
    const struct {
        const char *in;
        const char *want; // UTF-8
    } rows[] = {
        {nullptr, ""},
        {"", ""},
        {"abc", "abc"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"},
        {"\xC0\x80", ""},         // overlong NUL
        {"\xED\xA0\x80", ""},     // surrogate
        {"\xE2\x82", ""},         // cut short
        {"\xF4\x90\x80\x80", ""}, // above U+10FFFF
        {"ok\xFF", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.in ? r.in : "(null)");
        CAmScanOptionSetting s;
        // Starting from "old" makes a setter that merely ignored bad input fail, since the old
        // text would remain.
        s.m_skipFileSystemTypeListForOnDemandScan = "old";
        s.SetSkipODSFileSystemType(r.in);
        EXPECT_EQ(s.m_skipFileSystemTypeListForOnDemandScan.utf8_string(), r.want);
        EXPECT_FALSE(s.IsAttributeNull(&s.m_skipFileSystemTypeListForOnDemandScan));
        EXPECT_EQ(Utf8OrEmpty(r.in).utf8_string(), r.want);
    }
}

TEST(WideSetter, OwnMemberAndEmptyTextStayPresent) {
    CAmGlobalConfig g;
    g.m_databaseKey = "k1";
    // The setter takes a const reference, so argument and destination are the same object here.
    // Clearing the member before reading the argument would lose "k1".
    g.SetDatabaseKey(g.m_databaseKey);
    EXPECT_EQ(g.m_databaseKey, "k1");
    EXPECT_FALSE(g.IsAttributeNull(&g.m_databaseKey));

    CAmGlobalConfig e;
    e.SetDatabaseKey(L"");
    EXPECT_FALSE(e.IsAttributeNull(&e.m_databaseKey));
    EXPECT_NE(Print(e).find("<AmGlobalConfig databaseKey=\"\">"), std::string::npos);

    const struct {
        void (CAmGlobalConfig::*set)(const wxString &);
        wxString CAmGlobalConfig::*member;
        const char *name;
    } setters[] = {
        {&CAmGlobalConfig::SetAgentHardenPassword, &CAmGlobalConfig::m_agentHardenPassword,
         "agentHardenPassword"},
        {&CAmGlobalConfig::SetDatabaseKey, &CAmGlobalConfig::m_databaseKey, "databaseKey"},
        {&CAmGlobalConfig::SetPYNHardcodeDeviceKey, &CAmGlobalConfig::m_pynHardcodeDeviceKey,
         "pynHardcodeDeviceKey"},
        {&CAmGlobalConfig::SetPYNDeviceKey, &CAmGlobalConfig::m_pynDeviceKey, "pynDeviceKey"},
        {&CAmGlobalConfig::SetPYNServerKey, &CAmGlobalConfig::m_pynServerKey, "pynServerKey"},
    };
    for (const auto &s : setters) {
        SCOPED_TRACE(s.name);
        CAmGlobalConfig c;
        (c.*s.set)(L"v&1");
        EXPECT_EQ(c.*s.member, "v&1");
        // The pattern runs from the tag name to the closing ">", so it also proves that no second
        // attribute was marked present. The ampersand in "v&1" has to come out escaped.
        EXPECT_NE(Print(c).find(std::string("<AmGlobalConfig ") + s.name + "=\"v&amp;1\">"),
                  std::string::npos);
    }
}

TEST(Lists, CreateListElementIsFreshAndNull) {
    CAmConfigs configs;
    // The caller owns the element returned. The list does not take it in, which is why Count() is
    // still 0 at the end.
    std::unique_ptr<KvaCore::XMLObject> m(configs.CreateListElement());
    auto &c = static_cast<CAmConfig &>(*m);
    EXPECT_EQ(Print(c), "<AntiMalware/>");
    EXPECT_EQ(c.m_detectionLevel, -1);
    EXPECT_TRUE(c.m_processMemoryScan);
    EXPECT_EQ(configs.ChildElementName(), std::wstring(L"AntiMalware"));
    EXPECT_EQ(configs.Count(), 0u);
}

// Presence is kept apart from the value: marking the attribute null hides 500 from the print but
// leaves it in the member, so marking it present again brings back 500.
TEST(Presence, NullThenPresentWritesTheUnchangedValue) {
    CAmScanCacheSetting s;
    s.m_maxEntriesAM = 500;
    s.SetAttributeNull(&s.m_maxEntriesAM, false);
    s.SetAttributeNull(&s.m_maxEntriesAM, true);
    EXPECT_EQ(Print(s), "<ScanCacheSettings/>");
    s.SetAttributeNull(&s.m_maxEntriesAM, false);
    EXPECT_EQ(Print(s), "<ScanCacheSettings maxEntriesAM=\"500\"/>");
}

TEST(SecretAttrs, TableNamesRegisteredTextAttributes) {
    CAmGlobalConfig g;
    KvaCore::CProxyConfiguration proxy;
    for (const SecretAttr &s : kSecretAttrs) {
        SCOPED_TRACE(wxString(s.attribute).utf8_string());
        // An element name that matches neither of the first two falls through to the proxy object,
        // and the GetElementName check below then catches a misspelt table row.
        const KvaCore::XMLObject *owner =
            std::wstring(s.element) == L"AmGlobalConfig" ? &g
            : std::wstring(s.element) == L"TesselSetting"
                ? static_cast<const KvaCore::XMLObject *>(&g.m_tesselSetting)
                : &proxy;
        EXPECT_EQ(std::wstring(owner->GetElementName()), s.element);
        // Counting, rather than stopping at the first match, catches an attribute registered twice
        // as well as one that is missing or not text.
        int found = 0;
        owner->EnumAttributes([&](const KvaCore::AttrInfo &a) {
            if (std::wstring(a.name) == s.attribute && a.kind == KvaCore::AttrKind::Text)
                ++found;
        });
        EXPECT_EQ(found, 1);
    }
}
