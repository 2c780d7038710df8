// The cloud module's table from the linked library: no dlopen.
#include <gtest/gtest.h>

#include "../common/test_support.h"
#include "am_engine_settings.h"
#include "tessel_ops.h"

namespace {

// Follows the module through bind, apply, start, stop and unbind, counting the calls that reach
// its table.
TEST(TesselLinked, TheLinkedTableIsUsedAndApplyRefusalEndsTheEvent) {
    tessel_standin_reset();
    // No library of this name is needed: bind takes the linked table, so it stores no library
    // handle and logs nothing about dlopen.
    sctrl_tessel_set_library_name("libvesk_tessel_not_there.so");
    LogCapture log;
    sctrl_manager sm = {};
    sctrl_tessel_bind(&sm, nullptr);
    EXPECT_EQ(sm.tessel_lib, nullptr);
    ASSERT_EQ(sm.tessel_ops, get_tessel_operations());
    EXPECT_FALSE(log.Has("dlopen"));
    vesk_global_config *g = vesk_event_new_global_config(0);
    g->tessel_enable = 1;
    // The refusal code 7 comes back unchanged, and tessel_enable stays 0 although the
    // configuration asks for 1; the accepted apply then sets it.
    tessel_standin_set_apply_result(7);
    EXPECT_EQ(sctrl_tessel_apply_config(&sm, g), 7);
    EXPECT_EQ(sm.tessel_enable, 0);
    tessel_standin_set_apply_result(0);
    EXPECT_EQ(sctrl_tessel_apply_config(&sm, g), 0);
    EXPECT_EQ(sm.tessel_enable, 1);
    EXPECT_NE(sctrl_tessel_engine_handle(&sm), nullptr);
    sctrl_tessel_follow_switch(&sm);
    EXPECT_EQ(tessel_standin_get_counts().start, 1);
    sctrl_tessel_stop(&sm);
    EXPECT_EQ(tessel_standin_get_counts().stop, 1);
    sctrl_tessel_unbind(&sm);
    EXPECT_EQ(tessel_standin_get_counts().fini, 1);
    vesk_event_free_global_config(g);
    sctrl_tessel_set_library_name(nullptr);
    tessel_standin_reset();
}

} // namespace
