// The anti-malware event record: defaults, the one flagged attribute, the
// setters of both forms, and the list class.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "am_event.h"
#include "model_test_util.h"

using namespace KvaPluginAm;

TEST(AmEvent, FreshRecordPrintsNoAttribute) {
    CSqlAmEvent e;
    // A new record has all its attributes null, and null attributes are left out of the output
    // entirely, which is different from printing them empty.
    EXPECT_EQ(Print(e), "<AntiMalwareEvent/>");
    EXPECT_EQ(Print(e, true), "<AntiMalwareEvent/>\n");
    EXPECT_EQ(e.GetElementName(), std::wstring(L"AntiMalwareEvent"));
    EXPECT_EQ(CAmObject::ElementName(), std::wstring(L"AmObject"));
}

TEST(AmEvent, OnlyEventIdIsFlaggedAndFourNumbersDefaultToMinusOne) {
    CSqlAmEvent e;
    std::vector<std::string> flagged, minusOne, names;
    // The callback runs once per attribute in declaration order, the order that printing follows
    // too.
    e.EnumAttributes([&](const KvaCore::AttrInfo &a) {
        // The name is narrowed character by character, which is enough for the ASCII names
        // compared here.
        std::wstring w(a.name);
        std::string n(w.begin(), w.end());
        names.push_back(n);
        if (a.flag)
            flagged.push_back(n);
        // Presence is kept apart from the value: the members that default to -1 below are still
        // absent and wouldn't be printed.
        EXPECT_FALSE(a.present) << n;
    });
    EXPECT_EQ(flagged, std::vector<std::string>{"eventId"});
    EXPECT_EQ(names.size(), 52u);
    const std::vector<std::string> head = {"eventId", "recordTime", "amConfigId", "uuid",
                                           "malwareName"};
    // Only the first five names are pinned in order; for the rest the test fixes just their
    // number, 52 in all.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5), head);
    EXPECT_EQ(e.m_virusMajorType, -1);
    EXPECT_EQ(e.m_infectedFileTrueType, -1);
    EXPECT_EQ(e.m_infectedFileSubTrueType, -1);
    EXPECT_EQ(e.m_objProcessIntegrityLevel, -1);
    EXPECT_EQ(e.m_scanType, 0);
    EXPECT_FALSE(e.m_remoteAccess);
}

TEST(AmEvent, Utf8SettersStoreValidTextAndEmptyForNullOrInvalid) {
    using Setter = void (CSqlAmEvent::*)(const char *);
    // Each row ties a setter to its member and its printed name, so a setter that stores into a
    // neighbour's member or marks the wrong attribute fails. A new UTF-8 setter needs a row here.
    const struct {
        Setter set;
        wxString CSqlAmEvent::*member;
        const char *name;
    } setters[] = {
        {&CSqlAmEvent::SetMalwareName, &CSqlAmEvent::m_malwareName, "malwareName"},
        {&CSqlAmEvent::SetContainerId, &CSqlAmEvent::m_containerId, "containerId"},
        {&CSqlAmEvent::SetQuarantineFileId, &CSqlAmEvent::m_quarantineFileId, "quarantineFileId"},
        {&CSqlAmEvent::SetEngineVersion, &CSqlAmEvent::m_engineVersion, "engineVersion"},
        {&CSqlAmEvent::SetPatternVersion, &CSqlAmEvent::m_patternVersion, "patternVersion"},
        {&CSqlAmEvent::SetFileSHA1, &CSqlAmEvent::m_fileSHA1, "fileSHA1"},
        {&CSqlAmEvent::SetFileMD5, &CSqlAmEvent::m_fileMD5, "fileMD5"},
        {&CSqlAmEvent::SetFileSHA256, &CSqlAmEvent::m_fileSHA256, "fileSHA256"},
        {&CSqlAmEvent::SetProcessImagePath, &CSqlAmEvent::m_processImagePath, "processImagePath"},
        {&CSqlAmEvent::SetProcessChainInfo, &CSqlAmEvent::m_processChainInfo, "processChainInfo"},
        {&CSqlAmEvent::SetInfectedFileBaseName, &CSqlAmEvent::m_infectedFileBaseName,
         "infectedFileBaseName"},
        {&CSqlAmEvent::SetDetectionAggressivenessLevel,
         &CSqlAmEvent::m_detectionAggressivenessLevel, "detectionAggressivenessLevel"},
    };
    // The input "\xC3\x28" is invalid because 0xC3 must be followed by a byte from 0x80 to 0xBF.
    // The last row shows that escaping happens in printing; the setter takes the characters as
    // they are.
    const struct {
        const char *in;
        const char *printed;
    } values[] = {
        {"TEST_FILE.STANDIN", "TEST_FILE.STANDIN"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {nullptr, ""},
        {"\xC3\x28", ""}, // invalid UTF-8: no fall-back to Latin-1
        {"ok\xE9", ""},   // a Latin-1 byte
        {"a\"b<&", "a&quot;b&lt;&amp;"},
    };
    for (const auto &s : setters)
        for (const auto &v : values) {
            // The null input is replaced in the trace text because appending a null char pointer
            // to a std::string is undefined.
            SCOPED_TRACE(std::string(s.name) + " <- " + (v.in ? v.in : "(null)"));
            CSqlAmEvent e;
            (e.*s.set)(v.in);
            // Null or invalid input still marks the attribute as present, so it prints as an empty
            // value and does not vanish.
            EXPECT_FALSE(e.IsAttributeNull(&(e.*s.member)));
            // Comparing the whole element also proves that no other attribute became present.
            EXPECT_EQ(Print(e),
                      std::string("<AntiMalwareEvent ") + s.name + "=\"" + v.printed + "\"/>");
        }
}

TEST(AmEvent, WideSettersCopyOrKeepTheirOwnMember) {
    const struct {
        void (CSqlAmEvent::*set)(const wxString &);
        wxString CSqlAmEvent::*member;
        const char *name;
    } setters[] = {
        {&CSqlAmEvent::SetInfectedFilePath, &CSqlAmEvent::m_infectedFilePath, "infectedFilePath"},
        {&CSqlAmEvent::SetDetectedSHA1, &CSqlAmEvent::m_detectedSHA1, "detectedSHA1"},
    };
    for (const auto &s : setters) {
        SCOPED_TRACE(s.name);
        // Passes the setter a reference to the member it is about to write; the text must survive
        // that. The plain assignment alone doesn't make the attribute present, so the output also
        // shows that the setter did.
        CSqlAmEvent own;
        own.*s.member = L"/data/x";
        (own.*s.set)(own.*s.member);
        EXPECT_EQ(Print(own), std::string("<AntiMalwareEvent ") + s.name + "=\"/data/x\"/>");

        CSqlAmEvent copy;
        (copy.*s.set)(wxString::FromUTF8("/d\xC3\xA9j\xC3\xA0"));
        EXPECT_EQ(Print(copy),
                  std::string("<AntiMalwareEvent ") + s.name + "=\"/d\xC3\xA9j\xC3\xA0\"/>");

        // An empty string is a value: the attribute is printed as "" and not treated as null.
        CSqlAmEvent empty;
        (empty.*s.set)(L"");
        EXPECT_EQ(Print(empty), std::string("<AntiMalwareEvent ") + s.name + "=\"\"/>");
    }
}

TEST(AmEvent, FilledRecordStartsWithRecordTimeAndConfigId) {
    CSqlAmEvent e;
    e.SetMalwareName("TEST_FILE.STANDIN");
    e.m_amConfigId = 7;
    // Writing a member directly doesn't clear its null mark, so each such write needs this second
    // call or the value is missing from the output. SetMalwareName above does both.
    e.SetAttributeNull(&e.m_amConfigId, false);
    // Larger than 32 bits can hold, so the member and the printing must both keep 64.
    e.m_recordTime = 1700000000000;
    e.SetAttributeNull(&e.m_recordTime, false);
    e.m_scanAction1 = 2;
    e.SetAttributeNull(&e.m_scanAction1, false);
    e.m_quarantineFileSizeBytes = 10;
    e.SetAttributeNull(&e.m_quarantineFileSizeBytes, false);
    // The order follows the attribute declarations, not the assignments: malwareName was set first
    // and prints third.
    EXPECT_EQ(Print(e), "<AntiMalwareEvent recordTime=\"1700000000000\" amConfigId=\"7\" "
                        "malwareName=\"TEST_FILE.STANDIN\" quarantineFileSizeBytes=\"10\" "
                        "scanAction1=\"2\"/>");
}

TEST(AmEvent, ListCreatesFreshRecordsAndParsesInOrder) {
    CSqlAmEvents list;
    EXPECT_EQ(list.GetElementName(), std::wstring(L"AntiMalwareEvents"));
    EXPECT_EQ(list.ChildElementName(), std::wstring(L"AntiMalwareEvent"));
    EXPECT_FALSE(list.Flag1());
    EXPECT_FALSE(list.Flag2());
    // The list hands over a new element that the caller must delete, so the smart pointer takes it
    // at once. The element isn't added to the list, which counts only the two parsed ones below.
    std::unique_ptr<KvaCore::XMLObject> m(list.CreateListElement());
    EXPECT_EQ(Print(*m), "<AntiMalwareEvent/>");
    // The cast is valid because this list creates CSqlAmEvent objects; -1 shows that the record's
    // constructor defaults were applied.
    EXPECT_EQ(static_cast<CSqlAmEvent &>(*m).m_virusMajorType, -1);

    ASSERT_EQ(Parse(list, "<AntiMalwareEvents><AntiMalwareEvent malwareName=\"a\"/>"
                          "<AntiMalwareEvent eventId=\"9\"/></AntiMalwareEvents>"),
              0);
    // This stops the test on a wrong count, since the lines below index both elements.
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.At(0).m_malwareName, "a");
    EXPECT_EQ(list.At(1).m_eventId, 9);
    // The second record must not inherit "a" from the first: each parsed element begins as a fresh
    // one.
    EXPECT_TRUE(list.At(1).IsAttributeNull(&list.At(1).m_malwareName));
}
