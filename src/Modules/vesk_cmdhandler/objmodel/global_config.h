// The global configuration document AmGlobalConfig: the six settings of its
// base CAmSetting, its own attributes and nine further children.
#ifndef KVAPLUGINAM_GLOBAL_CONFIG_H
#define KVAPLUGINAM_GLOBAL_CONFIG_H

#include "conventions.h"
#include "scan_config.h"

namespace KvaPluginAm {

// Registration order; it differs from the agent's member order.
#define KVA_ATTRS_CAmTESSELSetting(X)                                                              \
    X(BOOL, lumaScanEnabled, false)                                                                \
    X(TEXT, lumaScanServers, "")                                                                   \
    X(BOOL, useGlobalScanServer, false)                                                            \
    X(TEXT, globalScanServer, "")                                                                  \
    X(BOOL, disableVerifyPeer, false)                                                              \
    X(I32, lumaScanProxyIDForGlobal, 0)                                                            \
    X(BOOL, lumaScanAllowFallbackToGlobal, false)                                                  \
    X(I32, lumaScanServerCheckTimes, 1)                                                            \
    X(TEXT, proxyHost, "")                                                                         \
    X(BOOL, proxyEnable, false)                                                                    \
    X(TEXT, proxyUser, "")                                                                         \
    X(TEXT, proxyPasswd, "")                                                                       \
    X(BOOL, proxyAuth, false)                                                                      \
    X(I32, proxyPort, 0)

// The units differ within this table, as the name suffixes show, and all three sizes are int32_t.
// The largest value maxQuarantinedFileSizeBytes can hold is 2147483647, so 2047 MB (2146435072
// bytes) still fits and 2048 MB does not. No static_assert counts these rows, so a dropped row
// shows up only where its member is used.
#define KVA_ATTRS_CAmQuarantineSetting(X)                                                          \
    X(I32, maxQuarantinedSpaceMB, 0)                                                               \
    X(I32, maxGuestQuarantinedSpaceMB, 0)                                                          \
    X(I32, maxQuarantinedFileSizeBytes, 0)                                                         \
    X(BOOL, enableAutoPurgeQuarantinedFolder, false)

// The TEXT row expands to a clear() of m_approvedSpywares and an AddAttribute call with the name,
// the member and false; the quoted default is discarded. The two rows are independent: switching
// approvedListEnabled off does not empty the list.
#define KVA_ATTRS_CAmAntiSpywareSetting(X)                                                         \
    X(BOOL, approvedListEnabled, false)                                                            \
    X(TEXT, approvedSpywares, "")

// Plain values with no cross-check: multiThreadScan can be true while multiThreadScanCount is
// still its initial 0, so code that reads the count has to allow for 0 whatever the switch says.
#define KVA_ATTRS_CAmScanLimitationSetting(X)                                                      \
    X(I32, maxFileScanSize, 0)                                                                     \
    X(BOOL, multiThreadScan, false)                                                                \
    X(I32, multiThreadScanCount, 0)

// enableDeleteActionBackup is the one switch in this header that starts as true. The row's default
// is used three times, as the member initialiser, as the assignment in the constructor and as the
// default handed to AddAttribute, so changing it in the table changes all three together.
#define KVA_ATTRS_CAmScanOptionSetting(X)                                                          \
    X(BOOL, enableMirelRTSWriteEventDeferredScan, false)                                           \
    X(BOOL, enableWriteDeferredScan, false)                                                        \
    X(TEXT, skipFileSystemTypeListForOnDemandScan, "")                                             \
    X(TEXT, skipFileSystemTypeListForRTScan, "")                                                   \
    X(TEXT, disabledWindowsEyesEventIDList, "")                                                    \
    X(BOOL, eventDenyListEnabled, false)                                                           \
    X(I32, scorraRationalScanMode, 0)                                                              \
    X(BOOL, enableDeleteActionBackup, true)

// For a BOOL row the third AddAttribute argument is the default from the table. A TEXT row also
// passes false in that place, but there it is fixed by the macro and has nothing to do with the
// default column. Changing a row's kind therefore changes what that argument means, not just the
// member type.
#define KVA_ATTRS_CAmScorraXSetting(X)                                                             \
    X(BOOL, scanEnabled, false)                                                                    \
    X(BOOL, fetchPatternWithNewAuid, false)                                                        \
    X(BOOL, whiteParentProcessEnabled, false)                                                      \
    X(BOOL, enableScorraxAssessmentMode, false)

// For the first row the constructor runs m_maxEntriesAM = (0) and then AddAttribute with the wide
// name maxEntriesAM, the member, 0 cast to int32_t, and false. The wide name comes from joining an
// empty wide literal to the stringised row name, so renaming a row also renames the XML attribute.
#define KVA_ATTRS_CAmScanCacheSetting(X)                                                           \
    X(I32, maxEntriesAM, 0)                                                                        \
    X(I32, maxEntriesAMRT, 0)                                                                      \
    X(I32, maxEntriesIM, 0)                                                                        \
    X(I32, maxConcurrentScans, 0)

// Registered after whatever the CIdNameObject constructor sets up, because that base is
// constructed first. The table holds just what this class adds; expireTime is the one 64-bit row.
#define KVA_ATTRS_CAmSuspiciousObject(X)                                                           \
    X(TEXT, ruleName, "")                                                                          \
    X(TEXT, filterCRC, "")                                                                         \
    X(TEXT, sha1, "")                                                                              \
    X(I32, detectedAction, 0)                                                                      \
    X(I32, sourceType, 0)                                                                          \
    X(I64, expireTime, 0)

// The proxy is given as a number, and these classes do not look it up in m_proxyConfigurations or
// check that such an entry exists. A new object holds 0 here, as do the other proxy ID rows in
// this header.
#define KVA_ATTRS_CAmQuorixSetting(X)                                                              \
    X(TEXT, quorixServer, "")                                                                      \
    X(TEXT, quorixBehaviorServer, "")                                                              \
    X(I32, quorixProxyIDForGlobal, 0)

// The default column holds a plain 0, which is an int. KVA_REG_I64 casts it to int64_t so that the
// default has the same type as the member it is passed with; a row moved between I32 and I64 gets
// the matching cast from its kind.
#define KVA_ATTRS_CFastTrackSetting(X)                                                             \
    X(TEXT, status, "")                                                                            \
    X(I64, durationSecond, 0)                                                                      \
    X(I64, uploadIntervalSecond, 0)                                                                \
    X(I64, startTime, 0)

// Suspicius, Inteval: the agent's own spelling. Registration order.
#define KVA_ATTRS_CRLNFeedbackConfiguration(X)                                                     \
    X(BOOL, enableFeedback, false)                                                                 \
    X(BOOL, forceDisableTallyFeedback, false)                                                      \
    X(I32, industryType, 0)                                                                        \
    X(BOOL, enableSuspiciusFileFeedback, false)                                                    \
    X(I32, feedbackIntevalByMinutes, 0)                                                            \
    X(I32, feedbackIntevalByThreats, 0)                                                            \
    X(I32, bandwidthLimitation, 0)                                                                 \
    X(TEXT, parentGuid, "")                                                                        \
    X(I32, proxyId, 0)

// Five of these rows, agentHardenPassword, databaseKey, pynHardcodeDeviceKey, pynDeviceKey and
// pynServerKey, are also listed by name in kSecretAttrs. Nothing at compile time compares the two
// lists, so renaming one of these rows means changing its kSecretAttrs entry as well, and a new
// secret row needs a new entry and a higher count in the assert there. A row added for whatever
// purpose also has to raise the 62 asserted in global_config.cpp.
#define KVA_ATTRS_CAmGlobalConfig(X)                                                               \
    X(BOOL, agentHardening, false)                                                                 \
    X(TEXT, agentHardenPassword, "")                                                               \
    X(TEXT, kvnGUID, "")                                                                           \
    X(TEXT, agentGUID, "")                                                                         \
    X(I32, timeoutEpsecScanRequest, 0)                                                             \
    X(I32, timeoutKvamCommandChannel, 0)                                                           \
    X(BOOL, enableTallyQuery, false)                                                               \
    X(BOOL, tallyUseGlobalServer, false)                                                           \
    X(TEXT, tallyServer, "")                                                                       \
    X(I32, tallyProxyIDForGlobal, 0)                                                               \
    X(I32, kvnProxyIDForGlobal, 0)                                                                 \
    X(BOOL, enableLedgerQuery, false)                                                              \
    X(BOOL, ledgerUseGlobalServer, false)                                                          \
    X(TEXT, ledgerServer, "")                                                                      \
    X(I32, ledgerProxyIDForGlobal, 0)                                                              \
    X(BOOL, enableMirelRealtimeScanSystemClean, false)                                             \
    X(BOOL, disableMirelCommonScanCache, false)                                                    \
    X(BOOL, enableSparseFileMirelScan, false)                                                      \
    X(TEXT, additionalTallySafetyNetErrCode, "")                                                   \
    X(BOOL, enableEngineUpdate, false)                                                             \
    X(TEXT, databaseKey, "")                                                                       \
    X(I32, maxSelfExtractRTScanSizeMB, 0)                                                          \
    X(BOOL, enableQJSignedProcessExclusion, false)                                                 \
    X(BOOL, enableWildcardExclusion, false)                                                        \
    X(BOOL, disableMirelFileCopyCache, false)                                                      \
    X(BOOL, disableMirelRemoteNonPEFileScan, false)                                                \
    X(TEXT, agentVersion, "")                                                                      \
    X(I32, hostId, 0)                                                                              \
    X(TEXT, hostGuid, "")                                                                          \
    X(TEXT, hostName, "")                                                                          \
    X(I32, tenantId, 0)                                                                            \
    X(TEXT, tenantGuid, "")                                                                        \
    X(TEXT, tenantName, "")                                                                        \
    X(BOOL, enableWindowsAMSIEventProvider, false)                                                 \
    X(BOOL, enableWindowsResumeThreadsForDriverUnload, false)                                      \
    X(TEXT, companyId, "")                                                                         \
    X(BOOL, enableImRealtime, false)                                                               \
    X(I32, threadPoolMode, 0)                                                                      \
    X(BOOL, enableContainerFileOnAccessScan, false)                                                \
    X(BOOL, enableDriverFallback, false)                                                           \
    X(TEXT, deviceControlConfig, "")                                                               \
    X(BOOL, enableCleanScanTempFilesOnPatternUpdate, false)                                        \
    X(BOOL, enableAmRtsAsyncScanAction, false)                                                     \
    X(BOOL, enableWindowsNotifierAMPPL, false)                                                     \
    X(TEXT, pynHostGUID, "")                                                                       \
    X(TEXT, pynTenantGUID, "")                                                                     \
    X(TEXT, pynInvUrl, "")                                                                         \
    X(TEXT, pynHardcodeDeviceKey, "")                                                              \
    X(TEXT, pynDeviceKey, "")                                                                      \
    X(TEXT, pynBackendUrl, "")                                                                     \
    X(TEXT, pynDeviceID, "")                                                                       \
    X(TEXT, pynServerKey, "")                                                                      \
    X(I32, patternRingID, 0)                                                                       \
    X(BOOL, patternRingPaused, false)                                                              \
    X(TEXT, cpuUsage, "")                                                                          \
    X(I32, smartSleepLevel, 0)                                                                     \
    X(I32, eventSourceMode, 0)                                                                     \
    X(BOOL, enableQueryUserSid, false)                                                             \
    X(BOOL, pynIsSPC, false)                                                                       \
    X(TEXT, sysRootCA, "")                                                                         \
    X(TEXT, filterDriverVer, "")                                                                   \
    X(TEXT, vfsFilterDriverVer, "")

// These lines must come after the attribute tables, since the macro expands KVA_ATTRS_ with the
// class name on the spot. The second argument is the XML element name and need not resemble the
// class: CAmScanCacheSetting is written as ScanCacheSettings, and CRLNFeedbackConfiguration as
// RLNFeedbackSetting. TesselSetting is also the key of a kSecretAttrs entry for proxyPasswd, so
// the two strings have to change together.
KVA_PLAIN_CLASS(CAmTESSELSetting, L"TesselSetting")
KVA_PLAIN_CLASS(CAmQuarantineSetting, L"QuarantineSetting")
KVA_PLAIN_CLASS(CAmAntiSpywareSetting, L"AntiSpywareSetting")
KVA_PLAIN_CLASS(CAmScanLimitationSetting, L"ScanLimitationSetting")
KVA_PLAIN_CLASS(CAmScorraXSetting, L"ScorraXSetting")
KVA_PLAIN_CLASS(CAmScanCacheSetting, L"ScanCacheSettings")
KVA_PLAIN_CLASS(CAmQuorixSetting, L"QuorixSetting")
KVA_PLAIN_CLASS(CFastTrackSetting, L"FastTrackSetting")
KVA_PLAIN_CLASS(CRLNFeedbackConfiguration, L"RLNFeedbackSetting")

class CAmScanOptionSetting : public KvaCore::XMLObject {
  public:
    // Declared by hand because KVA_PLAIN_CLASS closes the class body and leaves no room for the
    // setter below. The definition needs nothing special and still comes from KVA_PLAIN_CTOR in
    // global_config.cpp.
    CAmScanOptionSetting();
    ~CAmScanOptionSetting() override;
    KVA_ELEMENT(L"ScanOptionSetting");
    KVA_ATTRS_CAmScanOptionSetting(KVA_DECLARE_ATTR);
    // Writes the on-demand list, despite the shorter name; skipFileSystemTypeListForRTScan has no
    // setter and is assigned directly. Passing NULL replaces an earlier list with empty text and
    // leaves the attribute marked as not null, so it is not a way to remove the attribute.
    KVA_UTF8_SETTER(SetSkipODSFileSystemType, m_skipFileSystemTypeListForOnDemandScan);
};

class CAmSuspiciousObject : public KvaCore::CIdNameObject {
  public:
    // Neither plain-class macro fits, because both name XMLObject as the base. This constructor
    // passes true to CIdNameObject instead, and then registers the table rows.
    CAmSuspiciousObject();
    ~CAmSuspiciousObject() override;
    KVA_ELEMENT(L"SuspiciousObject");
    KVA_ATTRS_CAmSuspiciousObject(KVA_DECLARE_ATTR);
};

// As a configuration list it passes true, which makes the base XMLObjectListOf with true, false.
// The list element is the plural SuspiciousObjects and its entries carry the singular name from
// CAmSuspiciousObject, so the two strings must stay distinct.
KVA_LIST_CLASS(CAmSuspiciousObjects, CAmSuspiciousObject, L"SuspiciousObjects", true)

// Base of the global configuration; never parsed or printed by itself.
class CAmSetting : public KvaCore::XMLObject {
  public:
    // Adds the six settings below as children and registers no attributes of its own.
    // CAmGlobalConfig relies on this having run before its own constructor body.
    CAmSetting();
    ~CAmSetting() override;
    // CAmGlobalConfig overrides this name. A CAmSetting reference to a global configuration
    // returns AmGlobalConfig from GetElementName(), whereas CAmSetting::ElementName() remains
    // AntiMalwareSetting.
    KVA_ELEMENT(L"AntiMalwareSetting");
    // The settings are held by value, so they are built and destroyed with the configuration and
    // need no null check. A member added here does not become part of the document until the
    // constructor also passes it to AddChild.
    CAmTESSELSetting m_tesselSetting;
    CAmQuarantineSetting m_quarantineSetting;
    CAmAntiSpywareSetting m_antiSpywareSetting;
    CAmScanLimitationSetting m_scanLimitationSetting;
    CAmScanOptionSetting m_scanOptionSetting;
    CAmScorraXSetting m_scorraXSetting;
};

class CAmGlobalConfig : public CAmSetting {
  public:
    // Runs in three steps: the base adds its six children, the table registers 62 attributes, and
    // then the nine members below are added as children, fifteen in total. Because the base goes
    // first, TesselSetting stays ahead of the notification configuration in child order.
    CAmGlobalConfig();
    ~CAmGlobalConfig() override;
    KVA_ELEMENT(L"AmGlobalConfig");
    // As with the base settings, a child declared here also needs its AddChild call in the
    // constructor. The declarations and the calls now run in the same order, but only the calls
    // decide the order of the children.
    KvaCore::CNotificationConfiguration m_notificationConfiguration;
    CRLNFeedbackConfiguration m_rlnFeedbackConfiguration;
    KvaCore::CProxyConfigurations m_proxyConfigurations;
    CAmScanCacheSetting m_scanCacheSetting;
    CAmSuspiciousObjects m_suspiciousObjects;
    CAmQuorixSetting m_quorixSetting;
    KvaCore::CFeatures m_features;
    CFastTrackSetting m_fastTrackSetting;
    CAmHypersensitiveModeSetting m_hypersensitiveModeSetting;
    // Gives the 62 members their initial values before the constructor body runs: the first row
    // becomes a bool m_agentHardening set to false. The constructor then assigns the same defaults
    // again while registering, so a value set by an added initialiser would be overwritten for
    // rows other than BOOLND.
    KVA_ATTRS_CAmGlobalConfig(KVA_DECLARE_ATTR);

    // These five setters match the AmGlobalConfig entries of kSecretAttrs. They store the text
    // exactly as passed, without converting it. Calling SetDatabaseKey with m_databaseKey itself
    // skips the assignment and just marks the attribute as not null, which suits code that has
    // already changed the member in place. Passing an empty string stores an empty value that is
    // still marked as not null, so it does not withdraw the attribute.
    KVA_WIDE_SETTER(SetAgentHardenPassword, m_agentHardenPassword);
    KVA_WIDE_SETTER(SetDatabaseKey, m_databaseKey);
    KVA_WIDE_SETTER(SetPYNHardcodeDeviceKey, m_pynHardcodeDeviceKey);
    KVA_WIDE_SETTER(SetPYNDeviceKey, m_pynDeviceKey);
    KVA_WIDE_SETTER(SetPYNServerKey, m_pynServerKey);
};

} // namespace KvaPluginAm

#endif
