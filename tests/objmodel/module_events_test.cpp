// The behaviour, application-control and integrity records: order and
// defaults, the UTF-8 setters of the behaviour record, and the list classes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model_test_util.h"
#include "module_events.h"

using namespace KvaPluginAm;

namespace {

// Collects attribute names in the order EnumAttributes visits them and, when flagged is given, the
// names whose flag is set. It also fails the test for any attribute that is present, so it suits
// only records on which nothing has been set yet.
std::vector<std::string> Names(KvaCore::XMLObject &o, std::vector<std::string> *flagged = nullptr) {
    std::vector<std::string> names;
    o.EnumAttributes([&](const KvaCore::AttrInfo &a) {
        std::wstring w(a.name);
        // Narrows character by character, which is right only while attribute names are plain
        // ASCII.
        std::string n(w.begin(), w.end());
        names.push_back(n);
        EXPECT_FALSE(a.present) << n;
        if (flagged != nullptr && a.flag)
            flagged->push_back(n);
    });
    return names;
}

} // namespace

TEST(ModuleEvents, FreshRecordsPrintNothingAndBeginWithTheBase) {
    CSqlVantorEvent v;
    CSqlAcEvent ac;
    CSqlImEvent im;
    EXPECT_EQ(Print(v), "<AntiMalwareVantorEvent/>");
    EXPECT_EQ(Print(ac), "<ApplicationControlEvent/>");
    EXPECT_EQ(Print(im), "<IntegrityMonitoringEvent/>");

    std::vector<std::string> flagged;
    std::vector<std::string> names = Names(v, &flagged);
    EXPECT_EQ(flagged, std::vector<std::string>{"eventId"});
    // An assert rather than an expect: the range up to begin() + 8 and names.back() below need a
    // list that long.
    ASSERT_EQ(names.size(), 50u);
    const std::vector<std::string> head = {"eventId",     "recordTime",       "amConfigId",
                                           "malwareName", "infectedFilePath", "scanType",
                                           "scanAction",  "scanResultAction"};
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 8), head);
    EXPECT_EQ(names.back(), "extraInfo");
}

// Compares both sorts of default: -1 for the two true types, the integrity level and the major
// virus type, and 0 for a sample of the other numbers, where a changed initialiser would otherwise
// go unnoticed.
TEST(ModuleEvents, VantorDefaultsFourNumbersToMinusOne) {
    CSqlVantorEvent v;
    EXPECT_EQ(v.m_targetFileTrueType, -1);
    EXPECT_EQ(v.m_targetFileSubTrueType, -1);
    EXPECT_EQ(v.m_objProcessIntegrityLevel, -1);
    EXPECT_EQ(v.m_virusMajorType, -1);
    EXPECT_EQ(v.m_targetType, 0);
    EXPECT_EQ(v.m_scanAction, 0);
    EXPECT_EQ(v.m_targetFileSize, 0);
    EXPECT_FALSE(v.m_remoteAccess);
}

TEST(ModuleEvents, VantorSettersStoreValidTextAndEmptyPresentOtherwise) {
    using Setter = void (CSqlVantorEvent::*)(const char *);
    using V = CSqlVantorEvent;
    // Each row ties a setter to the member it must fill and to the attribute name it must print
    // under, so a setter wired to the wrong member fails on its own row.
    const struct {
        Setter set;
        wxString V::*member;
        const char *name;
    } setters[] = {
        {&V::SetMalwareName, &V::m_malwareName, "malwareName"},
        {&V::SetInfectedFilePath, &V::m_infectedFilePath, "infectedFilePath"},
        {&V::SetEngineVersion, &V::m_engineVersion, "engineVersion"},
        {&V::SetPatternVersion, &V::m_patternVersion, "patternVersion"},
        {&V::SetTarget, &V::m_target, "target"},
        {&V::SetSectionId, &V::m_sectionId, "sectionId"},
        {&V::SetPolicyId, &V::m_policyId, "policyId"},
        {&V::SetUserSid, &V::m_userSid, "userSid"},
        {&V::SetFileSHA1, &V::m_fileSHA1, "fileSHA1"},
        {&V::SetFileMD5, &V::m_fileMD5, "fileMD5"},
        {&V::SetFileSHA256, &V::m_fileSHA256, "fileSHA256"},
        {&V::SetProcessName, &V::m_processName, "processName"},
        {&V::SetCommandLine, &V::m_commandLine, "commandLine"},
        {&V::SetUserName, &V::m_userName, "userName"},
        {&V::SetGroupName, &V::m_groupName, "groupName"},
        {&V::SetGroupID, &V::m_groupId, "groupId"},
        {&V::SetCVE, &V::m_cve, "cve"},
        {&V::SetMITRE, &V::m_mitre, "mitre"},
        {&V::SetProcessChainInfo, &V::m_processChainInfo, "processChainInfo"},
        {&V::SetTargetFileBaseName, &V::m_targetFileBaseName, "targetFileBaseName"},
        {&V::SetObjCommandLine, &V::m_objCommandLine, "objCommandLine"},
        {&V::SetObjProcessUserName, &V::m_objProcessUserName, "objProcessUserName"},
        {&V::SetTargetSHA1, &V::m_targetSHA1, "targetSHA1"},
        {&V::SetTargetMD5, &V::m_targetMD5, "targetMD5"},
        {&V::SetTargetSHA256, &V::m_targetSHA256, "targetSHA256"},
        {&V::SetDetectionAggressivenessLevel, &V::m_detectionAggressivenessLevel,
         "detectionAggressivenessLevel"},
    };
    // Holds the table at 26 rows, so a row lost or added in an edit stops the build.
    static_assert(sizeof setters / sizeof setters[0] == 26, "every setter of the record");
    // The fourth and fifth inputs are invalid UTF-8: C3 needs a continuation byte and 28 is not
    // one, and E9 opens a three-byte sequence that the string ends. The whole text is then
    // dropped, so "ok" is not kept either. The last input shows that quote, less-than and
    // ampersand are escaped on printing.
    const struct {
        const char *in;
        const char *printed;
    } values[] = {
        {"bm-rule", "bm-rule"}, {"caf\xC3\xA9", "caf\xC3\xA9"},  {nullptr, ""}, {"\xC3\x28", ""},
        {"ok\xE9", ""},         {"a\"b<&", "a&quot;b&lt;&amp;"},
    };
    for (const auto &s : setters)
        for (const auto &v : values) {
            // The null input needs its own label, because adding a null char pointer to a
            // std::string is undefined.
            SCOPED_TRACE(std::string(s.name) + " <- " + (v.in ? v.in : "(null)"));
            // A new record for each pair, so the printed element can hold one attribute at most.
            CSqlVantorEvent e;
            (e.*s.set)(v.in);
            // The address of the member is what identifies the attribute. Null or invalid input
            // must still leave it present, with an empty value.
            EXPECT_FALSE(e.IsAttributeNull(&(e.*s.member)));
            // Comparing the whole element also shows that the setter made no other attribute
            // present.
            EXPECT_EQ(Print(e), std::string("<AntiMalwareVantorEvent ") + s.name + "=\"" +
                                    v.printed + "\"/>");
        }
}

TEST(ModuleEvents, ListsCreateFreshElementsOfTheirClass) {
    // The attribute count tells the classes apart; the 50 for the first must agree with the count
    // in the fresh record test.
    const struct {
        std::unique_ptr<KvaCore::XMLObjectList> list;
        const wchar_t *element;
        const wchar_t *child;
        size_t attributes;
    } cases[] = {
        {std::make_unique<CSqlVantorEvents>(), L"AntiMalwareVantorEvents",
         L"AntiMalwareVantorEvent", 50},
        {std::make_unique<CSqlAcEvents>(), L"ApplicationControlEvents", L"ApplicationControlEvent",
         30},
        {std::make_unique<CSqlImEvents>(), L"IntegrityMonitoringEvents",
         L"IntegrityMonitoringEvent", 7},
    };
    for (const auto &c : cases) {
        std::wstring el(c.element);
        SCOPED_TRACE(std::string(el.begin(), el.end()));
        EXPECT_EQ(c.list->GetElementName(), el);
        EXPECT_EQ(c.list->ChildElementName(), std::wstring(c.child));
        EXPECT_FALSE(c.list->Flag1());
        EXPECT_FALSE(c.list->Flag2());
        // The list hands over a raw pointer, which the unique_ptr deletes.
        std::unique_ptr<KvaCore::XMLObject> m(c.list->CreateListElement());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->GetElementName(), std::wstring(c.child));
        EXPECT_EQ(Names(*m).size(), c.attributes);
        // Dropping the last letter of the list name gives the child name:
        // IntegrityMonitoringEvents becomes IntegrityMonitoringEvent.
        EXPECT_EQ(Print(*m), "<" + std::string(el.begin(), el.end() - 1) + "/>");
    }
}

TEST(ModuleEvents, ListParsesItsElementsInOrder) {
    CSqlImEvents list;
    ASSERT_EQ(Parse(list, "<IntegrityMonitoringEvents>"
                          "<IntegrityMonitoringEvent filePath=\"/etc/a\" operationType=\"m\"/>"
                          "<IntegrityMonitoringEvent eventId=\"4\"/>"
                          "</IntegrityMonitoringEvents>"),
              0);
    // Asserted first because At(0) and At(1) need both elements.
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.At(0).m_filePath, "/etc/a");
    EXPECT_EQ(list.At(0).m_operationType, "m");
    EXPECT_EQ(list.At(1).m_eventId, 4);
    // An attribute missing from the XML stays null, and the path of the first element does not
    // carry over to the second.
    EXPECT_TRUE(list.At(1).IsAttributeNull(&list.At(1).m_filePath));
}
