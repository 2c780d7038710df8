// Shared pieces of the engine tests: a temporary folder, file helpers, a
// minimal ZIP writer (stored members, with a bad CRC or the encryption flag
// on demand), a gzip writer, a memory plug-in and a recording callback.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_string.h"
#include "zr_engine.h"
#include "zr_standin.h"

namespace zt {

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

void write_file(const std::string &path, const std::string &data);
std::string read_file(const std::string &path);

struct ZipMember {
    std::string name;
    std::string data;
    bool encrypted = false;
    bool bad_crc = false;
    uint16_t method = 0; // 0 stored; others are only named, the data stays as given
};
std::string make_zip(const std::vector<ZipMember> &members);
// A gzip stream of data (zlib).
std::string gzip_bytes(const std::string &data);
// A ZIP of one deflated member, written by libarchive.
void make_deflated_zip(const std::string &path, const std::string &name, const std::string &data);

// A plug-in record over a buffer; reads give at most max_read bytes.
struct MemPlugin {
    ZRIOPLUGIN rec{};
    std::string data;
    size_t pos = 0;
    size_t max_read = SIZE_MAX;
    explicit MemPlugin(std::string d);
};

// One time-1 (or later) callback as the engine reported it.
struct Report {
    int time;
    int status;
    int layer;
    std::vector<std::string> names;
    std::vector<int> types;
    std::string vname;
    std::vector<std::string> nodes; // node names, in list order
    std::vector<int> kinds;
    uint32_t layout = 0;
    int32_t level = 0;
};

struct Recorder {
    std::vector<Report> reports;
    std::vector<std::string> pre, post;
    std::vector<std::pair<int, int>> post_types;
    // What the callback answers, per time: action to leave and return value.
    int action_at_scan = -1; // -1 leaves the action alone
    int return_at_scan = 0;
    int action_at_act1 = -1;
    int return_at_act1 = 0;
    std::vector<const Report *> detections() const;
};

void attach(ZRHANDLE h); // registers the recording callbacks
// A base handle with the bundled default patterns (all families but the cloud one).
ZRHANDLE default_engine();
int scan_path(ZRHANDLE h, const std::string &path, Recorder &rec);

// A test with the default engine and a folder to put files in; every handle
// must be gone at the end.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZRStandin_Reset();
        h = default_engine();
    }
    void TearDown() override {
        ASSERT_EQ(ZRQuit(h), 0);
        EXPECT_EQ(ZRStandin_LiveHandles(), 0);
    }
    std::string put(const std::string &name, const std::string &data) {
        std::string p = dir.file(name);
        write_file(p, data);
        return p;
    }
    TempDir dir;
    ZRHANDLE h = nullptr;
};

} // namespace zt
