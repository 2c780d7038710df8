// File digests of a scan through the meta-inventory utility, which reads the
// file through the scan's I/O plug-in: one utility object per calculation,
// and no digest computed twice for one scan result.
#include "sctrl_hash.h"

#include <stdlib.h>
#include <string.h>

#include "CatalogUtil.h"
#include "vesk_log.h"
#include "vesk_tunables.h"

namespace {

constexpr uint32_t kMB = 1048576u;

// Log formats print paths with %s, which must not receive a null pointer; a result without a
// target prints as an empty string.
const char *text_or_empty(const char *s) {
    return s ? s : "";
}

// The digest members, in the order they are allocated; each belongs to one
// kind and is either a text or a binary digest.
struct DigestField {
    uint32_t kind;
    // Exactly one of text and bin is set in a row. The helpers below test text alone and take bin
    // otherwise, so a row with neither would go through a null member pointer.
    char *vesk_scan_result::*text;
    uint8_t *vesk_scan_result::*bin;
    // Text sizes are two hex digits per digest byte plus the NUL: 16 bytes of MD5 give 33, 20 of
    // SHA-1 give 41, 32 of SHA-256 give 65. The kReads lambdas repeat these sizes as literals, so
    // both tables must change together.
    size_t size;
    const char *what; // for the allocation failure line
};

constexpr DigestField kFields[] = {
    {SCTRL_HASH_MD5, &vesk_scan_result::file_md5, nullptr, 33, "MD5 hash string"},
    {SCTRL_HASH_SHA1, &vesk_scan_result::file_sha1, nullptr, 41, "file SHA1 hash string"},
    {SCTRL_HASH_SHA1, &vesk_scan_result::path_sha1, nullptr, 41, "file path SHA1 hash string"},
    {SCTRL_HASH_SHA1, nullptr, &vesk_scan_result::file_sha1_bin, 20, "file SHA1 hash binary"},
    {SCTRL_HASH_SHA1, nullptr, &vesk_scan_result::path_sha1_bin, 20, "file path SHA1 hash binary"},
    {SCTRL_HASH_SHA256, &vesk_scan_result::file_sha256, nullptr, 65, "SHA256 hash string"},
};
static_assert(sizeof kFields / sizeof kFields[0] == 6, "six digest members");

void *field_of(vesk_scan_result *r, const DigestField &f) {
    return f.text ? static_cast<void *>(r->*f.text) : static_cast<void *>(r->*f.bin);
}

// The kinds whose members are all allocated.
uint32_t kinds_present(vesk_scan_result *r) {
    // Starts from all kinds and strikes out the kind of each missing member. SHA-1 has four rows,
    // so one null among them is enough: with only path_sha1 missing the answer is 0x5.
    uint32_t present = SCTRL_HASH_ALL;
    for (const auto &f : kFields)
        if (!field_of(r, f))
            present &= ~f.kind;
    return present;
}

// 0, or the index of the field that could not be allocated plus one.
size_t allocate_fields(vesk_scan_result *r, uint32_t kinds) {
    for (size_t i = 0; i < sizeof kFields / sizeof kFields[0]; i++) {
        const DigestField &f = kFields[i];
        // Members that exist are kept, contents included, so a repeated calculation reuses its
        // buffers and does not leak them.
        if (!(kinds & f.kind) || field_of(r, f))
            continue;
        // Zeroed memory makes a text digest that is never read an empty string. Members allocated
        // before a failing one stay in the result.
        void *p = calloc(1, f.size);
        if (!p)
            return i + 1;
        if (f.text)
            r->*f.text = static_cast<char *>(p);
        else
            r->*f.bin = static_cast<uint8_t *>(p);
    }
    return 0;
}

// Resetting each pointer lets kinds_present see the members as missing and keeps a second release
// harmless, since free accepts null.
void release_fields(vesk_scan_result *r) {
    for (const auto &f : kFields) {
        if (f.text) {
            free(r->*f.text);
            r->*f.text = nullptr;
        } else {
            free(r->*f.bin);
            r->*f.bin = nullptr;
        }
    }
}

// The reads of the digests from the utility, in order; a kind counts as
// calculated only when all of its reads succeeded.
struct DigestRead {
    uint32_t kind;
    const char *name;
    int (*read)(CatalogUtil &, vesk_scan_result *);
};

// The order matters beyond the calls themselves: when a read fails, its kind and the kinds of the
// rows after it lose their bit. Rows of one kind therefore stay together.
constexpr DigestRead kReads[] = {
    {SCTRL_HASH_MD5, "GetFileMD5String",
     [](CatalogUtil &u, vesk_scan_result *r) { return u.GetFileMD5String(r->file_md5, 33); }},
    {SCTRL_HASH_SHA1, "GetFileSHA1",
     [](CatalogUtil &u, vesk_scan_result *r) { return u.GetFileSHA1(r->file_sha1_bin, 20); }},
    {SCTRL_HASH_SHA1, "GetFilePathSHA1",
     [](CatalogUtil &u, vesk_scan_result *r) { return u.GetFilePathSHA1(r->path_sha1_bin, 20); }},
    {SCTRL_HASH_SHA1, "GetFileSHA1String",
     [](CatalogUtil &u, vesk_scan_result *r) { return u.GetFileSHA1String(r->file_sha1, 41); }},
    {SCTRL_HASH_SHA1, "GetFilePathSHA1String",
     [](CatalogUtil &u, vesk_scan_result *r) { return u.GetFilePathSHA1String(r->path_sha1, 41); }},
    {SCTRL_HASH_SHA256, "GetFileSHA256String",
     [](CatalogUtil &u, vesk_scan_result *r) { return u.GetFileSHA256String(r->file_sha256, 65); }},
};

struct KindMap {
    uint32_t hash_kind;
    uint32_t catalog_kind;
};
constexpr KindMap kKindMap[] = {
    {SCTRL_HASH_MD5, CATALOG_KIND_MD5},
    {SCTRL_HASH_SHA1, CATALOG_KIND_SHA1},
    {SCTRL_HASH_SHA256, CATALOG_KIND_SHA256},
};

int calculate(vesk_ioplugin *io, vesk_scan_result *r, uint32_t todo) {
    const uint32_t id = r->scan_id;
    const char *file = text_or_empty(r->target);
    if (size_t bad = allocate_fields(r, todo)) {
        VESK_LOG(3, "[SCAN/%X] Allocate %s failed: file=%s", id, kFields[bad - 1].what, file);
        r->hash_types_done &= ~todo;
        return SCTRL_HASH_ERR_ALLOC;
    }

    CatalogUtil util;
    // Both option structures are locals that live until the function returns, which covers the
    // query and the reads. The option borrows r and its target string.
    MetaUtilQueryOption_t option{};
    option.kinds = AMHashFlagToCatalogHashFlag(todo);
    option.flag = SCTRL_HASH_QUERY_FLAG;
    option.scan_result = r;
    option.name = r->target;
    option.size = r->target_size;
    option.mtime_ns = r->mtime_ns;
    MetaUtilUserData_t data{};
    data.ioplugin = io;

    // Each step runs only if the one before returned 0, and step keeps the name of the last call
    // made, so a single log line can report whichever failed.
    int rc = util.SetQueryOption(&option);
    const char *step = "SetQueryOption";
    if (rc == 0) {
        step = "SetPrivateUserData";
        rc = util.SetPrivateUserData(&data);
    }
    if (rc == 0) {
        step = "QueryMeta";
        rc = util.QueryMeta();
    }
    if (rc != 0) {
        VESK_LOG(3, "[SCAN/%X] %s() failed: catelogUtilRc=%d", id, step, rc);
        r->hash_types_done &= ~todo;
        return SCTRL_HASH_ERR_QUERY;
    }

    uint32_t ok = todo;
    for (const auto &rd : kReads) {
        if (!(todo & rd.kind))
            continue;
        rc = rd.read(util, r);
        if (rc != 0) {
            VESK_LOG(3, "[SCAN/%X] %s() failed: catelogUtilRc=%d", id, rd.name, rc);
            // Only the kinds whose reads all came before this one count.
            for (const auto &later : kReads)
                if (&later >= &rd)
                    ok &= ~later.kind;
            r->hash_types_done = (r->hash_types_done & ~todo) | ok;
            return SCTRL_HASH_ERR_READ;
        }
    }
    r->hash_types_done |= todo;
    return SCTRL_HASH_OK;
}

} // namespace

// Translates bit by bit through kKindMap, so the two sets of constants need not share values; bits
// without a row are dropped.
uint32_t AMHashFlagToCatalogHashFlag(uint32_t kinds) {
    uint32_t out = 0;
    for (const auto &m : kKindMap)
        if (kinds & m.hash_kind)
            out |= m.catalog_kind;
    return out;
}

void SctrlHashSetConfig(const vesk_am_config *config, vesk_scan_hash_config *hash_config) {
    if (!config || !hash_config)
        return;
    const uint8_t flags = config->hash_flags;
    // The enabled switch is stored on its own and does not mask hash_types, which may name kinds
    // even when this is 0.
    hash_config->hashValueCalEnabled = (flags & SCTRL_HASH_FLAG_ENABLED) ? 1u : 0u;
    uint32_t wanted = 0;
    if ((flags & SCTRL_HASH_FLAG_MD5) && vesk_fips_mode_on == 0)
        wanted |= SCTRL_HASH_MD5;
    if (flags & SCTRL_HASH_FLAG_SHA1)
        wanted |= SCTRL_HASH_SHA1;
    if (flags & SCTRL_HASH_FLAG_SHA256)
        wanted |= SCTRL_HASH_SHA256;
    hash_config->hash_types = wanted;

    uint32_t mb = config->max_hash_file_size_mb;
    // Both bounds are valid: 64 and 512 are kept, while 0 or 513 become 128.
    if (mb < HASH_VALUE_FILE_MIN_SIZE_MB || mb > HASH_VALUE_FILE_MAX_SIZE_MB) {
        VESK_LOG(4,
                 "[HashValues] Invalid am config maxHashFileSizeMB(%u), use "
                 "HASH_VALUE_FILE_DEFAULT_SIZE_MB(%u) instead",
                 mb, HASH_VALUE_FILE_DEFAULT_SIZE_MB);
        mb = HASH_VALUE_FILE_DEFAULT_SIZE_MB;
    }
    // The range check above also keeps this product within 32 bits: 512 MB is 536870912 bytes.
    hash_config->maxHashFileSizeBytes = mb * kMB;
    VESK_LOG(7,
             "[HashValues] set config: FIPSMode=%d, hashValueCalEnabled=%u, "
             "wantedHashTypes=0x%.2X, maxHashFileSizeMB=%u",
             vesk_fips_mode_on, hash_config->hashValueCalEnabled, wanted, mb);
}

int _SctrlCalculateFileHashes(vesk_ioplugin *ioplugin, vesk_scan_result *result, uint32_t kinds) {
    if (!ioplugin || !result) {
        if (result)
            VESK_LOG(3, "[SCAN/%X] Invalid parameter for hash calculation", result->scan_id);
        else
            VESK_LOG(3, "[SCAN] Invalid parameter for hash calculation");
        return SCTRL_HASH_ERR_PARAM;
    }
    // A result whose hash_config was never filled and is still zero has a limit of 0, so any file
    // with a non-zero size is refused. A file of exactly the limit is hashed.
    const uint32_t limit = result->hash_config.maxHashFileSizeBytes;
    if (result->target_size > limit) {
        VESK_LOG(6,
                 "[SCAN/%X] Skip calculating hashes: file size (%llu) > maxHashFileSizeBytes(%u), "
                 "file=%s",
                 result->scan_id, static_cast<unsigned long long>(result->target_size), limit,
                 text_or_empty(result->target));
        return SCTRL_HASH_ERR_TOO_LARGE;
    }
    // A kind counts as done only with its members in place.
    const uint32_t done = result->hash_types_done & kinds_present(result);
    const uint32_t todo = kinds & SCTRL_HASH_ALL & ~done;
    VESK_LOG(7, "[SCAN/%X] Hash type caled=0x%08X, wanted=0x%08X, toBeCaled=0x%08X",
             result->scan_id, result->hash_types_done, kinds, todo);
    if (!todo)
        return SCTRL_HASH_OK;

    int rc = calculate(ioplugin, result, todo);
    // The release covers kinds from earlier calls too: if MD5 was done and a request for SHA-1 and
    // SHA-256 fails, MD5 is dropped as well and a later request calculates it again. The parameter
    // and size refusals above return before this point and leave the digests alone.
    if (rc != SCTRL_HASH_OK && (todo & SCTRL_HASH_SHA256)) {
        release_fields(result);
        result->hash_types_done &= ~SCTRL_HASH_ALL;
    }
    return rc;
}

int SctrlCalculateFileHashes(vesk_ioplugin *ioplugin, vesk_scan_result *result) {
    // A null result passes 0 kinds only to avoid the dereference; the worker rejects it before
    // looking at the kinds.
    return _SctrlCalculateFileHashes(ioplugin, result, result ? result->hash_config.hash_types : 0);
}

int SctrlCalculateFileSHA1Hash(vesk_ioplugin *ioplugin, vesk_scan_result *result) {
    return _SctrlCalculateFileHashes(ioplugin, result, SCTRL_HASH_SHA1);
}

bool sctrl_hash_sha1_ready(const vesk_scan_result *result) {
    return result && (result->hash_types_done & SCTRL_HASH_SHA1) && result->file_sha1_bin &&
           result->path_sha1_bin;
}
