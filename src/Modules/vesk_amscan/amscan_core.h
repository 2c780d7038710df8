// The real-time scan module's core: its arguments, its configuration
// handlers and subscriptions, and the road of each file-access scan request
// to scan control, the result cache or the deferred scanner.
#ifndef AMSCAN_CORE_H
#define AMSCAN_CORE_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "amscan_cache.h"
#include "amscan_deferred.h"
#include "vesk_am_config.h"
#include "vesk_event.h"
#include "vesk_lock.h"
#include "vesk_ondemand.h"
#include "vesk_rtscan.h"
#include "vesk_scan_request.h"
#include "vesk_scan_result.h"

// The module's own ids and those of the outside modules it sends to.
#define AMSCAN_MS_SYNC 0x500401u
#define VESK_EVENT_SCANENGINE_SCAN_SYNC_RT_ID 0x47d00cu
#define VESK_EVENT_RTSCAN_DUP_SCAN_REQUEST 0x319006u
#define VESK_EVENT_HOOK_PURGE_KERNEL_CACHE 0x332009u

class AmscanCore : public AmscanScanCache {
  public:
    static constexpr uint64_t kMaxWorkers = 64;

    AmscanCore();
    virtual ~AmscanCore();

    AmscanCore(const AmscanCore &) = delete;
    AmscanCore &operator=(const AmscanCore &) = delete;

    void ParseArg(const char *args);
    int RecvEvent(vesk_event *event);
    int HandleGlobalConfig(vesk_event *event);
    int HandleVMConfig(vesk_event *event);
    void RegisterEvents();
    void SendRealtimeStatus();
    static void SendKernelCachePurgeEvent();
    int HandleMetrics(vesk_event *event);
    void StopDeferScan();
    void StopODSSyncWorkers();

    // The clock the hour slot is taken from; tests inject one.
    static void SetClock(time_t (*now)(void));

    // A copy of a machine's manual-scan configuration from scan control, or
    // NULL; the caller frees it with vesk_event_free_am_config. The strip
    // variant drops the copy's lists.
    static vesk_am_config *GetDupManualScanConfig(const char *machine_id);
    static vesk_am_config *GetDupManualScanConfigEx(const char *machine_id, bool strip);
    // A finished scan result into the on-demand sync response: 0, -2 for a
    // NULL argument, -12 when an entry cannot be allocated (the entries
    // appended before stay).
    static int ConvertScanResult(const vesk_scan_result *result, vesk_ods_sync_response *response);

  private:
    int ApplyGlobalConfig(const vesk_global_config *g, std::shared_ptr<DeferredScan> &old);
    int HandleScanRequest(vesk_event *event);
    bool IsContainerFile(const vesk_scan_request *request) const;
    int ScanRequest(vesk_event *event, vesk_scan_request *request);
    bool RealtimeOn();
    std::shared_ptr<DeferredScan> Scanner();

    bool configured_ = false;
    bool am_feature_ = false;
    bool deferred_active_ = false;
    LockMutex core_lock_;
    pthread_mutex_t ods_lock_;
    pthread_cond_t ods_cond_;
    // Shared so that a request queueing on another thread keeps the scanner
    // alive while a configuration replaces it.
    std::shared_ptr<DeferredScan> deferred_;

  public:
    // The module arguments.
    int64_t deferred_scan_enable = -1;
    uint64_t deferred_scan_workers = 1;
    uint64_t deferred_scan_queue_size = 16384;
    uint64_t _deferred_scan_pause_interval = 150000;
    uint64_t _deferred_scan_rest_interval = 10000;

  private:
    uint32_t ods_workers_ = 0;
    // What the file events cost: scans asked of scan control on the
    // event's own thread, and answers taken from the cache instead.
    std::atomic<uint64_t> scans_asked_{0};
    std::atomic<uint64_t> cache_hits_{0};

  public:
    int64_t isContainerCheckEnabled = 1;
    std::vector<std::string> containerImages;
    std::vector<std::string> containerStorage;

  private:
    vesk_rtscan_config *rt_config_ = nullptr;
    int32_t cpu_usage_level_ = 1;
};

#endif
