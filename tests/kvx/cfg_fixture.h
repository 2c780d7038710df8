// Host configurations for the compiled-file tests, and helpers that write one
// to bytes and turn a stored image into plain bytes and back.
#ifndef KVX_CFG_FIXTURE_H
#define KVX_CFG_FIXTURE_H

#include "kvx_records.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// The top record stays the caller's; the writer frees what it points to.
struct FreeTop {
    void operator()(kvx_topcfg *t) const { free(t); }
};
using ConfigPtr = std::unique_ptr<kvx_topcfg, FreeTop>;

// The smallest configuration: one micro-table entry, one application type.
ConfigPtr make_minimal_config();
// Every section filled with a few recognisable entries, one pattern table.
ConfigPtr make_rich_config();

// Runs the writer into a temporary file and returns the file's bytes.
std::vector<uint8_t> write_to_bytes(ConfigPtr top, int *rc = nullptr);

// An exactly sized, 8-aligned heap copy, so a read past its end is caught.
struct Image {
    explicit Image(const std::vector<uint8_t> &bytes);
    ~Image() { free(p); }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    uint8_t *p;
    size_t size;
};

// Stored bytes from offset 4352 up to the trailing mark, scrambled <-> plain.
void unscramble_body(std::vector<uint8_t> &file);
void scramble_body(std::vector<uint8_t> &file);

uint32_t be32_at(const uint8_t *p);
void set_be32(uint8_t *p, uint32_t v);

#endif
