// libFuzzer target for the rule-document front end: every input is read as
// a decrypted document through the reader and every element parser, then
// the collected records are assembled as far as a document without errors
// would be. Errors do not end the process here (the compile state's
// keep_going), so that every parser meets arbitrary input.
#include <cstdlib>
#include <cstring>

#include <openssl/bio.h>

#include "cfg_assemble.h"
#include "kvc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kvx_pinfo *state = [] {
        kvc_stdout = 0;
        kvc_case_tables();
        auto *p = new kvx_pinfo;
        p->keep_going = true;
        return p;
    }();
    // An exactly sized copy: a read past the end is caught by ASan.
    auto *copy = static_cast<char *>(malloc(size ? size : 1));
    memcpy(copy, data, size);
    BIO *b = BIO_new_mem_buf(copy, (int)size);
    kvx_topcfg top;
    memset(&top, 0, sizeof top);
    kvx_compile(state, "/nonexistent", b, &top);
    kvx_reader_reset(state, nullptr);
    kvx_config_free(&top);
    BIO_free(b);
    free(copy);
    return 0;
}
