// kvc: the rule compiler program.
#include "kvc.h"

int main(int argc, char **argv) {
    return kvc_main(argc, argv);
}
