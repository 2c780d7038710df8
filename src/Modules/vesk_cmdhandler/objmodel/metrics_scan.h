// The anti-malware scan side of the metrics report: the real-time scan
// configuration and the scan engine under the root's AM, the on-demand scan
// counters under the platform's AM.
#ifndef KVAPLUGINAM_METRICS_SCAN_H
#define KVAPLUGINAM_METRICS_SCAN_H

#include "metrics_items.h"

namespace KvaPluginAm {

// Declares two separate AM elements and the classes nested in them. CAmMetricsEvent leads through
// scanConfiguration to realtimeScan with its two feature blocks, and through scorra to the engine;
// CPlatformSpecifiedAMMetricsEvent leads to the on-demand counters. Each attribute list is
// expanded once for the members and once for their registration, and the parents hold their
// children by value.
#define KVA_ATTRS_CBMConfigurationMetrics(X)                                                       \
    X(BOOL, pikaEnabled, false)                                                                    \
    X(BOOL, pikaReportEnabled, false)

#define KVA_ATTRS_CMLConfigurationMetrics(X) X(BOOL, quorixFileScanEnabled, false)

// These two belong to the realtimeScan element itself; the switches of behaviour monitoring and
// machine learning are in its child elements.
#define KVA_ATTRS_CRTScanConfigurationMetrics(X)                                                   \
    X(BOOL, scanEnabled, false)                                                                    \
    X(TEXT, scanSchedule, "")

// psmetric: part of the format, never filled.
#define KVA_ATTRS_CScorraEngineMetrics(X)                                                          \
    X(I32, scanFlag, 0)                                                                            \
    X(I32, disableReason, 0)                                                                       \
    X(I32, telemetryEnable, 0)                                                                     \
    X(TEXT, metrics, "")                                                                           \
    X(TEXT, telemetry, "")                                                                         \
    X(TEXT, psmetric, "")

// The flag and the three counters are plain values without setters, so a writer stores the member
// and then marks it present with SetAttributeNull.
#define KVA_ATTRS_CODScanLinuxMetricsEvent(X)                                                      \
    X(BOOL, mtOdsEnabled, false)                                                                   \
    X(I32, numOfThreadScanCount, 0)                                                                \
    X(I32, numOfQueuedTask, 0)                                                                     \
    X(I32, numOfBypassScan, 0)

// The order matters beyond the report: CScanCommonMetrics::SetMetrics assigns its two arguments by
// position in this list.
#define KVA_ATTRS_CScanCommonMetrics(X)                                                            \
    X(I64, totalFileScanCount, 0)                                                                  \
    X(I64, totalFileScanTimeInUs, 0)

// Leaf classes, each with a KVA_PLAIN_CTOR line in metrics_scan.cpp and its attribute list found
// by class name.
KVA_PLAIN_CLASS(CBMConfigurationMetrics, L"behaviorMonitor")
KVA_PLAIN_CLASS(CMLConfigurationMetrics, L"machineLearning")
KVA_PLAIN_CLASS(CODScanLinuxMetricsEvent, L"OdsScan")

class CRTScanConfigurationMetrics : public KvaCore::XMLObject {
  public:
    CRTScanConfigurationMetrics();
    ~CRTScanConfigurationMetrics() override;
    KVA_ELEMENT(L"realtimeScan");
    CBMConfigurationMetrics m_behaviorMonitor;
    CMLConfigurationMetrics m_machineLearning;
    KVA_ATTRS_CRTScanConfigurationMetrics(KVA_DECLARE_ATTR);
    // Only the text attribute gets a setter; scanEnabled is a plain BOOL member.
    KVA_UTF8_SETTER(SetScanSchedule, m_scanSchedule)
};

// A level of nesting without attributes, there so that realtimeScan appears inside
// scanConfiguration.
class CScanConfigurationMetrics : public KvaCore::XMLObject {
  public:
    CScanConfigurationMetrics();
    ~CScanConfigurationMetrics() override;
    KVA_ELEMENT(L"scanConfiguration");
    CRTScanConfigurationMetrics m_realtimeScan;
};

class CScorraEngineMetrics : public KvaCore::XMLObject {
  public:
    CScorraEngineMetrics();
    ~CScorraEngineMetrics() override;
    KVA_ELEMENT(L"scorraEngine");
    KVA_ATTRS_CScorraEngineMetrics(KVA_DECLARE_ATTR);
    // Setters exist for two of the three texts, metrics and telemetry. The I32 members are written
    // directly.
    KVA_UTF8_SETTER(SetMetrics, m_metrics)
    KVA_UTF8_SETTER(SetTelemetry, m_telemetry)
};

// Wraps the engine element in one more level and has no attributes of its own.
class CCommonScorraMetrics : public KvaCore::XMLObject {
  public:
    CCommonScorraMetrics();
    ~CCommonScorraMetrics() override;
    KVA_ELEMENT(L"scorra");
    CScorraEngineMetrics m_scorraEngine;
};

// AM under the root.
class CAmMetricsEvent : public KvaCore::XMLObject {
  public:
    CAmMetricsEvent();
    ~CAmMetricsEvent() override;
    KVA_ELEMENT(L"AM");
    // Attached before m_scorra, so scanConfiguration is the first child of this AM element.
    CScanConfigurationMetrics m_scanConfiguration;
    CCommonScorraMetrics m_scorra;
};

// AM under Platform.
class CPlatformSpecifiedAMMetricsEvent : public KvaCore::XMLObject {
  public:
    CPlatformSpecifiedAMMetricsEvent();
    ~CPlatformSpecifiedAMMetricsEvent() override;
    KVA_ELEMENT(L"AM");
    // The only child here; it is what separates this AM element from the one under the root, which
    // has no on-demand counters.
    CODScanLinuxMetricsEvent m_odsScan;
};

// Declared for the report format; the module never builds it.
class CScanCommonMetrics : public KvaCore::XMLObject {
  public:
    CScanCommonMetrics();
    ~CScanCommonMetrics() override;
    KVA_ATTRS_CScanCommonMetrics(KVA_DECLARE_ATTR);
    // No fixed element name: each object is given its own, as with the thread pool objects.
    KVA_INSTANCE_ELEMENT
    void SetMetrics(int64_t count, int64_t timeInUs);
};

} // namespace KvaPluginAm

#endif
