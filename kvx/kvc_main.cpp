// kvc: the rule compiler program.
#include "kvc.h"
#include "kvc_secret.h"

int main(int argc, char **argv) {
#ifdef KVC_BUILD_TREE_PASSPHRASE_FILE
    // The build tree's copy of the setting, as the build tree has run paths
    // of its own; the installed program reads the installed one.
    kvc_set_passphrase_file(KVC_BUILD_TREE_PASSPHRASE_FILE);
#endif
    return kvc_main(argc, argv);
}
