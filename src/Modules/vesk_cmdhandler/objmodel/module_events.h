// Event records of the other reporting modules: the behaviour-monitoring
// detection CSqlVantorEvent, and the application-control and integrity
// records with their lists (declared for the record format only).
#ifndef KVAPLUGINAM_MODULE_EVENTS_H
#define KVAPLUGINAM_MODULE_EVENTS_H

#include "am_event.h"

namespace KvaPluginAm {

// One action and one outcome, unlike the two of each of CSqlAmEvent.
#define KVA_ATTRS_CSqlVantorEvent(X)                                                               \
    X(I32, amConfigId, 0)                                                                          \
    X(TEXT, malwareName, "")                                                                       \
    X(TEXT, infectedFilePath, "")                                                                  \
    X(I32, scanType, 0)                                                                            \
    X(I32, scanAction, 0)                                                                          \
    X(I32, scanResultAction, 0)                                                                    \
    X(I32, errorCode, 0)                                                                           \
    X(I64, engineType, 0)                                                                          \
    X(TEXT, engineVersion, "")                                                                     \
    X(TEXT, patternVersion, "")                                                                    \
    X(TEXT, target, "")                                                                            \
    X(I32, targetType, 0)                                                                          \
    X(TEXT, sectionId, "")                                                                         \
    X(TEXT, policyId, "")                                                                          \
    X(TEXT, userSid, "")                                                                           \
    X(TEXT, fileSHA1, "")                                                                          \
    X(TEXT, fileMD5, "")                                                                           \
    X(TEXT, fileSHA256, "")                                                                        \
    X(TEXT, processName, "")                                                                       \
    X(TEXT, commandLine, "")                                                                       \
    X(TEXT, userName, "")                                                                          \
    X(TEXT, groupName, "")                                                                         \
    X(TEXT, groupId, "")                                                                           \
    X(TEXT, cve, "")                                                                               \
    X(TEXT, mitre, "")                                                                             \
    X(TEXT, processChainInfo, "")                                                                  \
    X(TEXT, targetFileBaseName, "")                                                                \
    X(I64, targetFileSize, 0)                                                                      \
    X(I32, targetFileTrueType, -1)                                                                 \
    X(I32, targetFileSubTrueType, -1)                                                              \
    X(TEXT, targetFileSignerInfoList, "")                                                          \
    X(I64, modificationTime, 0)                                                                    \
    X(I32, objProcessPid, 0)                                                                       \
    X(TEXT, objCommandLine, "")                                                                    \
    X(I32, objProcessIntegrityLevel, -1)                                                           \
    X(TEXT, objProcessUserName, "")                                                                \
    X(TEXT, objProcessUserDomain, "")                                                              \
    X(I64, objProcessLaunchTime, 0)                                                                \
    X(TEXT, operation, "")                                                                         \
    X(BOOL, remoteAccess, false)                                                                   \
    X(I64, detectionTime, 0)                                                                       \
    X(TEXT, targetSHA1, "")                                                                        \
    X(TEXT, targetMD5, "")                                                                         \
    X(TEXT, targetSHA256, "")                                                                      \
    X(I32, virusMajorType, -1)                                                                     \
    X(TEXT, detectionAggressivenessLevel, "")                                                      \
    X(TEXT, eventGuid, "")                                                                         \
    X(TEXT, extraInfo, "")

// Attributes of an application-control record, registered after the base's two, 30 in all. The
// user appears in two sets, procUser, procGroup, procUid and procGid beside uid, gid, user and
// group; filling one leaves the other empty. All the ids in these sets are texts, while processId
// is a number. The hashes stand in the order md5, sha1, sha256, but KVA_ATTRS_CSqlVantorEvent has
// SHA1 before MD5, so copy between the records by name and never by position.
#define KVA_ATTRS_CSqlAcEvent(X)                                                                   \
    X(TEXT, operationType, "")                                                                     \
    X(I32, source, 0)                                                                              \
    X(I32, blockReason, 0)                                                                         \
    X(TEXT, ruleset, "")                                                                           \
    X(I32, processId, 0)                                                                           \
    X(I64, fileSize, 0)                                                                            \
    X(I64, lastModificationTime, 0)                                                                \
    X(I64, createdTime, 0)                                                                         \
    X(I32, isAuthorized, 0)                                                                        \
    X(TEXT, md5, "")                                                                               \
    X(TEXT, sha1, "")                                                                              \
    X(TEXT, sha256, "")                                                                            \
    X(TEXT, filePath, "")                                                                          \
    X(TEXT, processName, "")                                                                       \
    X(TEXT, procUser, "")                                                                          \
    X(TEXT, procGroup, "")                                                                         \
    X(TEXT, procUid, "")                                                                           \
    X(TEXT, procGid, "")                                                                           \
    X(TEXT, uid, "")                                                                               \
    X(TEXT, gid, "")                                                                               \
    X(TEXT, user, "")                                                                              \
    X(TEXT, group, "")                                                                             \
    X(TEXT, fileVersion, "")                                                                       \
    X(TEXT, productName, "")                                                                       \
    X(TEXT, companyName, "")                                                                       \
    X(TEXT, fileDescription, "")                                                                   \
    X(TEXT, fileSignerInfo, "")                                                                    \
    X(TEXT, processSignerInfo, "")

// The smallest of the three lists: five texts, seven attributes with the base's two. oldFilePath
// is separate from filePath and stays empty unless it is set. An added entry also needs the count
// in the static_assert of module_events.cpp raised.
#define KVA_ATTRS_CSqlImEvent(X)                                                                   \
    X(TEXT, operationType, "")                                                                     \
    X(TEXT, filePath, "")                                                                          \
    X(TEXT, user, "")                                                                              \
    X(TEXT, process, "")                                                                           \
    X(TEXT, oldFilePath, "")

// Record of one behaviour-monitoring detection: 48 attributes of its own and two from CAmObject,
// 50 in all. Most numbers default to 0, but targetFileTrueType, targetFileSubTrueType,
// objProcessIntegrityLevel and virusMajorType default to -1, so an unset value there differs from
// a real 0. The file hashes and the target hashes are separate attributes; SetFileSHA1 does not
// fill targetSHA1.
class CSqlVantorEvent : public CAmObject {
  public:
    CSqlVantorEvent();
    ~CSqlVantorEvent() override;
    // One record's element name. The list class at the end of the header uses the plural,
    // AntiMalwareVantorEvents, so the two differ by a single letter.
    KVA_ELEMENT(L"AntiMalwareVantorEvent");
    // Expands the list into one member per entry, named m_ plus the attribute name and starting at
    // the default given there. The constructor expands the same list again to register them, after
    // the base constructor has registered its own.
    KVA_ATTRS_CSqlVantorEvent(KVA_DECLARE_ATTR);

    // Setters cover 26 of the 31 text attributes. The five without one are
    // targetFileSignerInfoList, objProcessUserDomain, operation, eventGuid and extraInfo; the
    // numbers and remoteAccess have none either. Code that fills those members directly also has
    // to mark them present with SetAttributeNull. Some setters spell the name differently from the
    // member: SetGroupID writes m_groupId, SetCVE writes m_cve and SetMITRE writes m_mitre.
    KVA_UTF8_SETTER(SetMalwareName, m_malwareName)
    KVA_UTF8_SETTER(SetInfectedFilePath, m_infectedFilePath)
    KVA_UTF8_SETTER(SetEngineVersion, m_engineVersion)
    KVA_UTF8_SETTER(SetPatternVersion, m_patternVersion)
    KVA_UTF8_SETTER(SetTarget, m_target)
    KVA_UTF8_SETTER(SetSectionId, m_sectionId)
    KVA_UTF8_SETTER(SetPolicyId, m_policyId)
    KVA_UTF8_SETTER(SetUserSid, m_userSid)
    KVA_UTF8_SETTER(SetFileSHA1, m_fileSHA1)
    KVA_UTF8_SETTER(SetFileMD5, m_fileMD5)
    KVA_UTF8_SETTER(SetFileSHA256, m_fileSHA256)
    KVA_UTF8_SETTER(SetProcessName, m_processName)
    KVA_UTF8_SETTER(SetCommandLine, m_commandLine)
    KVA_UTF8_SETTER(SetUserName, m_userName)
    KVA_UTF8_SETTER(SetGroupName, m_groupName)
    KVA_UTF8_SETTER(SetGroupID, m_groupId)
    KVA_UTF8_SETTER(SetCVE, m_cve)
    KVA_UTF8_SETTER(SetMITRE, m_mitre)
    KVA_UTF8_SETTER(SetProcessChainInfo, m_processChainInfo)
    KVA_UTF8_SETTER(SetTargetFileBaseName, m_targetFileBaseName)
    KVA_UTF8_SETTER(SetObjCommandLine, m_objCommandLine)
    KVA_UTF8_SETTER(SetObjProcessUserName, m_objProcessUserName)
    KVA_UTF8_SETTER(SetTargetSHA1, m_targetSHA1)
    KVA_UTF8_SETTER(SetTargetMD5, m_targetMD5)
    KVA_UTF8_SETTER(SetTargetSHA256, m_targetSHA256)
    KVA_UTF8_SETTER(SetDetectionAggressivenessLevel, m_detectionAggressivenessLevel)
};

// Shares only the CAmObject base with the other two records. Equal names such as processName are
// separate members in each class, so code handling a CAmObject cannot reach them through the base.
class CSqlAcEvent : public CAmObject {
  public:
    CSqlAcEvent();
    ~CSqlAcEvent() override;
    KVA_ELEMENT(L"ApplicationControlEvent");
    // No setters are declared for this class, unlike CSqlVantorEvent. A writer assigns the member
    // and then calls SetAttributeNull with its address and false, since the assignment alone
    // leaves the attribute marked as it was.
    KVA_ATTRS_CSqlAcEvent(KVA_DECLARE_ATTR);
};

// Has the same form as CSqlAcEvent: base attributes first, then its own list, with no setters and
// no children. operationType, filePath and user occur in both records but are registered
// separately, and at different positions.
class CSqlImEvent : public CAmObject {
  public:
    CSqlImEvent();
    ~CSqlImEvent() override;
    KVA_ELEMENT(L"IntegrityMonitoringEvent");
    // All five members are texts with an empty default, so an empty value alone does not show
    // whether the attribute was filled; the present mark does.
    KVA_ATTRS_CSqlImEvent(KVA_DECLARE_ATTR);
};

// Each line ties a list class to its member class and gives the list its own element name, the
// plural of the member's. A list can be empty; AddMemberToEmptyLists then has it create one member
// of its class through CreateListElement. None of the three list names, nor those of their
// members, is in the root table of model_roots.cpp, so CreateModelRoot returns null for them.
KVA_LIST_CLASS(CSqlVantorEvents, CSqlVantorEvent, L"AntiMalwareVantorEvents", false)
KVA_LIST_CLASS(CSqlAcEvents, CSqlAcEvent, L"ApplicationControlEvents", false)
KVA_LIST_CLASS(CSqlImEvents, CSqlImEvent, L"IntegrityMonitoringEvents", false)

} // namespace KvaPluginAm

#endif
