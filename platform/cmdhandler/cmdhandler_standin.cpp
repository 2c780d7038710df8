// The command-handler stand-in (module 0x132000): what scan control relies
// on the command handler for, and nothing of its link to the daemon. It
// traces its operations like the probes ("probe-00132000.trace" and
// "probes.trace") and prints what it is asked to print on standard output.
//
// At start it reads its fixture from the working folder ("cmdhandler.cfg",
// or fixture=<name> in its arguments), writes "./amgblcfg.xml", the agent
// version file and the two bulwark lists, and registers 0x11900c and
// 0x119016 with the dispatcher. On 0x11900c it wakes its replay thread,
// which waits (lock-free, bounded) until scan control is started and the
// host has announced state-ready (every module started), and then
// sends the global configuration (0x11900d) and every machine configuration
// (0x11900e), built fresh from the fixture with the records' allocators.
//
// Fixture: one item a line, '#' starts a comment, words split by blanks.
//   agent_version A.B.C.D
//   global FIELD VALUE          a field of the global configuration
//   vm UUID N                   a machine with N scan configurations
//   config I FIELD VALUE        a field of configuration I of the last machine
//   assign ss|ms I              the scheduled or manual scan's configuration
//   assign rts I [FROM TO]      the real-time configuration of the hours FROM..TO
//                               (all 168 when left out)
//   bulwark cdf|udf CRC ACTION SHA1 NAME [SOURCE [EXPIRE]]
//                               CRC in hex, SHA1 as 40 hex digits, NAME at
//                               most 16 characters
//   scancache cfg IM AM AM_RT   the result caches' capacities (0: 100000)
//   scancache policy TENANT POLICY EXPIRY_S USE_USN INCLUDES EXCLUDES
//                               a cache policy; the pattern lists are
//                               comma-separated, "-" for an empty list
//   scancache vm UUID KIND POLICY TENANT TEXT
//                               a machine's cache configuration of KIND 0..3;
//                               TEXT takes the rest of the line
//   The scan-cache settings are applied at each replay, before the global
//   configuration is sent: capacities, then policies, then machines.
// Fields not named keep the records' defaults; the names are in the tables
// below. A text field takes the rest of its line.
//
// Host commands (kv_am: send 132000:ID sync [text=WORD]), ids of its own:
//   0x132101 text=ITEM_ID      restore a quarantined item (0x47d009)
//   0x132102 text=UUID/ITEM_ID delete a machine's quarantined item (0x47d011)
//   0x132103                   replay the configurations again
//   0x132104 text=NAME         read another fixture from the working folder
//                              (a plain name), write its files, replay it
//   0x132105                   print the counts
//   0x132106 text=N            wait (at most 10 s) until N replays are done,
//                              then print the counts
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "EventDispatch.h"
#include "module_mgr.h"
#include "probe_trace.h"
#include "scancache.h"
#include "vesk_am_config.h"
#include "vesk_cmdhandler.h"
#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_file.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vesk_module.h"
#include "vesk_prefix.h"
#include "vesk_scan_result.h"

namespace {

constexpr uint32_t kModule = VESK_MODULE_CMD_HANDLER;

// Host commands: numbers that the command handler's own events do not use.
enum Command : uint32_t {
    kCmdRestore = kModule + 0x101,
    kCmdDelete = kModule + 0x102,
    kCmdReplay = kModule + 0x103,
    kCmdSwapFixture = kModule + 0x104,
    kCmdCounts = kModule + 0x105,
    kCmdAwaitReplays = kModule + 0x106,
};

constexpr uint32_t kRestoreEvent = VESK_MODULE_SCANENGINE + 0x009;
constexpr uint32_t kDeleteEvent = VESK_MODULE_SCANENGINE + 0x011;
constexpr const char *kDefaultFixture = "cmdhandler.cfg";

// How long the replay waits for scan control to be started and the host ready.
constexpr auto kStartedWait = std::chrono::seconds(10);
constexpr auto kStartedPoll = std::chrono::milliseconds(1);

#define Trace(...) ProbeTrace(kModule, __VA_ARGS__)

enum class Kind { kI32, kU32, kI16, kU16, kI8, kU8, kText };

struct Field {
    const char *name;
    Kind kind;
    size_t offset;
};

#define F(rec, kind, name)                                                                         \
    { #name, Kind::kind, offsetof(rec, name) }
constexpr Field kGlobalFields[] = {
    F(vesk_global_config, kI32, tessel_enable),
    F(vesk_global_config, kI32, max_quarantined_space_mb),
    F(vesk_global_config, kI32, max_guest_quarantined_space_mb),
    F(vesk_global_config, kI32, max_quarantined_file_size_b),
    F(vesk_global_config, kU32, max_file_scan_size_mb),
    F(vesk_global_config, kI32, max_concurrent_scans),
    F(vesk_global_config, kI32, conf_from_agent),
    F(vesk_global_config, kI32, scorrax_scan_enabled),
    F(vesk_global_config, kI32, scorrax_assessment_mode),
    F(vesk_global_config, kI32, white_parent_process_enabled),
    F(vesk_global_config, kText, agent_version),
    F(vesk_global_config, kI32, thread_pool_mode),
    F(vesk_global_config, kI32, wildcard_exclusion),
    F(vesk_global_config, kI32, enable_auto_purge_quarantined_folder),
    F(vesk_global_config, kI32, hyper_sensitive_mode_enabled),
    F(vesk_global_config, kI32, suspicious_trigger_type),
    F(vesk_global_config, kText, host_name),
    F(vesk_global_config, kU16, features),
    F(vesk_global_config, kI32, write_deferred_scan),
    F(vesk_global_config, kI32, cpu_usage_level),
};
static_assert(sizeof kGlobalFields / sizeof kGlobalFields[0] == 20, "global fields");

constexpr Field kConfigFields[] = {
    F(vesk_am_config, kI32, config_id),
    F(vesk_am_config, kI8, list_allow_blank_item),
    F(vesk_am_config, kText, extlist_ProcessExclude),
    F(vesk_am_config, kText, extlist_ProcessBlock),
    F(vesk_am_config, kText, extlist_Process),
    F(vesk_am_config, kText, scan_dir_list),
    F(vesk_am_config, kText, exception_file_list),
    F(vesk_am_config, kText, exception_dir_list),
    F(vesk_am_config, kText, exception_proc_list),
    F(vesk_am_config, kI32, exception_proc_wildcard_enabled),
    F(vesk_am_config, kU32, flags),
    F(vesk_am_config, kI32, scanlayer_decompress),
    F(vesk_am_config, kI32, extract_file_count),
    F(vesk_am_config, kI32, extract_file_size),
    F(vesk_am_config, kI32, cfg_spyware),
    F(vesk_am_config, kI16, action_1st),
    F(vesk_am_config, kI16, action_2nd),
    F(vesk_am_config, kI32, list_flags),
    F(vesk_am_config, kI32, scan_mode),
    F(vesk_am_config, kText, mime_typelist_ProcessExclude),
    F(vesk_am_config, kText, mime_typelist_ProcessBlock),
    F(vesk_am_config, kI32, cfg_ombra_aggressive_level),
    F(vesk_am_config, kText, ombra_rule_exclusion),
    F(vesk_am_config, kU8, hash_flags),
};
static_assert(sizeof kConfigFields / sizeof kConfigFields[0] == 24, "config fields");
#undef F

struct Setting {
    const Field *field;
    std::string value;
};

struct VmFixture {
    std::string uuid;
    int n_config = 0;
    std::vector<std::vector<Setting>> configs;
    int ss = -1, ms = -1;
    int8_t rts[VESK_HOURS_PER_WEEK];
};

struct CachePolicy {
    uint32_t tenant, policy, expiry_secs;
    int use_usn;
    std::string includes, excludes;
};

struct CacheVm {
    std::string uuid;
    scancache_type_t kind;
    uint32_t policy, tenant;
    std::string text;
};

struct Fixture {
    std::string agent_version;
    bool cache_sizes_set = false;
    scancache_config_s cache_sizes{};
    std::vector<CachePolicy> cache_policies;
    std::vector<CacheVm> cache_vms;
    std::vector<Setting> global;
    std::vector<VmFixture> vms;
    std::vector<vesk_bulwark_entry> cdf, udf;
};

const Field *FindField(const Field *table, size_t n, const std::string &name) {
    for (size_t i = 0; i < n; ++i)
        if (name == table[i].name)
            return &table[i];
    return nullptr;
}

std::vector<std::string> Words(const std::string &line) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = line.find_first_not_of(" \t\r", pos)) != std::string::npos) {
        size_t end = line.find_first_of(" \t\r", pos);
        out.push_back(line.substr(pos, end == std::string::npos ? end : end - pos));
        pos = end;
    }
    return out;
}

bool ParseLong(const std::string &text, int base, long long lo, long long hi, long long &out) {
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool ValidValue(const Field &f, const std::string &value) {
    long long v = 0;
    switch (f.kind) {
    case Kind::kI32:
        return ParseLong(value, 0, INT32_MIN, INT32_MAX, v);
    case Kind::kU32:
        return ParseLong(value, 0, 0, UINT32_MAX, v);
    case Kind::kI16:
        return ParseLong(value, 0, INT16_MIN, INT16_MAX, v);
    case Kind::kU16:
        return ParseLong(value, 0, 0, UINT16_MAX, v);
    case Kind::kI8:
        return ParseLong(value, 0, INT8_MIN, INT8_MAX, v);
    case Kind::kU8:
        return ParseLong(value, 0, 0, UINT8_MAX, v);
    case Kind::kText:
        return true;
    }
    return false;
}

// The rest of the line after `skip` words: a text value keeps its blanks.
std::string RestAfter(const std::string &line, int skip) {
    size_t pos = 0;
    for (int i = 0; i < skip; ++i) {
        pos = line.find_first_not_of(" \t", pos);
        pos = line.find_first_of(" \t", pos);
    }
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos)
        return "";
    size_t end = line.find_last_not_of(" \t\r");
    return line.substr(pos, end + 1 - pos);
}

bool ParseHexBytes(const std::string &text, uint8_t *out, size_t n) {
    if (text.size() != 2 * n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        int hi = g_ascii_xdigit_value(text[2 * i]), lo = g_ascii_xdigit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return true;
}

bool ParseBulwark(const std::vector<std::string> &w, Fixture &fx, std::string &why) {
    if (w.size() < 6 || w.size() > 8 || (w[1] != "cdf" && w[1] != "udf")) {
        why = "bulwark cdf|udf CRC ACTION SHA1 NAME [SOURCE [EXPIRE]]";
        return false;
    }
    vesk_bulwark_entry e;
    memset(&e, 0, sizeof e);
    long long crc = 0, action = 0, source = w[1] == "cdf" ? 0 : 1, expire = 0;
    if (!ParseLong(w[2], 16, 0, UINT32_MAX, crc) || !ParseLong(w[3], 0, 0, UINT32_MAX, action) ||
        !ParseHexBytes(w[4], e.sha1, sizeof e.sha1) || w[5].size() >= sizeof e.rule_name ||
        (w.size() > 6 && !ParseLong(w[6], 0, 0, UINT32_MAX, source)) ||
        (w.size() > 7 && !ParseLong(w[7], 0, INT64_MIN, INT64_MAX, expire))) {
        why = "bad bulwark entry";
        return false;
    }
    e.filter_crc = (uint32_t)crc;
    e.action = (uint32_t)action;
    e.source_type = (uint32_t)source;
    e.expire_time = expire;
    memcpy(e.rule_name, w[5].data(), w[5].size());
    (w[1] == "cdf" ? fx.cdf : fx.udf).push_back(e);
    return true;
}

bool ParseCacheLine(const std::vector<std::string> &w, const std::string &line, Fixture &fx,
                    std::string &why) {
    long long a = 0, b = 0, c = 0, d = 0;
    if (w.size() == 5 && w[1] == "cfg") {
        if (!ParseLong(w[2], 0, 0, UINT32_MAX, a) || !ParseLong(w[3], 0, 0, UINT32_MAX, b) ||
            !ParseLong(w[4], 0, 0, UINT32_MAX, c)) {
            why = "scancache cfg IM AM AM_RT (three capacities)";
            return false;
        }
        fx.cache_sizes_set = true;
        fx.cache_sizes = {(uint32_t)a, (uint32_t)b, (uint32_t)c};
        return true;
    }
    if (w.size() == 8 && w[1] == "policy") {
        if (!ParseLong(w[2], 0, 0, UINT32_MAX, a) || !ParseLong(w[3], 0, 0, UINT32_MAX, b) ||
            !ParseLong(w[4], 0, 0, UINT32_MAX, c) || !ParseLong(w[5], 0, 0, 1, d)) {
            why = "scancache policy TENANT POLICY EXPIRY_S USE_USN INCLUDES EXCLUDES";
            return false;
        }
        fx.cache_policies.push_back({(uint32_t)a, (uint32_t)b, (uint32_t)c, (int)d,
                                     w[6] == "-" ? std::string() : w[6],
                                     w[7] == "-" ? std::string() : w[7]});
        return true;
    }
    if (w.size() >= 7 && w[1] == "vm") {
        if (w[2].size() >= VESK_UUID_LEN || !ParseLong(w[3], 10, 0, 3, a) ||
            !ParseLong(w[4], 0, 0, UINT32_MAX, b) || !ParseLong(w[5], 0, 0, UINT32_MAX, c)) {
            why = "scancache vm UUID KIND(0..3) POLICY TENANT TEXT";
            return false;
        }
        fx.cache_vms.push_back(
            {w[2], (scancache_type_t)a, (uint32_t)b, (uint32_t)c, RestAfter(line, 6)});
        return true;
    }
    why = "unknown scancache line";
    return false;
}

bool ParseLine(const std::string &line, Fixture &fx, std::string &why) {
    std::vector<std::string> w = Words(line);
    if (w.empty() || w[0][0] == '#')
        return true;
    const std::string &what = w[0];
    if (what == "agent_version" && w.size() == 2) {
        fx.agent_version = w[1];
        return true;
    }
    if (what == "scancache" && w.size() >= 2)
        return ParseCacheLine(w, line, fx, why);
    if (what == "global" && w.size() >= 2) {
        const Field *f = FindField(kGlobalFields, G_N_ELEMENTS(kGlobalFields), w[1]);
        std::string value = RestAfter(line, 2);
        if (f == nullptr || !ValidValue(*f, value)) {
            why = "unknown global field or bad value";
            return false;
        }
        fx.global.push_back({f, value});
        return true;
    }
    if (what == "vm" && w.size() == 3) {
        long long n = 0;
        if (w[1].empty() || w[1].size() >= VESK_UUID_LEN || !ParseLong(w[2], 10, 0, 127, n)) {
            why = "vm UUID N (a uuid of at most 47 characters, 0..127 configurations)";
            return false;
        }
        VmFixture vm;
        vm.uuid = w[1];
        vm.n_config = (int)n;
        vm.configs.resize((size_t)n);
        memset(vm.rts, 0xff, sizeof vm.rts);
        fx.vms.push_back(vm);
        return true;
    }
    if (fx.vms.empty() && (what == "config" || what == "assign")) {
        why = "no vm line before it";
        return false;
    }
    if (what == "config" && w.size() >= 3) {
        VmFixture &vm = fx.vms.back();
        long long i = 0;
        const Field *f = FindField(kConfigFields, G_N_ELEMENTS(kConfigFields), w[2]);
        std::string value = RestAfter(line, 3);
        if (!ParseLong(w[1], 10, 0, vm.n_config - 1, i) || f == nullptr || !ValidValue(*f, value)) {
            why = "config I FIELD VALUE: bad index, field or value";
            return false;
        }
        vm.configs[(size_t)i].push_back({f, value});
        return true;
    }
    if (what == "assign" && w.size() >= 3) {
        VmFixture &vm = fx.vms.back();
        long long i = 0, from = 0, to = VESK_HOURS_PER_WEEK - 1;
        bool ok = ParseLong(w[2], 10, -1, vm.n_config - 1, i);
        if (ok && w[1] == "rts" && w.size() == 5)
            ok = ParseLong(w[3], 10, 0, VESK_HOURS_PER_WEEK - 1, from) &&
                 ParseLong(w[4], 10, from, VESK_HOURS_PER_WEEK - 1, to);
        else if (ok)
            ok = w.size() == 3 && (w[1] == "rts" || w[1] == "ss" || w[1] == "ms");
        if (!ok) {
            why = "assign ss|ms I, or assign rts I [FROM TO]";
            return false;
        }
        if (w[1] == "ss")
            vm.ss = (int)i;
        else if (w[1] == "ms")
            vm.ms = (int)i;
        else
            for (long long h = from; h <= to; ++h)
                vm.rts[h] = (int8_t)i;
        return true;
    }
    if (what == "bulwark")
        return ParseBulwark(w, fx, why);
    why = "unknown item";
    return false;
}

bool ReadFixture(const std::string &name, Fixture &fx) {
    std::string text;
    if (!vesk_read_regular(name.c_str(), 1 << 20, text)) {
        VESK_LOG(3, "[CMDHANDLER] cannot read the fixture %s", name.c_str());
        return false;
    }
    Fixture out;
    size_t pos = 0;
    int lineno = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++lineno;
        std::string why;
        if (!ParseLine(line, out, why)) {
            VESK_LOG(3, "[CMDHANDLER] %s:%d: %s", name.c_str(), lineno, why.c_str());
            return false;
        }
    }
    fx = std::move(out);
    return true;
}

bool SetField(void *record, const Setting &s) {
    char *at = static_cast<char *>(record) + s.field->offset;
    long long v = 0;
    switch (s.field->kind) {
    case Kind::kI32:
        ParseLong(s.value, 0, INT32_MIN, INT32_MAX, v);
        *reinterpret_cast<int32_t *>(at) = (int32_t)v;
        return true;
    case Kind::kU32:
        ParseLong(s.value, 0, 0, UINT32_MAX, v);
        *reinterpret_cast<uint32_t *>(at) = (uint32_t)v;
        return true;
    case Kind::kI16:
        ParseLong(s.value, 0, INT16_MIN, INT16_MAX, v);
        *reinterpret_cast<int16_t *>(at) = (int16_t)v;
        return true;
    case Kind::kU16:
        ParseLong(s.value, 0, 0, UINT16_MAX, v);
        *reinterpret_cast<uint16_t *>(at) = (uint16_t)v;
        return true;
    case Kind::kI8:
        ParseLong(s.value, 0, INT8_MIN, INT8_MAX, v);
        *reinterpret_cast<int8_t *>(at) = (int8_t)v;
        return true;
    case Kind::kU8:
        ParseLong(s.value, 0, 0, UINT8_MAX, v);
        *reinterpret_cast<uint8_t *>(at) = (uint8_t)v;
        return true;
    case Kind::kText: {
        char **slot = reinterpret_cast<char **>(at);
        char *copy = strdup(s.value.c_str());
        if (copy == nullptr)
            return false;
        free(*slot);
        *slot = copy;
        return true;
    }
    }
    return false;
}

vesk_global_config *NewGlobal(const Fixture &fx) {
    vesk_global_config *gc = vesk_event_new_global_config(0);
    if (gc == nullptr)
        return nullptr;
    for (const Setting &s : fx.global)
        if (!SetField(gc, s)) {
            vesk_event_free_global_config(gc);
            return nullptr;
        }
    return gc;
}

vesk_vm_config *NewVm(const VmFixture &f) {
    vesk_vm_config *vm = vesk_event_new_vm_config(f.uuid.c_str(), f.n_config);
    if (vm == nullptr)
        return nullptr;
    bool ok = true;
    for (int i = 0; ok && i < f.n_config; ++i) {
        vm->am_config[i] = vesk_event_new_am_config();
        ok = vm->am_config[i] != nullptr;
        for (const Setting &s : f.configs[(size_t)i])
            ok = ok && SetField(vm->am_config[i], s);
    }
    if (!ok) {
        vesk_event_free_vm_config(vm);
        return nullptr;
    }
    vm->am_assignment.ss_idx = (int8_t)f.ss;
    vm->am_assignment.ms_idx = (int8_t)f.ms;
    memcpy(vm->am_assignment.rts_idx, f.rts, sizeof f.rts);
    return vm;
}

// Replaces `path` whole: a temporary file beside it, fsync, rename.
bool ReplaceFile(const std::string &path, const void *data, size_t size) {
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) {
        VESK_LOG(3, "[CMDHANDLER] cannot create a file beside %s: %s", path.c_str(),
                 strerror(errno));
        return false;
    }
    const char *p = static_cast<const char *>(data);
    size_t left = size;
    bool ok = fchmod(fd, 0644) == 0;
    while (ok && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        p += ok ? n : 0;
        left -= ok ? (size_t)n : 0;
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        VESK_LOG(3, "[CMDHANDLER] writing %s failed: %s", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
    return ok;
}

bool WriteBulwark(const char *name, const std::vector<vesk_bulwark_entry> &entries) {
    if (entries.empty()) {
        // No rules of that kind: no file, as the command handler leaves it.
        if (unlink(name) != 0 && errno != ENOENT)
            return false;
        Trace("removed %s", name);
        return true;
    }
    int32_t count = (int32_t)entries.size();
    std::string bytes(reinterpret_cast<const char *>(&count), sizeof count);
    bytes.append(reinterpret_cast<const char *>(entries.data()),
                 entries.size() * sizeof(vesk_bulwark_entry));
    if (!ReplaceFile(name, bytes.data(), bytes.size()))
        return false;
    Trace("wrote %s count=%d", name, count);
    return true;
}

bool WriteFiles(const Fixture &fx) {
    int mode = 0;
    for (const Setting &s : fx.global)
        if (strcmp(s.field->name, "thread_pool_mode") == 0)
            mode = atoi(s.value.c_str());
    char xml[128];
    int n = snprintf(xml, sizeof xml,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<AmGlobalConfig threadPoolMode=\"%d\"/>\n",
                     mode);
    bool ok = ReplaceFile("./amgblcfg.xml", xml, (size_t)n);
    if (ok)
        Trace("wrote ./amgblcfg.xml threadPoolMode=%d", mode);
    if (!fx.agent_version.empty()) {
        std::string path = VESKPrefix::GetInstance()->GetAgentVersionFilePath();
        std::string text = fx.agent_version + "\n";
        bool written = ReplaceFile(path, text.data(), text.size());
        if (written)
            Trace("wrote the agent version file %s", fx.agent_version.c_str());
        ok = written && ok;
    }
    ok = WriteBulwark(VESK_BULWARK_CDF_FILE, fx.cdf) && ok;
    ok = WriteBulwark(VESK_BULWARK_UDF_FILE, fx.udf) && ok;
    return ok;
}

struct Standin {
    std::string fixture_name = kDefaultFixture;

    std::mutex mu; // guards the members up to `thread`
    std::condition_variable cv;
    Fixture fixture;
    unsigned replays_asked = 0;
    bool stopping = false;
    std::thread thread;

    std::atomic<unsigned> loaded{0}, state_ready{0}, replays{0}, globals{0}, machines{0};
    std::atomic<unsigned> results{0}, detections{0}, qtn_full{0}, commands{0};
};

void FreeGlobal(void *p) {
    vesk_event_free_global_config(static_cast<vesk_global_config *>(p));
}

void FreeVm(void *p) {
    vesk_event_free_vm_config(static_cast<vesk_vm_config *>(p));
}

void SendToDispatcher(uint32_t type, void *data, size_t size, vesk_free_func data_free) {
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr) {
        data_free(data);
        return;
    }
    ev->dst_id = VESK_MODULE_DISPATCHER;
    ev->src_id = kModule;
    ev->type = type;
    ev->data = data;
    ev->data_size = size;
    ev->data_free = data_free;
    // Synchronous: the dispatcher hands it on in this thread, so the
    // machines always follow the global configuration.
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
}

// Waits until scan control is started and the host has announced state-ready,
// without the manager lock: the replay runs on this module's own thread,
// which its stop joins. Scan control announces itself while the host still
// starts the modules after it, and one that is not started yet (real-time
// scan) would miss the configurations. False when the module stops.
bool WaitReadyForReplay(Standin *s, std::unique_lock<std::mutex> &lock) {
    auto deadline = std::chrono::steady_clock::now() + kStartedWait;
    while (!s->stopping) {
        if (ModuleMgr::GetInstance()->IsModuleStartedNoLock(VESK_MODULE_SCANENGINE) &&
            s->state_ready.load() > 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            VESK_LOG(3,
                     "[CMDHANDLER] module 0x%08x not started or host not ready after %lld s, "
                     "replaying anyway",
                     (unsigned)VESK_MODULE_SCANENGINE, (long long)kStartedWait.count());
            Trace("replay: scan control not started or host not ready in time");
            return true;
        }
        s->cv.wait_for(lock, kStartedPoll);
    }
    return false;
}

// What the command handler tells the scan-result cache at each replay.
void ApplyCacheSettings(const Fixture &fx) {
    if (fx.cache_sizes_set)
        scancache_cfg(&fx.cache_sizes);
    for (const CachePolicy &p : fx.cache_policies)
        scancache_policy_set(p.tenant, p.policy, p.expiry_secs, p.use_usn, p.includes.c_str(),
                             p.excludes.c_str());
    for (const CacheVm &v : fx.cache_vms)
        scancache_vm_cfg_set(v.uuid.c_str(), v.kind, v.policy, v.tenant, v.text.c_str());
    Trace("scan cache: sizes=%d policies=%zu machines=%zu", fx.cache_sizes_set ? 1 : 0,
          fx.cache_policies.size(), fx.cache_vms.size());
}

void ReplayThread(Standin *s) {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
        s->cv.wait(lock, [s] { return s->stopping || s->replays_asked > 0; });
        if (s->stopping)
            return;
        s->replays_asked--;
        if (!WaitReadyForReplay(s, lock))
            return;
        Fixture fx = s->fixture; // replayed without the lock
        lock.unlock();
        ApplyCacheSettings(fx);
        Trace("replay global then %zu machine(s)", fx.vms.size());
        if (vesk_global_config *gc = NewGlobal(fx)) {
            SendToDispatcher(VESK_EVENT_DISPATCHER_GLOBAL_CONFIG, gc, sizeof *gc, FreeGlobal);
            s->globals++;
        }
        for (const VmFixture &f : fx.vms) {
            if (vesk_vm_config *vm = NewVm(f)) {
                SendToDispatcher(VESK_EVENT_DISPATCHER_VM_CONFIG, vm, sizeof *vm, FreeVm);
                s->machines++;
            }
        }
        lock.lock();
        s->replays++;
        s->cv.notify_all();
    }
}

void AskReplay(Standin *s) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->replays_asked++;
    s->cv.notify_all();
}

void PrintScanResult(Standin *s, const vesk_scan_result *r) {
    s->results++;
    if (r == nullptr || r->virus_info_head == nullptr)
        return; // no detection: nothing for the agent
    // The file's own actions; a detection's pair is filled only for the
    // members of an archive that were acted on one by one.
    printf("cmdhandler: report target=%s act_1st=%u/%d act_2nd=%u/%d quarantine=%s\n",
           r->target != nullptr ? r->target : "", r->act_1st, r->act_1st_error_code, r->act_2nd,
           r->act_2nd_error_code, r->quarantine_info != nullptr ? r->quarantine_info : "-");
    for (const vesk_scan_virus_info *v = r->virus_info_head; v != nullptr; v = v->next) {
        s->detections++;
        printf("cmdhandler: detection target=%s layer=%s name=%.*s result_code=%u act_1st=%u/%d "
               "act_2nd=%u/%d quarantine=%s\n",
               r->target != nullptr ? r->target : "",
               v->inner_name != nullptr ? v->inner_name : "-", (int)sizeof v->name, v->name,
               v->result_code, v->act_1st, v->act_1st_error_code, v->act_2nd, v->act_2nd_error_code,
               r->quarantine_info != nullptr ? r->quarantine_info : "-");
    }
    fflush(stdout);
}

void PrintQtnFull(Standin *s, const vesk_event *ev) {
    s->qtn_full++;
    if (ev->data == nullptr || ev->data_size < sizeof(vesk_qtn_full_t)) {
        printf("cmdhandler: quarantine full without its record\n");
        fflush(stdout);
        return;
    }
    const auto *q = static_cast<const vesk_qtn_full_t *>(ev->data);
    printf("cmdhandler: quarantine full vm=%.*s flag=%d used_kb=%llu limit_mb=%llu "
           "file_size=%llu\n",
           (int)strnlen(q->vm_uuid, sizeof q->vm_uuid), q->vm_uuid, q->flag,
           (unsigned long long)q->used_kb, (unsigned long long)q->limit_mb,
           (unsigned long long)q->file_size);
    fflush(stdout);
}

const char *TextPayload(const vesk_event *ev) {
    const char *t = static_cast<const char *>(ev->data);
    if (t == nullptr || ev->data_size == 0 || memchr(t, '\0', ev->data_size) == nullptr)
        return nullptr;
    return t;
}

// Sends a quarantine request to scan control and prints its 4-byte answer.
void QuarantineRequest(uint32_t type, const std::string &text) {
    vesk_event *ev = vesk_event_alloc(0);
    char *payload = strdup(text.c_str());
    if (ev == nullptr || payload == nullptr) {
        free(payload);
        if (ev != nullptr)
            vesk_event_release(ev);
        return;
    }
    ev->dst_id = VESK_MODULE_SCANENGINE;
    ev->src_id = kModule;
    ev->type = type;
    ev->data = payload;
    ev->data_size = text.size() + 1;
    send_vesk_event_sync(ev);
    if (ev->result != nullptr && ev->result_size == sizeof(int32_t))
        printf("cmdhandler: 0x%08x %s answer=%d\n", type, text.c_str(),
               *static_cast<const int32_t *>(ev->result));
    else
        printf("cmdhandler: 0x%08x %s answer=none\n", type, text.c_str());
    fflush(stdout);
    vesk_event_release(ev);
}

// A fixture name from the host: a plain name in the working folder.
bool PlainName(const char *name) {
    return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

void PrintCounts(const Standin *s) {
    printf("cmdhandler: counts loaded=%u state_ready=%u replays=%u globals=%u machines=%u "
           "results=%u detections=%u qtn_full=%u\n",
           s->loaded.load(), s->state_ready.load(), s->replays.load(), s->globals.load(),
           s->machines.load(), s->results.load(), s->detections.load(), s->qtn_full.load());
    fflush(stdout);
}

int HostCommand(Standin *s, const vesk_event *ev) {
    s->commands++;
    const char *text = TextPayload(ev);
    switch (static_cast<Command>(ev->type)) {
    case kCmdRestore:
        if (text == nullptr)
            return -1;
        QuarantineRequest(kRestoreEvent, text);
        return 0;
    case kCmdDelete: {
        const char *slash = text != nullptr ? strchr(text, '/') : nullptr;
        if (slash == nullptr)
            return -1;
        std::string uuid(text, (size_t)(slash - text));
        QuarantineRequest(kDeleteEvent, "../guests/" + uuid + "/quarantined/" + (slash + 1));
        return 0;
    }
    case kCmdReplay:
        AskReplay(s);
        return 0;
    case kCmdSwapFixture: {
        Fixture fx;
        if (!PlainName(text) || !ReadFixture(text, fx)) {
            printf("cmdhandler: fixture %s refused\n", text != nullptr ? text : "(none)");
            fflush(stdout);
            return -1;
        }
        WriteFiles(fx);
        {
            std::lock_guard<std::mutex> lock(s->mu);
            s->fixture = std::move(fx);
        }
        Trace("fixture %s", text);
        AskReplay(s);
        return 0;
    }
    case kCmdCounts:
        PrintCounts(s);
        return 0;
    case kCmdAwaitReplays: {
        long long n = 0;
        if (text == nullptr || !ParseLong(text, 10, 0, UINT32_MAX, n))
            return -1;
        std::unique_lock<std::mutex> lock(s->mu);
        if (!s->cv.wait_for(lock, kStartedWait, [&] { return s->replays >= n; }))
            printf("cmdhandler: %lld replay(s) not done in time\n", n);
        lock.unlock();
        PrintCounts(s);
        return 0;
    }
    }
    return -1;
}

void *ch_init(const char *args) {
    Trace("init args=%s", args != nullptr ? args : "");
    Standin *s = new (std::nothrow) Standin;
    if (s == nullptr)
        return nullptr;
    const char *fx = args != nullptr ? strstr(args, "fixture=") : nullptr;
    if (fx != nullptr) {
        fx += strlen("fixture=");
        s->fixture_name.assign(fx, strcspn(fx, ","));
        if (!PlainName(s->fixture_name.c_str())) {
            VESK_LOG(3, "[CMDHANDLER] fixture=%s is not a plain file name",
                     s->fixture_name.c_str());
            delete s;
            return nullptr;
        }
    }
    return s;
}

void StopReplay(Standin *s);

void ch_destroy(void *ctx) {
    Trace("destroy");
    Standin *s = static_cast<Standin *>(ctx);
    StopReplay(s); // a thread left running would end the process
    delete s;
}

int ch_start(void *ctx) {
    Standin *s = static_cast<Standin *>(ctx);
    Trace("start");
    Fixture fx;
    if (!ReadFixture(s->fixture_name, fx) || !WriteFiles(fx))
        return -1;
    s->fixture = std::move(fx);
    s->stopping = false;
    s->thread = std::thread(ReplayThread, s);
    static const vesk_dispatch_entry subs[] = {
        {VESK_EVENT_DISPATCHER_SCANCTRL_LOADED, 2, 1, 0},
        {VESK_EVENT_DISPATCHER_STATE_READY, 1, 1, 0},
    };
    VESKDispatchEventRegister(kModule, G_N_ELEMENTS(subs), subs);
    return 0;
}

// Ends the replay's wait and joins its thread; a second call finds nothing.
void StopReplay(Standin *s) {
    {
        std::lock_guard<std::mutex> lock(s->mu);
        s->stopping = true;
        s->cv.notify_all();
    }
    if (s->thread.joinable()) {
        s->thread.join();
        Trace("replay thread joined replays=%u", s->replays.load());
    }
}

int ch_notify_stop(void *ctx) {
    Standin *s = static_cast<Standin *>(ctx);
    Trace("notify_stop");
    VESKDispatchEventUnregister(kModule, 0, nullptr);
    StopReplay(s);
    return 0;
}

int ch_stop(void *ctx) {
    Trace("stop");
    StopReplay(static_cast<Standin *>(ctx)); // a stop without notify_stop still joins
    return 0;
}

uint32_t ch_interested_event(void *) {
    return kModule;
}

int ch_receive_event(void *ctx, struct _vesk_event *ev, void **, uint64_t *) {
    Standin *s = static_cast<Standin *>(ctx);
    Trace("receive type=0x%08x src=0x%08x sync=%u", ev->type, ev->src_id, ev->sync);
    switch (ev->type) {
    case VESK_EVENT_DISPATCHER_SCANCTRL_LOADED:
        s->loaded++;
        AskReplay(s); // never replayed in the delivery: see ReplayThread
        return 0;
    case VESK_EVENT_DISPATCHER_STATE_READY:
        s->state_ready++;
        return 0;
    case VESK_EVENT_CMDHANDLER_SCAN_VM_RESULT:
        PrintScanResult(s, static_cast<const vesk_scan_result *>(ev->data));
        return 0; // the payload goes with the event
    case VESK_EVENT_CMDHANDLER_SCAN_QUARANTINE_FULL:
        PrintQtnFull(s, ev);
        return 0;
    default:
        return HostCommand(s, ev);
    }
}

uint32_t ch_module_id(void) {
    return kModule;
}

vesk_module_ops ch_ops = {
    ch_init,          ch_destroy,   ch_start, ch_stop,        ch_interested_event,
    ch_receive_event, ch_module_id, nullptr,  ch_notify_stop,
};

} // namespace

extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operations(void) {
    return &ch_ops;
}
