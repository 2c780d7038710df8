/* The payload headers compiled as C (pedantic), reporting their sizes. */
#include "records_c_layout.h"

#define RECORD_SIZE(type) sizeof(type),

static const size_t sizes[] = {RECORDS_C_LAYOUT(RECORD_SIZE)};

size_t records_c_sizeof(size_t index) {
    return index < sizeof sizes / sizeof sizes[0] ? sizes[index] : 0;
}
