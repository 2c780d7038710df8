// The request dispatcher: the table of all request codes, the body forms
// that turn request bytes into an entry point's arguments and the reply
// forms that turn its answer into the reply text or the binary reply.
#include "am_do_rq.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>

#include <wx/log.h>
#include <wx/thread.h>

#include "am_agent_alerts.h"
#include "am_cfg_store.h"
#include "am_config_convert.h"
#include "am_forward.h"
#include "am_ods_sync.h"

#include "am_metrics.h"
#include "cmd_handler.h"
#include "global_config.h"
#include "scan_config.h"
#include "status.h"
#include "vesk_log.h"

// Written by request 1 (from the applied configuration), read by request 18.
VESK_EXPORT std::atomic<int32_t> timeoutEpsecScanRequest{570};

using KvaCore::XMLObject;
using namespace KvaPluginAm;

namespace {

// wx logging off for one request: the calling thread's own switch when it
// is not wx's main thread, else the global one. Requests on several
// connections may all take the global switch (wx not initialised, or the
// main thread among them): the first in turns it off, the last out restores.
std::mutex g_globalLogMutex;
// Counts the WxLogOff objects now holding the global switch. g_globalLogMutex guards this and the
// saved value together.
int g_globalLogDepth = 0;
// Holds the state found when the depth went from 0 to 1. A later holder would only read back
// false, because logging is already off by then.
bool g_globalLogSaved = true;

// The branch chosen in the constructor is kept in m_global, so the destructor undoes the same
// switch. On the per-thread branch the object has to end on the thread that made it, since
// EnableLogging acts there on the calling thread's own flag.
class WxLogOff {
  public:
    WxLogOff() : m_global(wxThread::IsMain()) {
        if (!m_global) {
            m_previous = wxLog::EnableLogging(false);
            return;
        }
        std::lock_guard<std::mutex> lock(g_globalLogMutex);
        // With two overlapping holders, the first saves the old state at depth 0 and the second
        // only raises the depth to 2. When the first leaves, the depth drops to 1 and logging
        // stays off; the second brings it to 0 and restores.
        if (g_globalLogDepth++ == 0)
            g_globalLogSaved = wxLog::EnableLogging(false);
    }
    ~WxLogOff() {
        if (!m_global) {
            wxLog::EnableLogging(m_previous);
            return;
        }
        std::lock_guard<std::mutex> lock(g_globalLogMutex);
        if (--g_globalLogDepth == 0)
            wxLog::EnableLogging(g_globalLogSaved);
    }
    // A copy would run the destructor a second time and lower the depth more often than it was
    // raised, switching logging back on under a request that still runs.
    WxLogOff(const WxLogOff &) = delete;
    WxLogOff &operator=(const WxLogOff &) = delete;

  private:
    bool m_global;
    // Used on the per-thread branch only; the global branch keeps its old state in
    // g_globalLogSaved.
    bool m_previous = true;
};

// Gives the table a plain function pointer that creates the row's object. do_rq_run owns the
// result, and the row's entry point casts it back to T, so the make and entry columns have to name
// the same type.
template <class T> XMLObject *Make() {
    return new T();
}

// The Ep functions adapt differing signatures to RqEntry. Each picks its arguments out of the
// call, and its return value becomes the result of do_rq unchanged.
int EpScheduled(RqCall &c) {
    return am_scan_enqueue_scheduled(c.vmId);
}
int EpManual(RqCall &c) {
    return am_scan_enqueue_manual(c.vmId);
}
int EpCancel(RqCall &c) {
    return am_scan_cancel(c.vmId);
}
// The cast holds because row 7 makes a CAmStatus. do_rq_run prints the filled object only when
// this returns 0.
int EpStatus(RqCall &c) {
    return am_scan_get_status(c.vmId, *static_cast<CAmStatus *>(c.object));
}
int EpUpdateEngine(RqCall &) {
    return am_update_engine();
}
int EpUpdatePattern(RqCall &) {
    return am_update_pattern();
}
int EpKvvaStatus(RqCall &c) {
    return am_get_kvva_status(*static_cast<CKvvaStatus *>(c.object));
}
int EpStopVm(RqCall &c) {
    return am_stop_vm(c.vmId);
}
int EpVmotionSave(RqCall &c) {
    return am_vmotion_save(c.vmId);
}
int EpVmotionRestore(RqCall &c) {
    return am_vmotion_restore(c.vmId);
}
int EpBaseline(RqCall &c) {
    return im_scan_enqueue_baseline(c.vmId);
}
int EpIncremental(RqCall &c) {
    return im_scan_enqueue_incremental(c.vmId);
}
// c.text is a terminated copy that do_rq_run frees once the request is done, so the pointer is
// good for this call only.
int EpRestore(RqCall &c) {
    return am_quarantine_file_restore(c.vmId, c.text);
}
// c.value is set from the body before this runs; a body shorter than four bytes is refused in
// do_rq_run and never gets here.
int EpSapscan(RqCall &c) {
    return am_set_sapscan_ability(c.value);
}
int EpRtsScheduleCheck(RqCall &) {
    return am_rts_schedule_check();
}
int EpStopProcess(RqCall &) {
    return am_stop_process();
}
// The raw bytes carry no promise of a closing NUL, so the length has to travel with them. An empty
// body arrives as a null pointer with length 0.
int EpTopnFiles(RqCall &c) {
    return am_get_rts_topn_scanned_files(c.raw, (int)c.rawLen);
}
int EpTopnProcess(RqCall &c) {
    return am_get_rts_topn_busy_process(c.raw, (int)c.rawLen);
}
int EpTopnDir(RqCall &c) {
    return am_get_rts_topn_dir_path(c.raw, (int)c.rawLen);
}
int EpHangTest(RqCall &) {
    return am_ipc_hang_test();
}
int EpSelfProtection(RqCall &c) {
    return am_set_self_protection(c.value);
}
int EpGlobalConfig(RqCall &c) {
    auto &cfg = *static_cast<CAmGlobalConfig *>(c.object);
    // A refused or malformed request is never stored; the store comes before
    // the apply, since a thread-pool restart reads the stored mode.
    if (!should_execute_ipc_command("am_set_global_config"))
        return -1;
    (void)store_global_config(c.raw, c.rawLen);
    // Passed to the apply by address; a non-zero value afterwards is what puts "UpdateComponent"
    // into the reply.
    int update = 0;
    const int rc = am_set_global_config(cfg, &update, 1);
    // A failed apply returns with the timeout and the reply untouched, although the request has
    // already been stored.
    if (rc != 0)
        return rc;
    // Zero and negative values fall back to 570, while 1 and above are taken as they are. The
    // shared timeout is assigned once, with the final value, so request 18 never sees an unchecked
    // one.
    const int32_t timeout = cfg.m_timeoutEpsecScanRequest;
    timeoutEpsecScanRequest = timeout < 1 ? 570 : timeout;
    if (update != 0)
        c.reply = "UpdateComponent";
    return 0;
}
// Follows the same order as the global configuration: permission, store, apply. The store's result
// is dropped, so a failed write does not keep the configuration from taking effect.
int EpVmConfig(RqCall &c) {
    if (!should_execute_ipc_command("am_set_vm_config"))
        return -1;
    (void)store_vm_config(c.vmId, c.raw, c.rawLen);
    return am_set_vm_config(c.vmId, *static_cast<CAmVmConfig *>(c.object), 1);
}
int EpDeleteVm(RqCall &c) {
    return am_delete_vm(c.vmId);
}
int EpDelete(RqCall &c) {
    return am_quarantine_file_delete(c.vmId, c.text);
}
int EpMetrics(RqCall &c) {
    return am_get_metrics(*static_cast<CMetricsEvent *>(c.object));
}

// The relayed requests and request 5.
int32_t Len(const RqCall &c) {
    return (int32_t)c.rawLen;
}
// The answer is written straight into c.reply. Its row uses the kText form, so that text goes out
// whatever the return value is.
int EpSyncManual(RqCall &c) {
    return am_scan_sync_manual(c.vmId, c.utf8, c.reply);
}
// The timeout is read once, at the start of the call; a request 1 that arrives meanwhile counts
// for later scans only.
int EpRecommendation(RqCall &c) {
    return am_recommendation_scan(c.vmId, timeoutEpsecScanRequest.load(), c.utf8, c.reply);
}
int EpRtimConfig(RqCall &c) {
    return rtim_set_config(c.vmId, c.raw, Len(c));
}
int EpImBaseline(RqCall &c) {
    return im_build_baseline(c.vmId, c.raw, Len(c));
}
int EpImScanChanges(RqCall &c) {
    return im_scan_for_changes(c.vmId, c.raw, Len(c));
}
int EpImRuleset(RqCall &c) {
    return im_set_ruleset(c.vmId, c.raw, Len(c));
}
// The callee hands back a buffer through c.record, which do_rq_run then owns and releases with
// free(), so it has to come from malloc. c.recordLen caps the length field read from the record.
int EpImStatus(RqCall &c) {
    return im_get_status(c.vmId, c.raw, Len(c), &c.record, &c.recordLen);
}
int EpImMigrate(RqCall &c) {
    return im_migrate_baseline(c.vmId, c.raw, Len(c));
}
// No size comes back here. The kTextNul form measures the buffer with strlen, so the text has to
// end in a NUL.
int EpImGetBaseline(RqCall &c) {
    return im_get_baseline(c.vmId, c.raw, Len(c), &c.record);
}
int EpAcBuildInventory(RqCall &c) {
    return ac_build_inventory(c.vmId, c.raw, Len(c));
}
int EpAcGetInventory(RqCall &c) {
    return ac_get_inventory(c.vmId, c.raw, Len(c), &c.record);
}
int EpAcRulesets(RqCall &c) {
    return ac_set_rulesets(c.vmId, c.raw, Len(c));
}
int EpAcConfig(RqCall &c) {
    return ac_set_config(c.vmId, c.raw, Len(c));
}
int EpAcStatus(RqCall &c) {
    return ac_get_status(c.vmId, c.raw, Len(c), &c.record, &c.recordLen);
}
// There is no body to pass on. The kBytes form relies on c.recordLen alone, and a length of 0
// means that no binary reply is sent.
int EpAcMetrics(RqCall &c) {
    return ac_get_metrics(c.vmId, &c.record, &c.recordLen);
}
int EpAcRunningProcess(RqCall &c) {
    return ac_check_running_process_status(c.vmId, c.raw, Len(c), &c.record, &c.recordLen);
}
int EpSensorIndicator(RqCall &c) {
    return am_get_sensor_indicator(c.reply, c.raw, Len(c));
}
int EpSensorActivity(RqCall &c) {
    return am_get_sensor_activity(c.reply, c.raw, Len(c));
}
int EpXdrConfig(RqCall &c) {
    return sensor_set_xdr_config(c.vmId, c.raw, Len(c));
}
int EpSensorCommand(RqCall &c) {
    return sensor_handle_command(c.reply, c.raw, Len(c));
}
int EpSapStatus(RqCall &c) {
    return sap_get_status(c.reply);
}
int EpNotify(RqCall &c) {
    return am_notify(c.vmId, c.raw, Len(c));
}

using S = RqScope;
using B = RqBody;
using R = RqReply;

// clang-format off
constexpr RqRow kRows[] = {
    // code name                       scope       body         reply          len make                  entry               print
    {1,  "am_set_global_config",       S::kGlobal,  B::kXml,      R::kText,      0,  Make<CAmGlobalConfig>, EpGlobalConfig,     false},
    {2,  "am_set_vm_config",           S::kMachine, B::kXml,      R::kNone,      0,  Make<CAmVmConfig>,     EpVmConfig,         false},
    {3,  "am_scan_enqueue_scheduled",  S::kMachine, B::kNone,     R::kNone,      0,  nullptr,               EpScheduled,        false},
    {4,  "am_scan_enqueue_manual",     S::kMachine, B::kNone,     R::kNone,      0,  nullptr,               EpManual,           false},
    {5,  "am_scan_sync_manual",        S::kMachine, B::kUtf8,     R::kText,      0,  nullptr,               EpSyncManual,       false},
    {6,  "am_scan_cancel",             S::kMachine, B::kNone,     R::kNone,      0,  nullptr,               EpCancel,           false},
    {7,  "am_scan_get_status",         S::kMachine, B::kNone,     R::kXml,       0,  Make<CAmStatus>,       EpStatus,           false},
    {8,  "am_update_engine",           S::kGlobal,  B::kNone,     R::kNone,      0,  nullptr,               EpUpdateEngine,     false},
    {9,  "am_update_pattern",          S::kGlobal,  B::kNone,     R::kNone,      0,  nullptr,               EpUpdatePattern,    false},
    {10, "am_get_kvva_status",         S::kGlobal,  B::kNone,     R::kXml,       0,  Make<CKvvaStatus>,     EpKvvaStatus,       false},
    {11, "am_delete_vm",               S::kMachine, B::kNone,     R::kNone,      0,  nullptr,               EpDeleteVm,         false},
    {12, "am_stop_vm",                 S::kMachine, B::kNone,     R::kNone,      0,  nullptr,               EpStopVm,           false},
    {13, "am_vmotion_save",            S::kMachine, B::kNone,     R::kNone,      0,  nullptr,               EpVmotionSave,      false},
    {14, "am_vmotion_restore",         S::kMachine, B::kNone,     R::kNone,      0,  nullptr,               EpVmotionRestore,   false},
    {15, "im_scan_enqueue_baseline",   S::kMachine, B::kNone,     R::kNone,      0,  nullptr,               EpBaseline,         false},
    {16, "im_scan_enqueue_incremental",S::kMachine, B::kNone,     R::kNone,      0,  nullptr,               EpIncremental,      false},
    {17, "am_quarantine_file_restore", S::kMachine, B::kTextCopy, R::kNone,      0,  nullptr,               EpRestore,          false},
    {18, "am_recommendation_scan",     S::kMachine, B::kUtf8,     R::kText,      0,  nullptr,               EpRecommendation,   false},
    {19, "am_notify",                  S::kMachine, B::kRaw,      R::kNone,      0,  nullptr,               EpNotify,           false},
    {20, "am_set_sapscan_ability",     S::kGlobal,  B::kInt32,    R::kNone,      0,  nullptr,               EpSapscan,          false},
    {22, "am_get_metrics",             S::kGlobal,  B::kNone,     R::kXml,       0,  Make<CMetricsEvent>,   EpMetrics,          true},
    {23, "am_rts_schedule_check",      S::kGlobal,  B::kNone,     R::kNone,      0,  nullptr,               EpRtsScheduleCheck, false},
    {24, "ac_build_inventory",         S::kMachine, B::kRaw,      R::kNone,      0,  nullptr,               EpAcBuildInventory, false},
    {25, "ac_get_inventory",           S::kMachine, B::kRaw,      R::kTextNul,   0,  nullptr,               EpAcGetInventory,   false},
    {26, "ac_set_rulesets",            S::kMachine, B::kRaw,      R::kNone,      0,  nullptr,               EpAcRulesets,       false},
    {27, "ac_set_config",              S::kMachine, B::kRaw,      R::kNone,      0,  nullptr,               EpAcConfig,         false},
    {28, "ac_get_status",              S::kMachine, B::kRaw,      R::kRecord,    56, nullptr,               EpAcStatus,         false},
    {29, "ac_get_metrics",             S::kMachine, B::kNone,     R::kBytes,     0,  nullptr,               EpAcMetrics,        false},
    {30, "ac_check_running_process_status", S::kMachine, B::kRaw, R::kRecord,    8,  nullptr,               EpAcRunningProcess, false},
    {31, "am_get_sensor_indicator",    S::kGlobal,  B::kRaw,      R::kText,      0,  nullptr,               EpSensorIndicator,  false},
    {32, "am_get_sensor_activity",     S::kGlobal,  B::kRaw,      R::kText,      0,  nullptr,               EpSensorActivity,   false},
    {33, "am_stop_process",            S::kGlobal,  B::kNone,     R::kNone,      0,  nullptr,               EpStopProcess,      false},
    {34, "rtim_set_config",            S::kMachine, B::kRaw,      R::kNone,      0,  nullptr,               EpRtimConfig,       false},
    {35, "sensor_set_xdr_config",      S::kMachine, B::kRaw,      R::kNone,      0,  nullptr,               EpXdrConfig,        false},
    {36, "am_get_rts_topn_scanned_files", S::kGlobal, B::kRaw,    R::kNone,      0,  nullptr,               EpTopnFiles,        false},
    {37, "am_get_rts_topn_busy_process",  S::kGlobal, B::kRaw,    R::kNone,      0,  nullptr,               EpTopnProcess,      false},
    {38, "am_get_rts_topn_dir_path",   S::kGlobal,  B::kRaw,      R::kNone,      0,  nullptr,               EpTopnDir,          false},
    {39, "am_ipc_hang_test",           S::kGlobal,  B::kNone,     R::kNone,      0,  nullptr,               EpHangTest,         false},
    {40, "sensor_handle_command",      S::kGlobal,  B::kRaw,      R::kText,      0,  nullptr,               EpSensorCommand,    false},
    {41, "am_set_self_protection",     S::kGlobal,  B::kInt32,    R::kNone,      0,  nullptr,               EpSelfProtection,   false},
    {42, "im_build_baseline",          S::kMachine, B::kRaw,      R::kNone,      0,  nullptr,               EpImBaseline,       false},
    {43, "im_scan_for_changes",        S::kMachine, B::kRaw,      R::kNone,      0,  nullptr,               EpImScanChanges,    false},
    {44, "im_set_ruleset",             S::kMachine, B::kRaw,      R::kNone,      0,  nullptr,               EpImRuleset,        false},
    {45, "im_get_status",              S::kMachine, B::kRaw,      R::kRecord,    52, nullptr,               EpImStatus,         false},
    {46, "im_migrate_baseline",        S::kMachine, B::kRaw,      R::kNone,      0,  nullptr,               EpImMigrate,        false},
    {47, "im_get_baseline",            S::kMachine, B::kRaw,      R::kTextNul,   0,  nullptr,               EpImGetBaseline,    false},
    {48, "sap_get_status",             S::kGlobal,  B::kNone,     R::kTextOnSuccess, 0, nullptr,            EpSapStatus,        false},
    {49, "am_quarantine_file_delete",  S::kMachine, B::kTextCopy, R::kNone,      0,  nullptr,               EpDelete,           false},
};
// clang-format on
static_assert(sizeof kRows / sizeof kRows[0] == 48, "49 codes, 21 unlisted");

// Runs at compile time. Strictly rising codes also rule out duplicates, so do_rq_row can stop at
// its first match. Gaps are allowed: 22 directly after 20 passes.
constexpr bool RowsAscending() {
    for (size_t i = 1; i < sizeof kRows / sizeof kRows[0]; ++i)
        if (kRows[i].code <= kRows[i - 1].code || kRows[i].code > kHighestRequestCode)
            return false;
    return true;
}
static_assert(RowsAscending(), "rows in code order, none above the highest code");

// A copy up to the first NUL or the end, always terminated.
char *TextCopy(const char *body, uint32_t len) {
    // The body need not be terminated, so the search for a NUL stops at len. Five bytes "ab", NUL,
    // "cd" give n = 2 and a copy of three bytes; a null body gives an empty string.
    size_t n = body != nullptr ? strnlen(body, len) : 0;
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy == nullptr)
        return nullptr;
    if (n > 0)
        memcpy(copy, body, n);
    copy[n] = '\0';
    return copy;
}

// Called before the body's length is checked, so a body that is too short is still logged, with
// the value 0, and refused afterwards.
void LogSwitch(const RqRow &row, const char *body, uint32_t len) {
    int32_t value = 0;
    if (body != nullptr && len >= sizeof value)
        memcpy(&value, body, sizeof value);
    // Only rows 20 and 41 use the kInt32 form, hence the two-way choice. Another kInt32 row would
    // be logged as SELF_PROTECTION until it gets its own case here.
    const char *what = row.code == 20 ? "SAPSCAN_ABILITY" : "SELF_PROTECTION";
    // What glibc prints for %#p, spelled out so that the format stays checked.
    char valid[32] = "(nil)";
    if (body != nullptr)
        snprintf(valid, sizeof valid, "0x%" PRIxPTR, (uintptr_t)body);
    VESK_LOG(3, "[AMCMDIPC] do_rq(%s) -- set enable to (valid:%s), (enable:%d)", what, valid,
             value);
}

// Hands a reply buffer to the connection thread, or frees it when there is
// no slot for it.
void HandOver(char *buf, int32_t len, char **bin, int32_t *binLen) {
    // Both slots are needed, because a buffer without its length is no use to the caller. The
    // function has taken ownership by now, so it frees the buffer itself.
    if (bin == nullptr || binLen == nullptr) {
        free(buf);
        return;
    }
    // A buffer already in the slot is released first. The caller therefore has to start with *bin
    // either null or pointing at malloc'ed memory.
    free(*bin);
    *bin = buf;
    *binLen = buf != nullptr ? len : 0;
}

} // namespace

// Can stand as the entry of a row: it leaves the call untouched, so the request ends in -1 with no
// reply data.
int do_rq_pending(RqCall &) {
    return -1;
}

// Codes that are not in the table, such as 21, 0 or a negative one, run through the loop and give
// nullptr. A found row points into the constant table and stays valid for the life of the module.
const RqRow *do_rq_row(int32_t code) {
    for (const RqRow &row : kRows)
        if (row.code == code)
            return &row;
    return nullptr;
}

// Works in three stages: the body form fills the call, the entry point runs, the reply form moves
// its answer to text or to *bin. A body form that fails returns -1 before the entry point has run.
int do_rq_run(const RqRow &row, const KvAmRqHdr *hdr, const char *body, uint32_t len,
              std::string &text, char **bin, int32_t *binLen) {
    // Declared first, so it is destroyed last and logging stays off through parsing, the entry
    // point, the reply and the clean-up of the object.
    WxLogOff quiet;
    // From here on a null body stands for an empty one, and the forms below need to test the
    // pointer only.
    if (len == 0)
        body = nullptr;
    RqCall call;
    // Rows of global scope leave vmId null. For machine rows it points into the header, which has
    // to outlive the call.
    if (row.scope == RqScope::kMachine)
        call.vmId = hdr->vm_id;
    // The text copy and the object are held by owners, so the early returns below release them
    // too.
    std::unique_ptr<char, decltype(&free)> copy(nullptr, free);
    std::unique_ptr<XMLObject> object(row.make != nullptr ? row.make() : nullptr);
    call.object = object.get();

    switch (row.body) {
    case RqBody::kNone:
        break;
    case RqBody::kTextCopy:
        copy.reset(TextCopy(body, len));
        if (copy == nullptr)
            return -1;
        call.text = copy.get();
        break;
    case RqBody::kUtf8:
        // An empty body is accepted here: utf8 stays an empty string and the entry point still
        // runs.
        if (body != nullptr)
            call.utf8.assign(body, len);
        break;
    case RqBody::kRaw:
        // Passed without a copy or any check of the content; the entry point sees the connection's
        // own bytes and has to validate them itself.
        call.raw = body;
        call.rawLen = len;
        break;
    case RqBody::kInt32:
        LogSwitch(row, body, len);
        // Three bytes are refused; of a body longer than four, only the first four count.
        if (body == nullptr || len < sizeof call.value)
            return -1;
        // Copied rather than read through a cast pointer, because the body need not be aligned for
        // an int32_t.
        memcpy(&call.value, body, sizeof call.value);
        break;
    case RqBody::kXml:
        // A document that does not parse fills nothing: act on nothing.
        if (object == nullptr || body == nullptr || object->FromXML(body, len) != 0)
            return -1;
        // The unparsed bytes go along with the object because the two configuration entry points
        // store the document as it was received.
        call.raw = body;
        call.rawLen = len;
        break;
    }

    int result = row.entry(call);

    // Only kXml and kTextOnSuccess look at the result. The other forms pass on whatever the entry
    // point left, so a failed request can still carry a reply.
    switch (row.reply) {
    case RqReply::kNone:
        break;
    case RqReply::kXml:
        if (result == 0 && object != nullptr)
            object->PrintTo(text, 0, row.printFlag);
        break;
    case RqReply::kText:
        text += call.reply;
        break;
    case RqReply::kTextOnSuccess:
        if (result == 0)
            text += call.reply;
        break;
    case RqReply::kRecord:
        if (call.record != nullptr) {
            // The record states its own length at row.lenOffset, for instance at byte 8 for code
            // 30. If that field says 500 and the entry point reported 120, 120 is sent; if it
            // reported 0, the field is used as it stands.
            uint32_t recLen = 0;
            memcpy(&recLen, call.record + row.lenOffset, sizeof recLen);
            // A module's length field never makes the reply read past the
            // reply it gave (its size, when the entry point knows it).
            if (call.recordLen > 0 && recLen > (uint32_t)call.recordLen)
                recLen = (uint32_t)call.recordLen;
            HandOver(call.record, (int32_t)recLen, bin, binLen);
            // Ownership has moved to HandOver. Without this reset the free() at the end would
            // release the buffer a second time.
            call.record = nullptr;
        }
        break;
    case RqReply::kTextNul:
        if (call.record != nullptr) {
            // The closing NUL is part of the reply: "abc" is sent as four bytes.
            HandOver(call.record, (int32_t)strlen(call.record) + 1, bin, binLen);
            call.record = nullptr;
        }
        break;
    case RqReply::kBytes:
        // A buffer that comes with a length of 0 is not handed over; it stays in call.record and
        // is freed below.
        if (call.record != nullptr && call.recordLen > 0) {
            HandOver(call.record, call.recordLen, bin, binLen);
            call.record = nullptr;
        }
        break;
    }
    // Releases a record that no reply form took. After a hand-over the pointer is null and this
    // does nothing.
    free(call.record);
    return result;
}

int do_rq(const KvAmRqHdr *hdr, const char *body, uint32_t len, std::string &text, char **bin,
          int32_t *binLen) {
    // A code above the highest skips the search. Gaps and negative codes pass this test and are
    // caught by the lookup, so both kinds end in the same log line and -1.
    const RqRow *row = hdr->code > kHighestRequestCode ? nullptr : do_rq_row(hdr->code);
    if (row == nullptr) {
        // do_rq_run brings its own guard, but it is not reached on this path.
        WxLogOff quiet;
        VESK_LOG(3, "[AMCMDIPC] unexpected type code %d", hdr->code);
        return -1;
    }
    return do_rq_run(*row, hdr, body, len, text, bin, binLen);
}
