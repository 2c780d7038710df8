// Byte sources the engine reads objects from: an I/O plug-in record, a file
// descriptor or memory. All seekable; reads give -1 on error, 0 at the end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zr_engine.h"

namespace zr {

class Source {
  public:
    virtual ~Source() = default;
    virtual int64_t read(void *buf, size_t n) = 0;
    virtual int64_t seek(int64_t off, int whence) = 0;
    // Total size, or -1; leaves the position at the start.
    int64_t size_and_rewind() {
        int64_t n = seek(0, SEEK_END);
        if (seek(0, SEEK_SET) != 0)
            return -1;
        return n;
    }
};

class PluginSource : public Source {
  public:
    explicit PluginSource(ZRIOPLUGIN *p) : p_(p) {}
    int64_t read(void *buf, size_t n) override;
    int64_t seek(int64_t off, int whence) override;

  private:
    ZRIOPLUGIN *p_;
};

class FdSource : public Source {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    ~FdSource() override;
    int64_t read(void *buf, size_t n) override;
    int64_t seek(int64_t off, int whence) override;

  private:
    int fd_;
};

class MemSource : public Source {
  public:
    explicit MemSource(std::vector<uint8_t> data) : data_(std::move(data)) {}
    int64_t read(void *buf, size_t n) override;
    int64_t seek(int64_t off, int whence) override;

  private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

// Opens a regular file for reading without following a swapped-in FIFO or
// device: non-blocking open, check, then blocking again. -1 on failure.
int open_regular(const char *path);
// A source over a path; nullptr when it is not a readable regular file.
std::unique_ptr<Source> open_path(const char *path);

// What ZRRESOURCE.priv points to.
struct ResourcePriv {
    std::unique_ptr<Source> src;
    std::string name;
    ZRFD fd{};
};

} // namespace zr
