// kvfc: the filter control tool's entry point, bound to the real device.
#include "fc_main.h"

int main(int argc, char **argv) {
    return fc_run(argc, argv, *kva_system_device());
}
