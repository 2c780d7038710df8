// The per-machine configuration document AmSecurityConfig: scan
// configurations, the lists they refer to by id, assignments, scan-cache
// policies and the machine-wide settings.
#ifndef KVAPLUGINAM_SCAN_CONFIG_H
#define KVAPLUGINAM_SCAN_CONFIG_H

#include "conventions.h"

namespace KvaPluginAm {

// Each row gives a type tag, a name and a default, and X is whatever macro the caller passes in.
// The class body expands the table to declare the fields, the constructor expands it to register
// them, and a static_assert in the source file expands it to count them, so row order is also
// registration order. Keep // comments out of the rows: the backslash joins the lines before
// comments are removed, so such a comment would swallow every row after it. A row added at the end
// needs a backslash on the row before it.
#define KVA_ATTRS_CAmConfig(X)                                                                     \
    X(I32, filesToScan, 0)                                                                         \
    X(I32, scanFileExtList, 0)                                                                     \
    X(BOOL, scanNetworkDirectory, false)                                                           \
    X(I32, scanFilesActivity, 0)                                                                   \
    X(BOOL, scanCompressed, false)                                                                 \
    X(I32, scanCompressedSmaller, 0)                                                               \
    X(I32, scanCompressedNumberOfFiles, 0)                                                         \
    X(I32, scanCompressedLayer, 0)                                                                 \
    X(BOOL, scanOle, false)                                                                        \
    X(BOOL, scanOleExploit, false)                                                                 \
    X(I32, scanOleLayer, 0)                                                                        \
    X(I32, scanDirList, 0)                                                                         \
    X(I32, excludedScanDirList, 0)                                                                 \
    X(I32, excludedScanFileList, 0)                                                                \
    X(I32, excludedScanFileExtList, 0)                                                             \
    X(I32, excludedScanProcessFileList, 0)                                                         \
    X(BOOL, processWildcardExclusionEnabled, false)                                                \
    X(I32, scanAction, 0)                                                                          \
    X(I32, scanCustomAction1, 0)                                                                   \
    X(I32, scanCustomAction2, 0)                                                                   \
    X(I32, unScannableFileAction, 0)                                                               \
    X(I32, scanCustomActionForVirus, 0)                                                            \
    X(I32, scanCustomActionForTrojan, 0)                                                           \
    X(I32, scanCustomActionForPacker, 0)                                                           \
    X(I32, scanCustomActionForSpyware, 0)                                                          \
    X(I32, scanCustomActionForGeneric, 0)                                                          \
    X(I32, scanCustomActionForScorraxPattern, 0)                                                   \
    X(I32, scanCustomActionForCookie, 0)                                                           \
    X(I32, scanCustomActionForOtherThreat, 0)                                                      \
    X(BOOL, enablePitfall, false)                                                                  \
    X(BOOL, enableSpywareScan, false)                                                              \
    X(I32, cpuUsage, 0)                                                                            \
    X(I32, cpuLimit, 0)                                                                            \
    X(I32, scanCustomActionForOmbraLevel1, 0)                                                      \
    X(I32, scanCustomActionForOmbraLevel2, 0)                                                      \
    X(I32, scanCustomActionForOmbraLevel3, 0)                                                      \
    X(I32, scanCustomActionForOmbraLevel4, 0)                                                      \
    X(BOOL, enableOmbraDetection, false)                                                           \
    X(I32, ombraDetectionLevel, 0)                                                                 \
    X(BOOL, correlativeScan, false)                                                                \
    X(BOOL, suspiciousActivityDetection, false)                                                    \
    X(BOOL, ransomwareDetection, false)                                                            \
    X(BOOL, documentRecovery, false)                                                               \
    X(BOOL, realtimeMemoryScan, false)                                                             \
    X(BOOL, antiExploit, false)                                                                    \
    X(BOOL, suspiciousBehaviorEnabled, false)                                                      \
    X(BOOL, quorixScanEnabled, false)                                                              \
    X(I32, scanCustomActionForQuorix, 0)                                                           \
    X(BOOL, quorixBehaviorEnabled, false)                                                          \
    X(BOOL, vantorUrgentDetectionEnabled, false)                                                   \
    X(BOOL, pikaEnabled, false)                                                                    \
    X(BOOL, amsiScriptScanEnabled, false)                                                          \
    X(I32, scanCustomActionForAmsiScriptScan, 1)                                                   \
    X(BOOL, amsiFileScanEnabled, false)                                                            \
    X(I32, scanCustomActionForBehaviorMonitor, 0)                                                  \
    X(BOOL, pikaReportEnabled, false)                                                              \
    X(BOOL, normalObjectEnabled, false)                                                            \
    X(BOOL, greyDetectionEnabled, false)                                                           \
    X(BOOL, greyProtectionEnabled, false)                                                          \
    X(BOOL, forceGreyProtectionEnabled, false)                                                     \
    X(BOOL, processMemoryScan, true)                                                               \
    X(I32, processMemoryScanAction, 0)                                                             \
    X(BOOL, syncSensorSection, false)                                                              \
    X(BOOL, asyncSensorSection, false)                                                             \
    X(BOOL, nonCriticalThreatDetection, false)                                                     \
    X(BOOL, nonCriticalAggressiveDetection, false)                                                 \
    X(I32, detectionLevel, -1)                                                                     \
    X(I32, preventionLevel, -1)                                                                    \
    X(I32, mlDetectionLevel, -1)                                                                   \
    X(I32, mlPreventionLevel, -1)                                                                  \
    X(I32, bmDetectionLevel, -1)                                                                   \
    X(I32, bmPreventionLevel, -1)                                                                  \
    X(I32, amsiDetectionLevel, -1)                                                                 \
    X(I32, amsiPreventionLevel, -1)                                                                \
    X(I32, pmsDetectionLevel, -1)                                                                  \
    X(I32, pmsPreventionLevel, -1)

// The links to a configuration and to a schedule are plain integers, not pointers, so an
// assignment can be filled before or after the objects it names. This matters because assignments
// are printed ahead of the configurations. All four values start at 0.
#define KVA_ATTRS_CAmAssignment(X)                                                                 \
    X(I32, antiMalwareId, 0)                                                                       \
    X(I32, antiMalwareType, 0)                                                                     \
    X(I32, antiMalwareRealTimePriority, 0)                                                         \
    X(I32, antiMalwareRealTimeScheduleId, 0)

// The includes and excludes are held as one string each, not as ids of the shared file and
// directory lists. Editing a ScanFileList or ScanDirectoryList therefore leaves a cache policy
// unchanged. The expiry time is a bare integer, and nothing here converts its unit.
#define KVA_ATTRS_CAmScanCachePolicy(X)                                                            \
    X(BOOL, useUSN, false)                                                                         \
    X(I32, expiryTimeSecs, 0)                                                                      \
    X(TEXT, includes, "")                                                                          \
    X(TEXT, excludes, "")

// Four separate integers, each 0 until set. They are not pointers to CAmScanCachePolicy objects,
// so no policy has to exist when they are filled. That fits the print order, where this element
// comes before the policies.
#define KVA_ATTRS_CAmScanCachePolicyAssignment(X)                                                  \
    X(I32, amScheduled, 0)                                                                         \
    X(I32, amOnDemand, 0)                                                                          \
    X(I32, im, 0)                                                                                  \
    X(I32, amRealTime, 0)

// The flag and the text are independent fields: clearing ruleExclusionEnabled leaves ruleExclusion
// as it was, and a filled text does not set the flag. Code that wants to know whether the
// exclusion is on has to read the flag. The same pairing occurs with pathExclusion,
// fileSHA1Exclusion and customGCLList in the tables below.
#define KVA_ATTRS_CAmOmbraRuleSetting(X)                                                           \
    X(BOOL, ruleExclusionEnabled, false)                                                           \
    X(TEXT, ruleExclusion, "")

// Two independent switches, both off in a new object. Setting one does not change the other, so a
// caller that wants both has to set both.
#define KVA_ATTRS_CAmLinkwardSetting(X)                                                            \
    X(BOOL, soDetectionEnabled, false)                                                             \
    X(BOOL, soSubmissionEnabled, false)

// Only the attributes are listed here; the command line exceptions belong to the same element but
// are a child list added in the constructor. sendAmDetectionToVANTOREnabledLevel is an integer
// although its name contains Enabled, so treating it as a yes or no value would lose the
// difference between 1 and 2. The two further path and policy texts have no flag of their own,
// unlike pathExclusion.
#define KVA_ATTRS_CAmVantorSetting(X)                                                              \
    X(BOOL, pathExclusionEnabled, false)                                                           \
    X(TEXT, pathExclusion, "")                                                                     \
    X(TEXT, pathExploitLoadRemoteLibExclusion, "")                                                 \
    X(TEXT, customizedPolicy, "")                                                                  \
    X(I32, sendAmDetectionToVANTOREnabledLevel, 0)                                                 \
    X(BOOL, vantorSmbRansomSymptomForceSmbDeny, false)                                             \
    X(I32, vantorSmbInplaceEncryptionMonitorAction, 0)

// One entry is a pair of strings, both empty in a new object. The two belong together, which is
// why the entries form a list of elements instead of two separate texts on the parent setting.
#define KVA_ATTRS_CCmdLineException(X)                                                             \
    X(TEXT, subjectImg, "")                                                                        \
    X(TEXT, cmd, "")

// The general switch and the three hash type switches are separate fields, all false by default.
// Setting fileHashCalculationEnabled alone leaves MD5, SHA1 and SHA256 false, so the wanted types
// have to be set as well. The size limit is a number of megabytes by its name: a limit of 5 MB is
// stored as 5, not as 5242880.
#define KVA_ATTRS_CAmFileHashSetting(X)                                                            \
    X(I32, maxFileHashFileSizeMB, 0)                                                               \
    X(BOOL, fileHashCalculationEnabled, false)                                                     \
    X(BOOL, fileHashTypeMD5Enabled, false)                                                         \
    X(BOOL, fileHashTypeSHA1Enabled, false)                                                        \
    X(BOOL, fileHashTypeSHA256Enabled, false)

// fileSHA1Exclusion and customGCLList each have a flag beside them, while customTriggerIDList has
// none, so its text is the only state it carries. All three lists are single strings; splitting
// them into entries is left to the code that reads them.
#define KVA_ATTRS_CAmQuorixScanSetting(X)                                                          \
    X(I32, maxScanFileSizeMB, 0)                                                                   \
    X(BOOL, fileSHA1ExclusionEnabled, false)                                                       \
    X(TEXT, fileSHA1Exclusion, "")                                                                 \
    X(BOOL, customGCLListEnabled, false)                                                           \
    X(TEXT, customGCLList, "")                                                                     \
    X(TEXT, customTriggerIDList, "")                                                               \
    X(BOOL, peImportTableEnabled, false)                                                           \
    X(BOOL, lmParentProcInfoEnabled, false)

// kenel*: the agent's own spelling.
#define KVA_ATTRS_CAmKernelExclusionHiddenSetting(X)                                               \
    X(TEXT, specialSeparatorExcludedScanProcessFileListForWin, "")                                 \
    X(TEXT, kenelExcludeFolder, "")                                                                \
    X(TEXT, kenelExcludeFile, "")                                                                  \
    X(TEXT, excludeProcess, "")                                                                    \
    X(TEXT, excludeFolderAll, "")                                                                  \
    X(TEXT, excludeFileAll, "")                                                                    \
    X(TEXT, excludeProcessAll, "")

// hyperSensitiveModeEnabled also exists in the CAmHypersensitiveModeSetting table. They are two
// fields in two different elements, and setting one here does not update the other.
// activityDataFormat and activityDebugMode are integers between the switches, so neither should be
// handled as a boolean.
#define KVA_ATTRS_CSensorDataSetting(X)                                                            \
    X(BOOL, sensorIndicatorEnabled, false)                                                         \
    X(BOOL, sensorActivityEnabled, false)                                                          \
    X(I32, activityDataFormat, 0)                                                                  \
    X(I32, activityDebugMode, 0)                                                                   \
    X(TEXT, filteringRulesOverride, "")                                                            \
    X(BOOL, j2UdsoEnabled, false)                                                                  \
    X(BOOL, z3qeIocEnabled, false)                                                                 \
    X(BOOL, hyperSensitiveModeEnabled, false)                                                      \
    X(BOOL, fileDeleteEventEnabled, false)                                                         \
    X(BOOL, fileTypesAllSupported, false)                                                          \
    X(BOOL, calculateAllFileHashesEnabled, false)                                                  \
    X(BOOL, fileChmodEventEnabled, false)

// A single value still gets a table, so that this class goes through the same macros as the larger
// ones. The row sits on the #define line; a second row would need a backslash at the end of it.
#define KVA_ATTRS_CAppControl(X) X(BOOL, trueFileTypeCheck, false)

// All five values are text, including the three update times. Nothing here parses them, so
// comparing two of them as they stand compares characters, not points in time: "9" sorts after
// "10". An empty string is the default for each.
#define KVA_ATTRS_CProtectionLoss(X)                                                               \
    X(TEXT, version, "")                                                                           \
    X(TEXT, engineUpdateTime, "")                                                                  \
    X(TEXT, configID, "")                                                                          \
    X(TEXT, inventoryUpdateTime, "")                                                               \
    X(TEXT, configUpdateTime, "")

// These two switches sit on the element that encloses the certificate list. They are stored
// separately from the list, so clearing enable does not empty it and adding a certificate does not
// set enable.
#define KVA_ATTRS_CAmCertExclusion(X)                                                              \
    X(BOOL, enable, false)                                                                         \
    X(BOOL, enableOnDemandQueryCert, false)

// One entry carries two digests and a name, all as text and all empty by default. An entry may
// have only some of them filled, so code that matches against it should expect empty fields.
#define KVA_ATTRS_CAmExclusionCert(X)                                                              \
    X(TEXT, sha1, "")                                                                              \
    X(TEXT, sha256, "")                                                                            \
    X(TEXT, cn, "")

// The exclusion is one integer, not a child list of names, so several choices have to share this
// value. Assigning a new number replaces the whole previous selection.
#define KVA_ATTRS_CAmAmsiExclusion(X) X(I32, appNameMask, 0)

// The two switches start off, and the four numbers start at -1, which keeps a value that was never
// set distinct from a stored 0. By their names the numbers use different units, and no conversion
// takes place here: a defer time of 2 seconds is stored as 2, but a scan interval of 2 seconds is
// stored as 2000.
#define KVA_ATTRS_CAmProcessMemoryScanSetting(X)                                                   \
    X(BOOL, manualProcessMemoryScanEnabled, false)                                                 \
    X(BOOL, realtimeProcessMemoryScanEnabled, false)                                               \
    X(I32, processMemoryScanDeferTimeInSecond, -1)                                                 \
    X(I32, ombraProcessMemoryScanTimeoutInSecond, -1)                                              \
    X(I32, processMemoryScanScanIntervalInMilliSecond, -1)                                         \
    X(I32, processMemoryScanQueueSize, -1)

#define KVA_ATTRS_CAmUMHSetting(X) X(BOOL, compatInitRoutineEnabled, false)

// The switch and the trigger type are stored independently, so suspiciousTriggerType keeps its
// number while the mode is off. The process memory and sensor tables hold their own values and are
// not derived from these.
#define KVA_ATTRS_CAmHypersensitiveModeSetting(X)                                                  \
    X(BOOL, hyperSensitiveModeEnabled, false)                                                      \
    X(I32, suspiciousTriggerType, 0)

// These are the attributes of the root element itself; its child elements are members added in the
// constructor and have no rows here. The source file asserts that there are 7 rows, so a change to
// the table has to be made together with that number. xdrWaveFieldsEnabledLevel is an integer
// level, not a switch.
#define KVA_ATTRS_CAmVmConfig(X)                                                                   \
    X(I32, tenantId, 0)                                                                            \
    X(BOOL, asyncFeedbackEnabled, false)                                                           \
    X(I32, xdrWaveFieldsEnabledLevel, 0)                                                           \
    X(I32, processChainInfoSizeThresholdInKb, 0)                                                   \
    X(BOOL, queryDomainAccountEnabled, false)                                                      \
    X(BOOL, slowSpywareCleanEnabled, false)                                                        \
    X(BOOL, slowSpywareCleanTimeoutDenyEnabled, false)

// The classes in this block have attributes but no child elements, which is what lets one macro
// line stand for a whole class. Each also needs its KVA_PLAIN_CTOR line in the source file. A
// class that gains a child has to be written out in full, as CAmVantorSetting is, so that its
// constructor can add the child. The string is the element name in the document and may differ
// from the class name, as with AntiMalwareAssignment.
KVA_PLAIN_CLASS(CAmAssignment, L"AntiMalwareAssignment")
KVA_PLAIN_CLASS(CAmOmbraRuleSetting, L"OmbraRuleSetting")
KVA_PLAIN_CLASS(CAmLinkwardSetting, L"LinkwardSetting")
KVA_PLAIN_CLASS(CCmdLineException, L"CmdLineException")
KVA_PLAIN_CLASS(CAmFileHashSetting, L"FileHashSetting")
KVA_PLAIN_CLASS(CAmQuorixScanSetting, L"QuorixScanSetting")
KVA_PLAIN_CLASS(CAmKernelExclusionHiddenSetting, L"KernelExclusionHiddenSetting")
KVA_PLAIN_CLASS(CSensorDataSetting, L"SensorDataSetting")
KVA_PLAIN_CLASS(CAppControl, L"AppControl")
KVA_PLAIN_CLASS(CProtectionLoss, L"ProtectionLoss")
KVA_PLAIN_CLASS(CAmExclusionCert, L"AMExclusionCert")
KVA_PLAIN_CLASS(CAmAmsiExclusion, L"AmsiExclusion")
KVA_PLAIN_CLASS(CAmProcessMemoryScanSetting, L"ProcessMemoryScanSetting")
KVA_PLAIN_CLASS(CAmUMHSetting, L"UMHSetting")
KVA_PLAIN_CLASS(CAmHypersensitiveModeSetting, L"HyperSensitiveModeSetting")

class CAmConfig : public KvaCore::CIdNameObject {
  public:
    CAmConfig();
    ~CAmConfig() override;
    // The element name is independent of the class name. Renaming the class leaves the document
    // format alone, while changing this string changes which element the class stands for.
    KVA_ELEMENT(L"AntiMalware");
    // Expands to one field per table row, each starting at the default in its row. Most start at 0
    // or false; the exceptions are processMemoryScan at true, scanCustomActionForAmsiScriptScan at
    // 1 and the ten detection and prevention levels at -1. The -1 keeps an unset level distinct
    // from level 0, so code that reads a level has to allow for a negative value.
    KVA_ATTRS_CAmConfig(KVA_DECLARE_ATTR);
};

// Policies are kept in a list in the root object, and the id and name base lets one be told from
// another there.
class CAmScanCachePolicy : public KvaCore::CIdNameObject {
  public:
    CAmScanCachePolicy();
    ~CAmScanCachePolicy() override;
    KVA_ELEMENT(L"ScanCachePolicy");
    KVA_ATTRS_CAmScanCachePolicy(KVA_DECLARE_ATTR);
};

// Unlike the policies, this class has no list: the root object holds exactly one. It derives from
// the id and name base all the same, so its four integers are not the only values it carries.
class CAmScanCachePolicyAssignment : public KvaCore::CIdNameObject {
  public:
    CAmScanCachePolicyAssignment();
    ~CAmScanCachePolicyAssignment() override;
    KVA_ELEMENT(L"ScanCachePolicyAssignment");
    KVA_ATTRS_CAmScanCachePolicyAssignment(KVA_DECLARE_ATTR);
};

// The three list members on the id/name/items base; the directory list has a
// second "items" of its own, which a parsed "items" fills as well.
class CAmScanDirectoryList : public KvaCore::CIdNameItemsObject {
  public:
    CAmScanDirectoryList();
    ~CAmScanDirectoryList() override;
    KVA_ELEMENT(L"ScanDirectoryList");
    // Separate storage from the items field of the base. Code that assigns just one of the two in
    // memory leaves the other with its old value, so a change made after parsing has to be made to
    // both.
    wxString m_ownItems;
};

// Adds only an element name to the base. It remains a type of its own so that its list class can
// hold file lists and not be mixed with extension lists, which have the same fields.
class CAmScanFileList : public KvaCore::CIdNameItemsObject {
  public:
    ~CAmScanFileList() override;
    KVA_ELEMENT(L"ScanFileList");
};

class CAmScanFileExtList : public KvaCore::CIdNameItemsObject {
  public:
    ~CAmScanFileExtList() override;
    KVA_ELEMENT(L"ScanFileExtList");
};

// Each line names the list class, the class of its entries and the element that encloses them. The
// entry classes are defined above, and the lists in turn have to come before the classes below
// that hold them as members by value. The plural spelling, as in ScanCachePolicys, is part of the
// element name and has to stay as it is for the document to match.
KVA_LIST_CLASS(CAmAssignments, CAmAssignment, L"AntiMalwareAssignments", true)
KVA_LIST_CLASS(CAmScanDirectoryLists, CAmScanDirectoryList, L"ScanDirectoryLists", true)
KVA_LIST_CLASS(CAmScanFileExtLists, CAmScanFileExtList, L"ScanFileExtLists", true)
KVA_LIST_CLASS(CAmScanFileLists, CAmScanFileList, L"ScanFileLists", true)
KVA_LIST_CLASS(CAmConfigs, CAmConfig, L"AntiMalwares", true)
KVA_LIST_CLASS(CAmScanCachePolicys, CAmScanCachePolicy, L"ScanCachePolicys", true)
KVA_LIST_CLASS(CAmExclusionCerts, CAmExclusionCert, L"AMExclusionCerts", true)
KVA_LIST_CLASS(CCmdLineExceptions, CCmdLineException, L"CmdLineExceptions", true)

class CAmVantorSetting : public KvaCore::XMLObject {
  public:
    CAmVantorSetting();
    ~CAmVantorSetting() override;
    // The element name has nothing in common with the class name, so a search of a document for
    // Vantor finds attributes of this element but not the element itself.
    KVA_ELEMENT(L"BehaviorMonitoringSetting");
    // Held by value, so the list lives exactly as long as this setting. It is declared before the
    // attribute fields and is therefore constructed before them and destroyed after them.
    CCmdLineExceptions m_cmdLineExceptions;
    KVA_ATTRS_CAmVantorSetting(KVA_DECLARE_ATTR);
};

class CAmCertExclusion : public KvaCore::XMLObject {
  public:
    CAmCertExclusion();
    ~CAmCertExclusion() override;
    KVA_ELEMENT(L"AMCertExclusion");
    // The certificates sit one level further down than the switches: AMCertExclusion encloses
    // AMExclusionCerts, which encloses one AMExclusionCert per entry.
    CAmExclusionCerts m_exclusionCerts;
    KVA_ATTRS_CAmCertExclusion(KVA_DECLARE_ATTR);
};

// Root of the document. Every child is a member by value, so the whole tree is built and destroyed
// with this object, and a pointer or reference to one of its parts must not outlive it. A new
// child takes two edits: a member here and an AddChild call in the constructor, placed where it
// should be printed. Without the call the member exists but is not registered as a child.
class CAmVmConfig : public KvaCore::XMLObject {
  public:
    CAmVmConfig();
    ~CAmVmConfig() override;
    KVA_ELEMENT(L"AmSecurityConfig");
    // Declaration (construction) order; the print order is set in the constructor.
    CAmConfigs m_amConfigs;
    CAmScanFileLists m_scanFileLists;
    CAmScanFileExtLists m_scanFileExtLists;
    CAmScanDirectoryLists m_scanDirectoryLists;
    // The one child whose type comes from KvaCore. It is printed first, ahead of the assignments,
    // which carry a schedule id.
    KvaCore::CSchedules m_schedules;
    CAmAssignments m_assignments;
    CAmScanCachePolicys m_scanCachePolicys;
    // A single object next to the list of policies, so the document has one set of assignments
    // however many policies it holds.
    CAmScanCachePolicyAssignment m_scanCachePolicyAssignment;
    CAmOmbraRuleSetting m_ombraRuleSetting;
    CAmLinkwardSetting m_linkwardSetting;
    CAmVantorSetting m_vantorSetting;
    CAmFileHashSetting m_fileHashSetting;
    CAmQuorixScanSetting m_quorixScanSetting;
    CAmKernelExclusionHiddenSetting m_kernelExclusionHiddenSetting;
    CSensorDataSetting m_sensorDataSetting;
    CAppControl m_appControl;
    CProtectionLoss m_protectionLoss;
    CAmCertExclusion m_certExclusion;
    CAmAmsiExclusion m_amsiExclusion;
    CAmProcessMemoryScanSetting m_processMemoryScanSetting;
    CAmUMHSetting m_umhSetting;
    CAmHypersensitiveModeSetting m_hypersensitiveModeSetting;
    // The attribute fields come after all the child members, so they are constructed last. Both
    // groups are complete before the constructor body registers anything.
    KVA_ATTRS_CAmVmConfig(KVA_DECLARE_ATTR);
};

} // namespace KvaPluginAm

#endif
