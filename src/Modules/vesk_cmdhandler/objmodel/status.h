// Status replies (AmStatus, KvvaStatus) and the request and scan-settings
// vocabulary (Request, ScanSettings).
#ifndef KVAPLUGINAM_STATUS_H
#define KVAPLUGINAM_STATUS_H

#include "conventions.h"
#include "global_config.h"

namespace KvaPluginAm {

// Each KVA_ATTRS list applies X to a kind, a name and a default. The class body passes the
// declaring macro and the constructor the registering one, so every attribute is spelled out in
// one place.
#define KVA_ATTRS_CAmScanStatus(X) X(I32, moduleStatus, 0)

// moduleStatus is not repeated here: CAmStatus derives from CAmScanStatus, whose constructor runs
// first and registers it.
#define KVA_ATTRS_CAmStatus(X)                                                                     \
    X(I32, imScanStatus, 0)                                                                        \
    X(I32, imScanType, 0)                                                                          \
    X(I32, rcScanStatus, 0)                                                                        \
    X(BOOL, sapAdapterOutOfDate, false)                                                            \
    X(I32, driverOfflineReason, 0)                                                                 \
    X(BOOL, driverFallback, false)

#define KVA_ATTRS_CKvvaStatus(X) X(BOOL, kvamModulesReady, false)

#define KVA_ATTRS_CAmRequest(X) X(TEXT, cmd, "")

// is_shell_scan: the one bool registered without a default.
#define KVA_ATTRS_CAmSpecifiedScanDirectoryList(X)                                                 \
    X(TEXT, pathlist, "")                                                                          \
    X(BOOLND, is_shell_scan, _)                                                                    \
    X(BOOL, include_system_scan, false)

#define KVA_ATTRS_CAmSpecifiedScanProcessList(X) X(BOOL, scanAll, false)

#define KVA_ATTRS_CAmScanSetting(X) X(I32, maxConcurrentScans, 0)

class CAmScanStatus : public KvaCore::CScanStatus {
  public:
    CAmScanStatus();
    ~CAmScanStatus() override;
    KVA_ELEMENT(L"AmScanStatus");
    KVA_ATTRS_CAmScanStatus(KVA_DECLARE_ATTR);
};

class CAmStatus : public CAmScanStatus {
  public:
    CAmStatus();
    ~CAmStatus() override;
    KVA_ELEMENT(L"AmStatus");
    KVA_ATTRS_CAmStatus(KVA_DECLARE_ATTR);
};

// Plain classes take their declaration from KVA_PLAIN_CLASS here and their constructor from
// KVA_PLAIN_CTOR in status.cpp, so a new one needs a line in both files.
KVA_PLAIN_CLASS(CKvvaStatus, L"KvvaStatus")
KVA_PLAIN_CLASS(CAmSpecifiedScanDirectoryList, L"Targets")
KVA_PLAIN_CLASS(CAmSpecifiedScanProcessList, L"ProcessMemoryScan")

class CAmRequest : public KvaCore::XMLObject {
  public:
    CAmRequest();
    ~CAmRequest() override;
    KVA_ELEMENT(L"Request");
    // Both lists are held by value: they are built before the constructor body passes them to
    // AddChild, and they live as long as the request.
    CAmSpecifiedScanDirectoryList m_scanDirectoryList;
    CAmSpecifiedScanProcessList m_scanProcessList;
    KVA_ATTRS_CAmRequest(KVA_DECLARE_ATTR);
};

class CAmScanSetting : public KvaCore::XMLObject {
  public:
    CAmScanSetting();
    ~CAmScanSetting() override;
    KVA_ELEMENT(L"ScanSettings");
    // Held by value and attached with AddChild in the constructor, not through the attribute list.
    CAmScanCacheSetting m_scanCacheSetting;
    KVA_ATTRS_CAmScanSetting(KVA_DECLARE_ATTR);
};

} // namespace KvaPluginAm

#endif
