// The build without the cloud module: no table from the linked entry.
#include <gtest/gtest.h>

#include "tessel_ops.h"

TEST(TesselAbsent, LinkedEntryGivesNoTable) {
    EXPECT_EQ(get_tessel_operations(), nullptr);
}
