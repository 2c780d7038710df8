// Records seen from C: a host or module written in C gets the same layout.
#include <gtest/gtest.h>

#include "vesk_buffer.h"
#include "vesk_event.h"
#include "vesk_profiling.h"

extern "C" size_t vesk_c_layout(int which);

namespace {

TEST(CHeaders, SameLayoutInC) {
    EXPECT_EQ(176u, vesk_c_layout(0));
    EXPECT_EQ(sizeof(vesk_event), vesk_c_layout(0));
    EXPECT_EQ(offsetof(vesk_event, handle_time_ns), vesk_c_layout(1));
    EXPECT_EQ(sizeof(vesk_ctx), vesk_c_layout(2));
    EXPECT_EQ(offsetof(vesk_ctx, pool_common), vesk_c_layout(3));
    EXPECT_EQ(sizeof(vesk_profiling), vesk_c_layout(4));
    EXPECT_EQ(sizeof(vesk_buffer), vesk_c_layout(5));
}

} // namespace
