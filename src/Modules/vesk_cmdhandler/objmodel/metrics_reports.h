// Report texts that the metrics block brings from other components: the
// sensor's metrics report and the three top-N lists.
#ifndef KVAPLUGINAM_METRICS_REPORTS_H
#define KVAPLUGINAM_METRICS_REPORTS_H

#include "conventions.h"

namespace KvaPluginAm {

// Carries finished texts of other components inside the metrics report. The two classes have only
// text attributes, filled through UTF-8 setters, and no children.
#define KVA_ATTRS_CSensorMetricsEvent(X) X(TEXT, metricsReport, "")

#define KVA_ATTRS_CTelemetryMetricsEvent(X)                                                        \
    X(TEXT, topNScannedFiles, "")                                                                  \
    X(TEXT, topNBusyProcess, "")                                                                   \
    X(TEXT, topNDirPath, "")

// Placed under the report's root or any other parent only by that parent's AddChild; the class
// itself knows just its element name.
class CSensorMetricsEvent : public KvaCore::XMLObject {
  public:
    CSensorMetricsEvent();
    ~CSensorMetricsEvent() override;
    KVA_ELEMENT(L"Sensor");
    KVA_ATTRS_CSensorMetricsEvent(KVA_DECLARE_ATTR);
    KVA_UTF8_SETTER(SetMetricsReport, m_metricsReport)
};

// The three lists are independent: each has its own setter, and each arrives as one ready text,
// not as child elements.
class CTelemetryMetricsEvent : public KvaCore::XMLObject {
  public:
    CTelemetryMetricsEvent();
    ~CTelemetryMetricsEvent() override;
    KVA_ELEMENT(L"Telemetry");
    KVA_ATTRS_CTelemetryMetricsEvent(KVA_DECLARE_ATTR);
    KVA_UTF8_SETTER(SetTopNScannedFiles, m_topNScannedFiles)
    KVA_UTF8_SETTER(SetTopNBusyProcess, m_topNBusyProcess)
    KVA_UTF8_SETTER(SetTopNDirPath, m_topNDirPath)
};

} // namespace KvaPluginAm

#endif
