/*
 * Hooks that accept their arguments, return 0 and never call the result or final callback.
 */
#include "xslt_stub.h"

int xslt_init(void) {
    return 0;
}

int xslt_transform(const char *document, const char *stylesheet, void *arg, xslt_result_fn result,
                   xslt_final_fn final) {
    (void)document;
    (void)stylesheet;
    (void)arg;
    (void)result;
    (void) final;
    return 0;
}

void xslt_fini(void) {}
