// The matcher of one object (signatures in a stream, optional SHA-1) and the
// verdict the engine's filters make of its hits; shared by scan and clean.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "zr_internal.h"

namespace zr {

class Matcher {
  public:
    Matcher(const Store &store, bool want_sha1, bool all_hits, bool sigs = true);
    ~Matcher();
    Matcher(const Matcher &) = delete;
    Matcher &operator=(const Matcher &) = delete;
    bool begin();
    bool feed(const void *data, size_t n);
    bool end();
    uint64_t size() const { return size_; }
    bool have_sha1() const { return have_sha1_; }
    const std::array<uint8_t, 20> &sha1() const { return sha1_; }
    // Signature ids in the order of their first match.
    const std::vector<unsigned> &order() const { return order_; }
    // (end offset, id) of every match, when all hits were asked for.
    const std::vector<std::pair<unsigned long long, unsigned>> &positions() const {
        return positions_;
    }

  private:
    static int on_match(unsigned id, unsigned long long from, unsigned long long to, unsigned flags,
                        void *p);
    bool first_hit(unsigned id);
    const Store &store_;
    bool want_sha1_, all_hits_, sigs_;
    const hs_scratch_t *proto_ = nullptr;
    hs_stream_t *stream_ = nullptr;
    EVP_MD_CTX *md_ = nullptr;
    std::vector<char> seen_; // only once an object has many distinct hits
    std::vector<unsigned> order_;
    std::vector<std::pair<unsigned long long, unsigned>> positions_;
    std::array<uint8_t, 20> sha1_{};
    bool have_sha1_ = false;
    uint64_t size_ = 0;
};

struct Verdict {
    std::vector<const Entry *> entries; // reported pattern and hash entries, first hit first
    const BulwarkEntry *bulwark = nullptr;
    bool cloud_error = false;
    bool detected() const { return !entries.empty() || bulwark; }
};

Verdict evaluate(const Engine &e, const Store &s, const Matcher &m);
// Whether an object of size (-1: not known) must be hashed.
bool wants_sha1(const Engine &e, const Store &s, int64_t size);

} // namespace zr
