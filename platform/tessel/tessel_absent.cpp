// The build without the cloud module: the linked entry gives no table.
#include "tessel_ops.h"

extern "C" const vesk_tessel_operations *get_tessel_operations(void) {
    return nullptr;
}
