#include "sctrl_callbacks.h"

// Detections, actions and the archive hooks come with the scan road; until
// then every object is passed on unchanged.
int sctrl_process_file(ZRHANDLE, ZRPFCB *, int, int *) {
    return 0;
}

int sctrl_pre_exact_arch(ZRHANDLE, const char *, const char *, void *) {
    return 0;
}

int sctrl_post_exact_arch(ZRHANDLE, ZRRESOURCE *, void *) {
    return 0;
}

int sctrl_process_ole_embed(ZRHANDLE, ZROEI *, void *) {
    return 0;
}
