// The configuration and status documents: defaults, orders, the agent's own
// spellings, the golden prints of every root.
#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "vesk_event.h"

#include "global_config.h"
#include "log_capture.h"
#include "model_roots.h"
#include "model_test_util.h"
#include "scan_config.h"
#include "status.h"

using namespace KvaPluginAm;

namespace {

// Names of the root's child elements, or of its attributes, read back with tinyxml2.
std::vector<std::string> RootNames(const std::string &xml, bool attributes) {
    // EXPECT is used because the ASSERT macros need a function returning void. The names are
    // copied into strings, so the result outlives the local document.
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    std::vector<std::string> names;
    const tinyxml2::XMLElement *root = doc.RootElement();
    if (attributes)
        for (auto *a = root->FirstAttribute(); a; a = a->Next())
            names.push_back(a->Name());
    else
        for (auto *e = root->FirstChildElement(); e; e = e->NextSiblingElement())
            names.push_back(e->Name());
    return names;
}

} // namespace

// ---- golden prints ----

TEST(Golden, EveryRootPrintsItsReviewedPresentAllForm) {
    size_t n;
    const ModelRoot *roots = ModelRoots(&n);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(roots[i].element);
        const std::string golden = ReadInput(std::string(roots[i].element) + ".present-all.xml");
        // Without this stop, an empty golden would go on to be compared with the print and parsed,
        // burying the real cause under later failures.
        ASSERT_FALSE(golden.empty());
        auto obj = roots[i].create();
        std::string fresh = Print(*obj);
        // The one attribute a constructor marks present (Platform's name).
        if (std::strcmp(roots[i].element, "MetricsEvent") == 0) {
            // The leading space belongs to the text removed, so that "<Platform name=..." becomes
            // "<Platform" with nothing left over.
            const std::string preset = " name=\"Solaris\"";
            const size_t at = fresh.find(preset);
            ASSERT_NE(at, std::string::npos) << fresh;
            fresh.erase(at, preset.size());
        }
        // rfind with position 0 tests for a prefix. A root with child elements must start like
        // "<MetricsEvent>" and one without like "<AmStatus/>"; an attribute on the root would come
        // between the name and the bracket.
        EXPECT_EQ(fresh.rfind("<" + std::string(roots[i].element) +
                                  (obj->HasChildElements() ? ">" : "/>"),
                              0),
                  0u)
            << "a fresh root prints no attribute: " << fresh;
        // The prefix check covers the root tag alone. An equals sign anywhere else would betray an
        // attribute on a descendant.
        EXPECT_EQ(fresh.find('='), std::string::npos) << fresh;
        // Lists are filled before the marking, so that the attributes of the new members exist
        // when everything is marked present. In the other order their members would be printed
        // bare.
        AddMemberToEmptyLists(*obj);
        MarkAllPresent(*obj);
        EXPECT_EQ(Print(*obj, true), golden);

        // Every present-all document reads back into the same print.
        auto back = roots[i].create();
        // Parse returns 0 on success. The stop keeps a half-read object from being printed and
        // compared.
        ASSERT_EQ(Parse(*back, golden), 0);
        EXPECT_EQ(Print(*back, true), golden);
    }
}

// ---- AmSecurityConfig ----

TEST(SecurityConfig, ScanConfigurationDefaults) {
    CAmConfig c;
    // The level members start at -1 rather than 0, so code reading them can tell a level that was
    // never given from a level of zero.
    const int32_t levels[] = {c.m_detectionLevel,     c.m_preventionLevel,
                              c.m_mlDetectionLevel,   c.m_mlPreventionLevel,
                              c.m_bmDetectionLevel,   c.m_bmPreventionLevel,
                              c.m_amsiDetectionLevel, c.m_amsiPreventionLevel,
                              c.m_pmsDetectionLevel,  c.m_pmsPreventionLevel};
    for (int32_t v : levels)
        EXPECT_EQ(v, -1);
    EXPECT_EQ(c.m_scanCustomActionForAmsiScriptScan, 1);
    EXPECT_TRUE(c.m_processMemoryScan);
    EXPECT_EQ(c.m_scanCompressedNumberOfFiles, 0);
    EXPECT_FALSE(c.m_scanCompressed);
    EXPECT_EQ(c.m_id, 0);
    // Several members hold values other than zero at this point, yet nothing is written: the print
    // follows the presence marks, not the values.
    EXPECT_EQ(Print(c), "<AntiMalware/>");
    CAmProcessMemoryScanSetting p;
    EXPECT_EQ(p.m_processMemoryScanQueueSize, -1);
}

TEST(SecurityConfig, ChildrenInDocumentOrder) {
    // The comparison is of whole vectors, so a child element that is added, dropped or moved fails
    // the test. A fresh object is enough, because child elements are printed even when they hold
    // nothing.
    CAmVmConfig vm;
    const std::vector<std::string> want = {"Schedules",
                                           "AntiMalwareAssignments",
                                           "AntiMalwares",
                                           "ScanFileLists",
                                           "ScanFileExtLists",
                                           "ScanDirectoryLists",
                                           "ScanCachePolicyAssignment",
                                           "ScanCachePolicys",
                                           "OmbraRuleSetting",
                                           "LinkwardSetting",
                                           "BehaviorMonitoringSetting",
                                           "FileHashSetting",
                                           "QuorixScanSetting",
                                           "KernelExclusionHiddenSetting",
                                           "SensorDataSetting",
                                           "AppControl",
                                           "ProtectionLoss",
                                           "AMCertExclusion",
                                           "AmsiExclusion",
                                           "ProcessMemoryScanSetting",
                                           "UMHSetting",
                                           "HyperSensitiveModeSetting"};
    EXPECT_EQ(RootNames(Print(vm), false), want);
}

TEST(SecurityConfig, ParsesListsKernelSpellingAndNestedLists) {
    CAmVmConfig vm;
    // Ids 7 and 3 are deliberately not ascending: the checks below expect At(0) to be 7 and At(1)
    // to be 3, so members keep the order of the document.
    ASSERT_EQ(
        Parse(vm,
              "<AmSecurityConfig tenantId=\"12\">"
              "<AntiMalwares><AntiMalware id=\"7\" name=\"rt\" detectionLevel=\"3\"/>"
              "<AntiMalware id=\"3\"/></AntiMalwares>"
              "<KernelExclusionHiddenSetting kenelExcludeFolder=\"/a\" kernelExcludeFolder=\"/b\"/>"
              "<BehaviorMonitoringSetting pathExclusionEnabled=\"true\"><CmdLineExceptions>"
              "<CmdLineException subjectImg=\"/bin/sh\" cmd=\"-c x\"/></CmdLineExceptions>"
              "</BehaviorMonitoringSetting>"
              "<ScanDirectoryLists><ScanDirectoryList id=\"5\" "
              "items=\"/tmp,/var\"/></ScanDirectoryLists>"
              "<Schedules><Schedule id=\"1\" hours=\"01\"/></Schedules>"
              "</AmSecurityConfig>"),
        0);
    EXPECT_EQ(vm.m_tenantId, 12);
    ASSERT_EQ(vm.m_amConfigs.Count(), 2u);
    EXPECT_EQ(vm.m_amConfigs.At(0).m_id, 7);
    EXPECT_EQ(vm.m_amConfigs.At(0).m_name, "rt");
    EXPECT_EQ(vm.m_amConfigs.At(0).m_detectionLevel, 3);
    EXPECT_EQ(vm.m_amConfigs.At(1).m_id, 3);
    // The second member gives no level and must keep its own default of -1, not take over the 3
    // read for the first.
    EXPECT_EQ(vm.m_amConfigs.At(1).m_detectionLevel, -1);
    // The document carries both spellings with different values, so the check shows which one
    // fills this member: "/a" comes from the spelling without the first "r".
    EXPECT_EQ(vm.m_kernelExclusionHiddenSetting.m_kenelExcludeFolder, "/a");
    ASSERT_EQ(vm.m_vantorSetting.m_cmdLineExceptions.Count(), 1u);
    EXPECT_EQ(vm.m_vantorSetting.m_cmdLineExceptions.At(0).m_cmd, "-c x");
    EXPECT_TRUE(vm.m_vantorSetting.m_pathExclusionEnabled);
    ASSERT_EQ(vm.m_scanDirectoryLists.Count(), 1u);
    const CAmScanDirectoryList &d = vm.m_scanDirectoryLists.At(0);
    EXPECT_EQ(d.m_items, "/tmp,/var");
    // Two members are registered under the same attribute name. Parsing fills both, while the
    // print below writes the attribute once; writing it twice would give XML that a parser must
    // refuse.
    EXPECT_EQ(d.m_ownItems, "/tmp,/var") << "one items attribute fills both registrations";
    EXPECT_EQ(Print(d), "<ScanDirectoryList id=\"5\" items=\"/tmp,/var\"/>");
    EXPECT_TRUE(vm.m_schedules.At(0).HourSelected(1));

    // Children the document left out stay as constructed.
    EXPECT_EQ(Print(vm.m_fileHashSetting), "<FileHashSetting/>");
    // An element that is absent from the document must not reset its object to zero. The value
    // stays at the constructor's -1.
    EXPECT_EQ(vm.m_processMemoryScanSetting.m_processMemoryScanDeferTimeInSecond, -1);
    EXPECT_EQ(vm.m_assignments.Count(), 0u);
    EXPECT_EQ(vm.m_certExclusion.m_exclusionCerts.Count(), 0u);
}

// ---- AmGlobalConfig ----

TEST(GlobalConfig, ChildOrderAndDefaults) {
    CAmGlobalConfig g;
    // This is the order in which the root prints its children. Changing the order of registration,
    // or adding a child, means changing this list and the golden print too.
    const std::vector<std::string> want = {"TesselSetting",
                                           "QuarantineSetting",
                                           "AntiSpywareSetting",
                                           "ScanLimitationSetting",
                                           "ScanOptionSetting",
                                           "ScorraXSetting",
                                           "NotificationConfiguration",
                                           "RLNFeedbackSetting",
                                           "ProxyConfigurations",
                                           "ScanCacheSettings",
                                           "SuspiciousObjects",
                                           "QuorixSetting",
                                           "Features",
                                           "FastTrackSetting",
                                           "HyperSensitiveModeSetting"};
    EXPECT_EQ(RootNames(Print(g), false), want);
    EXPECT_EQ(g.m_tesselSetting.m_lumaScanServerCheckTimes, 1);
    EXPECT_TRUE(g.m_scanOptionSetting.m_enableDeleteActionBackup);
    EXPECT_EQ(g.m_threadPoolMode, 0);
    EXPECT_EQ(g.m_fastTrackSetting.m_startTime, 0);
}

// The on-demand list is optional, and a missing attribute means something other than an empty one.
// Text alone cannot settle which case applies, so callers ask AttributeWasParsed with the address
// of the member.
TEST(GlobalConfig, OptionalOnDemandSkipListIsTold) {
    CAmGlobalConfig absent;
    ASSERT_EQ(Parse(absent, "<AmGlobalConfig><ScanOptionSetting "
                            "skipFileSystemTypeListForRTScan=\"nfs\"/></AmGlobalConfig>"),
              0);
    const CAmScanOptionSetting &a = absent.m_scanOptionSetting;
    EXPECT_FALSE(a.AttributeWasParsed(&a.m_skipFileSystemTypeListForOnDemandScan));
    EXPECT_TRUE(a.IsAttributeNull(&a.m_skipFileSystemTypeListForOnDemandScan));
    // The neighbouring attribute in the same element was given, which shows that the answer is
    // kept per attribute and not per element.
    EXPECT_TRUE(a.AttributeWasParsed(&a.m_skipFileSystemTypeListForRTScan));

    CAmGlobalConfig empty;
    ASSERT_EQ(Parse(empty, "<AmGlobalConfig><ScanOptionSetting "
                           "skipFileSystemTypeListForOnDemandScan=\"\"/></AmGlobalConfig>"),
              0);
    const CAmScanOptionSetting &e = empty.m_scanOptionSetting;
    // An attribute written as "" counts as parsed although its text is empty.
    EXPECT_TRUE(e.AttributeWasParsed(&e.m_skipFileSystemTypeListForOnDemandScan));
    EXPECT_TRUE(e.m_skipFileSystemTypeListForOnDemandScan.empty());
}

// The attribute names are matched letter for letter, misspellings included. Correcting one here or
// in the model would stop documents that use the present spelling from filling the member.
TEST(GlobalConfig, AgentSpellingsParse) {
    CAmGlobalConfig g;
    ASSERT_EQ(
        Parse(g,
              "<AmGlobalConfig threadPoolMode=\"2\"><RLNFeedbackSetting "
              "enableSuspiciusFileFeedback=\"true\""
              " feedbackIntevalByMinutes=\"15\" feedbackIntevalByThreats=\"4\"/></AmGlobalConfig>"),
        0);
    const CRLNFeedbackConfiguration &r = g.m_rlnFeedbackConfiguration;
    EXPECT_TRUE(r.m_enableSuspiciusFileFeedback);
    EXPECT_EQ(r.m_feedbackIntevalByMinutes, 15);
    EXPECT_EQ(r.m_feedbackIntevalByThreats, 4);
    EXPECT_EQ(g.m_threadPoolMode, 2);
}

// The framework picks its thread-pool mode at start from the stored
// "amgblcfg.xml", read with its own reader before any module loads.
TEST(GlobalConfig, FrameworkReadsThreadPoolModeFromTheStoredPrint) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. Afterwards it holds the name of the new directory.
    char tmpl[] = "/tmp/objmodel-mode.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // With a null buffer, getcwd allocates the result on this platform, and the free at the end of
    // the test releases it.
    char *old = getcwd(nullptr, 0);
    ASSERT_NE(old, nullptr);
    // The reader is given no path, so the file has to be found in the working directory. This
    // changes the directory for the whole process, which is why the old one is restored below.
    ASSERT_EQ(chdir(tmpl), 0);
    // Two different modes are tried in one process, so a reader that returned a constant, or
    // remembered its first answer, would fail in one of the rounds.
    for (int mode : {2, 1}) {
        SCOPED_TRACE(mode);
        CAmGlobalConfig g;
        ASSERT_EQ(Parse(g, ReadInput("sample-global.xml")), 0);
        g.m_threadPoolMode = mode;
        // Assigning the member does not mark it present. Without this call the print could leave
        // the mode out if the sample did not give it.
        g.SetAttributeNull(&g.m_threadPoolMode, false);
        g.SetDatabaseKey(L"$crypto$00");
        const std::string text = Print(g);
        {
            // The stream lives in its own block so that it is flushed and closed before the reader
            // opens the file. Truncation removes the text of the previous round.
            std::ofstream f("amgblcfg.xml", std::ios::trunc);
            f << text;
        }
        EXPECT_EQ(vesk_thread_pool_mode_get_from_config(), mode) << text;
    }
    // The order matters: the file name is relative, so it is removed while still inside the
    // directory, and rmdir works only once the directory is empty.
    std::remove("amgblcfg.xml");
    EXPECT_EQ(chdir(old), 0);
    std::free(old);
    rmdir(tmpl);
}

TEST(GlobalConfig, ListsAndDeepCopy) {
    // The source lives on the heap so that the test can destroy it while the copy is still in use.
    auto g = std::make_unique<CAmGlobalConfig>();
    ASSERT_EQ(
        Parse(
            *g,
            "<AmGlobalConfig hostName=\"h1\">"
            "<ProxyConfigurations><ProxyConfiguration id=\"4\" address=\"10.0.0.1\" port=\"8080\""
            " user=\"u\" password=\"pw\"/></ProxyConfigurations>"
            "<SuspiciousObjects><SuspiciousObject id=\"1\" sha1=\"aa\" expireTime=\"9000000000\"/>"
            "<SuspiciousObject id=\"2\"/></SuspiciousObjects>"
            "<Features><Feature name=\"AM\" state=\"1\"/></Features></AmGlobalConfig>"),
        0);
    ASSERT_EQ(g->m_suspiciousObjects.Count(), 2u);
    // The value is larger than 2147483647, the limit of a signed 32-bit integer, so a narrower
    // member or parser would show up here.
    EXPECT_EQ(g->m_suspiciousObjects.At(0).m_expireTime, 9000000000LL);
    EXPECT_EQ(g->m_proxyConfigurations.At(0).m_port, 8080);
    // The print is taken before the source is altered, as it is the reference for the copy.
    const std::string printed = Print(*g);

    CAmGlobalConfig copy;
    ASSERT_TRUE(copy.CopyFrom(*g));
    // First the source is changed, then destroyed. A copy sharing list members with it would show
    // "changed", or read freed memory, instead of "pw".
    g->m_proxyConfigurations.At(0).SetPassword(L"changed");
    g.reset();
    EXPECT_EQ(Print(copy), printed);
    EXPECT_EQ(copy.m_proxyConfigurations.At(0).m_password, "pw");
}

TEST(GlobalConfig, SecretValuesNeverReachTheLog) {
    // The capture has to exist before the parse, or messages logged during it would be missed.
    LogCapture log;
    CAmGlobalConfig g;
    // Every value contains the word SECRET, so one search covers them all. The values given to
    // hostId and proxyPort lead to log messages, yet the parse still returns 0.
    ASSERT_EQ(
        Parse(
            g,
            "<AmGlobalConfig databaseKey=\"dbk-SECRET\" agentHardenPassword=\"hp-SECRET\""
            " hostId=\"x-SECRET\"><TesselSetting proxyPasswd=\"pp-SECRET\" proxyPort=\"p-SECRET\"/>"
            "</AmGlobalConfig>"),
        0);
    // Finding both attribute names proves that something was logged about them. Without that, the
    // search for SECRET below would also pass on an empty log.
    EXPECT_NE(log.text.find("hostId"), std::string::npos);
    EXPECT_NE(log.text.find("proxyPort"), std::string::npos);
    EXPECT_EQ(log.text.find("SECRET"), std::string::npos) << log.text;
    // Values are kept out of the log, not out of the object.
    EXPECT_EQ(g.m_agentHardenPassword, "hp-SECRET");

    // A document cut inside a secret is not echoed either.
    log.text.clear();
    CAmGlobalConfig cut;
    // The text ends inside the quoted value, so the parse must fail. The log has to say something
    // about it without quoting the input around the break.
    EXPECT_NE(Parse(cut, "<AmGlobalConfig databaseKey=\"dbk-SECRET"), 0);
    EXPECT_FALSE(log.text.empty());
    EXPECT_EQ(log.text.find("SECRET"), std::string::npos) << log.text;
}

// Every secret-bearing attribute, in a document that parses and in ones that
// are refused for a fault inside or beside the secret: its value never
// reaches the log.
TEST(GlobalConfig, RefusedDocumentsNeverEchoASecret) {
    // Prefix and suffix are placed inside the quotes, around the secret. The second row closes the
    // quote itself: for databaseKey it yields databaseKey="SECRET-databaseKey" x="1" x="2", where
    // the final quote is the one the test appends.
    const struct {
        const char *prefix, *suffix;
    } faults[] = {
        {"", ""},                 // parses
        {"", "\" x=\"1\" x=\"2"}, // duplicate attribute beside it
        {"", "&#0;"},             // reference to a character XML forbids
        {"", "&undefined;"},      // not a predefined entity
        {"<", ""},                // '<' inside the value
        {"", "\x01"},             // raw control character
    };
    for (const SecretAttr &secret : kSecretAttrs) {
        const std::string name = wxString(secret.attribute).utf8_string();
        const std::string element = wxString(secret.element).utf8_string();
        for (const auto &f : faults) {
            const std::string attr = name + "=\"" + f.prefix + "SECRET-" + name + f.suffix + "\"";
            // Each secret is put in the element that owns it. A name other than the first two is
            // treated as a ProxyConfiguration, which needs its list element around it.
            const std::string doc =
                element == "AmGlobalConfig" ? "<AmGlobalConfig " + attr + "/>"
                : element == "TesselSetting"
                    ? "<AmGlobalConfig><TesselSetting " + attr + "/></AmGlobalConfig>"
                    : "<AmGlobalConfig><ProxyConfigurations><ProxyConfiguration " + attr +
                          "/></ProxyConfigurations></AmGlobalConfig>";
            SCOPED_TRACE(doc);
            LogCapture log;
            CAmGlobalConfig g;
            // Just the first row has both parts empty, so this flag is the expected outcome for
            // all the checks that follow.
            const bool wellFormed = *f.prefix == '\0' && *f.suffix == '\0';
            EXPECT_EQ(Parse(g, doc) == 0, wellFormed);
            // The object is checked as well as the log: a refused document must not leave the
            // secret behind in the model, while an accepted one must have stored it.
            EXPECT_EQ(Print(g).find("SECRET") != std::string::npos, wellFormed);
            EXPECT_EQ(log.text.find("SECRET"), std::string::npos) << log.text;
            // The comparison works both ways. A good document must log nothing, and a refused one
            // must log something, so that the search above had text to look through.
            EXPECT_EQ(log.text.empty(), wellFormed) << "a refusal is logged";
        }
    }
}

// ---- status ----

TEST(Status, FilledAmStatusWritesBaseThenOwnAttributesButNotModuleStatus) {
    // The members are set first and marked present afterwards, because the print above shows that
    // a fresh status writes nothing. The exact text at the end leaves no room for a tenth
    // attribute.
    CAmStatus s;
    EXPECT_EQ(Print(s), "<AmStatus/>");
    s.m_scanning = true;
    s.m_scanStatus = 2;
    s.m_scanType = 1;
    s.m_imScanStatus = 3;
    s.m_imScanType = 1;
    s.m_rcScanStatus = 4;
    s.m_sapAdapterOutOfDate = true;
    s.m_driverOfflineReason = 5;
    // A false value still has to be written once it is marked present; the expected text ends with
    // driverFallback="false".
    s.m_driverFallback = false;
    // Bool and integer members are mixed here, so their addresses are gathered as const void
    // pointers. The list type is spelled out because it could not be deduced from differing
    // pointer types.
    for (const void *m : std::initializer_list<const void *>{
             &s.m_scanning, &s.m_scanStatus, &s.m_scanType, &s.m_imScanStatus, &s.m_imScanType,
             &s.m_rcScanStatus, &s.m_sapAdapterOutOfDate, &s.m_driverOfflineReason,
             &s.m_driverFallback})
        s.SetAttributeNull(m, false);
    const std::string text = Print(s);
    // The count comes from a second parser, so it also shows that the text is well formed with
    // nine distinct attributes.
    EXPECT_EQ(RootNames(text, true).size(), 9u);
    EXPECT_EQ(text, "<AmStatus scanning=\"true\" scanStatus=\"2\" scanType=\"1\" "
                    "imScanStatus=\"3\" imScanType=\"1\""
                    " rcScanStatus=\"4\" sapAdapterOutOfDate=\"true\" driverOfflineReason=\"5\" "
                    "driverFallback=\"false\"/>");
}

TEST(Status, KvvaStatusWritesExactlyOneAttribute) {
    // Both values are tried because false must be printed just like true, not dropped as a
    // default.
    for (bool ready : {true, false}) {
        CKvvaStatus k;
        EXPECT_EQ(Print(k), "<KvvaStatus/>");
        k.m_kvamModulesReady = ready;
        k.SetAttributeNull(&k.m_kvamModulesReady, false);
        EXPECT_EQ(Print(k), std::string("<KvvaStatus kvamModulesReady=\"") +
                                (ready ? "true" : "false") + "\"/>");
    }
}

TEST(Status, RequestCopiesItsBoolWithoutDefault) {
    // UBSan flags a load of an uninitialised bool that happens to be invalid.
    CAmRequest fresh;
    CAmRequest copy;
    ASSERT_TRUE(copy.CopyFrom(fresh));
    // Nothing has set the flag on either object, and the copy must still read a definite false.
    EXPECT_FALSE(copy.m_scanDirectoryList.m_is_shell_scan);
    // The two child elements are written even when empty, unlike attributes, which need a presence
    // mark.
    EXPECT_EQ(Print(copy), "<Request><Targets/><ProcessMemoryScan/></Request>");
    // The parse goes into an object that has already been used as the target of a copy. A bool
    // given as "1" reads as true, although bools are printed as words.
    ASSERT_EQ(Parse(copy, "<Request cmd=\"scan\"><Targets is_shell_scan=\"1\"/></Request>"), 0);
    EXPECT_TRUE(copy.m_scanDirectoryList.m_is_shell_scan);
}
