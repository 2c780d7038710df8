/* Module manager: loads the module libraries that the feature manager
 * describes, checks their identity, runs their operations in module-id order
 * and delivers every framework event to its destination module. */
#ifndef VESK_MODULE_MGR_H
#define VESK_MODULE_MGR_H

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "feature_mgr.h"
#include "vesk_defs.h"
#include "vesk_lock.h"
#include "vesk_module.h"

struct _vesk_event;

/* Deliveries in progress, spread over cache lines so that senders on many
 * threads do not all write one line; the count is the sum of the slots. */
struct vesk_delivery_count {
    static constexpr unsigned kSlots = 16;
    struct alignas(64) Slot {
        std::atomic<int> n{0};
    };
    Slot slots[kSlots];
    int Sum() const {
        int total = 0;
        for (const Slot &s : slots)
            total += s.n.load();
        return total;
    }
};

/* One instance per module description, owned by the manager. Deliveries
 * read `started` and count themselves in `deliveries` without the manager
 * lock; unloading clears `started` first and waits for the count. */
struct _vesk_module {
    uint32_t id;
    std::string path;
    std::string args;
    void *context;
    void *handle;
    vesk_module_ops *ops;
    std::atomic<bool> started;
    vesk_delivery_count deliveries;
    bool inProcess; /* added by vesk_delivery_register: no library, own table */
};

class VESK_EXPORT ModuleMgr {
  public:
    /* The dump file, relative to the working directory. */
    static const char *ModuleDumpFile;

    static ModuleMgr *GetInstance();

    bool Init();
    void ParseConfigIni();
    bool GetConfigIni(const std::string &path, const std::string &key, std::string &value);

    bool InitAllModules();
    bool StartAllModules();
    void StopAllModules();
    void ReleaseAllModules();
    void CleanUpModuleInstanceMap();
    bool ReloadModule(uint32_t id);
    /* Appends "CORE" and "TEST" to features. */
    bool ReactToActiveFeatures(std::vector<std::string> &features);
    /* The same for a module's own thread that the module's stop joins: the
     * stop runs under the manager lock, so the lock is waited for only while
     * give_up() is false. False, with nothing done, when it gave up. */
    bool ReactToActiveFeaturesUnless(std::vector<std::string> &features, bool (*give_up)());
    bool ActiveModulesReady();
    bool IsModuleStarted(uint32_t id);
    /* The started flag read without the manager lock, by the lookup that
     * HandleEvent makes: for a thread that waits for another module to be
     * started and must not take the lock (see NOTES.md). False for an id
     * that no module has. */
    bool IsModuleStartedNoLock(uint32_t id) const;
    void WriteModuleDumpFile();

    /* The one delivery entry point of the event core; takes no lock. */
    int HandleEvent(struct _vesk_event *event, void **result, uint64_t *result_size);
    /* Delivers to module `id` whatever the event's dst_id says: a module that
     * hands a shared event on (the dispatcher) leaves the record as it is. */
    int HandleEventFor(uint32_t id, struct _vesk_event *event, void **result,
                       uint64_t *result_size);

    /* An in-process destination without a library: started at once, never
     * unloaded. False when the id is taken or receive is NULL. */
    bool AddInProcessModule(uint32_t id,
                            int (*receive)(void *, struct _vesk_event *, void **, uint64_t *),
                            void *context);

    /* The module operation the manager is running now ("init", "start", ...)
     * and the module's library; false when none runs. A host that must wait
     * for start-up says with it what it waits for. */
    bool CurrentCall(std::string &op, std::string &path);

    /* Thread body for a host that starts a module on its own thread. */
    static void *AsyncStartModule(void *instance);

    virtual ~ModuleMgr();

  private:
    using InstanceMap = std::map<uint32_t, _vesk_module *>;

    ModuleMgr();
    ModuleMgr(const ModuleMgr &) = delete;
    ModuleMgr &operator=(const ModuleMgr &) = delete;

    static _vesk_module *CreateModuleInstance(const VESKModuleInfo_t &info);
    void UpdateConfigIniMap(const std::string &path, const std::string &key,
                            const std::string &value);
    void ParseConfigIniLocked(const std::vector<VESKModuleInfo_t> &infos);
    bool LoadModule(_vesk_module *m);
    bool StartModule(_vesk_module *m);
    void NotifyStopModule(_vesk_module *m);
    void StopModule(_vesk_module *m);
    void UnloadModule(_vesk_module *m);
    void WaitForDeliveries(_vesk_module *m);
    // Runs step on each instance of the CORE and TEST features, ascending,
    // until one fails.
    bool ForActiveModules(bool (ModuleMgr::*step)(_vesk_module *));
    void SendDisableHookEvent();
    std::vector<uint32_t> ActiveIds(std::vector<std::string> &features);
    const InstanceMap *Instances() const { return m_instances.load(std::memory_order_acquire); }

    // Deliveries look ids up in a map published once per Init and never
    // changed in place; replaced maps are kept until the manager goes.
    std::atomic<const InstanceMap *> m_instances;
    std::vector<const InstanceMap *> m_retired;
    std::map<std::string, std::map<std::string, std::string>> m_configIni;
    LockMutex m_lock;

    friend class ModuleCallMark;
    std::mutex m_callMutex; // guards the two below only
    const char *m_callOp = nullptr;
    std::string m_callPath;
};

#endif
