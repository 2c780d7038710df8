// The application-control counters of the metrics report, on the base of
// the agent's event records.
#ifndef KVAPLUGINAM_METRICS_AC_H
#define KVAPLUGINAM_METRICS_AC_H

#include "am_event.h"
#include "conventions.h"

namespace KvaPluginAm {

// Six of them no block position feeds: evtPreCreateProcessEx,
// acProcessHashCount, acFileHashCount and the two ctrlDrop counters stay
// absent from every report (evtFilePreCreateHandled is read from word 2011).
#define KVA_ATTRS_CAcMetricsEvent(X)                                                               \
    X(I32, inventoryBuildStatus, 0)                                                                \
    X(I64, inventoryScanTimeStart, 0)                                                              \
    X(I64, inventoryScanTimeEnd, 0)                                                                \
    X(I64, inventoryDriveVisited, 0)                                                               \
    X(I64, inventoryAdsVisited, 0)                                                                 \
    X(I64, inventoryCloudFileVisited, 0)                                                           \
    X(I64, inventoryFolderVisited, 0)                                                              \
    X(I64, inventoryItemsVisited, 0)                                                               \
    X(I64, inventoryItemsInventoried, 0)                                                           \
    X(I64, inventoryBytesInventoried, 0)                                                           \
    X(I64, inventoryAborted, 0)                                                                    \
    X(I64, inventoryHashError, 0)                                                                  \
    X(I64, inventoryStoreItemError, 0)                                                             \
    X(I64, importCount, 0)                                                                         \
    X(I64, importSuccess, 0)                                                                       \
    X(I64, importFail, 0)                                                                          \
    X(I64, inventoryReportSent, 0)                                                                 \
    X(I64, inventoryReportError, 0)                                                                \
    X(I64, eventReportSent, 0)                                                                     \
    X(I64, eventReportError, 0)                                                                    \
    X(I64, eventReportDedup, 0)                                                                    \
    X(I64, eventReportDropped, 0)                                                                  \
    X(I64, eventReportInQueue, 0)                                                                  \
    X(I64, evtPreCreateProcess, 0)                                                                 \
    X(I64, evtPreCreateProcessEx, 0)                                                               \
    X(I64, evtPreCreateProcessHandled, 0)                                                          \
    X(I64, evtPreMmapProcess, 0)                                                                   \
    X(I64, evtPreMmapProcessHandled, 0)                                                            \
    X(I64, evtPreCreateProcessWithCmdLine, 0)                                                      \
    X(I64, acProcessAllowCache, 0)                                                                 \
    X(I64, acProcessAllowBuilding, 0)                                                              \
    X(I64, acProcessAllowImportingRuleset, 0)                                                      \
    X(I64, acProcessAllow, 0)                                                                      \
    X(I64, acProcessBlock, 0)                                                                      \
    X(I64, acProcessBlockUnrecognized, 0)                                                          \
    X(I64, acProcessAllowUnrecognizedDetectOnly, 0)                                                \
    X(I64, acProcessErrorHash, 0)                                                                  \
    X(I64, acProcessErrorSid, 0)                                                                   \
    X(I64, acProcessErrorFileInfo, 0)                                                              \
    X(I64, acProcessErrorLongPath, 0)                                                              \
    X(I64, acProcessHashCount, 0)                                                                  \
    X(I64, evtFilePreCreate, 0)                                                                    \
    X(I64, evtFilePreCreateHandled, 0)                                                             \
    X(I64, evtFilePostClose, 0)                                                                    \
    X(I64, evtFilePostChmod, 0)                                                                    \
    X(I64, evtFileRename, 0)                                                                       \
    X(I64, evtFileCloudFileIgnore, 0)                                                              \
    X(I64, evtFileRemoteFileIgnore, 0)                                                             \
    X(I64, evtFileCloudFileExecution, 0)                                                           \
    X(I64, evtFileRemoteFileExecution, 0)                                                          \
    X(I64, evtFileNotInterestedFile, 0)                                                            \
    X(I64, acFileAllowCache, 0)                                                                    \
    X(I64, acFileAllowBuilding, 0)                                                                 \
    X(I64, acFileAllowImportingRuleset, 0)                                                         \
    X(I64, acFileAllow, 0)                                                                         \
    X(I64, acFileBlock, 0)                                                                         \
    X(I64, acFileUnrecognizedLockdown, 0)                                                          \
    X(I64, acFileUnrecognizedDetectOnly, 0)                                                        \
    X(I64, acFileDrift, 0)                                                                         \
    X(I64, acFileErrorHash, 0)                                                                     \
    X(I64, acFileProcessImgPath, 0)                                                                \
    X(I64, acFileErrorFileInfo, 0)                                                                 \
    X(I64, acFileHashCount, 0)                                                                     \
    X(I64, evtFilePreCreateFromContainer, 0)                                                       \
    X(I64, evtFilePostCloseFromContainer, 0)                                                       \
    X(I64, evtFilePostChmodFromContainer, 0)                                                       \
    X(I64, evtFilePostRenameFromContainer, 0)                                                      \
    X(I64, evtPreCreateProcessFromContainer, 0)                                                    \
    X(I64, evtPreMmapProcessFromContainer, 0)                                                      \
    X(I64, ctrlInterpreterMatched, 0)                                                              \
    X(I64, ctrlMsiInstallationMatched, 0)                                                          \
    X(I64, ctrlNotInFixedDriveForWL, 0)                                                            \
    X(I64, ctrlDropFileEvtReportQueueFull, 0)                                                      \
    X(I64, ctrlDropProcessEvtReportQueueFull, 0)                                                   \
    X(TEXT, acengine, "")                                                                          \
    X(I64, engStart, 0)                                                                            \
    X(I64, engStartError, 0)                                                                       \
    X(I64, engStop, 0)                                                                             \
    X(I64, engStopError, 0)                                                                        \
    X(I64, engStoreItem, 0)                                                                        \
    X(I64, engStoreItemError, 0)                                                                   \
    X(I64, engAppCtl, 0)                                                                           \
    X(I64, engAppCtlError, 0)                                                                      \
    X(I64, engGetInventory, 0)                                                                     \
    X(I64, engGetInventoryError, 0)                                                                \
    X(I64, engSetRuleset, 0)                                                                       \
    X(I64, engSetRulesetError, 0)                                                                  \
    X(I64, engGetMetrics, 0)                                                                       \
    X(I64, engGetMetricsError, 0)                                                                  \
    X(I64, engSetConfig, 0)                                                                        \
    X(I64, engSetConfigError, 0)                                                                   \
    X(I64, engPurgeDb, 0)                                                                          \
    X(I64, engPurgeDbError, 0)                                                                     \
    X(I64, engFlushDbBuffer, 0)                                                                    \
    X(I64, engFlushDbBufferError, 0)                                                               \
    X(BOOL, acScanSuccess, false)                                                                  \
    X(I64, acScanRetries, 0)                                                                       \
    X(I64, acScanFailedDirs, 0)

class CAcMetricsEvent : public CAmObject {
  public:
    CAcMetricsEvent();
    ~CAcMetricsEvent() override;
    KVA_ELEMENT(L"AC");
    KVA_ATTRS_CAcMetricsEvent(KVA_DECLARE_ATTR);
    KVA_UTF8_SETTER(SetACEngine, m_acengine)
};
static_assert(0 KVA_ATTRS_CAcMetricsEvent(KVA_COUNT_ATTR) == 98, "98 after the base's two");

// Declared for the format; the module never builds it.
KVA_LIST_CLASS(CAcMetricsEvents, CAcMetricsEvent, L"AcMetricsEvents", false)

} // namespace KvaPluginAm

#endif
