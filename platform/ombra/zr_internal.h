// Inside the stand-in engine: the shared pattern store, the per-handle
// engine state, failure injection and the call journal.
#pragma once

#include <hs/hs.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zr_engine.h"
#include "zr_standin.h"

namespace zr {

// Whole reads and writes over short ones and EINTR; a failed write gives its
// errno (EIO for a write of nothing) in err.
bool read_all(int fd, void *p, size_t n);
bool write_all(int fd, const void *p, size_t n, int *err);

enum class CleanKind { None, Remove, Zero };

// One sig or hash record of a pattern file.
struct Entry {
    std::string name;
    std::string major;
    std::string long_name;
    int32_t level = 0;
    uint16_t suggest1 = 25;
    uint16_t suggest2 = 25;
    CleanKind clean = CleanKind::None;
    bool grey = false;
    bool macro = false;
    bool cloud = false;
    std::vector<int> bytes;         // -1 = any byte (sig only)
    std::array<uint8_t, 20> sha1{}; // hash only
    uint64_t size = 0;              // hash only: the object size
};

struct Family {
    std::string prefix;
    std::string dir;    // folder the file was read from
    std::string suffix; // file name after the prefix
    uint32_t version = 0;
    std::vector<Entry> sigs;
    std::vector<Entry> hashes;
    std::vector<std::pair<std::array<uint8_t, 20>, uint64_t>> except_sha1;
    std::vector<std::string> except_name;
};

struct BulwarkEntry {
    uint32_t crc = 0;
    std::array<uint8_t, 20> sha1{};
    uint32_t action = 0;
    std::string name;
    uint16_t source = 0; // 1 CDF, 2 UDF
};

// Immutable once built; handles share it by reference.
struct Store {
    std::vector<Family> families;
    std::vector<BulwarkEntry> bulwark;
    // flattened views, rebuilt with the store
    std::vector<const Entry *> sigs;
    std::map<std::array<uint8_t, 20>, const Entry *> hashes;
    std::set<std::pair<std::array<uint8_t, 20>, uint64_t>> except_sha1;
    // Sizes of the objects that digest entries name: other objects are not hashed.
    std::set<uint64_t> digest_sizes;
    std::set<std::string> except_name;
    std::map<std::array<uint8_t, 20>, const BulwarkEntry *> bulwark_by_sha1;
    // Distinct for every store ever built in the process, unlike its address:
    // per-thread scratch space is keyed by it.
    uint64_t id = 0;
    // Where the compiled database is cached: the folder of the pattern files.
    std::string cache_dir;
    ~Store();
    Store() = default;
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    const Entry *find(const std::string &name) const;
    // The streaming database of sigs with its scratch prototype, loaded from
    // the cache or compiled at first use; false when there are no sigs or it
    // cannot be built.
    bool database(const hs_database_t *&db, const hs_scratch_t *&proto) const;

  private:
    mutable std::once_flag once_;
    mutable hs_database_t *db_ = nullptr;
    mutable hs_scratch_t *proto_ = nullptr;
};
using StorePtr = std::shared_ptr<const Store>;

// Builds the flattened views; the database follows at first use.
std::shared_ptr<Store> build_store(std::vector<Family> families, std::vector<BulwarkEntry> bulwark);
// Loads the database of s from its cache or compiles it (and writes the cache).
bool load_or_compile(const Store &s, hs_database_t *&db, hs_scratch_t *&proto);
// Scratch space of the calling thread for s, cloned from its prototype once.
hs_scratch_t *thread_scratch(const Store &s, const hs_scratch_t *proto);

enum Flag {
#define ZR_FLAG_ENUM(n) F_##n,
    ZR_FLAG_LIST(ZR_FLAG_ENUM)
#undef ZR_FLAG_ENUM
        F_COUNT
};
enum Number {
#define ZR_NUMBER_ENUM(n) N_##n,
    ZR_NUMBER_LIST(ZR_NUMBER_ENUM)
#undef ZR_NUMBER_ENUM
        N_COUNT
};
enum PathId {
#define ZR_PATH_ENUM(n) P_##n,
    ZR_PATH_LIST(ZR_PATH_ENUM)
#undef ZR_PATH_ENUM
        P_Pattern,
    P_COUNT
};

struct Engine {
    uint32_t magic = 0x5a52454eu;
    StorePtr store;
    std::array<int, F_COUNT> flags{};
    std::array<int64_t, N_COUNT> numbers{};
    std::array<std::string, P_COUNT> paths;
    std::map<uint32_t, intptr_t> config;
    std::map<uint32_t, std::vector<uint8_t>> config_ex;
    std::set<std::string> rule_exclusions;
    std::vector<std::string> arch_ext, arch_exclude_ext, exclude_ext;
    ZRPROCESSFILECB process_cb = nullptr;
    ZRPREEXTRACTCB pre_cb = nullptr;
    ZRPOSTEXTRACTCB post_cb = nullptr;
    ZROLEEMBEDCB ole_cb = nullptr;
    std::mutex journal_mutex;
    std::vector<ZRJOURNALENTRY> journal;
    intptr_t item(uint32_t id, intptr_t dflt = 0) const {
        auto it = config.find(id);
        return it == config.end() ? dflt : it->second;
    }
};

// The engine of a live handle, or nullptr (unknown or already quit).
Engine *engine_of(ZRHANDLE h);
// True when a failure was injected into func; *rc gets its code.
bool injected(const char *func, int *rc);
void journal(Engine *e, const char *func, uint32_t item, intptr_t value);
bool cloud_online();

// Pattern files.
struct ParsedFile {
    bool header_ok = false; // magic, family and version readable
    bool checksum_ok = false;
    Family family;
    std::string error;
};
ParsedFile parse_pattern_file(const std::string &path, const std::string &prefix);
// Newest file of a family in dir by its version; validate also checks the
// checksum and the records. Empty suffix when none.
struct Newest {
    std::string suffix;
    std::string path;
    uint32_t version = 0;
    bool valid = false;
};
// parsed, when given, gets the chosen file as read.
Newest find_newest(const std::string &dir, const std::string &prefix, bool need_valid,
                   ParsedFile *parsed = nullptr);
uint32_t crc32(const void *data, size_t len, uint32_t crc = 0);

// Data type of an object from its first bytes.
ZRDT classify(const unsigned char *head, size_t len, bool in_jar_hint = false);
// The same from a longer start of the object (formats marked further in).
ZRDT classify_object(const unsigned char *data, size_t len);
bool is_archive_type(int16_t dt);

// Telemetry counters.
void count_scanned(uint64_t bytes, uint64_t detections);

} // namespace zr
