// C callers build and read the payload records from the same headers: the
// layout must not depend on the language that includes them.
#include <gtest/gtest.h>

#include "records_c_layout.h"

namespace {

TEST(PayloadRecordsInC, HaveTheSizesCppSees) {
#define RECORD_ROW(type) {#type, sizeof(type)},
    const struct {
        const char *name;
        size_t size;
    } rows[] = {RECORDS_C_LAYOUT(RECORD_ROW)};
#undef RECORD_ROW
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
        EXPECT_EQ(records_c_sizeof(i), rows[i].size) << rows[i].name;
}

} // namespace
