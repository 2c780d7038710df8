// libFuzzer target for the compiled-file reader: every input is read as a
// stored image (full and mini) and, scrambled first, as plain contents, so
// mutations of counts reach the walk directly. Inputs sit in exactly sized
// heap copies: any read past the end is caught by AddressSanitizer.
#include "kvx_file.h"
#include "kvx_layout.h"

#include <cstdlib>
#include <cstring>

namespace {

void read_copy(const uint8_t *data, size_t size, bool scramble, int mini) {
    auto *img = static_cast<uint8_t *>(malloc(size ? size : 1));
    memcpy(img, data, size);
    if (scramble && size > 4352 + 4) {
        kvx::Scrambler s;
        for (size_t i = 4352; i < size - (mini ? 0 : 4); i++)
            img[i] = s.scramble(img[i]);
    }
    kvx_read_filters_gen(size, img, mini);
    free(img);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (int mini = 0; mini < 2; mini++) {
        read_copy(data, size, false, mini);
        read_copy(data, size, true, mini);
    }
    return 0;
}
