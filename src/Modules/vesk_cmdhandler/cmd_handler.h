// The command handler's module-wide state and the functions its files share:
// the module shell, the command socket server and its watchdog, the request
// dispatch and the command entry points. Threads and locks: NOTES.md.
#ifndef VESK_CMDHANDLER_CMD_HANDLER_H
#define VESK_CMDHANDLER_CMD_HANDLER_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>

#include "kvam_ipc_hdr.h"
#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_module.h"

namespace KvaPluginAm {
class CAmStatus;
class CKvvaStatus;
} // namespace KvaPluginAm

// ---- module shell ----
extern VESK_EXPORT std::atomic<int32_t> am_cmd_handler_stop;
extern VESK_EXPORT pthread_t th_cmd_handler;
extern VESK_EXPORT bool th_cmd_handler_created;
extern VESK_EXPORT uint32_t custom_ipc_conn_timeout;
extern VESK_EXPORT std::atomic<int32_t> vesk_ipc_conn_timeout;
extern VESK_EXPORT std::atomic<int32_t> timeoutEpsecScanRequest;
// The one agent uid accepted beside the daemon's own; -1: none configured.
extern VESK_EXPORT std::atomic<int64_t> cmd_handler_agent_uid;
extern VESK_EXPORT vesk_module_ops cmd_handler_module_ope;
extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operations(void);

void *cmd_handler_module_init(const char *args);
void cmd_handler_module_destroy(void *ctx);
int cmd_handler_module_start(void *ctx);
int cmd_handler_module_stop(void *ctx);
uint32_t cmd_handler_module_interested_event(void *ctx);
int cmd_handler_module_receive_event(void *ctx, vesk_event *event, void **result,
                                     uint64_t *result_size);
uint32_t cmd_handler_module_id(void);
int cmd_handler_module_notify_stop(void *ctx);
void *cmd_handler_main_thread(void *ctx);

// How long stop waits for connection threads still inside a request.
constexpr int kConnectionDrainMs = 10000;

// ---- handlers that later work fills in (until then they return 0 and do
// nothing) ----
// Hands a reload to the module's reload thread and returns at once.
int kvam_reload();
void kvam_reload_thread_init();
// Ends the reload thread after the reload it runs (or waits for).
void kvam_reload_thread_stop();
int build_pattern_softlinks();
int handle_agent_event(vesk_event *event);
int handle_am_event(vesk_event *event);
int handle_qtn_full_event(vesk_event *event);
int handle_hc_cat_common_event(vesk_event *event);
int handle_tessel_connection_event(vesk_event *event);
int handle_kvam_get_notification_event(vesk_event *event);
int handle_ac_event(vesk_event *event);
int handle_ac_inv_report(vesk_event *event);
int handle_rtim_report(vesk_event *event);
int handle_bm_report(vesk_event *event);
int handle_im_event(vesk_event *event, int agentEventType);
int handle_suspicious_event(vesk_event *event);

// ---- command socket server ----
#define KVAM_CMD_SOCKET "am_cmd_socket"
constexpr uint32_t kMaxRequestBody = 64u * 1024u * 1024u;
constexpr int kReceiveTimeoutSec = 3;

struct cmd_thread_info {
    std::atomic<int32_t> code{0};
    unsigned lwp = 0;
    uint64_t createdTime = 0;
    // Start of the request being served (ns, real-time clock); 0 while idle.
    std::atomic<uint64_t> requestTime{0};
    char name[16] = {};
};

struct cmd_handler_ipc_info_t {
    int64_t numOfActiveCmdThreads;
    int64_t numOfActiveCmdThreadsOverTimeout;
    int32_t shouldRestart;
};

void am_cmd_handler();
void *processRequest(void *cell);
void get_vesk_ipc_cmd_thread_info(cmd_handler_ipc_info_t *info);
int handle_check_cmd_thread_status(vesk_event *event);
void printRQ(const KvAmRqHdr *hdr);
// The registry of connection threads, keyed by the kernel thread id.
void cmd_thread_register(uint32_t tid, cmd_thread_info *info);
void cmd_thread_unregister(uint32_t tid);
size_t cmd_thread_count();
// Serves one accepted connection in the calling thread until it ends.
void cmd_handler_serve_connection(int fd);
// True when the peer of an accepted connection may send commands.
bool cmd_handler_peer_allowed(int fd);
// Waits until no connection thread is left; false after timeoutMs.
bool cmd_handler_wait_connections(int timeoutMs);

// ---- request dispatch ----
int do_rq(const KvAmRqHdr *hdr, const char *body, uint32_t len, std::string &text, char **bin,
          int32_t *binLen);

// ---- command entry points ----
bool should_execute_ipc_command(const char *name);
int start_am_scan(const char *vmId, uint32_t profileType, uint32_t scanKind);
int send_module_request_sync(uint32_t dst, uint32_t type, void *payload, int64_t len);
int am_get_topn_info_internal(const char *path, uint32_t len, uint32_t dst, uint32_t type);
int am_scan_enqueue_scheduled(const char *vmId);
int am_scan_enqueue_manual(const char *vmId);
int im_scan_enqueue_baseline(const char *vmId);
int im_scan_enqueue_incremental(const char *vmId);
int am_scan_cancel(const char *vmId);
int am_scan_get_status(const char *vmId, KvaPluginAm::CAmStatus &status);
int am_get_kvva_status(KvaPluginAm::CKvvaStatus &status);
int am_update_engine();
int am_update_pattern();
int am_stop_vm(const char *vmId);
int am_vmotion_save(const char *vmId);
int am_vmotion_restore(const char *vmId);
int am_quarantine_file_restore(const char *vmId, const char *quarantineId);
int am_quarantine_file_delete(const char *vmId, const char *name);
int am_set_sapscan_ability(int enable);
int am_set_self_protection(int enable);
int am_rts_schedule_check();
int am_get_rts_topn_scanned_files(const char *path, int len);
int am_get_rts_topn_busy_process(const char *path, int len);
int am_get_rts_topn_dir_path(const char *path, int len);
int am_ipc_hang_test();
int am_stop_process();

// The status tables of the scan-status reply.
int32_t am_status_map(uint32_t code);
int32_t am_type_map(uint32_t code);
int32_t am_offline_reason_map(uint32_t code);

#endif
