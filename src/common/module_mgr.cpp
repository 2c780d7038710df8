/*
 * Loads module libraries, starts, stops and unloads them, and hands events to the module an event
 * names. Init builds one instance per module description, InitAllModules opens the libraries and
 * StartAllModules starts them, in that order; ReactToActiveFeatures later brings the loaded set in
 * line with a feature list. The id map changes under m_lock, but HandleEventFor reads it through
 * an atomic pointer without the lock, so a change publishes a new copy and keeps the replaced one
 * in m_retired. The started flag and the delivery counts let an unload wait until no other thread
 * is inside the library.
 */
#include "module_mgr.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <glib.h>

#include "vesk_delivery.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vesk_prefix.h"
#include "vesk_time.h"

const char *ModuleMgr::ModuleDumpFile = "modules.dmp";

namespace {

constexpr uint32_t kModuleCore = VESK_MODULE_CORE;
constexpr uint32_t kModuleDispatcher = VESK_MODULE_DISPATCHER;
constexpr uint32_t kEventDisableHook = VESK_EVENT_DISPATCHER_DISABLE_HOOK;
// Argument texts take part in parsing up to this buffer (one byte for NUL).
constexpr size_t kArgBuffer = 512;
constexpr size_t kDumpLine = 128;
// While an unload waits for deliveries it says so this often.
constexpr uint64_t kWaitReportNs = 5ull * 1000 * 1000 * 1000;

// Deliveries running on this thread, innermost last: an unload started from
// inside a module's own delivery must not wait for itself.
// The library is linked by the host, never opened later, so its thread
// locals can take the static model and skip __tls_get_addr on every event.
#define VESK_TLS thread_local __attribute__((tls_model("initial-exec")))
// Deeper nesting than this still raises t_depth, but the module is no longer recorded in
// t_delivering.
constexpr int kMaxNested = 64;
VESK_TLS _vesk_module *t_delivering[kMaxNested];
VESK_TLS int t_depth;

// This thread's slot of every instance's delivery count, dealt round robin.
std::atomic<unsigned> g_next_slot{0};
VESK_TLS int t_slot = -1;
// The slot is dealt on a thread's first delivery and kept for its lifetime, so threads mostly
// touch different counters. Threads beyond kSlots share one, which is harmless because the
// counters are atomic and a reader takes their sum.
unsigned DeliverySlot() {
    if (t_slot < 0)
        t_slot = (int)(g_next_slot.fetch_add(1, std::memory_order_relaxed) %
                       vesk_delivery_count::kSlots);
    return (unsigned)t_slot;
}

// A module can appear more than once: if A's delivery sends to B and B's sends back to A, this
// gives 2 for A, the same 2 this thread added to A's delivery count.
int OwnDeliveries(const _vesk_module *m) {
    int n = 0;
    for (int i = 0; i < t_depth && i < kMaxNested; ++i)
        n += t_delivering[i] == m;
    return n;
}

// Scope guard around receive_event: the module is on this thread's stack exactly while its code
// runs, also when deliveries nest.
struct DeliveryMark {
    explicit DeliveryMark(_vesk_module *m) {
        if (t_depth < kMaxNested)
            t_delivering[t_depth] = m;
        // Raised even when the array is full, so that the destructor's decrement always matches.
        ++t_depth;
    }
    ~DeliveryMark() {
        --t_depth;
        if (t_depth < kMaxNested)
            t_delivering[t_depth] = nullptr;
    }
};

// The binary search needs ids in ascending order, which GetModuleIDByActiveFeatures promises.
bool IsActive(const std::vector<uint32_t> &ids, uint32_t id) {
    return std::binary_search(ids.begin(), ids.end(), id);
}

// A library that anyone but root or the daemon's own user could replace must
// not be loaded: the file, its folder and every folder up to the install
// root are checked, outermost first. Gives the failing path (folders with a
// trailing "/") and why, or false when all are safe.
bool UnsafeLibraryPart(const std::string &path, std::string &part, std::string &why) {
    std::string root = vesk_prefix_install_root();
    std::vector<std::string> chain{path};
    std::string at = path;
    // Cuts one path component per round until the remainder is no longer than the root. With root
    // /opt/x and path /opt/x/lib/a.so the chain becomes the file, /opt/x/lib/ and /opt/x/; at that
    // point 6 <= 6 ends the loop. The comparison is by length alone, and a path without a slash
    // ends it too.
    for (;;) {
        size_t slash = at.find_last_of('/');
        if (slash == std::string::npos)
            break;
        at.erase(slash);
        chain.push_back(at + "/");
        if (at.size() <= root.size())
            break;
    }
    const uid_t self = geteuid();
    // Walked in reverse because the chain was built from the file upwards; the outermost failing
    // folder is therefore the one reported.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        struct stat st;
        if (stat(it->c_str(), &st) != 0)
            continue; // a missing part fails the open with its own message
        // Ownership matters apart from the mode bits: an owner can change the mode of its file at
        // will.
        if (st.st_uid != 0 && st.st_uid != self) {
            part = *it;
            why = "is owned by uid " + std::to_string(st.st_uid) +
                  ", neither root nor the daemon's user";
            return true;
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            part = *it;
            why = "is writable by group or others";
            return true;
        }
    }
    return false;
}

} // namespace

// Publishes which module operation runs, for CurrentCall.
class ModuleCallMark {
  public:
    // Stores the op pointer without copying the text, so op must outlive the mark; the callers
    // pass string literals. Marks do not nest, since the destructor resets to no operation instead
    // of restoring an earlier one.
    ModuleCallMark(ModuleMgr *mm, const char *op, const std::string &path) : m_mm(mm) {
        std::lock_guard<std::mutex> g(mm->m_callMutex);
        mm->m_callOp = op;
        mm->m_callPath = path;
    }
    ~ModuleCallMark() {
        std::lock_guard<std::mutex> g(m_mm->m_callMutex);
        m_mm->m_callOp = nullptr;
        m_mm->m_callPath.clear();
    }
    ModuleCallMark(const ModuleCallMark &) = delete;
    ModuleCallMark &operator=(const ModuleCallMark &) = delete;

  private:
    ModuleMgr *m_mm;
};

// Uses m_callMutex and not m_lock, so it answers even while a module's init or start is stuck with
// m_lock held. Returns false, leaving op and path untouched, when no marked operation runs.
bool ModuleMgr::CurrentCall(std::string &op, std::string &path) {
    std::lock_guard<std::mutex> g(m_callMutex);
    if (m_callOp == nullptr)
        return false;
    op = m_callOp;
    path = m_callPath;
    return true;
}

ModuleMgr *ModuleMgr::GetInstance() {
    // Never destroyed: pool threads outlive main and may still be inside
    // HandleEvent when exit handlers run, so the instance records must stay.
    // The host releases the modules before it returns.
    static ModuleMgr *instance = new ModuleMgr;
    return instance;
}

// Starts with an empty map, so Instances() can be dereferenced before Init has run.
ModuleMgr::ModuleMgr() : m_instances(new InstanceMap) {}

// The clean-up comes first because it still needs the current map; it leaves a new empty one in
// place and moves the old one to m_retired, which the loop then frees.
ModuleMgr::~ModuleMgr() {
    CleanUpModuleInstanceMap();
    delete m_instances.load();
    for (const InstanceMap *old : m_retired)
        delete old;
}

_vesk_module *ModuleMgr::CreateModuleInstance(const VESKModuleInfo_t &info) {
    _vesk_module *m = new (std::nothrow) _vesk_module;
    if (m == nullptr)
        return nullptr;
    m->id = info.id;
    m->path = info.path;
    m->args = info.args;
    m->context = nullptr;
    m->handle = nullptr;
    m->ops = nullptr;
    m->started.store(false);
    m->inProcess = false;
    return m;
}

// Registers a receiver that lives in the host itself, with no library behind it. Its handle stays
// null, so UnloadModule, StopModule and StartModule pass it by, and it counts as started from the
// moment the map is published. An id already in the map is refused, so the first registration
// wins.
bool ModuleMgr::AddInProcessModule(
    uint32_t id, int (*receive)(void *, struct _vesk_event *, void **, uint64_t *), void *context) {
    if (receive == nullptr)
        return false;
    ScopeLock lock(&m_lock);
    const InstanceMap *current = Instances();
    if (current->find(id) != current->end())
        return false;
    _vesk_module *m = CreateModuleInstance(VESKModuleInfo_t{id, "(in-process)", ""});
    // Value-initialised, so the operations other than receive_event are null. This table belongs
    // to the manager and is freed in CleanUpModuleInstanceMap, unlike a library's own table.
    vesk_module_ops *ops = new (std::nothrow) vesk_module_ops{};
    if (m == nullptr || ops == nullptr) {
        delete m;
        delete ops;
        return false;
    }
    ops->receive_event = receive;
    m->ops = ops;
    m->context = context;
    m->inProcess = true;
    m->started.store(true);
    // Readers may be walking the current map without a lock, so it is never changed in place. The
    // release store makes the filled-in instance visible together with the new map, and the old
    // map must stay allocated for readers that already hold it.
    InstanceMap *next = new InstanceMap(*current);
    (*next)[id] = m;
    m_instances.store(next, std::memory_order_release);
    m_retired.push_back(current);
    return true;
}

int vesk_delivery_register(uint32_t id, vesk_receive_func receive, void *context) {
    return ModuleMgr::GetInstance()->AddInProcessModule(id, receive, context) ? 0 : -1;
}

// Creates instances without opening any library; that is left to InitAllModules or
// ReactToActiveFeatures. It may run again: known ids keep their instance object and are closed,
// and ids missing from the new list stay in the map.
bool ModuleMgr::Init() {
    std::vector<VESKModuleInfo_t> infos;
    FeatureMgr::GetInstance()->GetModuleInfoList(infos);
    {
        ScopeLock lock(&m_lock);
        ParseConfigIniLocked(infos);
    }

    ScopeLock lock(&m_lock);
    const InstanceMap *current = Instances();
    InstanceMap *next = new InstanceMap(*current);
    bool ok = true;
    for (const VESKModuleInfo_t &info : infos) {
        auto it = next->find(info.id);
        if (it != next->end() && it->second != nullptr) {
            // Deliveries may hold this instance: keep the object, close what
            // it had open, and take the new description.
            _vesk_module *m = it->second;
            UnloadModule(m);
            m->path = info.path;
            m->args = info.args;
            continue;
        }
        _vesk_module *m = CreateModuleInstance(info);
        // Running out of memory ends the loop but not the publication: the instances made so far
        // still go into the map, and the caller gets false.
        if (m == nullptr) {
            VESK_LOG(2, "[MODULE] Can not allocate module instance: %s", info.path.c_str());
            ok = false;
            break;
        }
        (*next)[info.id] = m;
    }
    m_instances.store(next, std::memory_order_release);
    m_retired.push_back(current);
    return ok;
}

void ModuleMgr::ParseConfigIni() {
    std::vector<VESKModuleInfo_t> infos;
    FeatureMgr::GetInstance()->GetModuleInfoList(infos);
    ScopeLock lock(&m_lock);
    ParseConfigIniLocked(infos);
}

// Splits an argument text such as "mode=fast,level=3" into mode -> fast and level -> 3, stored
// under the library path. The caller holds m_lock.
void ModuleMgr::ParseConfigIniLocked(const std::vector<VESKModuleInfo_t> &infos) {
    for (const VESKModuleInfo_t &info : infos) {
        if (info.path.empty() || info.args.empty())
            continue;
        char buf[kArgBuffer];
        // strtok_r writes into its input, so it works on a copy. A text longer than 511 bytes is
        // cut here for parsing, while init still receives the full text from m->args.
        g_strlcpy(buf, info.args.c_str(), sizeof buf);
        char *outer = nullptr;
        for (char *piece = strtok_r(buf, ",", &outer); piece != nullptr;
             piece = strtok_r(nullptr, ",", &outer)) {
            char *inner = nullptr;
            const char *key = strtok_r(piece, "=", &inner);
            const char *value = key != nullptr ? strtok_r(nullptr, "=", &inner) : nullptr;
            // The first piece without both key and value ends parsing for this module: "a=1,b,c=2"
            // yields a alone. strtok_r also skips repeated separators, so "a==1" reads as a -> 1,
            // and in "a=1=2" the 2 is dropped.
            if (key == nullptr || value == nullptr)
                break;
            UpdateConfigIniMap(info.path, key, value);
        }
    }
}

void ModuleMgr::UpdateConfigIniMap(const std::string &path, const std::string &key,
                                   const std::string &value) {
    if (path.empty() || key.empty() || value.empty())
        return;
    // A repeated key overwrites the earlier value, so the last one in the text counts.
    m_configIni[path][key] = value;
}

bool ModuleMgr::GetConfigIni(const std::string &path, const std::string &key, std::string &value) {
    auto p = m_configIni.find(path);
    if (p == m_configIni.end())
        return false;
    auto k = p->second.find(key);
    if (k == p->second.end())
        return false;
    value = k->second;
    return true;
}

// Opens the library, checks its operations table and id, and runs init. The instance must be
// empty, so an open module has to go through UnloadModule first. Its fields are filled in only
// after init succeeded; each failure after dlopen closes the handle and leaves the instance as it
// was.
bool ModuleMgr::LoadModule(_vesk_module *m) {
    if (m == nullptr || m->handle != nullptr || m->ops != nullptr) {
        VESK_LOG(7, "[MODULE] Invalid load module parameter");
        return false;
    }
    const char *path = m->path.c_str();
    std::string part, why;
    if (UnsafeLibraryPart(m->path, part, why)) {
        VESK_LOG(2, "[MODULE] Refuse shared object %s: %s %s", path, part.c_str(), why.c_str());
        return false;
    }
    // RTLD_NOW makes an unresolved function fail here, with a message, and not at its first call
    // during an event. RTLD_LOCAL keeps the module's symbols from resolving references in
    // libraries loaded later.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        VESK_LOG(2, "[MODULE] Open shared object %s failed: %s", path, dlerror());
        return false;
    }
    // Clears any earlier error, so the text read after a failed dlsym belongs to that lookup.
    dlerror();
    auto entry = (vesk_get_operations_fn)dlsym(handle, VESK_MODULE_ENTRY);
    if (entry == nullptr) {
        const char *err = dlerror();
        VESK_LOG(2, "[MODULE] Get module %s operations failed: %s", path,
                 err != nullptr ? err : "no symbol");
        dlclose(handle);
        return false;
    }
    vesk_module_ops *ops = entry();
    if (ops == nullptr || ops->module_id == nullptr) {
        VESK_LOG(2, "[MODULE] Module %s has no operations table or no module_id operation", path);
        dlclose(handle);
        return false;
    }
    // Compared before init runs, so a library listed under the wrong id gets no chance to set
    // anything up. notify_stop is not among the operations required below; NotifyStopModule checks
    // for it itself.
    uint32_t reported = ops->module_id();
    if (reported != m->id) {
        VESK_LOG(2, "[MODULE] Module ID of %s mismatched: 0x%08x, 0x%08x", path, m->id, reported);
        dlclose(handle);
        return false;
    }
    if (ops->init == nullptr || ops->destroy == nullptr || ops->start == nullptr ||
        ops->stop == nullptr || ops->receive_event == nullptr) {
        VESK_LOG(2, "[MODULE] Module %s lacks a required operation", path);
        dlclose(handle);
        return false;
    }
    void *context;
    {
        ModuleCallMark mark(this, "init", m->path);
        context = ops->init(m->args.c_str());
    }
    if (context == nullptr) {
        VESK_LOG(2, "[MODULE] Load module %s failed", path);
        dlclose(handle);
        return false;
    }
    m->handle = handle;
    m->ops = ops;
    m->context = context;
    VESK_LOG(5, "[MODULE] Load module %s successfully", path);
    return true;
}

// Returns false for a module that already runs, too, so false does not always mean that the module
// is stopped.
bool ModuleMgr::StartModule(_vesk_module *m) {
    if (m == nullptr || m->handle == nullptr || m->ops == nullptr) {
        VESK_LOG(7, "[MODULE] Invalid start module parameter");
        return false;
    }
    if (m->started.load())
        return false;
    int rc;
    {
        ModuleCallMark mark(this, "start", m->path);
        rc = m->ops->start(m->context);
    }
    if (rc != 0) {
        VESK_LOG(3, "[MODULE] Start module %s failed", m->path.c_str());
        return false;
    }
    // Set only after start returned 0: until then HandleEventFor turns events away, so
    // receive_event does not meet a half-started module.
    m->started.store(true);
    VESK_LOG(5, "[MODULE] Start module %s successfully", m->path.c_str());
    return true;
}

// Has the signature of a thread start routine. The return value is always null; the result shows
// in the started flag and, on failure, in the log.
void *ModuleMgr::AsyncStartModule(void *instance) {
    _vesk_module *m = static_cast<_vesk_module *>(instance);
    if (m != nullptr && m->handle != nullptr && m->ops != nullptr && !m->started.load()) {
        int rc = m->ops->start(m->context);
        if (rc == 0)
            m->started.store(true);
        else
            VESK_LOG(3, "Async start module %s failed: rc=%d", m->path.c_str(), rc);
    }
    return nullptr;
}

// Gives a running module early word that a stop is coming. The started flag stays set, so events
// still reach the module until StopModule.
void ModuleMgr::NotifyStopModule(_vesk_module *m) {
    if (m == nullptr || m->handle == nullptr || m->ops == nullptr || !m->started.load())
        return;
    if (m->ops->notify_stop == nullptr)
        return;
    uint64_t t0 = VESKTimeGetTimeStampNS();
    m->ops->notify_stop(m->context);
    unsigned long long ns = VESKTimeGetTimeStampNS() - t0;
    VESK_LOG(5, "[MODULE] Notify stop module %s successfully (%llu ns)", m->path.c_str(), ns);
}

void ModuleMgr::StopModule(_vesk_module *m) {
    if (m == nullptr || m->handle == nullptr || m->ops == nullptr || !m->started.load())
        return;
    // Cleared before the module stops, so no new delivery enters it.
    m->started.store(false);
    uint64_t t0 = VESKTimeGetTimeStampNS();
    m->ops->stop(m->context);
    unsigned long long ns = VESKTimeGetTimeStampNS() - t0;
    VESK_LOG(5, "[MODULE] Stop module %s successfully (%llu ns)", m->path.c_str(), ns);
}

// Polls every 100 microseconds until the deliveries left are this thread's own. If this thread is
// inside one delivery and two other threads are too, the sum is 3 and own is 1, so it waits for
// the other two to return. There is no time limit, just a log line every five seconds.
void ModuleMgr::WaitForDeliveries(_vesk_module *m) {
    const int own = OwnDeliveries(m);
    uint64_t since = VESKTimeGetTimeStampNS();
    int n;
    while ((n = m->deliveries.Sum()) > own) {
        g_usleep(100);
        uint64_t now = VESKTimeGetTimeStampNS();
        if (now - since >= kWaitReportNs) {
            VESK_LOG(4, "[MODULE] Unload module %s waits for %d deliveries", m->path.c_str(),
                     n - own);
            since = now;
        }
    }
}

// Order matters: stop clears the started flag, the wait drains deliveries that got in before that,
// and destroy must run before dlclose because its code lives in the library. An instance without a
// handle is left alone, so calling this on a closed module does nothing.
void ModuleMgr::UnloadModule(_vesk_module *m) {
    if (m == nullptr || m->handle == nullptr || m->ops == nullptr)
        return;
    NotifyStopModule(m);
    StopModule(m);
    m->started.store(false);
    // No delivery may still run the module's code when it is closed.
    WaitForDeliveries(m);
    m->ops->destroy(m->context);
    dlclose(m->handle);
    // The operations table came from the library and is gone with it. Clearing handle and ops is
    // also what lets LoadModule accept the instance again.
    m->handle = nullptr;
    m->ops = nullptr;
    m->context = nullptr;
    VESK_LOG(5, "[MODULE] Unload module %s successfully", m->path.c_str());
}

std::vector<uint32_t> ModuleMgr::ActiveIds(std::vector<std::string> &features) {
    std::vector<uint32_t> ids;
    FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, ids);
    return ids;
}

// Applies a step to the active modules in ascending id order; the caller holds m_lock. The feature
// list passed in is empty, so just the features that GetModuleIDByActiveFeatures adds by itself
// count. The first failure ends the walk, and modules already handled keep their new state.
bool ModuleMgr::ForActiveModules(bool (ModuleMgr::*step)(_vesk_module *)) {
    std::vector<std::string> none;
    std::vector<uint32_t> ids = ActiveIds(none);
    for (uint32_t id : ids)
        VESK_LOG(7, "[MODULE] Active Module ID = 0x%.08x", id);
    for (const auto &entry : *Instances()) {
        if (entry.second == nullptr || !IsActive(ids, entry.first))
            continue;
        if (!(this->*step)(entry.second))
            return false;
    }
    return true;
}

bool ModuleMgr::InitAllModules() {
    ScopeLock lock(&m_lock);
    return ForActiveModules(&ModuleMgr::LoadModule);
}

bool ModuleMgr::StartAllModules() {
    ScopeLock lock(&m_lock);
    if (!ForActiveModules(&ModuleMgr::StartModule))
        return false;
    WriteModuleDumpFile();
    return true;
}

// A failed allocation is logged and nothing more, so StopAllModules goes on without the event.
void ModuleMgr::SendDisableHookEvent() {
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr) {
        VESK_LOG(3, "Send disable hook event failed: unable to allocate event");
        return;
    }
    ev->dst_id = kModuleDispatcher;
    ev->src_id = kModuleCore;
    ev->type = kEventDisableHook;
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
    VESK_LOG(5, "Send disable hook event successfully");
}

void ModuleMgr::StopAllModules() {
    SendDisableHookEvent();
    ScopeLock lock(&m_lock);
    const InstanceMap *map = Instances();
    uint64_t t0 = VESKTimeGetTimeStampNS();
    // All modules are notified before the first one is stopped, so the early warnings do not wait
    // behind slow stops. Both passes run from the highest id to the lowest, the reverse of the
    // start order. The libraries stay open until ReleaseAllModules.
    for (auto it = map->rbegin(); it != map->rend(); ++it)
        NotifyStopModule(it->second);
    for (auto it = map->rbegin(); it != map->rend(); ++it)
        StopModule(it->second);
    unsigned long long ns = VESKTimeGetTimeStampNS() - t0;
    VESK_LOG(5, "[MODULE] Stop all modules done (%llu ns)", ns);
    WriteModuleDumpFile();
}

void ModuleMgr::ReleaseAllModules() {
    ScopeLock lock(&m_lock);
    const InstanceMap *map = Instances();
    uint64_t t0 = VESKTimeGetTimeStampNS();
    for (auto it = map->rbegin(); it != map->rend(); ++it)
        if (it->second != nullptr)
            UnloadModule(it->second);
    unsigned long long ns = VESKTimeGetTimeStampNS() - t0;
    VESK_LOG(5, "[MODULE] Release all modules done (%llu ns)", ns);
}

// ReleaseAllModules takes and frees m_lock itself before it is taken again here. The empty map is
// published before the instances are deleted, so a lookup that starts afterwards no longer finds
// them.
void ModuleMgr::CleanUpModuleInstanceMap() {
    ReleaseAllModules();
    ScopeLock lock(&m_lock);
    const InstanceMap *current = Instances();
    m_instances.store(new InstanceMap, std::memory_order_release);
    for (const auto &entry : *current) {
        // Only in-process modules have a table allocated by AddInProcessModule; a library's table
        // is not the manager's to delete.
        if (entry.second != nullptr && entry.second->inProcess)
            delete entry.second->ops;
        delete entry.second;
    }
    m_retired.push_back(current);
}

// Uses the path and arguments stored in the instance. If loading or starting fails the module
// stays down, as the old library is already closed by then.
bool ModuleMgr::ReloadModule(uint32_t id) {
    ScopeLock lock(&m_lock);
    const InstanceMap *map = Instances();
    auto it = map->find(id);
    if (it == map->end()) {
        VESK_LOG(3, "[MODULE] Invalid module ID (0x%08x) requested", id);
        return false;
    }
    _vesk_module *m = it->second;
    if (m == nullptr) {
        VESK_LOG(3, "[MODULE] Invalid module instance for module ID (0x%08x)", id);
        return false;
    }
    UnloadModule(m);
    if (!LoadModule(m) || !StartModule(m))
        return false;
    VESK_LOG(6, "[MODULE] Reload module(%s(%d)) done", m->path.c_str(), (int)id);
    return true;
}

bool ModuleMgr::ReactToActiveFeatures(std::vector<std::string> &features) {
    return ReactToActiveFeaturesUnless(features, nullptr);
}

// Makes the loaded set match the features: switched-off modules go first, from the highest id
// down, then missing ones are loaded from the lowest id up. A module that fails to load or start
// does not hold back the others and does not change the result; false means solely that give_up
// ended the wait for the lock, before anything was changed.
bool ModuleMgr::ReactToActiveFeaturesUnless(std::vector<std::string> &features, bool (*give_up)()) {
    std::vector<uint32_t> ids = ActiveIds(features);
    if (VESK_LOG_ON(7)) {
        std::string names, enabled;
        for (const std::string &f : features)
            names += f + " ";
        for (uint32_t id : ids) {
            char b[16];
            snprintf(b, sizeof b, "0x%.08x ", id);
            enabled += b;
        }
        VESK_LOG(7, "Active features: %s", names.c_str());
        VESK_LOG(7, "Enable modules: %s", enabled.c_str());
    }

    // With give_up set, the lock is tried every 10 ms and give_up is asked after each miss, so a
    // caller can abandon the wait while another operation holds the lock. Without it the call
    // blocks.
    if (give_up != nullptr) {
        while (!m_lock.TryLock()) {
            if (give_up())
                return false;
            g_usleep(10 * 1000);
        }
    } else {
        m_lock.Lock();
    }
    // Releases the lock on return, whichever of the two branches took it.
    struct Unlock {
        LockMutex &m;
        ~Unlock() { m.Unlock(); }
    } unlock{m_lock};
    const InstanceMap *map = Instances();
    for (auto it = map->rbegin(); it != map->rend(); ++it) {
        _vesk_module *m = it->second;
        if (m == nullptr || IsActive(ids, it->first) || m->handle == nullptr)
            continue;
        VESK_LOG(5, "[MODULE] Unload module %s due to feature is off", m->path.c_str());
        UnloadModule(m);
    }
    for (const auto &entry : *map) {
        _vesk_module *m = entry.second;
        if (m == nullptr || !IsActive(ids, entry.first) || m->started.load())
            continue;
        VESK_LOG(5, "[MODULE] Load and start module %s due to feature is on", m->path.c_str());
        // A module may be loaded but not started, for example after a failed start. LoadModule
        // refuses an instance with an open handle, so that one is closed first; for an empty
        // instance this does nothing.
        UnloadModule(m);
        if (LoadModule(m))
            StartModule(m);
    }
    WriteModuleDumpFile();
    return true;
}

// Looks at the modules active without any extra feature, and logs each one that is not started
// instead of stopping at the first.
bool ModuleMgr::ActiveModulesReady() {
    ScopeLock lock(&m_lock);
    std::vector<std::string> none;
    std::vector<uint32_t> ids = ActiveIds(none);
    bool ready = true;
    for (const auto &entry : *Instances()) {
        _vesk_module *m = entry.second;
        if (m == nullptr || !IsActive(ids, entry.first) || m->started.load())
            continue;
        VESK_LOG(5, "[MODULE] module %s not ready", m->path.c_str());
        ready = false;
    }
    return ready;
}

bool ModuleMgr::IsModuleStarted(uint32_t id) {
    ScopeLock lock(&m_lock);
    const InstanceMap *map = Instances();
    auto it = map->find(id);
    return it != map->end() && it->second != nullptr && it->second->started.load();
}

// Writes one line per instance in id order, such as "[STARTED] MID=0x0000001a" for id 26. The
// callers hold m_lock, so the map does not change during the walk.
void ModuleMgr::WriteModuleDumpFile() {
    std::string text;
    for (const auto &entry : *Instances()) {
        if (entry.second == nullptr)
            continue;
        char line[kDumpLine];
        snprintf(line, sizeof line, "[%s] MID=0x%.08x\n",
                 entry.second->started.load() ? "STARTED" : "STOPPED", entry.first);
        text += line;
    }
    // Readers see the old dump or the new one, never half of either.
    g_file_set_contents_full(ModuleDumpFile, text.data(), (gssize)text.size(),
                             G_FILE_SET_CONTENTS_CONSISTENT, 0644, nullptr);
}

// For callers that must not wait for m_lock, which can be held through a whole load or unload. The
// answer may be out of date as soon as it is returned.
bool ModuleMgr::IsModuleStartedNoLock(uint32_t id) const {
    const InstanceMap *map = Instances();
    auto it = map->find(id);
    return it != map->end() && it->second != nullptr && it->second->started.load();
}

int ModuleMgr::HandleEvent(struct _vesk_event *event, void **result, uint64_t *result_size) {
    return HandleEventFor(event->dst_id, event, result, result_size);
}

// Runs on the sender's thread without m_lock. An unknown id gives -1, a module that is not started
// gives 0 with the event dropped, and otherwise the module's own return value is passed on.
int ModuleMgr::HandleEventFor(uint32_t id, struct _vesk_event *event, void **result,
                              uint64_t *result_size) {
    const InstanceMap *map = Instances();
    auto it = map->find(id);
    if (it == map->end()) {
        VESK_LOG(4, "Event to module ID 0x%.08x is not found, skipped", id);
        return -1;
    }
    _vesk_module *m = it->second;
    if (m == nullptr) {
        VESK_LOG(4, "Module instance of module ID  0x%.08x is invalid, skipped", id);
        return -1;
    }
    // Counted before the flag is read: an unload clears the flag first and
    // then reads every slot, all sequentially consistent, so one of the two
    // always sees the other.
    std::atomic<int> &count = m->deliveries.slots[DeliverySlot()].n;
    count.fetch_add(1);
    if (!m->started.load()) {
        count.fetch_sub(1);
        return 0;
    }
    int rc;
    {
        // Recorded so that an unload triggered from within receive_event can tell this delivery
        // from those of other threads.
        DeliveryMark mark(m);
        rc = m->ops->receive_event(m->context, event, result, result_size);
    }
    // Lowered only after the module's code has returned, since from here on a waiting unload may
    // close the library.
    count.fetch_sub(1);
    return rc;
}
