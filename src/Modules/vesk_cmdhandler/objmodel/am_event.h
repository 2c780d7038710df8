// Event records written to the agent: the common base CAmObject and the
// anti-malware detection record CSqlAmEvent with its list CSqlAmEvents.
#ifndef KVAPLUGINAM_AM_EVENT_H
#define KVAPLUGINAM_AM_EVENT_H

#include "conventions.h"

namespace KvaPluginAm {

// eventId is registered by hand: it is the one attribute with the flag true.
#define KVA_ATTRS_CAmObject(X) X(I64, recordTime, 0)

// Registration (= print) order; scanAction1/2 follow quarantineFileSizeBytes.
#define KVA_ATTRS_CSqlAmEvent(X)                                                                   \
    X(I32, amConfigId, 0)                                                                          \
    X(TEXT, uuid, "")                                                                              \
    X(TEXT, malwareName, "")                                                                       \
    X(TEXT, infectedFilePath, "")                                                                  \
    X(TEXT, infectedFileInCompressedFile, "")                                                      \
    X(TEXT, containerId, "")                                                                       \
    X(I32, scanType, 0)                                                                            \
    X(I32, scanResultAction1, 0)                                                                   \
    X(I32, scanResultAction2, 0)                                                                   \
    X(I32, errorCode, 0)                                                                           \
    X(TEXT, quarantineFileId, "")                                                                  \
    X(I64, quarantineFileSizeBytes, 0)                                                             \
    X(I32, scanAction1, 0)                                                                         \
    X(I32, scanAction2, 0)                                                                         \
    X(I32, virusMajorType, -1)                                                                     \
    X(I64, engineType, 0)                                                                          \
    X(TEXT, engineVersion, "")                                                                     \
    X(TEXT, patternVersion, "")                                                                    \
    X(I32, ombraDetectionLevel, 0)                                                                 \
    X(TEXT, fileSHA1, "")                                                                          \
    X(I32, quarantineType, 0)                                                                      \
    X(I64, creationTime, 0)                                                                        \
    X(I64, modificationTime, 0)                                                                    \
    X(TEXT, detectedSHA1, "")                                                                      \
    X(TEXT, userSid, "")                                                                           \
    X(TEXT, fileMD5, "")                                                                           \
    X(TEXT, fileSHA256, "")                                                                        \
    X(TEXT, filterCRC, "")                                                                         \
    X(I32, detectionConfidence, 0)                                                                 \
    X(TEXT, relevantDetectionNames, "")                                                            \
    X(I32, processPid, 0)                                                                          \
    X(TEXT, processImagePath, "")                                                                  \
    X(TEXT, processChainInfo, "")                                                                  \
    X(TEXT, infectedFileBaseName, "")                                                              \
    X(I64, infectedFileSize, 0)                                                                    \
    X(I32, infectedFileTrueType, -1)                                                               \
    X(I32, infectedFileSubTrueType, -1)                                                            \
    X(TEXT, infectedFileSignerInfoList, "")                                                        \
    X(I32, objProcessPid, 0)                                                                       \
    X(TEXT, objCommandLine, "")                                                                    \
    X(I32, objProcessIntegrityLevel, -1)                                                           \
    X(TEXT, objProcessUserName, "")                                                                \
    X(TEXT, objProcessUserDomain, "")                                                              \
    X(I64, objProcessLaunchTime, 0)                                                                \
    X(TEXT, operation, "")                                                                         \
    X(BOOL, remoteAccess, false)                                                                   \
    X(I64, detectionTime, 0)                                                                       \
    X(TEXT, detectionAggressivenessLevel, "")                                                      \
    X(TEXT, eventGuid, "")                                                                         \
    X(TEXT, extraInfo, "")

// Base of every event record; never written under its own name.
class CAmObject : public KvaCore::XMLObject {
  public:
    // Registers eventId by hand, then the one table row, recordTime. A derived constructor runs
    // after this one, so both attributes stand ahead of the derived class's own rows, and a row
    // added to the base table shifts the position of the attributes in a derived record.
    CAmObject();
    ~CAmObject() override;
    // Expands to a static ElementName() and a virtual GetElementName(). CSqlAmEvent uses the macro
    // again: its GetElementName() overrides this one, while its static ElementName() merely hides
    // it. Through a CAmObject reference to a CSqlAmEvent, GetElementName() gives AntiMalwareEvent
    // but ElementName() gives AmObject, so code that handles a record through its base needs the
    // virtual form.
    KVA_ELEMENT(L"AmObject");
    // Not a table row because KVA_REG_I64 passes false as the last AddAttribute argument. No macro
    // ties this declaration to the registration, so a change of name, type or default has to be
    // made here and in the constructor in am_event.cpp together.
    int64_t m_eventId = 0;
    // Expands to an int64_t member m_recordTime set to 0. The constructor reads the same row
    // through KVA_REGISTER_ATTR, which assigns 0 again and registers the name recordTime, so
    // member and attribute share one spelling.
    KVA_ATTRS_CAmObject(KVA_DECLARE_ATTR);
};

class CSqlAmEvent : public CAmObject {
  public:
    CSqlAmEvent();
    ~CSqlAmEvent() override;
    KVA_ELEMENT(L"AntiMalwareEvent");
    // Declares one member per table row, in table order. Adding a row changes declaration and
    // registration at once, and the static_assert in am_event.cpp then stops the build until its
    // 50 is raised. That check sees the number of rows alone: two swapped rows still count 50 but
    // change the print order. Four I32 rows, virusMajorType among them, start at -1, so there a
    // stored 0 differs from the initial value.
    KVA_ATTRS_CSqlAmEvent(KVA_DECLARE_ATTR);

    // These setters cover some of the text rows; other members are assigned directly, which leaves
    // the attribute's null mark as it was. SetAttributeNull identifies the attribute by the
    // member's address. InfectedFilePath and DetectedSHA1 take wide text, the others UTF-8 bytes.
    // A single bad byte empties the whole value: a name made of abc and the byte 0xFF is stored as
    // empty text, not as abc, and is still marked as not null.
    KVA_UTF8_SETTER(SetMalwareName, m_malwareName)
    KVA_WIDE_SETTER(SetInfectedFilePath, m_infectedFilePath)
    KVA_UTF8_SETTER(SetContainerId, m_containerId)
    KVA_UTF8_SETTER(SetQuarantineFileId, m_quarantineFileId)
    KVA_UTF8_SETTER(SetEngineVersion, m_engineVersion)
    KVA_UTF8_SETTER(SetPatternVersion, m_patternVersion)
    KVA_UTF8_SETTER(SetFileSHA1, m_fileSHA1)
    KVA_WIDE_SETTER(SetDetectedSHA1, m_detectedSHA1)
    KVA_UTF8_SETTER(SetFileMD5, m_fileMD5)
    KVA_UTF8_SETTER(SetFileSHA256, m_fileSHA256)
    KVA_UTF8_SETTER(SetProcessImagePath, m_processImagePath)
    KVA_UTF8_SETTER(SetProcessChainInfo, m_processChainInfo)
    KVA_UTF8_SETTER(SetInfectedFileBaseName, m_infectedFileBaseName)
    KVA_UTF8_SETTER(SetDetectionAggressivenessLevel, m_detectionAggressivenessLevel)
};

// Declared for the record format; the module itself never builds one.
KVA_LIST_CLASS(CSqlAmEvents, CSqlAmEvent, L"AntiMalwareEvents", false)

} // namespace KvaPluginAm

#endif
