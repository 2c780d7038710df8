// De-duplication cache stand-in: entries live for the process.
#include "siftstore.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

// Remembers which pairs of file and path digest were seen and until when, and gives each pair a
// copy name. A query answers miss for a new pair, hit while the entry is live and expired once its
// time is up, which also renews it. The map, the settable clock and the injected code share one
// mutex.
struct Kept {
    std::string name;
    int64_t expires;
};

std::mutex g_mu;
std::map<std::pair<std::array<uint8_t, 20>, std::array<uint8_t, 20>>, Kept> g_kept;
int64_t g_now = 0;
uint32_t g_inject = 0;

int64_t now() {
    // A set time of 0 means the real clock.
    return g_now ? g_now : static_cast<int64_t>(time(nullptr));
}

} // namespace

extern "C" {

uint32_t query_copy_file(const char *dir, const uint8_t file_sha1[20], const uint8_t path_sha1[20],
                         int32_t, const char *, uint64_t ttl, uint64_t *name_size, char *name) {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_inject) {
        uint32_t c = g_inject;
        // An injected code serves one query, ahead of the argument check, and leaves the entries
        // alone.
        g_inject = 0;
        return c;
    }
    if (!dir || !file_sha1 || !path_sha1 || !name_size || !name || *name_size < 41)
        return SIFTSTORE_BAD_ARGUMENT;
    std::array<uint8_t, 20> f, p;
    memcpy(f.data(), file_sha1, 20);
    memcpy(p.data(), path_sha1, 20);
    auto key = std::make_pair(f, p);
    int64_t t = now();
    auto it = g_kept.find(key);
    if (it != g_kept.end()) {
        // A hit neither extends the entry nor writes the name. With ttl 60, an entry made at 1000
        // hits at 1059, expires at 1060 and then runs to 1120.
        if (t < it->second.expires)
            return SIFTSTORE_HIT;
        it->second.expires = t + static_cast<int64_t>(ttl);
        snprintf(name, *name_size, "%s", it->second.name.c_str());
        *name_size = it->second.name.size();
        return SIFTSTORE_EXPIRED;
    }
    // The copy is named by both digests (the whole file digest and most of
    // the path digest), so that two entries never share a name.
    char fresh[64];
    int n = 0;
    for (int i = 0; i < 20; i++)
        n += snprintf(fresh + n, sizeof fresh - n, "%02x", f[i]);
    fresh[n++] = '_';
    // Eleven bytes are what fits: 40 digits, '_' and 22 digits make 63, plus the terminator fills
    // fresh.
    for (int i = 0; i < 11; i++)
        n += snprintf(fresh + n, sizeof fresh - n, "%02x", p[i]);
    // Checked before the insert, so a buffer under 64 bytes leaves no entry behind.
    if (strlen(fresh) >= *name_size)
        return SIFTSTORE_BAD_ARGUMENT;
    g_kept[key] = {fresh, t + static_cast<int64_t>(ttl)};
    snprintf(name, *name_size, "%s", fresh);
    *name_size = strlen(fresh);
    return SIFTSTORE_MISS;
}

void siftstore_standin_reset(void) {
    std::lock_guard<std::mutex> g(g_mu);
    g_kept.clear();
    g_now = 0;
    g_inject = 0;
}

void siftstore_standin_set_time(int64_t t) {
    std::lock_guard<std::mutex> g(g_mu);
    g_now = t;
}

void siftstore_standin_inject(uint32_t code) {
    std::lock_guard<std::mutex> g(g_mu);
    g_inject = code;
}

} // extern "C"
