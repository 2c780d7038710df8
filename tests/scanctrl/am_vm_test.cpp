// The machine list: one record per machine, replaced in place, holding one
// reference per filled slot on its configuration infos.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../common/test_support.h"
#include "scanctrl_am_vm.h"

namespace {

int32_t Refs(const scanctrl_am_config_info_t *info) {
    return __atomic_load_n(&info->ref, __ATOMIC_ACQUIRE);
}

// Infos as the configuration manager makes them, freed at the end.
struct Infos {
    scanctrl_am_config_info_t *a = am_config_info_new(vesk_event_new_am_config());
    scanctrl_am_config_info_t *b = am_config_info_new(vesk_event_new_am_config());
    scanctrl_am_config_info_t *c = am_config_info_new(vesk_event_new_am_config());
    ~Infos() {
        am_config_info_delete(a);
        am_config_info_delete(b);
        am_config_info_delete(c);
    }
};

// A record as the configuration event builds it: one reference per slot.
scanctrl_am_vm_t *MakeVm(const char *uuid, scanctrl_am_config_info_t *rts, int rts_hours,
                         scanctrl_am_config_info_t *ms, scanctrl_am_config_info_t *ss) {
    scanctrl_am_vm_t *vm = scanctrl_am_vm_new();
    snprintf(vm->uuid, sizeof(vm->uuid), "%s", uuid);
    for (int h = 0; h < rts_hours; ++h) {
        vm->rts_config_info[h] = rts;
        am_config_info_ref_inc(rts);
    }
    vm->ms_config_info = ms;
    am_config_info_ref_inc(ms);
    vm->ss_config_info = ss;
    am_config_info_ref_inc(ss);
    return vm;
}

// What the caller does: add, and delete its own record when another was kept.
scanctrl_am_vm_t *Store(scanctrl_am_vm_manager_t *m, scanctrl_am_vm_t *vm) {
    scanctrl_am_vm_t *kept = scanctrl_am_vm_add(m, vm);
    if (kept != nullptr && kept != vm) {
        EXPECT_EQ(scanctrl_am_vm_delete(vm), vm);
    }
    return kept;
}

TEST(AmVm, AUuidDifferingInCaseReplacesTheStoredRecordInPlace) {
    Infos in;
    scanctrl_am_vm_manager_t *m = scanctrl_am_vm_manager_new();
    ASSERT_TRUE(scanctrl_am_vm_manager_check(m));
    scanctrl_am_vm_t *first = Store(m, MakeVm("abcd-EF01-2345", in.a, 24, in.a, nullptr));
    scanctrl_am_vm_t *other = Store(m, MakeVm("9999-0000-1111", in.c, 1, nullptr, nullptr));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(other, nullptr);

    scanctrl_am_vm_t *again = MakeVm("ABCD-ef01-2345", in.b, 10, nullptr, in.b);
    again->conf_from_agent = 7;
    EXPECT_EQ(Store(m, again), first);
    ASSERT_EQ(m->m_vmlist.size(), 2u);
    EXPECT_EQ(m->m_vmlist.front(), other); // new records go to the front
    EXPECT_TRUE(scanctrl_am_vm_check(first));
    EXPECT_STREQ(first->uuid, "ABCD-ef01-2345");
    EXPECT_EQ(first->conf_from_agent, 7);
    EXPECT_EQ(first->rts_config_info[9], in.b);
    EXPECT_EQ(first->rts_config_info[10], nullptr);
    EXPECT_EQ(first->ms_config_info, nullptr);
    EXPECT_EQ(first->ss_config_info, in.b);
    EXPECT_EQ(Refs(in.a), 0);
    EXPECT_EQ(Refs(in.b), 11);
    scanctrl_am_vm_manager_delete(m);
    EXPECT_EQ(Refs(in.b), 0);
    EXPECT_EQ(Refs(in.c), 0);
}

TEST(AmVm, ReplacementReleasesOnlyTheOldRecordsOwnReferences) {
    Infos in;
    scanctrl_am_vm_manager_t *m = scanctrl_am_vm_manager_new();
    // a: only in the old record (5 hours + manual); b: in both (scheduled).
    Store(m, MakeVm("u-1", in.a, 5, in.a, in.b));
    Store(m, MakeVm("u-2", in.b, 3, nullptr, nullptr));
    EXPECT_EQ(Refs(in.a), 6);
    EXPECT_EQ(Refs(in.b), 4);
    Store(m, MakeVm("U-1", in.c, 2, nullptr, in.b));
    EXPECT_EQ(Refs(in.a), 0);
    EXPECT_EQ(Refs(in.b), 4);
    EXPECT_EQ(Refs(in.c), 2);
    // The same configuration again changes no count.
    Store(m, MakeVm("u-1", in.c, 2, nullptr, in.b));
    EXPECT_EQ(Refs(in.b), 4);
    EXPECT_EQ(Refs(in.c), 2);
    EXPECT_EQ(m->m_vmlist.size(), 2u);
    scanctrl_am_vm_manager_delete(m);
    EXPECT_EQ(Refs(in.b), 0);
    EXPECT_EQ(Refs(in.c), 0);
}

TEST(AmVm, EveryHourOfOneInfoHoldsAReferenceUntilTheManagerGoes) {
    Infos in;
    LogCapture log;
    scanctrl_am_vm_manager_t *m = scanctrl_am_vm_manager_new();
    Store(m, MakeVm("0000-0000-0000", in.a, VESK_HOURS_PER_WEEK, nullptr, nullptr));
    Store(m, MakeVm("1111", in.a, 1, in.a, in.a));
    EXPECT_EQ(Refs(in.a), VESK_HOURS_PER_WEEK + 3);
    scanctrl_am_vm_manager_delete(m);
    EXPECT_EQ(Refs(in.a), 0);
    EXPECT_TRUE(log.Has("scanctrl_am_vm_manager count=2"));
    EXPECT_TRUE(log.Has("scanctrl_am_vm_manager clean count=2"));
}

TEST(AmVm, TypeChecksEqualityAndCopy) {
    Infos in;
    LogCapture log;
    scanctrl_am_vm_manager_t *m = scanctrl_am_vm_manager_new();
    scanctrl_am_vm_t *vm = MakeVm("AbC", in.a, 2, nullptr, nullptr);

    EXPECT_EQ(scanctrl_am_vm_add(nullptr, vm), nullptr);
    EXPECT_TRUE(log.Has("ERROR vesk_am_vm_add(): pvm_manager type error."));
    EXPECT_EQ(scanctrl_am_vm_add(m, nullptr), nullptr);
    EXPECT_TRUE(log.Has("scanctrl_am_vm_t_add(): pvm_in is NULL."));
    scanctrl_am_vm_manager_t fake{}; // no type mark
    EXPECT_FALSE(scanctrl_am_vm_manager_check(&fake));
    scanctrl_am_vm_manager_delete(&fake);
    EXPECT_TRUE(log.Has("scanctrl_am_vm_manager_check() failed."));
    EXPECT_TRUE(m->m_vmlist.empty());

    // A mark with the same text at another address is not the mark.
    scanctrl_am_vm_t forged{};
    std::string mark = SCANCTRL_AM_VM_T;
    forged.type = mark.c_str();
    EXPECT_FALSE(scanctrl_am_vm_check(&forged));
    EXPECT_EQ(scanctrl_am_vm_delete(&forged), nullptr);
    EXPECT_TRUE(log.Has("ERROR scanctrl_am_vm_delete()"));
    EXPECT_EQ(scanctrl_am_vm_add(m, &forged), nullptr);

    scanctrl_am_vm_t *copy = scanctrl_am_vm_copy(vm);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, vm);
    EXPECT_EQ(memcmp(copy, vm, sizeof(*vm)), 0);
    EXPECT_EQ(Refs(in.a), 2); // the copy took none
    EXPECT_TRUE(scanctrl_am_vm_equal(copy, vm));
    snprintf(copy->uuid, sizeof(copy->uuid), "abc");
    EXPECT_TRUE(scanctrl_am_vm_equal(copy, vm));
    snprintf(copy->uuid, sizeof(copy->uuid), "abcd");
    EXPECT_FALSE(scanctrl_am_vm_equal(copy, vm));
    // 48 characters without a terminator compare within the field.
    memset(copy->uuid, 'x', sizeof(copy->uuid));
    scanctrl_am_vm_t *full = scanctrl_am_vm_copy(copy);
    memset(full->uuid, 'X', sizeof(full->uuid));
    EXPECT_TRUE(scanctrl_am_vm_equal(copy, full));
    free(full); // plain copies own no references
    free(copy);

    EXPECT_EQ(scanctrl_am_vm_add(m, vm), vm);
    EXPECT_EQ(scanctrl_am_vm_add(m, vm), vm); // the stored record itself: unchanged
    EXPECT_EQ(Refs(in.a), 2);
    clear_vm_config(vm);
    clear_vm_config(vm);
    EXPECT_EQ(Refs(in.a), 0);
    scanctrl_am_vm_manager_delete(m);
}

} // namespace
