// The metrics report: the root MetricsEvent with the integrity-monitoring and
// meta-inventory counters and the subtrees of the other metrics headers.
// Every element is embedded in its parent, so a report is one object.
#ifndef KVAPLUGINAM_METRICS_EVENT_H
#define KVAPLUGINAM_METRICS_EVENT_H

#include "conventions.h"
#include "metrics_ac.h"
#include "metrics_platform.h"
#include "metrics_reports.h"
#include "metrics_scan.h"

namespace KvaPluginAm {

#define KVA_ATTRS_CIMMetricsEvent(X)                                                               \
    X(I64, evtPostClose, 0)                                                                        \
    X(I64, evtPostRename, 0)                                                                       \
    X(I64, evtPostDelete, 0)                                                                       \
    X(I64, evtPostCHOWN, 0)                                                                        \
    X(I64, evtPostCHMOD, 0)                                                                        \
    X(I64, evtQFullDropped, 0)                                                                     \
    X(I64, evtDedupDropped, 0)                                                                     \
    X(I64, filterExtension, 0)                                                                     \
    X(I64, filterFolder, 0)                                                                        \
    X(I64, filterExclusion, 0)                                                                     \
    X(I64, ctrlSendReport, 0)                                                                      \
    X(I64, ctrlSendReportError, 0)                                                                 \
    X(I64, scanSuccess, 0)                                                                         \
    X(I64, scanRetries, 0)                                                                         \
    X(I64, scanFailedDirs, 0)                                                                      \
    X(TEXT, imengine, "")

#define KVA_ATTRS_CCatalogMetricsEvent(X)                                                          \
    X(TEXT, engineVersion, "")                                                                     \
    X(I64, numOfCacheQuery, 0)                                                                     \
    X(I64, numOfCacheMiss, 0)                                                                      \
    X(I64, numOfCacheHit, 0)                                                                       \
    X(I64, numOfCachePartialHit, 0)                                                                \
    X(I64, numOfCacheOutOfDate, 0)                                                                 \
    X(I64, numOfCacheNodeWipeOut, 0)                                                               \
    X(I64, numOfFileTypeCacheHit, 0)                                                               \
    X(I64, numOfFileTypeCacheMiss, 0)                                                              \
    X(I64, numOfFileTypeCacheOutOfDate, 0)                                                         \
    X(I64, numOfFileTypeCacheNodeWipeOut, 0)                                                       \
    X(I64, numOfFileTypeHelpFuncCalled, 0)                                                         \
    X(TEXT, processTableVersion, "")                                                               \
    X(I64, numOfProcessClone, 0)                                                                   \
    X(I64, numOfProcessCreate, 0)                                                                  \
    X(I64, numOfProcessNode, 0)                                                                    \
    X(I64, numOfProcessQuery, 0)                                                                   \
    X(I64, numOfProcessQueryMiss, 0)                                                               \
    X(I64, numOfProcessMemError, 0)                                                                \
    X(I64, numOfProcessTerminateNotRecv, 0)                                                        \
    X(I64, numOfProcessTerminateNotFound, 0)                                                       \
    X(I64, numOfProcessEventBypass, 0)                                                             \
    X(I64, numOfProcessActive, 0)                                                                  \
    X(I64, numOfProcessInfoTableRebuild, 0)                                                        \
    X(I64, numOfHelpFuncCalled, 0)                                                                 \
    X(I64, numOfWaitInHashCalculation, 0)

#define KVA_ATTRS_CMetricsEvent(X)                                                                 \
    X(I64, KvspState, 0)                                                                           \
    X(I64, startTimeInUs, 0)                                                                       \
    X(I64, currentTimeInUs, 0)

class CIMMetricsEvent : public KvaCore::XMLObject {
  public:
    CIMMetricsEvent();
    ~CIMMetricsEvent() override;
    KVA_ELEMENT(L"IM");
    KVA_ATTRS_CIMMetricsEvent(KVA_DECLARE_ATTR);
    KVA_UTF8_SETTER(SetIMEngine, m_imengine)
};

class CCatalogMetricsEvent : public KvaCore::XMLObject {
  public:
    CCatalogMetricsEvent();
    ~CCatalogMetricsEvent() override;
    KVA_ELEMENT(L"Catalog");
    KVA_ATTRS_CCatalogMetricsEvent(KVA_DECLARE_ATTR);
    KVA_UTF8_SETTER(SetEngineVersion, m_engineVersion)
    KVA_UTF8_SETTER(SetProcessTableVersion, m_processTableVersion)
};

// Members are built in the order IM, Catalog, Sensor, AC, AM, Platform and
// written in the order IM, Sensor, AC, AM, Platform, Catalog.
class CMetricsEvent : public KvaCore::XMLObject {
  public:
    CMetricsEvent();
    ~CMetricsEvent() override;
    KVA_ELEMENT(L"MetricsEvent");
    CIMMetricsEvent m_im;
    CCatalogMetricsEvent m_catalog;
    CSensorMetricsEvent m_sensor;
    CAcMetricsEvent m_ac;
    CAmMetricsEvent m_am;
    CPlatformSpecifiedMetricsEvent m_platform;
    KVA_ATTRS_CMetricsEvent(KVA_DECLARE_ATTR);
};

// Declared for the format; the module never builds it.
KVA_LIST_CLASS(CMetricsEvents, CMetricsEvent, L"MetricsEvents", false)

} // namespace KvaPluginAm

#endif
