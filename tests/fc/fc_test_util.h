// Helpers of the filter control tool's tests: a temporary folder, compiled
// file images with a chosen header, and a run of the real kvfc binary.
#ifndef FC_TEST_UTIL_H
#define FC_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

struct Header {
    uint32_t revision = 5060;
    uint32_t version[4] = {12, 6, 0, 5381};
};

// size bytes of a fake compiled file: the header words, then a byte pattern.
std::vector<uint8_t> make_image(size_t size, const Header &h = Header());
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
void write_text(const std::string &path, const std::string &text);
std::string read_text(const std::string &path);

struct RunResult {
    int status = -1;
    std::string out, err;
};

// Runs kvfc with args in dir; with the stub, "/dev/kva" is the stand-in.
RunResult run_kvfc(const TempDir &dir, const std::vector<std::string> &args, bool with_stub);
// Runs another program with args in dir.
RunResult run_program(const TempDir &dir, const char *prog, const std::vector<std::string> &args);

#endif
