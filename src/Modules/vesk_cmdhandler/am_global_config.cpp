// The agent's global configuration to the framework's global record, and
// its application: thread-pool restart, agent version file, pattern update
// for changed bulwark lists, feature modules, worker count, the record to
// the dispatcher, the on-demand skip list and the health check.
#include "am_config_convert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "am_file_util.h"
#include "cmd_handler.h"
#include "module_mgr.h"
#include "scancache.h"
#include "vesk_agent_version.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vesk_prefix.h"
#include "vesk_tunables.h"
#include "vitals.h"

// Serialises the application of global and machine configurations.
std::mutex amConfigMutex;

namespace KvaPluginAm {

namespace {

// The tessel_enable value of the last configuration that reached this step. -1 differs from both 0
// and 1, the values a converted record can hold, so the first configuration always counts as a
// change.
std::atomic<int32_t> lastTesselEnable{-1};

// Ties a feature name in the configuration to its bit in the record's feature mask; feature_bits
// compares the whole name.
struct FeatureBit {
    const wchar_t *name;
    uint16_t bit;
};
constexpr FeatureBit kFeatureBits[] = {
    {L"AC", VESK_FEATURE_AC},   {L"AM", VESK_FEATURE_AM},         {L"DPI", VESK_FEATURE_DPI},
    {L"FW", VESK_FEATURE_FW},   {L"ICAP", VESK_FEATURE_ICAP},     {L"IM", VESK_FEATURE_IM},
    {L"LI", VESK_FEATURE_LI},   {L"RELAY", VESK_FEATURE_RELAY},   {L"SAP", VESK_FEATURE_SAP},
    {L"QLT", VESK_FEATURE_QLT}, {L"SENSOR", VESK_FEATURE_SENSOR},
};
// A new feature needs its row above and a new count here. An active feature without a row adds no
// bit to the record.
static_assert(sizeof kFeatureBits / sizeof kFeatureBits[0] == 11, "eleven feature names");

// Agent version file: compared on its first 128 bytes.
constexpr size_t kVersionCompareBytes = 128;

// Thrown while a record is being filled, to leave from any depth. convert_global_config catches it
// and frees the half-filled record, so it does not reach the callers of the conversion.
struct CopyFailed {};

// A null buffer becomes an empty string, since building a std::string from a null pointer is
// undefined.
std::string utf8(const wxString &text) {
    const wxScopedCharBuffer b = text.utf8_str();
    return b.data() != nullptr ? std::string(b.data(), b.length()) : std::string();
}

// Gives a record field its own malloc'ed copy and never returns null: an empty text becomes an
// allocated "" and a failed copy throws. The text is read as a C string, so anything after an
// embedded NUL is dropped.
char *dup_text(const wxString &text) {
    char *copy = strdup(utf8(text).c_str());
    if (copy == nullptr)
        throw CopyFailed{};
    return copy;
}

// User and password are copied only when there is a user name; a password on its own is ignored
// and auth_enable stays as it was. A throw between the copies leaves the proxy half filled, which
// is acceptable because the whole record is then freed.
void fill_proxy(vesk_proxy_config &p, const KvaCore::CProxyConfiguration &e, bool with_type) {
    p.enable = 1;
    if (with_type)
        p.proxy_word = e.m_type;
    p.port = e.m_port;
    p.addr = dup_text(e.m_address);
    if (!e.m_user.empty()) {
        p.auth_enable = 1;
        p.user = dup_text(e.m_user);
        p.pass = dup_text(e.m_password);
    }
}

// Fits the record's own release function to the void * signature of data_free. Plain free would
// lose the strings the record owns.
void free_record(void *record) {
    vesk_event_free_global_config(static_cast<vesk_global_config *>(record));
}

// Comes back without a payload attached here. Until data and data_free are set, the payload is
// still the caller's to free.
vesk_event *new_event(uint32_t dst, uint32_t src, uint32_t type) {
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr)
        return nullptr;
    ev->dst_id = dst;
    ev->src_id = src;
    ev->type = type;
    return ev;
}

// Converting is not free of side effects: besides the record this sets the scan cache sizes, the
// connection limit and the CPU label on the way. Those changes stay even when a later copy throws,
// or when am_set_global_config then stops at a changed thread pool mode.
void fill(vesk_global_config *g, const CAmGlobalConfig &cfg, int from_agent, int *list_changed,
          const std::string &list_dir) {
    g->conf_from_agent = from_agent;
    g->agent_hardening = cfg.m_agentHardening ? 1 : 0;
    g->agent_harden_password = dup_text(cfg.m_agentHardenPassword);
    g->kvn_guid = dup_text(cfg.m_kvnGUID);
    g->agent_guid = dup_text(cfg.m_agentGUID);
    g->database_key = dup_text(cfg.m_databaseKey);
    g->agent_version = dup_text(cfg.m_agentVersion);
    g->host_id = cfg.m_hostId;
    g->host_guid = dup_text(cfg.m_hostGuid);
    g->host_name = dup_text(cfg.m_hostName);
    g->tenant_id = cfg.m_tenantId;
    g->tenant_guid = dup_text(cfg.m_tenantGuid);
    g->tenant_name = dup_text(cfg.m_tenantName);
    g->company_id = dup_text(cfg.m_companyId);
    const CAmTESSELSetting &t = cfg.m_tesselSetting;
    g->global_server_enable = t.m_useGlobalScanServer ? 1 : 0;
    g->tessel_enable = t.m_lumaScanEnabled ? 1 : 0;
    // The name is copied only while the switch is on, so a server name left in the configuration
    // with the switch off does not reach the record.
    if (g->global_server_enable == 1 && !t.m_globalScanServer.empty()) {
        g->tessel_global_server = strdup(utf8(t.m_globalScanServer).c_str());
        if (g->tessel_global_server == nullptr) {
            VESK_LOG(2, "strdup() tessel_global_server failed\n");
            throw CopyFailed{};
        }
    }
    // An empty list returns 0 and is no error; a non-zero result means that an allocation failed,
    // and the whole conversion is given up.
    const int rc = parse_tessel_servers(g, utf8(t.m_lumaScanServers).c_str());
    if (rc != 0) {
        VESK_LOG(2, "convert_tessel_servers() failed: %d\n", rc);
        throw CopyFailed{};
    }
    const KvaCore::CProxyConfigurations &proxies = cfg.m_proxyConfigurations;
    // An id of 0 means no proxy. An id that is not in the list is logged and leaves the proxy
    // disabled, but the conversion goes on; the two other proxy ids below are treated the same
    // way.
    if (t.m_lumaScanProxyIDForGlobal != 0) {
        const KvaCore::CProxyConfiguration *e =
            find_idobject(proxies, t.m_lumaScanProxyIDForGlobal);
        if (e != nullptr) {
            g->proxy_enable = 1;
            g->proxy_port = e->m_port;
            g->proxy_addr = dup_text(e->m_address);
            if (!e->m_user.empty()) {
                g->proxy_auth_enable = 1;
                g->proxy_auth_user = dup_text(e->m_user);
                g->proxy_auth_pass = dup_text(e->m_password);
            }
        } else {
            VESK_LOG(3, "ERROR %s() invalid proxy setting", "convert_global_config");
        }
    }
    const CAmQuarantineSetting &q = cfg.m_quarantineSetting;
    g->max_quarantined_space_mb = q.m_maxQuarantinedSpaceMB;
    g->max_guest_quarantined_space_mb = q.m_maxGuestQuarantinedSpaceMB;
    g->max_quarantined_file_size_b = q.m_maxQuarantinedFileSizeBytes;
    const CAmScanLimitationSetting &l = cfg.m_scanLimitationSetting;
    g->max_file_scan_size_mb = static_cast<uint32_t>(l.m_maxFileScanSize);
    g->multi_thread_scan = l.m_multiThreadScan ? 1 : 0;
    g->multi_thread_scan_count = l.m_multiThreadScanCount;
    const CAmScanCacheSetting &sc = cfg.m_scanCacheSetting;
    // A negative capacity is no capacity: the cache's default (0).
    auto capacity = [](int32_t v) { return v > 0 ? static_cast<uint32_t>(v) : 0u; };
    // Filled by position, so the order here has to follow the members of scancache_config_s. A
    // configured -5 becomes 0, where a plain cast would ask for 4294967291 entries.
    const scancache_config_s sizes = {capacity(sc.m_maxEntriesIM), capacity(sc.m_maxEntriesAM),
                                      capacity(sc.m_maxEntriesAMRT)};
    scancache_cfg(&sizes);
    g->max_concurrent_scans = cfg.m_scanCacheSetting.m_maxConcurrentScans;
    g->disable_verify_peer = t.m_disableVerifyPeer ? 1 : 0;
    (void)convert_bulwark_list_config(cfg, list_dir, list_changed);
    const CAmScorraXSetting &x = cfg.m_scorraXSetting;
    g->scorrax_scan_enabled = x.m_scanEnabled ? 1 : 0;
    g->scorrax_assessment_mode = x.m_enableScorraxAssessmentMode ? 1 : 0;
    g->white_parent_process_enabled = x.m_whiteParentProcessEnabled ? 1 : 0;
    g->fetch_pattern_with_new_auid = x.m_fetchPatternWithNewAuid ? 1 : 0;
    g->wildcard_exclusion = cfg.m_enableWildcardExclusion ? 1 : 0;
    if (cfg.m_kvnProxyIDForGlobal != 0) {
        const KvaCore::CProxyConfiguration *e = find_idobject(proxies, cfg.m_kvnProxyIDForGlobal);
        if (e != nullptr)
            fill_proxy(g->kvn_proxy, *e, true);
        else
            VESK_LOG(3, "ERROR %s() invalid KVN proxy setting", "convert_global_config");
    }
    g->tally_server = dup_text(cfg.m_tallyServer);
    if (cfg.m_tallyProxyIDForGlobal != 0) {
        const KvaCore::CProxyConfiguration *e = find_idobject(proxies, cfg.m_tallyProxyIDForGlobal);
        if (e != nullptr)
            fill_proxy(g->tally_proxy, *e, true);
        else
            VESK_LOG(3, "ERROR %s() invalid proxy setting", "convert_global_config");
    }
    g->features = feature_bits(cfg.m_features);
    const CAmScanOptionSetting &o = cfg.m_scanOptionSetting;
    g->write_deferred_scan = o.m_enableWriteDeferredScan ? 1 : 0;
    g->im_realtime = cfg.m_enableImRealtime ? 1 : 0;
    g->container_file_on_access_scan = cfg.m_enableContainerFileOnAccessScan ? 1 : 0;
    // A zero limit would count every connection in service as hung: keep
    // the previous limit then.
    const int32_t limit = custom_ipc_conn_timeout != 0
                              ? static_cast<int32_t>(custom_ipc_conn_timeout)
                              : cfg.m_timeoutKvamCommandChannel;
    // A non-zero custom_ipc_conn_timeout overrides the configured value. With it at 0, a
    // configured 30 sets the limit to 30, while 0 or -5 leaves vesk_ipc_conn_timeout untouched.
    if (limit >= 1)
        vesk_ipc_conn_timeout = limit;
    // An unknown mode is replaced instead of failing the configuration: 0 here, -1 for the event
    // source below. The replaced value is also the one am_set_global_config checks for a mode
    // change.
    g->thread_pool_mode =
        vesk_thread_pool_mode_valid(cfg.m_threadPoolMode) ? cfg.m_threadPoolMode : 0;
    g->event_source_mode =
        vesk_event_source_mode_valid(cfg.m_eventSourceMode) ? cfg.m_eventSourceMode : -1;
    g->driver_fallback = cfg.m_enableDriverFallback ? 1 : 0;
    g->pattern_ring_paused = cfg.m_patternRingPaused ? 1 : 0;
    g->pyn_host_guid = dup_text(cfg.m_pynHostGUID);
    g->pyn_tenant_guid = dup_text(cfg.m_pynTenantGUID);
    g->pyn_inv_url = dup_text(cfg.m_pynInvUrl);
    g->pyn_hardcode_device_key = dup_text(cfg.m_pynHardcodeDeviceKey);
    g->pyn_device_key = dup_text(cfg.m_pynDeviceKey);
    g->pyn_backend_url = dup_text(cfg.m_pynBackendUrl);
    g->pyn_device_id = dup_text(cfg.m_pynDeviceID);
    g->pyn_server_key = dup_text(cfg.m_pynServerKey);
    const CFastTrackSetting &f = cfg.m_fastTrackSetting;
    g->fast_track_status = dup_text(f.m_status);
    g->fast_track_duration_second = f.m_durationSecond;
    g->fast_track_upload_interval_second = f.m_uploadIntervalSecond;
    g->fast_track_start_time = f.m_startTime;
    // The attribute is identified by the address of its member. One that was given but is empty
    // still takes the first branch and stores "" with level 1; only an absent one gets the "UL"
    // label, and then cpu_usage is not set.
    const bool has_cpu = cfg.AttributeWasParsed(&cfg.m_cpuUsage) || !cfg.m_cpuUsage.empty();
    if (has_cpu) {
        const std::string label = utf8(cfg.m_cpuUsage);
        g->cpu_usage = dup_text(cfg.m_cpuUsage);
        // Exact matches only: "EL" gives 3, "L" gives 2, and any other text, such as "el", gives
        // 1. The label set below keeps the text as it was given.
        g->cpu_usage_level = label == "EL" ? 3 : (label == "L" ? 2 : 1);
        cpu_label_set(label);
    } else {
        g->cpu_usage_level = 1;
        cpu_label_set("UL");
    }
    VESK_LOG(7, "copy global cpu usage to cpuLabel = %s ", cpu_label_get().c_str());
    g->skip_fs_types_rts = dup_text(o.m_skipFileSystemTypeListForRTScan);
    g->pyn_is_spc = cfg.m_pynIsSPC ? 1 : 0;
    g->sys_root_ca = dup_text(cfg.m_sysRootCA);
    g->hyper_sensitive_mode_enabled = cfg.m_hypersensitiveModeSetting.m_hyperSensitiveModeEnabled;
    g->suspicious_trigger_type = cfg.m_hypersensitiveModeSetting.m_suspiciousTriggerType;
    g->filter_driver_ver = dup_text(cfg.m_filterDriverVer);
    g->vfs_filter_driver_ver = dup_text(cfg.m_vfsFilterDriverVer);
    g->enable_auto_purge_quarantined_folder = q.m_enableAutoPurgeQuarantinedFolder ? 1 : 0;
}

// Rewrites the agent version file when it does not hold text; true when the
// agent must update its components.
bool agent_version_file_stale(const std::string &text) {
    const std::string path = VESKPrefix::GetInstance()->GetAgentVersionFilePath();
    std::string want(text.c_str(), text.size() + 1); // with its NUL
    bool same = false;
    // A file that cannot be opened leaves same at false, so it counts as stale and is written
    // anew.
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[kVersionCompareBytes];
        const size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        const size_t cmp = std::min(want.size(), kVersionCompareBytes);
        // For the text "1.2.3" want has 6 bytes: a file of exactly those 6 matches, while a
        // seventh byte makes n = 7 and the file stale. For a text of 200 characters the file must
        // hold at least 128 bytes, and what follows them is not compared.
        same = n >= cmp && memcmp(buf, want.data(), cmp) == 0 &&
               (n == want.size() || want.size() >= kVersionCompareBytes);
    }
    if (same)
        return false;
    const char *what = nullptr;
    // The outcome of the write does not change the answer. After a failure the file keeps its
    // previous content, so the next call finds it stale again and retries.
    if (replace_file(path + ".tmp", path, want.data(), want.size(), &what) != 0)
        VESK_LOG(3, "cmd_handler - write agent version file failed (%s)", what);
    return true;
}

void notify_num_workers(int32_t count) {
    // A count of 0 sends nothing, so the on-demand scanner is not told to run with no workers.
    if (count == 0) {
        VESK_LOG(6, "cmd_handler - %s() num_worker is zero. SKIP!", "notify_num_workers");
        return;
    }
    auto *payload = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (payload == nullptr) {
        VESK_LOG(2, "cmd_handler - %s() failed: %d", "notify_num_workers", -12);
        return;
    }
    *payload = static_cast<uint32_t>(count);
    vesk_event *ev =
        new_event(VESK_MODULE_ODSCAN, VESK_MODULE_CMD_HANDLER, VESK_EVENT_ODSCAN_SET_NUM_WORKERS);
    if (ev == nullptr) {
        // The event never took the payload, so it is freed here. Once data_free is set below, the
        // release does that, and a second free would corrupt the heap.
        free(payload);
        return;
    }
    ev->data = payload;
    ev->data_size = sizeof *payload;
    ev->data_free = free;
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
}

// The receiver can tell three cases apart: no attribute sends an event without data, an attribute
// that is empty or starts with ':' sends an empty text of size 1, and any other value goes out
// with its NUL, so that "nfs" has size 4.
void send_skip_list(const CAmGlobalConfig &cfg) {
    const CAmScanOptionSetting &o = cfg.m_scanOptionSetting;
    char *text = nullptr;
    if (o.AttributeWasParsed(&o.m_skipFileSystemTypeListForOnDemandScan)) {
        std::string v = utf8(o.m_skipFileSystemTypeListForOnDemandScan);
        if (v.empty() || v[0] == ':')
            v.clear();
        VESK_LOG(7, "SkipODSFileSystemType is '%s'", v.c_str());
        text = strdup(v.c_str());
        // Nothing is sent then, because an event without data would look like a missing attribute.
        if (text == nullptr)
            return;
    } else {
        VESK_LOG(7, "No SkipODSFileSystemType attribute");
    }
    vesk_event *ev = new_event(VESK_MODULE_RTSCAN, VESK_MODULE_CMD_HANDLER,
                               VESK_EVENT_RTSCAN_SKIP_ODS_FILE_SYSTEM);
    if (ev == nullptr) {
        free(text);
        return;
    }
    if (text != nullptr) {
        ev->data = text;
        ev->data_size = strlen(text) + 1;
        ev->data_free = free;
    }
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
}

} // namespace

// A linear search in which the first of several equal ids wins. The pointer leads into the list
// itself, so it is good only while the list lives unchanged.
const KvaCore::CProxyConfiguration *find_idobject(const KvaCore::CProxyConfigurations &list,
                                                  int32_t id) {
    for (size_t i = 0; i < list.Count(); ++i)
        if (list.At(i).m_id == id)
            return &list.At(i);
    return nullptr;
}

// Splits at commas without trimming: "a,b" gives two entries, "a,,b" three with an empty one in
// the middle, and "a," just one. A null or empty text returns 0 and leaves the record as it is.
int parse_tessel_servers(vesk_global_config *record, const char *servers) {
    if (servers == nullptr || *servers == '\0')
        return 0;
    int count = 1;
    for (const char *p = servers; *p != '\0'; ++p)
        if (*p == ',' && p[1] != '\0')
            ++count;
    // One slot more than there are entries; calloc leaves it null, so the array also ends in a
    // null pointer.
    auto **slots = static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
    if (slots == nullptr)
        return -1;
    int n = 0;
    const char *start = servers;
    for (;;) {
        const char *comma = strchr(start, ',');
        const size_t len = comma != nullptr ? static_cast<size_t>(comma - start) : strlen(start);
        slots[n] = strndup(start, len);
        if (slots[n] == nullptr) {
            // Frees the pieces copied so far. The record has not been touched yet, so a failure
            // leaves it as it was.
            for (int i = 0; i < n; ++i)
                free(slots[i]);
            free(slots);
            return -1;
        }
        ++n;
        // Has to follow the same rule as the count above, where a comma at the very end starts no
        // entry. Otherwise "a,", counted as 1, would write a second entry over the closing null
        // slot.
        if (comma == nullptr || comma[1] == '\0')
            break;
        start = comma + 1;
    }
    free(record->tessel_servers);
    record->tessel_servers = slots;
    record->n_tessel_server += n;
    return 0;
}

// Appends to names without clearing it, and passes on every active name, including those that have
// no row in kFeatureBits.
void get_active_features(const KvaCore::CFeatures &features, std::vector<std::string> &names) {
    for (size_t i = 0; i < features.Count(); ++i)
        if (features.At(i).IsActive())
            names.push_back(utf8(features.At(i).m_name));
}

// Inactive and unknown features add nothing, and a name listed twice does no harm, since the bits
// are ORed together.
uint16_t feature_bits(const KvaCore::CFeatures &features) {
    uint16_t bits = 0;
    for (size_t i = 0; i < features.Count(); ++i) {
        if (!features.At(i).IsActive())
            continue;
        for (const FeatureBit &f : kFeatureBits)
            if (features.At(i).m_name == f.name)
                bits |= f.bit;
    }
    return bits;
}

// The caller owns the returned record and must free it or hand it to an event. Null stands for
// every failed allocation, and no half-filled record is ever returned.
vesk_global_config *convert_global_config(const CAmGlobalConfig &cfg, int from_agent,
                                          int *list_changed, const std::string &list_dir) {
    vesk_global_config *g = vesk_event_new_global_config(0);
    if (g == nullptr) {
        VESK_LOG(2, "vesk_event_new_global_config() failed\n");
        return nullptr;
    }
    try {
        fill(g, cfg, from_agent, list_changed, list_dir);
    } catch (const CopyFailed &) {
        vesk_event_free_global_config(g);
        return nullptr;
    } catch (const std::bad_alloc &) {
        // The temporary strings built while filling can throw this too; the record is freed as for
        // a failed copy.
        vesk_event_free_global_config(g);
        return nullptr;
    }
    return g;
}

// Returns -1 when the command is refused, the conversion fails or the module is stopping; 0 when
// the configuration was applied or a thread pool mode change was announced instead.
// update_component is only ever set to 1, so the caller must initialise it.
int am_set_global_config(const CAmGlobalConfig &cfg, int *update_component, int from_agent) {
    if (!should_execute_ipc_command("am_set_global_config"))
        return -1;
    int list_changed = 0;
    vesk_global_config *g = convert_global_config(cfg, from_agent, &list_changed);
    if (g == nullptr)
        return -1;
    const int running = vesk_thread_pool_mode;
    // On a mode change none of the steps below run: the record is dropped, the core module is
    // notified and the command still returns 0.
    if (vesk_thread_pool_mode_changed(g->thread_pool_mode)) {
        VESK_LOG(2, "cmd_handler - Thread pool mode changed from %u to %u", (unsigned)running,
                 (unsigned)g->thread_pool_mode);
        if (vesk_event *ev = new_event(VESK_MODULE_CORE, VESK_MODULE_CMD_HANDLER,
                                       VESK_EVENT_CORE_THREAD_POOL_MODE_CHANGED)) {
            send_vesk_event_async(ev);
            VESK_LOG(2, "cmd_handler - send event for thread pool mode change successfully");
            vesk_event_release(ev);
        }
        vesk_event_free_global_config(g);
        return 0;
    }
    std::vector<std::string> features;
    {
        std::lock_guard<std::mutex> lock(amConfigMutex);
        // Points into the record, so it may be used only until the record is handed to the
        // dispatcher's event.
        const char *version = g->agent_version != nullptr ? g->agent_version : "";
        AgentVersion::GetInstance()->SetAgentVersion(version);
        if (update_component != nullptr) {
            std::string full;
            // When no full version string is available, the bare agent version is compared with
            // the file and written to it.
            if (!AgentVersion::GetInstance()->GetAgentFullVersionString(full))
                full = version;
            // The file is checked first and, when stale, rewritten; the tessel switch is looked at
            // only when the file was current. With a null update_component neither check runs and
            // the file is left alone.
            if (agent_version_file_stale(full))
                *update_component = 1;
            else if (g->tessel_enable != lastTesselEnable.load())
                *update_component = 1;
        }
        // Stored after the comparison above; the other way round a change would never be seen.
        lastTesselEnable = g->tessel_enable;
        if (list_changed)
            am_update_pattern();
        get_active_features(cfg.m_features, features);
        // Our stop runs under the manager lock and waits for this thread:
        // give the lock up once the module is stopping.
        if (!ModuleMgr::GetInstance()->ReactToActiveFeaturesUnless(
                features, [] { return am_cmd_handler_stop.load() != 0; })) {
            VESK_LOG(3, "cmd_handler - %s() stopping, not applied", "am_set_global_config");
            // No event has taken the record yet, so it is freed here. The version, the stored
            // tessel switch and a pattern update have already taken effect at this point.
            vesk_event_free_global_config(g);
            return -1;
        }
        // Has to come before the dispatch: the record belongs to the event afterwards and must not
        // be read once that event is released.
        notify_num_workers(g->max_concurrent_scans);
        if (vesk_event *ev = new_event(VESK_MODULE_DISPATCHER, VESK_MODULE_CMD_HANDLER,
                                       VESK_EVENT_DISPATCHER_GLOBAL_CONFIG)) {
            ev->data = g;
            ev->data_size = sizeof *g;
            ev->data_free = free_record;
            send_vesk_event_sync(ev);
            vesk_event_release(ev);
        } else {
            // Without an event the record is still owned here. The remaining steps go on and the
            // command returns 0.
            vesk_event_free_global_config(g);
        }
        // Works from cfg and not from the record, which may be gone by now.
        send_skip_list(cfg);
    }
    // Placed after the locked block, so the health check runs without holding amConfigMutex.
    DoHealthCheck();
    VESK_LOG(2, "cmd_handler - %s()", "am_set_global_config");
    return 0;
}

// Brings back the state at process start, so that the next configuration counts as a tessel change
// again.
void am_global_config_reset_for_test() {
    lastTesselEnable = -1;
}

} // namespace KvaPluginAm
