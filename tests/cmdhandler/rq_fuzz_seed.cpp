// Writes the seed corpus of the request-reader fuzz target: well-formed
// requests of several codes, one per file, and a few on one connection.
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kv_agent_client.h"

// Returns 2 on wrong usage and 1 as soon as a file cannot be written in full.
int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    // The result is not looked at: the directory may exist already, and if it is unusable the
    // first fopen fails.
    mkdir(argv[1], 0755);
    struct Seed {
        int32_t code;
        std::string vm, body;
    } seeds[] = {{10, "", ""},         {7, "vm1", ""},
                 {50, "", ""},         {17, "vm1", "q-1"},
                 {49, "vm1", "f"},     {20, "", std::string(4, '\1')},
                 {36, "", "/tmp/top"}, {1, "", "<AmGlobalConfig/>"},
                 {25, "vm1", "x"}};
    std::string all;
    int n = 0;
    for (const Seed &s : seeds) {
        kvagent::Header h;
        h.code = s.code;
        // Counts from 1 and also names the file, so seed-3 holds sequence number 3.
        h.seq = (uint32_t)++n;
        h.vmId = s.vm;
        // Must equal the body's length, or the requests joined in seed-all would be split in the
        // wrong places.
        h.dataLen = (uint32_t)s.body.size();
        std::vector<uint8_t> hdr = kvagent::EncodeHeader(h);
        std::string one(hdr.begin(), hdr.end());
        one += s.body;
        all += one;
        std::string path = std::string(argv[1]) + "/seed-" + std::to_string(n);
        FILE *f = fopen(path.c_str(), "wb");
        // fclose is checked too, since buffered bytes may fail to reach the disk only then.
        if (f == nullptr || fwrite(one.data(), 1, one.size(), f) != one.size() || fclose(f) != 0)
            return 1;
    }
    std::string path = std::string(argv[1]) + "/seed-all";
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(all.data(), 1, all.size(), f) != all.size() || fclose(f) != 0)
        return 1;
    return 0;
}
