/*
 * Keeps the list of machine records and the reference bookkeeping for the infos their slots point
 * to. A caller builds a record with scanctrl_am_vm_new, fills its slots with one reference each
 * and hands it to scanctrl_am_vm_add, which links it into the list or carries its contents over
 * into the stored record of the same machine. Deleting a record or the whole manager gives the
 * references back through clear_vm_config. Nothing here locks, so list and slots rely on the
 * caller's mutex.
 */
#include "scanctrl_am_vm.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "vesk_log.h"

const char *const SCANCTRL_AM_VM_MANAGER_T = "scanctrl_am_vm_manager_t";
const char *const SCANCTRL_AM_VM_T = "scanctrl_am_vm_t";

namespace {

// The slots of a record in one walk: real-time hours, manual, scheduled.
template <typename Vm, typename Fn> void for_each_slot(Vm *vm, Fn fn) {
    for (auto &slot : vm->rts_config_info)
        fn(slot);
    fn(vm->ms_config_info);
    fn(vm->ss_config_info);
}

} // namespace

scanctrl_am_vm_manager_t *scanctrl_am_vm_manager_new(void) {
    VESK_LOG(7, "-->vesk_am_vm_manager_new()");
    // Made with new, unlike the calloc'ed records, because the std::list member needs its
    // constructor run; the matching release is delete.
    auto *m = new (std::nothrow) scanctrl_am_vm_manager_t();
    if (m == nullptr) {
        VESK_LOG(3, "pvm_manager calloc() failed.");
        return nullptr;
    }
    m->type = SCANCTRL_AM_VM_MANAGER_T;
    VESK_LOG(7, "<--vesk_am_vm_manager_new()");
    return m;
}

bool scanctrl_am_vm_manager_check(const scanctrl_am_vm_manager_t *m) {
    // Compares the address of the mark, not its characters, so an equal text stored elsewhere is
    // refused.
    return m != nullptr && m->type == SCANCTRL_AM_VM_MANAGER_T;
}

void scanctrl_am_vm_manager_delete(scanctrl_am_vm_manager_t *m) {
    VESK_LOG(7, "-->vesk_am_vm_manager_delete()");
    if (!scanctrl_am_vm_manager_check(m)) {
        VESK_LOG(3, "scanctrl_am_vm_manager_check() failed.");
        return;
    }
    VESK_LOG(7, "scanctrl_am_vm_manager count=%d", (int)m->m_vmlist.size());
    int cleaned = 0;
    for (scanctrl_am_vm_t *vm : m->m_vmlist)
        if (scanctrl_am_vm_delete(vm) != nullptr)
            ++cleaned;
    VESK_LOG(7, "scanctrl_am_vm_manager clean count=%d", cleaned);
    m->m_vmlist.clear();
    m->type = nullptr;
    delete m;
    VESK_LOG(7, "<--vesk_am_vm_manager_delete()");
}

scanctrl_am_vm_t *scanctrl_am_vm_new(void) {
    VESK_LOG(7, "-->scanctrl_am_vm_new");
    // Zeroed memory is a valid empty record, with null slots and an empty uuid. It is released
    // with free, so the struct must stay plain.
    auto *vm = static_cast<scanctrl_am_vm_t *>(calloc(1, sizeof(scanctrl_am_vm_t)));
    if (vm == nullptr) {
        VESK_LOG(3, "vesk_am_vm_new()");
        return nullptr;
    }
    vm->type = SCANCTRL_AM_VM_T;
    VESK_LOG(7, "<--scanctrl_am_vm_new %p", (void *)vm);
    return vm;
}

bool scanctrl_am_vm_check(const scanctrl_am_vm_t *vm) {
    return vm != nullptr && vm->type == SCANCTRL_AM_VM_T;
}

void clear_vm_config(scanctrl_am_vm_t *vm) {
    if (vm == nullptr)
        return;
    // Emptied as released, so that a second clear releases nothing twice.
    for_each_slot(vm, [](scanctrl_am_config_info_t *&slot) {
        am_config_info_ref_dec(slot);
        slot = nullptr;
    });
}

scanctrl_am_vm_t *scanctrl_am_vm_delete(scanctrl_am_vm_t *vm) {
    VESK_LOG(7, "-->scanctrl_am_vm_delete");
    if (!scanctrl_am_vm_check(vm)) {
        VESK_LOG(3, "ERROR scanctrl_am_vm_delete()");
        return nullptr;
    }
    clear_vm_config(vm);
    vm->type = nullptr;
    free(vm);
    VESK_LOG(7, "<--scanctrl_am_vm_delete()");
    return vm;
}

bool scanctrl_am_vm_equal(const scanctrl_am_vm_t *a, const scanctrl_am_vm_t *b) {
    if (a == nullptr || b == nullptr)
        return false;
    return strncasecmp(a->uuid, b->uuid, VESK_UUID_LEN) == 0;
}

scanctrl_am_vm_t *scanctrl_am_vm_copy(const scanctrl_am_vm_t *vm) {
    if (!scanctrl_am_vm_check(vm))
        return nullptr;
    // The memcpy brings the slot pointers along uncounted, so deleting the copy with filled slots
    // would give back references it never took.
    scanctrl_am_vm_t *copy = scanctrl_am_vm_new();
    if (copy != nullptr)
        memcpy(copy, vm, sizeof(*copy));
    return copy;
}

namespace {

// The stored record takes references of its own on the new infos before the
// old ones go, so that an info in both never drops to zero on the way.
void update_vm_config(scanctrl_am_vm_t *stored, const scanctrl_am_vm_t *in) {
    // Example: an info in both records with count 2 rises to 3 here, falls to 2 in the clear
    // below, and ends at 1 once the caller deletes its own record.
    for_each_slot(in, [](scanctrl_am_config_info_t *const &slot) {
        if (slot != nullptr) {
            int32_t ref = am_config_info_ref_inc(slot);
            VESK_LOG(7, "update_vm_config(): %p ref=%d", (void *)slot, ref);
        }
    });
    clear_vm_config(stored);
    // Also replaces uuid and conf_from_agent. The old slots must be released by now, since their
    // pointers are overwritten here.
    memcpy(stored, in, sizeof(*stored));
    stored->type = SCANCTRL_AM_VM_T;
}

} // namespace

scanctrl_am_vm_t *scanctrl_am_vm_add(scanctrl_am_vm_manager_t *m, scanctrl_am_vm_t *vm) {
    if (!scanctrl_am_vm_manager_check(m)) {
        VESK_LOG(3, "ERROR vesk_am_vm_add(): pvm_manager type error.\n");
        return nullptr;
    }
    // A record that is not one (a stray pointer) is refused like a null one.
    if (!scanctrl_am_vm_check(vm)) {
        VESK_LOG(3, "scanctrl_am_vm_t_add(): pvm_in is NULL.");
        return nullptr;
    }
    for (scanctrl_am_vm_t *stored : m->m_vmlist) {
        if (!scanctrl_am_vm_equal(stored, vm))
            continue;
        VESK_LOG(7, "pvm is found. %.*s", VESK_UUID_LEN, stored->uuid);
        // For a record that is already listed, an update would clear its slots and then copy the
        // emptied record onto itself.
        if (stored != vm)
            update_vm_config(stored, vm);
        return stored;
    }
    VESK_LOG(7, "vm is not found, and new vm %.*s", VESK_UUID_LEN, vm->uuid);
    // From here the list owns vm, and scanctrl_am_vm_manager_delete frees it.
    m->m_vmlist.push_front(vm);
    VESK_LOG(7, "pvm_manager->m_vmlist %d", (int)m->m_vmlist.size());
    return vm;
}
