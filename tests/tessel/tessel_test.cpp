// The cloud reputation module stand-in through its real shared library, and
// the engine taking its handle.
#include <gtest/gtest.h>

#include <cstdint>

#include "tessel_ops.h"
#include "zr_engine.h"
#include "zr_standin.h"

namespace {

// Kept at namespace scope because purge takes no argument through which a counter could reach it.
int g_purged = 0;
int purge() {
    // The comma operator bumps the count first and then yields 0, the result expected back from
    // tessel_standin_purge below.
    return ++g_purged, 0;
}

TEST(Tessel, RecordingTable) {
    tessel_standin_reset();
    const vesk_tessel_operations *ops = get_tessel_operations();
    ASSERT_NE(ops, nullptr);
    vesk_tessel_init init{purge, 1, 2};
    tessel_standin_fail_init(1);
    EXPECT_EQ(ops->init(&init), nullptr);
    tessel_standin_fail_init(0);
    void *ctx = ops->init(&init);
    ASSERT_NE(ctx, nullptr);
    void *handle = ops->engine_handle(ctx, 0);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(ops->apply_config(ctx, nullptr), 0);
    tessel_standin_set_apply_result(-3);
    EXPECT_EQ(ops->apply_config(ctx, nullptr), -3);
    ops->start(ctx);
    ops->report_error(ctx, 1);
    EXPECT_EQ(tessel_standin_purge(), 0);
    EXPECT_EQ(g_purged, 1);
    tessel_standin_counts c = tessel_standin_get_counts();
    // Both init calls count, the one forced to return null as well as the one that gave ctx;
    // likewise apply_config counts the call that returned -3.
    EXPECT_EQ(c.init, 2);
    EXPECT_EQ(c.apply_config, 2);
    EXPECT_EQ(c.report_error, 1);
    EXPECT_EQ(c.started, 1);
    // The 2 is the last value in the init initializer above.
    EXPECT_EQ(c.last_ipresolve_mode, 2u);
    ops->stop(ctx);
    ops->fini(ctx);
    EXPECT_EQ(tessel_standin_get_counts().started, 0);
    // After fini a purge request yields -1, where it gave 0 while ctx was live.
    EXPECT_EQ(tessel_standin_purge(), -1);

    // The engine accepts the module's handle for its cloud entries.
    ZRStandin_Reset();
    ZRHANDLE h = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    EXPECT_EQ(ZRSetConfigEx(h, ZRCFG_TESSEL_HANDLE, handle, 0), 0);
    // An integer of pointer width receives the handle, so it can be compared with the cast
    // pointer.
    intptr_t back = 0;
    ASSERT_EQ(ZRGetConfigEx(h, ZRCFG_TESSEL_HANDLE, &back, sizeof back), 0);
    EXPECT_EQ(back, reinterpret_cast<intptr_t>(handle));
    ZRQuit(h);
    tessel_standin_reset();
}

} // namespace
