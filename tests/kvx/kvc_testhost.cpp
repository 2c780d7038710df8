// Runs kvc with its absolute paths below a test's root folder:
//   kvc_testhost <root> [kvc options...]
#include "kvc.h"

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    kvc_set_install_root(argv[1]);
    argv[1] = const_cast<char *>("kvc");
    return kvc_main(argc - 1, argv + 1);
}
