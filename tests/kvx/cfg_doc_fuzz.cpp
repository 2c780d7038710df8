// libFuzzer target for the whole compile: every input is read as a
// decrypted document through the reader and every element parser, a
// document without errors goes through the whole of final assembly, and
// its compiled file is written and must read back. Errors do not end the
// process here (the compile state's keep_going), so that every parser
// meets arbitrary input.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/bio.h>

#include "cfg_assemble.h"
#include "kvc.h"
#include "kvx_file.h"

namespace {

// Writes the compiled file to a temporary stream and maps it again; a file
// the reader refuses is a fault of the compile.
void write_and_read_back(kvx_topcfg *top) {
    FILE *fp = tmpfile();
    if (!fp) {
        kvx_config_free(top);
        return;
    }
    // The writer goes back to the header for the digest: the size is the end.
    if (kvx_write_filters(top, fp) != 0 || fseek(fp, 0, SEEK_END) != 0)
        abort();
    long size = ftell(fp);
    rewind(fp);
    // 8-aligned and exactly sized up to the alignment.
    void *image = aligned_alloc(8, ((size_t)size + 7) & ~(size_t)7);
    if (fread(image, 1, (size_t)size, fp) != (size_t)size || kvx_read_filters((size_t)size, image))
        abort();
    free(image);
    fclose(fp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kvx_pinfo *state = [] {
        kvc_stdout = 0;
        kvx_format_messages = 0;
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
    int rc = kvx_compile(state, "/nonexistent", b, &top);
    kvx_reader_reset(state, nullptr);
    if (rc == 0)
        write_and_read_back(&top);
    else
        kvx_config_free(&top);
    BIO_free(b);
    free(copy);
    return 0;
}
