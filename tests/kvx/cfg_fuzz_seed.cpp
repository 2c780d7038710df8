// Writes the seed corpus of the reader's fuzz target: real compiled files,
// their mini images, and the same with the body unscrambled.
#include "cfg_fixture.h"
#include "kvx_file.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <sys/stat.h>

namespace {

// Buffered data may fail to reach the disk only at fclose, so its result counts too. It is called
// first in the condition so that the file is closed even after a short write.
bool save(const std::string &path, const std::vector<uint8_t> &b) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        perror(argv[1]);
        return 1;
    }
    int n = 0;
    bool ok = true;
    for (bool rich : {false, true}) {
        auto file = write_to_bytes(rich ? make_rich_config() : make_minimal_config());
        Image img(file);
        if (kvx_read_filters(img.size, img.p) != 0)
            return 1;
        // The mini length comes from img, after the reader has run on that copy; file keeps its
        // stored form for the seeds.
        std::vector<uint8_t> mini(file.begin(), file.begin() + kvx_get32(img.p + 48));
        auto plain = file;
        unscramble_body(plain);
        // The minimal configuration gives seed0 to seed2 and the rich one seed3 to seed5. save
        // stands before ok, so one failure does not skip the remaining seeds.
        for (const auto *b : {&file, &mini, &plain})
            ok = save(dir + "/seed" + std::to_string(n++), *b) && ok;
    }
    return ok ? 0 : 1;
}
