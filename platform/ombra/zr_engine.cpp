// Engine instances, settings, configuration items, pattern loading, versions,
// the telemetry service and the test seams of the stand-in engine.
#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "zr_internal.h"

namespace zr {

namespace {

// Keeps the engine instances and the process-wide state around them, and implements the C calls
// that configure them. A handle is an Engine pointer that counts as valid while it is in g_live;
// calls resolve it through engine_of before using it. Settings live in the instance and are copied
// to a child, while patterns sit in a store that loaders replace as a whole once a new one is
// built. Setters follow one pattern: injected failure first, then handle check, journal entry and
// change. Injection, version, generic texts and counters are shared by the process, with separate
// locks or atomics.
std::mutex g_handles_mu;
std::set<Engine *> g_live;

std::mutex g_inject_mu;
// Lets injected skip the mutex while no failure has been set up, which is the normal case on every
// engine call that asks.
std::atomic<bool> g_inject_armed{false};
struct Injection {
    int code;
    // Calls left to fail. A negative count is not decremented and lasts until it is replaced or
    // reset.
    int count;
};
std::map<std::string, Injection> g_inject;

std::atomic<bool> g_cloud_online{true};

constexpr ZRVERSION kDefaultVersion = {23, 7, 1001, 2};
std::mutex g_version_mu;
ZRVERSION g_version = kDefaultVersion;

std::mutex g_bulwark_mu;
// Raw bytes of the last well-formed list, kept for ZRStandin_LastBulwarkList.
std::vector<uint8_t> g_last_bulwark;

// Process totals over all handles, reported by ZRGetGenericData as type 1.
std::atomic<uint64_t> g_files{0}, g_bytes{0}, g_detections{0};
// Value of the process-scoped configuration item, which belongs to no handle.
std::atomic<intptr_t> g_telemetry_item{0};

// Texts that ZRGetGenericData gives in place of its own, by type.
struct GenericText {
    std::string text;
    // Length handed to the caller, which may differ on purpose from the size of text.
    uint32_t reported;
};
std::mutex g_generic_mu;
std::map<int, GenericText> g_generic;

// mu guards stop and workers; the threads sleep on cv until stop is set.
struct Service {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::vector<std::thread> workers;
};
Service g_service;

// Handle items are stored in the Engine; a Process item has one value for everybody and needs no
// valid handle.
enum class Scope { Handle, Process };
// Value items go through ZRSetConfig and ZRGetConfig, Ex items through the Ex pair; the wrong pair
// returns -1.
enum class Kind { Value, Ex };
struct ItemInfo {
    uint32_t item;
    Kind kind;
    Scope scope;
};
// An item missing from this table is refused by all four configuration calls, so a new one has to
// be added here and in the count below.
constexpr ItemInfo kItems[] = {
    {ZRCFG_PAGING_FLAG, Kind::Value, Scope::Handle},
    {ZRCFG_TESSEL_HANDLE, Kind::Ex, Scope::Handle},
    {ZRCFG_PLATFORM_INFO, Kind::Ex, Scope::Handle},
    {ZRCFG_GREY_FLAG, Kind::Value, Scope::Handle},
    {ZRCFG_SPYWARE, Kind::Value, Scope::Handle},
    {ZRCFG_PRODUCT_ID, Kind::Value, Scope::Handle},
    {ZRCFG_PETRAP_SENSITIVITY, Kind::Value, Scope::Handle},
    {ZRCFG_PTN_OPTION_FLAG, Kind::Value, Scope::Handle},
    {ZRCFG_MAILTRAP_FLAG, Kind::Value, Scope::Handle},
    {ZRCFG_AGGRESSIVE_FLAG, Kind::Value, Scope::Handle},
    {ZRCFG_SILENT_PATTERN_REPORT, Kind::Value, Scope::Handle},
    {ZRCFG_POLICY_CATEGORY_FLAG, Kind::Value, Scope::Handle},
    {ZRCFG_BULWARK_FLAG, Kind::Value, Scope::Handle},
    {ZRCFG_ENABLE_MULTI_DETECTION_FLAG, Kind::Value, Scope::Handle},
    {ZRCFG_OMBRA_AGGRESSIVE_LEVEL, Kind::Value, Scope::Handle},
    {ZRCFG_AFI_EVENT_ENABLE, Kind::Value, Scope::Handle},
    {ZRCFG_RULE_EXCLUSION, Kind::Ex, Scope::Handle},
    {ZRCFG_ENGINE_TLM_CFG, Kind::Value, Scope::Process},
};
static_assert(sizeof(kItems) / sizeof(kItems[0]) == 18, "configuration items");

const ItemInfo *item_info(uint32_t item) {
    for (const auto &i : kItems)
        if (i.item == item)
            return &i;
    return nullptr;
}

constexpr uint32_t kMaxLayer = ZR_MAX_LAYER;

// Gives the accepted range of a numeric setting, bounds included. A layer setting needs at least
// 1, while the extraction limits accept 0 and go up to 0xffffffff.
bool number_ok(Number n, int64_t v) {
    switch (n) {
    case N_DecompressLayer:
    case N_OleEmbedScanLayer:
    case N_MsgScanLayer:
    case N_OleScanLayer:
    case N_RTFScanLayer:
        return v >= 1 && v <= kMaxLayer;
    case N_ExtractFileCountLimit:
    case N_ExtractFileRatioLimit:
    case N_ExtractFileSizeLimit:
    case N_MemoryDecompressSize:
        return v >= 0 && v <= 0xffffffffLL;
    case N_HeuristicLevel:
        return v >= 0 && v <= 0xffff;
    case N_ZRVerboseLevel:
        return v >= 0 && v <= 16;
    case N_VirusAction:
        // A set of codes, not a range: 5 to 8 are refused although 9 is accepted.
        return v == 0 || v == 1 || v == 2 || v == 3 || v == 4 || v == 9;
    case N_COUNT:
        // N_COUNT is listed so that the switch names each enumerator; it is not a setting.
        return false;
    }
    return false;
}

// Fills in a root engine; a child copies its parent instead. The hospital, temp and extract paths
// start as copies of the defaults, so changing a default path later does not move them.
void set_defaults(Engine &e) {
    e.flags[F_ProcessAllFile] = 1;
    e.flags[F_ProcessAllFileInArc] = 1;
    e.flags[F_ExtractArchive] = 1;
    e.numbers[N_DecompressLayer] = 5;
    e.numbers[N_OleEmbedScanLayer] = 3;
    e.numbers[N_MsgScanLayer] = 3;
    e.numbers[N_OleScanLayer] = 3;
    e.numbers[N_RTFScanLayer] = 3;
    e.numbers[N_VirusAction] = 0;
    e.paths[P_DefaultHospitalPath] = "./scorra/hospital";
    e.paths[P_DefaultTempPath] = "./scorra/tmp";
    e.paths[P_DefaultPatternPath] = ".";
    e.paths[P_DefaultPatternFile] = "mxr$vpn.";
    e.paths[P_VirusHospitalPath] = e.paths[P_DefaultHospitalPath];
    e.paths[P_TempPath] = e.paths[P_DefaultTempPath];
    e.paths[P_ExtractPath] = e.paths[P_DefaultTempPath];
    e.paths[P_Pattern] = ".";
    // An empty store stands in for no patterns, so other calls can use e->store without a null
    // test. ZRInit checks whether it could be built.
    e.store = build_store({}, {});
}

// Refuses rather than truncates: "abc" needs a size of at least 4, because the terminator is
// copied too. On failure buf is not written.
int copy_text(const std::string &s, char *buf, size_t size) {
    if (!buf || size == 0)
        return -1;
    if (s.size() >= size)
        return -1;
    memcpy(buf, s.c_str(), s.size() + 1);
    return 0;
}

// count receives the full number of names even when max is smaller, so a caller can pass null
// names first to learn the size. With 5 names and a max of 2, two pointers are stored and count is
// 5.
int list_names(const std::vector<std::string> &v, const char **names, int max, int *count) {
    if (!count || max < 0)
        return -1;
    *count = static_cast<int>(v.size());
    for (int i = 0; names && i < max && i < *count; i++)
        names[i] = v[i].c_str();
    return 0;
}

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
    // which bytes above 0x7f become where char is signed.
    for (auto &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Stores the extension in lower case without its leading dot, so ".ZIP" and "zip" are one entry.
// The limit of 31 characters includes the dot. A duplicate leaves the table alone but still
// succeeds and is journaled.
int add_ext(Engine *e, std::vector<std::string> &table, const char *func, const char *ext) {
    if (!ext || !*ext || strlen(ext) > 31)
        return -1;
    journal(e, func, 0, 0);
    std::string x = lower(*ext == '.' ? ext + 1 : ext);
    if (std::find(table.begin(), table.end(), x) == table.end())
        table.push_back(x);
    return 0;
}

} // namespace

// Looks the pointer up without dereferencing it, so a stale or made-up handle gives null. The lock
// covers the lookup alone: the caller must not quit a handle while another call is using it.
Engine *engine_of(ZRHANDLE h) {
    std::lock_guard<std::mutex> g(g_handles_mu);
    auto *e = static_cast<Engine *>(h);
    return g_live.count(e) ? e : nullptr;
}

// Tells a call to fail with the code set for its name. With a count of 2, the first call lowers it
// to 1 and the second to 0, which removes the entry, so the third runs normally. func must match
// the injected name exactly.
bool injected(const char *func, int *rc) {
    // Acquire pairs with the store in ZRStandin_InjectFailure; the map itself is still read under
    // its mutex.
    if (!g_inject_armed.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> g(g_inject_mu);
    auto it = g_inject.find(func);
    if (it == g_inject.end())
        return false;
    *rc = it->second.code;
    if (it->second.count > 0 && --it->second.count == 0)
        g_inject.erase(it);
    return true;
}

// Records a call in the order it reached the engine. A function name longer than the field is cut
// by snprintf. The engine must come from engine_of, as it is dereferenced without a check.
void journal(Engine *e, const char *func, uint32_t item, intptr_t value) {
    ZRJOURNALENTRY j{};
    snprintf(j.func, sizeof j.func, "%s", func);
    j.item = item;
    j.value = value;
    std::lock_guard<std::mutex> g(e->journal_mutex);
    e->journal.push_back(j);
}

bool cloud_online() {
    return g_cloud_online.load();
}

// Counts one file per call. Relaxed order is enough because the totals are independent sums, so a
// reader may see one raised before another.
void count_scanned(uint64_t bytes, uint64_t detections) {
    g_files.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(bytes, std::memory_order_relaxed);
    g_detections.fetch_add(detections, std::memory_order_relaxed);
}

} // namespace zr

using namespace zr;

// Returns from the enclosing function, so it fits only functions that return int. It stands before
// the handle checks in its users, which lets a test inject a failure even with a bad handle. The
// do-while makes it a single statement.
#define ZR_FAIL_POINT(name)                                                                        \
    do {                                                                                           \
        int zr_rc_;                                                                                \
        if (injected(name, &zr_rc_))                                                               \
            return zr_rc_;                                                                         \
    } while (0)

extern "C" {

int ZRInit(int, const char *caller, ZRHANDLE parent, ZRHANDLE *out) {
    if (!out)
        return -1;
    *out = nullptr;
    // Placed after out is cleared, so an injected failure also leaves a null handle.
    ZR_FAIL_POINT("ZRInit");
    if (!caller)
        return -1;
    Engine *p = nullptr;
    // A parent that is given but not live is an error; it does not fall back to a root engine.
    if (parent && !(p = engine_of(parent)))
        return -1;
    auto *e = new (std::nothrow) Engine;
    if (!e)
        return -1;
    // The child takes a snapshot: later setters on the parent do not reach it, and a pattern load
    // on either side replaces that engine's own store pointer only. The journal is not copied. A
    // setting added to Engine must be copied here too, or children lose it.
    if (p) {
        e->store = p->store;
        e->flags = p->flags;
        e->numbers = p->numbers;
        e->paths = p->paths;
        e->config = p->config;
        e->config_ex = p->config_ex;
        e->rule_exclusions = p->rule_exclusions;
        e->arch_ext = p->arch_ext;
        e->arch_exclude_ext = p->arch_exclude_ext;
        e->exclude_ext = p->exclude_ext;
        e->process_cb = p->process_cb;
        e->pre_cb = p->pre_cb;
        e->post_cb = p->post_cb;
        e->ole_cb = p->ole_cb;
    } else {
        set_defaults(*e);
        if (!e->store) {
            delete e;
            return -1;
        }
    }
    {
        // Registered last, so the handle becomes valid only once the engine is fully set up.
        std::lock_guard<std::mutex> g(g_handles_mu);
        g_live.insert(e);
    }
    *out = e;
    return 0;
}

int ZRQuit(ZRHANDLE h) {
    ZR_FAIL_POINT("ZRQuit");
    auto *e = static_cast<Engine *>(h);
    {
        std::lock_guard<std::mutex> g(g_handles_mu);
        // The erase decides which caller owns the delete: a second quit of the same handle finds
        // nothing and returns -1 instead of freeing twice.
        if (!g_live.erase(e))
            return -1;
    }
    delete e;
    return 0;
}

// Stores the path without looking at it; a missing folder shows up later, when patterns are read.
int ZRSetPatternPath(ZRHANDLE h, const char *path) {
    ZR_FAIL_POINT("ZRSetPatternPath");
    Engine *e = engine_of(h);
    if (!e || !path || !*path)
        return -1;
    journal(e, "ZRSetPatternPath", 0, 0);
    e->paths[P_Pattern] = path;
    return 0;
}

int ZRGetPatternPath(ZRHANDLE h, char *buf, size_t size) {
    Engine *e = engine_of(h);
    return e ? copy_text(e->paths[P_Pattern], buf, size) : -1;
}

// Works without a handle and reports the newest file as prefix plus suffix. A file that is not
// valid is still returned; status is 1 for it, but only when validate is set.
int ZRGetLastPattern(const char *path, const char *prefix, ZRPTNINFO *info, int validate) {
    ZR_FAIL_POINT("ZRGetLastPattern");
    if (!path || !prefix || !info)
        return -1;
    Newest n = find_newest(path, prefix, false);
    if (n.suffix.empty())
        return ZR_RC_NO_PATTERN;
    memset(info, 0, sizeof *info);
    snprintf(info->name, sizeof info->name, "%s%s", prefix, n.suffix.c_str());
    info->number = static_cast<int32_t>(n.version);
    info->status = validate && !n.valid ? 1 : 0;
    return 0;
}

// Gives the suffix alone, unlike ZRGetLastPattern, which puts the prefix in front. A buffer too
// small for the suffix returns -1.
int ZRFindNewestPattern(ZRHANDLE h, const char *path, const char *prefix, char *name, size_t size) {
    ZR_FAIL_POINT("ZRFindNewestPattern");
    if (!engine_of(h) || !path || !prefix || !name || size == 0)
        return -1;
    Newest n = find_newest(path, prefix, true);
    if (n.suffix.empty())
        return ZR_RC_NO_PATTERN;
    return copy_text(n.suffix, name, size);
}

// Loads the newest pattern of one prefix, or shares the store of another engine when src is given;
// prefix and slot are then ignored. A bad checksum returns -3 and a failed build -4, and both
// leave the current store in use.
int ZRReadVirusPattern(ZRHANDLE h, ZRHANDLE src, const char *prefix, ZRPTNSLOT *slot) {
    ZR_FAIL_POINT("ZRReadVirusPattern");
    Engine *e = engine_of(h);
    if (!e)
        return -1;
    if (src) {
        Engine *s = engine_of(src);
        if (!s)
            return -1;
        e->store = s->store;
        return 0;
    }
    if (!prefix || !*prefix)
        return -1;
    // The file is loaded as it was read when it was chosen.
    ParsedFile p;
    Newest n = find_newest(e->paths[P_Pattern], prefix, true, &p);
    if (n.suffix.empty())
        return ZR_RC_NO_PATTERN;
    if (!p.checksum_ok)
        return -3;
    p.family.suffix = n.suffix;
    p.family.dir = e->paths[P_Pattern];
    // The loaded family replaces the one with the same prefix and the others are kept: loading "a"
    // into a store of "a" and "b" gives "b" and the new "a". Bulwark entries carry over unchanged.
    std::vector<Family> fams;
    for (const auto &f : e->store->families)
        if (f.prefix != prefix)
            fams.push_back(f);
    fams.push_back(std::move(p.family));
    auto s = build_store(std::move(fams), e->store->bulwark);
    if (!s)
        return -4;
    // The finished store is swapped in as a whole; the old one is not edited, so code that took
    // its pointer earlier keeps a consistent set of signatures.
    e->store = s;
    if (slot)
        slot->families++;
    return 0;
}

// Parses a 12-byte header followed by 48-byte entries, with integers in the machine's byte order.
// A list replaces the earlier entries of its own source and keeps those of the other, so a list
// with a count of 0 clears one source.
int ZRLoadBulwarkList(ZRHANDLE h, uint32_t size, const void *list) {
    ZR_FAIL_POINT("ZRLoadBulwarkList");
    Engine *e = engine_of(h);
    if (!e || !list || size < 12)
        return -1;
    const auto *b = static_cast<const uint8_t *>(list);
    uint32_t hdr, count;
    uint16_t format, source;
    // memcpy is used because the caller's buffer need not be aligned for these types.
    memcpy(&hdr, b, 4);
    memcpy(&count, b + 4, 4);
    memcpy(&format, b + 8, 2);
    memcpy(&source, b + 10, 2);
    if (hdr != 12 || format != 1 || (source != 1 && source != 2))
        return -1;
    // The size must match exactly: 2 entries need 12 + 96 = 108 bytes. The sum is done in 64 bits,
    // as a count of 0x10000000 times 48 would wrap to 0 in 32 bits and let a 12-byte list pass.
    if (12ull + 48ull * count != size)
        return -1;
    {
        std::lock_guard<std::mutex> g(g_bulwark_mu);
        // Kept before the store is built, so the bytes can be read back even if that step fails.
        g_last_bulwark.assign(b, b + size);
    }
    std::vector<BulwarkEntry> entries;
    for (const auto &x : e->store->bulwark)
        if (x.source != source)
            entries.push_back(x);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *p = b + 12 + 48ull * i;
        BulwarkEntry x;
        memcpy(&x.crc, p, 4);
        memcpy(x.sha1.data(), p + 4, 20);
        memcpy(&x.action, p + 24, 4);
        // The name field holds at most 17 bytes and need not be terminated; strnlen stops at its
        // end.
        x.name.assign(reinterpret_cast<const char *>(p + 28),
                      strnlen(reinterpret_cast<const char *>(p + 28), 17));
        x.source = source;
        if (x.name.empty())
            continue; // zeroed entries of a short file
        entries.push_back(std::move(x));
    }
    auto s = build_store(e->store->families, std::move(entries));
    if (!s)
        return -1;
    e->store = s;
    return 0;
}

// The meaning of the result depends on the item: ZRPP_VERSION returns 0 and puts the version in
// buf, while ZRPP_QUERY_MAJOR returns the number of names.
int ZRGetPatternProperty(ZRHANDLE h, uint32_t item, const char *prefix, void *buf, uint32_t len) {
    ZR_FAIL_POINT("ZRGetPatternProperty");
    Engine *e = engine_of(h);
    if (!e)
        return -1;
    if (item == ZRPP_VERSION) {
        if (!prefix || !buf || len < 4)
            return -1;
        // A prefix that is not loaded gives version 0 and still succeeds.
        uint32_t v = 0;
        for (const auto &f : e->store->families)
            if (f.prefix == prefix)
                v = f.version;
        memcpy(buf, &v, 4);
        return 0;
    }
    if (item == ZRPP_QUERY_MAJOR) {
        // Collects distinct names from signatures and hashes in order of first appearance; a
        // name's position becomes its index, which can change when patterns are reloaded.
        std::vector<std::string> majors;
        for (const auto &f : e->store->families)
            for (const auto *v : {&f.sigs, &f.hashes})
                for (const auto &x : *v)
                    if (std::find(majors.begin(), majors.end(), x.major) == majors.end())
                        majors.push_back(x.major);
        if (buf) {
            // Copies as many whole records as fit but returns the full count, so a null buf asks
            // for the size and a result above the capacity means that names were left out.
            size_t n = std::min<size_t>(majors.size(), len / sizeof(ZRMAJOR));
            auto *out = static_cast<ZRMAJOR *>(buf);
            for (size_t i = 0; i < n; i++) {
                memset(&out[i], 0, sizeof out[i]);
                out[i].index = static_cast<uint32_t>(i);
                snprintf(out[i].name, sizeof out[i].name, "%s", majors[i].c_str());
            }
        }
        return static_cast<int>(majors.size());
    }
    return -1;
}

// Looks a detection up by name in the current store. An unknown name returns -1 and leaves prop as
// it was.
int ZRGetVirusPropertyByName(ZRHANDLE h, const char *name, uint32_t item, ZRVPROP *prop) {
    ZR_FAIL_POINT("ZRGetVirusPropertyByName");
    Engine *e = engine_of(h);
    if (!e || !name || !prop || item != ZRVPN_QUERY_MAJOR)
        return -1;
    const Entry *x = e->store->find(name);
    if (!x)
        return -1;
    memset(prop, 0, sizeof *prop);
    prop->suggest1 = x->suggest1;
    prop->suggest2 = x->suggest2;
    snprintf(prop->major, sizeof prop->major, "%s", x->major.c_str());
    return 0;
}

// Counts signatures and hashes; entries of the Bulwark lists are not included.
int ZRGetDetectableVirusCount(ZRHANDLE h, int *count) {
    Engine *e = engine_of(h);
    if (!e || !count)
        return -1;
    *count = static_cast<int>(e->store->sigs.size() + e->store->hashes.size());
    return 0;
}

int ZRGetVersion(ZRVERSION *v) {
    ZR_FAIL_POINT("ZRGetVersion");
    if (!v)
        return -1;
    std::lock_guard<std::mutex> g(g_version_mu);
    *v = g_version;
    return 0;
}

// Defines a setter and a getter for one flag. The journal keeps the value as passed while the flag
// is reduced to 0 or 1: setting 5 journals 5 and reads back as 1.
#define ZR_DEFINE_FLAG(n)                                                                          \
    int ZRSet##n##Flag(ZRHANDLE h, int value) {                                                    \
        ZR_FAIL_POINT("ZRSet" #n "Flag");                                                          \
        Engine *e = engine_of(h);                                                                  \
        if (!e)                                                                                    \
            return -1;                                                                             \
        journal(e, "ZRSet" #n "Flag", 0, value);                                                   \
        e->flags[F_##n] = value ? 1 : 0;                                                           \
        return 0;                                                                                  \
    }                                                                                              \
    int ZRGet##n##Flag(ZRHANDLE h, int *value) {                                                   \
        Engine *e = engine_of(h);                                                                  \
        if (!e || !value)                                                                          \
            return -1;                                                                             \
        *value = e->flags[F_##n];                                                                  \
        return 0;                                                                                  \
    }
// One pair is generated per name in ZR_FLAG_LIST, and a name needs a matching F_ index. The number
// and path pairs that follow work alike, but check range or length after journaling, so a refused
// value still appears in the journal although the setting keeps its old value.
ZR_FLAG_LIST(ZR_DEFINE_FLAG)
#undef ZR_DEFINE_FLAG

#define ZR_DEFINE_NUMBER(n)                                                                        \
    int ZRSet##n(ZRHANDLE h, int64_t value) {                                                      \
        ZR_FAIL_POINT("ZRSet" #n);                                                                 \
        Engine *e = engine_of(h);                                                                  \
        if (!e)                                                                                    \
            return -1;                                                                             \
        journal(e, "ZRSet" #n, 0, (intptr_t)value);                                                \
        if (!number_ok(N_##n, value))                                                              \
            return -1;                                                                             \
        e->numbers[N_##n] = value;                                                                 \
        return 0;                                                                                  \
    }                                                                                              \
    int ZRGet##n(ZRHANDLE h, int64_t *value) {                                                     \
        Engine *e = engine_of(h);                                                                  \
        if (!e || !value)                                                                          \
            return -1;                                                                             \
        *value = e->numbers[N_##n];                                                                \
        return 0;                                                                                  \
    }
ZR_NUMBER_LIST(ZR_DEFINE_NUMBER)
#undef ZR_DEFINE_NUMBER

#define ZR_DEFINE_PATH(n)                                                                          \
    int ZRSet##n(ZRHANDLE h, const char *path) {                                                   \
        ZR_FAIL_POINT("ZRSet" #n);                                                                 \
        Engine *e = engine_of(h);                                                                  \
        if (!e || !path)                                                                           \
            return -1;                                                                             \
        journal(e, "ZRSet" #n, 0, 0);                                                              \
        if (strlen(path) >= 4096)                                                                  \
            return -1;                                                                             \
        e->paths[P_##n] = path;                                                                    \
        return 0;                                                                                  \
    }                                                                                              \
    int ZRGet##n(ZRHANDLE h, char *buf, size_t size) {                                             \
        Engine *e = engine_of(h);                                                                  \
        return e ? copy_text(e->paths[P_##n], buf, size) : -1;                                     \
    }
ZR_PATH_LIST(ZR_DEFINE_PATH)
#undef ZR_DEFINE_PATH

} // extern "C"

namespace {

// The pointer to member lets the three clear calls share one body. func serves both as the
// injection key and as the journal name, so it must be the exact name of the public call.
int clear_table(ZRHANDLE h, const char *func, std::vector<std::string> Engine::*table) {
    ZR_FAIL_POINT(func);
    Engine *e = engine_of(h);
    if (!e)
        return -1;
    journal(e, func, 0, 0);
    (e->*table).clear();
    return 0;
}

} // namespace

extern "C" {

int ZRClearProcessExcludeExtNameTable(ZRHANDLE h) {
    return clear_table(h, "ZRClearProcessExcludeExtNameTable", &Engine::exclude_ext);
}

int ZRClearArchProcessExtNameTable(ZRHANDLE h) {
    return clear_table(h, "ZRClearArchProcessExtNameTable", &Engine::arch_ext);
}

int ZRClearArchProcessExcludeExtNameTable(ZRHANDLE h) {
    return clear_table(h, "ZRClearArchProcessExcludeExtNameTable", &Engine::arch_exclude_ext);
}

int ZRAddArchProcessExtName(ZRHANDLE h, const char *ext) {
    ZR_FAIL_POINT("ZRAddArchProcessExtName");
    Engine *e = engine_of(h);
    // add_ext journals and validates; an empty or overlong extension is refused before it reaches
    // the journal.
    return e ? add_ext(e, e->arch_ext, "ZRAddArchProcessExtName", ext) : -1;
}

int ZRAddArchProcessExcludeExtName(ZRHANDLE h, const char *ext) {
    ZR_FAIL_POINT("ZRAddArchProcessExcludeExtName");
    Engine *e = engine_of(h);
    return e ? add_ext(e, e->arch_exclude_ext, "ZRAddArchProcessExcludeExtName", ext) : -1;
}

// The names point into the engine's own strings, so they go stale when the table is added to or
// cleared, or the handle is closed.
int ZRGetArchProcessExtName(ZRHANDLE h, const char **names, int max, int *count) {
    Engine *e = engine_of(h);
    return e ? list_names(e->arch_ext, names, max, count) : -1;
}

// Lists exclude_ext, the table that ZRClearProcessExcludeExtNameTable empties.
int ZRGetProcessExtName(ZRHANDLE h, const char **names, int max, int *count) {
    Engine *e = engine_of(h);
    return e ? list_names(e->exclude_ext, names, max, count) : -1;
}

int ZRGetSpywareExcludeName(ZRHANDLE h, const char **names, int max, int *count) {
    Engine *e = engine_of(h);
    if (!e)
        return -1;
    std::vector<std::string> v(e->rule_exclusions.begin(), e->rule_exclusions.end());
    return list_names(v, names, max, count);
}

int ZRSetConfig(ZRHANDLE h, uint32_t item, intptr_t value, void *) {
    ZR_FAIL_POINT("ZRSetConfig");
    const ItemInfo *i = item_info(item);
    if (!i || i->kind != Kind::Value)
        return -1;
    // The process item is handled before the handle is looked up, so h may be null here. Such a
    // change is not journaled, as there is no engine to record it in.
    if (i->scope == Scope::Process) {
        g_telemetry_item.store(value);
        return 0;
    }
    Engine *e = engine_of(h);
    if (!e)
        return -1;
    journal(e, "ZRSetConfig", item, value);
    e->config[item] = value;
    return 0;
}

// Mirrors ZRSetConfig: an unknown item or one of the Ex kind returns -1, and the process item is
// read without a valid handle.
int ZRGetConfig(ZRHANDLE h, uint32_t item, intptr_t *out) {
    ZR_FAIL_POINT("ZRGetConfig");
    const ItemInfo *i = item_info(item);
    if (!i || i->kind != Kind::Value || !out)
        return -1;
    if (i->scope == Scope::Process) {
        *out = g_telemetry_item.load();
        return 0;
    }
    Engine *e = engine_of(h);
    if (!e)
        return -1;
    *out = e->item(item);
    return 0;
}

int ZRSetConfigEx(ZRHANDLE h, uint32_t item, const void *data, uint32_t len) {
    ZR_FAIL_POINT("ZRSetConfigEx");
    const ItemInfo *i = item_info(item);
    Engine *e = engine_of(h);
    if (!i || i->kind != Kind::Ex || !e)
        return -1;
    // The journal records the address that was passed, not the data behind it, and does so before
    // the checks below, so a refused call is listed too.
    journal(e, "ZRSetConfigEx", item, reinterpret_cast<intptr_t>(data));
    // Handled before the null test because null is an accepted value for this item.
    if (item == ZRCFG_TESSEL_HANDLE) {
        // The cloud handle itself is the value.
        e->config[item] = reinterpret_cast<intptr_t>(data);
        return 0;
    }
    if (!data)
        return -1;
    if (item == ZRCFG_RULE_EXCLUSION) {
        // A len of 0 means a terminated string; otherwise the name ends at the first zero byte or
        // after len bytes.
        std::string name = len ? std::string(static_cast<const char *>(data),
                                             strnlen(static_cast<const char *>(data), len))
                               : std::string(static_cast<const char *>(data));
        if (name.empty() || name.size() >= sizeof(ZRVINFO::name))
            return -1;
        // Exclusions add up: each call inserts one more name, and a repeated name changes nothing.
        e->rule_exclusions.insert(name);
        return 0;
    }
    if (len == 0 || len > 4096)
        return -1;
    const auto *b = static_cast<const uint8_t *>(data);
    // The bytes are copied, so the caller may free its buffer after the call. A later call
    // replaces the whole value.
    e->config_ex[item].assign(b, b + len);
    return 0;
}

// Returns the stored bytes of an Ex item, or -1 when none were set.
int ZRGetConfigEx(ZRHANDLE h, uint32_t item, void *buf, uint32_t len) {
    ZR_FAIL_POINT("ZRGetConfigEx");
    const ItemInfo *i = item_info(item);
    Engine *e = engine_of(h);
    if (!i || i->kind != Kind::Ex || !e || !buf)
        return -1;
    if (item == ZRCFG_TESSEL_HANDLE) {
        if (len < sizeof(void *))
            return -1;
        intptr_t v = e->item(item);
        memcpy(buf, &v, sizeof v);
        return 0;
    }
    auto it = e->config_ex.find(item);
    if (it == e->config_ex.end())
        return -1;
    // Copies at most len bytes and does not report the stored size: 8 stored bytes read with a len
    // of 4 give the first 4 and a result of 0.
    memcpy(buf, it->second.data(), std::min<size_t>(len, it->second.size()));
    return 0;
}

// Defines the setter of one callback. Null is accepted and removes the callback; the journal shows
// 1 or 0 for set or removed, not the address.
#define ZR_DEFINE_SETCB(fn, member, type)                                                          \
    int fn(ZRHANDLE h, type cb) {                                                                  \
        ZR_FAIL_POINT(#fn);                                                                        \
        Engine *e = engine_of(h);                                                                  \
        if (!e)                                                                                    \
            return -1;                                                                             \
        journal(e, #fn, 0, cb != nullptr);                                                         \
        e->member = cb;                                                                            \
        return 0;                                                                                  \
    }
ZR_DEFINE_SETCB(ZRSetProcessFileCallBackFunc, process_cb, ZRPROCESSFILECB)
ZR_DEFINE_SETCB(ZRSetPreExtractArchFunc, pre_cb, ZRPREEXTRACTCB)
ZR_DEFINE_SETCB(ZRSetPostExtractArchFunc, post_cb, ZRPOSTEXTRACTCB)
ZR_DEFINE_SETCB(ZRSetOleEmbedCallBackFunc, ole_cb, ZROLEEMBEDCB)
#undef ZR_DEFINE_SETCB

int ZRStartService(int threads) {
    ZR_FAIL_POINT("ZRStartService");
    // An out-of-range thread count gives 0, which here means that nothing was started, not
    // success.
    if (threads < 1 || threads > 64)
        return 0;
    std::lock_guard<std::mutex> g(g_service.mu);
    // A running service is left as it is: asking for 8 threads while 4 run returns 4.
    if (!g_service.workers.empty())
        return static_cast<int>(g_service.workers.size());
    g_service.stop = false;
    for (int i = 0; i < threads; i++)
        g_service.workers.emplace_back([] {
            // A new worker blocks here until ZRStartService releases mu. It then sleeps until stop
            // is set; the predicate guards against waking up without cause.
            std::unique_lock<std::mutex> l(g_service.mu);
            g_service.cv.wait(l, [] { return g_service.stop; });
        });
    return threads;
}

int ZRStopService(int) {
    ZR_FAIL_POINT("ZRStopService");
    std::vector<std::thread> w;
    {
        std::lock_guard<std::mutex> g(g_service.mu);
        g_service.stop = true;
        // The threads are moved out under the lock and joined outside it. A worker needs mu to
        // return from its wait, so joining while holding it would deadlock. Stopping an idle
        // service joins nothing and returns 0.
        w.swap(g_service.workers);
    }
    g_service.cv.notify_all();
    for (auto &t : w)
        t.join();
    return 0;
}

// Fills the caller's buffer from a text set for this type, or from built-in JSON for types 1 and
// 2. Other types without a set text return -1.
int ZRGetGenericData(int type, ZRBUF *buf) {
    ZR_FAIL_POINT("ZRGetGenericData");
    if (!buf || !buf->p || buf->cap == 0)
        return -1;
    {
        std::lock_guard<std::mutex> g(g_generic_mu);
        auto it = g_generic.find(type);
        if (it != g_generic.end()) {
            // Unlike the built-in text, a set text may fill the buffer without a terminator:
            // "abcdef" with a cap of 4 stores "abcd" and no zero byte.
            size_t n = std::min<size_t>(it->second.text.size(), buf->cap);
            memcpy(buf->p, it->second.text.data(), n);
            if (n < buf->cap)
                buf->p[n] = 0;
            // The configured length is passed on even if it exceeds cap, so a caller must compare
            // len with its buffer before using it.
            buf->len = it->second.reported;
            return 0;
        }
    }
    char text[512];
    if (type == 1) {
        snprintf(text, sizeof text, "{\"files\":%llu,\"bytes\":%llu,\"detections\":%llu}",
                 (unsigned long long)g_files.load(), (unsigned long long)g_bytes.load(),
                 (unsigned long long)g_detections.load());
    } else if (type == 2) {
        ZRVERSION v;
        ZRGetVersion(&v);
        snprintf(text, sizeof text, "{\"engine\":\"%u.%u.%u.%u\",\"telemetry\":%ld}", v.major,
                 v.minor, v.build, v.patch, (long)g_telemetry_item.load());
    } else {
        return -1;
    }
    // One byte is kept for the terminator, and len counts what was stored: a cap of 4 gives three
    // characters and a len of 3.
    size_t n = std::min<size_t>(strlen(text), buf->cap - 1);
    memcpy(buf->p, text, n);
    buf->p[n] = 0;
    buf->len = static_cast<uint32_t>(n);
    return 0;
}

// Restores injections, version, cloud state and generic texts. Counters, the telemetry item, the
// last Bulwark list and open engines with their journals are not touched.
void ZRStandin_Reset(void) {
    {
        std::lock_guard<std::mutex> g(g_inject_mu);
        g_inject.clear();
        g_inject_armed = false;
    }
    ZRStandin_SetVersion(kDefaultVersion.major, kDefaultVersion.minor, kDefaultVersion.build,
                         kDefaultVersion.patch);
    g_cloud_online = true;
    std::lock_guard<std::mutex> g(g_generic_mu);
    g_generic.clear();
}

void ZRStandin_SetVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t patch) {
    std::lock_guard<std::mutex> g(g_version_mu);
    g_version = {major, minor, build, patch};
}

// Makes the next count calls of func return code; a negative count lasts until reset, and 0 is
// ignored. A second call for the same name replaces the first.
void ZRStandin_InjectFailure(const char *func, int code, int count) {
    if (!func || count == 0)
        return;
    std::lock_guard<std::mutex> g(g_inject_mu);
    g_inject[func] = {code, count};
    // Set after the entry is in the map, so a call that sees the flag also finds the entry.
    g_inject_armed = true;
}

// Copies the oldest entries first and returns the full number, so a null out asks how much room is
// needed. A bad handle gives 0, the same as an empty journal.
size_t ZRStandin_Journal(ZRHANDLE h, ZRJOURNALENTRY *out, size_t max) {
    Engine *e = engine_of(h);
    if (!e)
        return 0;
    std::lock_guard<std::mutex> g(e->journal_mutex);
    for (size_t i = 0; out && i < max && i < e->journal.size(); i++)
        out[i] = e->journal[i];
    return e->journal.size();
}

// Counts children as well as root engines, which makes handles that were not closed visible.
int ZRStandin_LiveHandles(void) {
    std::lock_guard<std::mutex> g(g_handles_mu);
    return static_cast<int>(g_live.size());
}

// Returns the full size even when cap is smaller; a null buf just asks for it.
size_t ZRStandin_LastBulwarkList(void *buf, size_t cap) {
    std::lock_guard<std::mutex> g(g_bulwark_mu);
    if (buf)
        memcpy(buf, g_last_bulwark.data(), std::min(cap, g_last_bulwark.size()));
    return g_last_bulwark.size();
}

void ZRStandin_SetCloudOnline(int online) {
    g_cloud_online = online != 0;
}

// Sets the text for one type, or removes it when text is null. A negative reported_len means the
// true length, so "abc" with -1 reports 3 and with 100 reports 100; larger values are capped at
// UINT32_MAX.
void ZRStandin_SetGenericData(int type, const char *text, int64_t reported_len) {
    std::lock_guard<std::mutex> g(g_generic_mu);
    if (!text) {
        g_generic.erase(type);
        return;
    }
    size_t n = strlen(text);
    uint32_t reported = reported_len < 0
                            ? static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX))
                            : static_cast<uint32_t>(std::min<int64_t>(reported_len, UINT32_MAX));
    g_generic[type] = {text, reported};
}

} // extern "C"
