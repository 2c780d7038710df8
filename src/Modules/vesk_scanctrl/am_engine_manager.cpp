// The engine manager: the base instance with the working directory's pattern
// files and custom defence lists, and the configuration engines that share
// its patterns.
#include "am_engine_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "scanctrl_c_iface.h"
#include "sctrl_args.h"
#include "sctrl_callbacks.h"
#include "sctrl_malware_types.h"
#include "vesk_cmdhandler.h"
#include "vesk_log.h"

// These serve as type marks and are compared by address, not by text, so a record passes its check
// only if its type member was set from the same variable.
const char *const SCANCTRL_AM_ENGINE_MANAGER_T = "scanctrl_am_engine_manager_t";
const char *const SCANCTRL_AM_ENGINE_T = "scanctrl_am_engine_t";

// Guards the engine library's init, pattern-sharing and quit calls for configuration engines and
// their clones. It is not recursive, so code that holds it must not call quit_locked.
std::mutex am_engine_mutex;

namespace {

constexpr const char kPatternInfo[] = "pattern.info";
constexpr const char kBaseFamily[] = "mxr$vpn.";
constexpr const char kCloudBaseFamily[] = "tessel$oth.";

// The engine reports the part of the file name after the prefix, so a line
// joins the two again ("mxr$vpn.345").
void save_pattern_info(const char *prefix, const char *name) {
    // Appends one line per loaded family. am_engine_manager_new empties the file first, so the
    // lines belong to the current manager. A failure is only logged and does not undo the load.
    FILE *f = fopen(kPatternInfo, "a");
    if (f == nullptr) {
        VESK_LOG(4, "save pattern info failed: %s", strerror(errno));
        return;
    }
    fprintf(f, "%s%s\n", prefix, name);
    if (fclose(f) != 0)
        VESK_LOG(4, "save pattern info failed: %s", strerror(errno));
}

void clear_pattern_info() {
    // Opening for writing truncates the file; nothing needs to be written.
    FILE *f = fopen(kPatternInfo, "w");
    if (f == nullptr) {
        VESK_LOG(4, "clear pattern info failed\n");
        return;
    }
    fclose(f);
}

void format_engine_version(char *buf, size_t size) {
    ZRVERSION v = {};
    ZRGetVersion(&v);
    uint32_t minor = v.minor;
    // Scales a one- or two-digit minor up to three digits, so 5 becomes 500 and 85 becomes 850.
    // Zero skips the loop, which would otherwise never end for it, and prints as 000.
    while (minor >= 1 && minor <= 99)
        minor *= 10;
    snprintf(buf, size, "%u.%.3u.%u", v.major, minor, v.build);
}

// Best effort: an engine that refuses the flag is still used.
void set_paging(ZRHANDLE h) {
    if (sctrl_ombra_paging_enable == 0) {
        VESK_LOG(5, "Disable ZRCFG_PAGING_FLAG");
        return;
    }
    if (ZRSetConfig(h, ZRCFG_PAGING_FLAG, 7, nullptr) != 0)
        VESK_LOG(3, "ZRSetConfig() failed - ZRCFG_PAGING_FLAG");
}

void log_last_pattern(const char *family) {
    // Asks for the newest pattern twice, without and with validation, so the log shows whether
    // validation changes the answer. Nothing here affects which pattern gets loaded.
    for (int validate = 0; validate <= 1; ++validate) {
        const char *how = validate ? "(validate)" : "(no validate)";
        ZRPTNINFO pi = {};
        int rc = ZRGetLastPattern(".", family, &pi, validate);
        if (rc >= 0)
            VESK_LOG(6, "[SCAN] %s The newest pattern:%s \tNumber:%d \tStatus:%d", how, pi.name,
                     pi.number, pi.status);
        else if (rc == ZR_RC_NO_PATTERN)
            VESK_LOG(3, "[SCAN] %s Cannot find pattern file!", how);
    }
}

// Reads one family into the slot; true when loaded.
bool read_family(am_eng_info *m, const char *family, const char *name) {
    int rc = ZRReadVirusPattern(m->base_handle, nullptr, family, &m->pattern_slot);
    if (rc < 0) {
        VESK_LOG(3, "ZRReadVirusPattern() failed. error: %s %d", family, rc);
        return false;
    }
    // Written only after a successful read, so pattern.info lists what was loaded and not what was
    // merely found.
    save_pattern_info(family, name);
    return true;
}

void show_pattern_version(ZRHANDLE h) {
    struct Family {
        const char *prefix;
        const char *line;
    };
    static constexpr Family kFamilies[] = {
        {"mxr$vpn.", "(1) mxr$vpn Ptn Ver = %ld.%03d.%02d"},
        {"tessel$oth.", "(2) other Ptn Ver = %ld.%03d.%02d"},
        {"qjblack.", "(3) black Ptn Ver = %ld.%03d.%02d"},
        {"qjwhite.", "(4) white Ptn Ver = %ld.%03d.%02d"},
    };
    VESK_LOG(2, "[SCAN] SCORRA pattern version List (%ld)",
             (long)(sizeof(kFamilies) / sizeof(kFamilies[0])));
    for (const Family &f : kFamilies) {
        uint32_t n = 0;
        int rc = ZRGetPatternProperty(h, ZRPP_VERSION, f.prefix, &n, sizeof n);
        if (rc != 0) {
            // A family that was not loaded, such as an optional one, must not stop the report for
            // the others.
            VESK_LOG(3, "ZRGetPatternProperty() failed = 0X%X", (unsigned)rc);
            continue;
        }
        char text[64];
        // The version packs three decimal fields into one number. For example 1234567 gives
        // 1234567 / 100000 = 12, 12345 % 1000 = 345 and 1234567 % 100 = 67, printed as 12.345.67.
        snprintf(text, sizeof text, f.line, (long)(n / 100000), (int)((n / 100) % 1000),
                 (int)(n % 100));
        VESK_LOG(2, "%s", text);
    }
    // With no buffer the call returns the number of entries; the second call below fills an array
    // of that size.
    int count = ZRGetPatternProperty(h, ZRPP_QUERY_MAJOR, nullptr, nullptr, 0);
    if (count <= 0) {
        VESK_LOG(3, "[SCAN] ERROR ZRGetPatternProperty(ZRPP_QUERY_MAJOR) %d", count);
        return;
    }
    auto *majors = static_cast<ZRMAJOR *>(calloc((size_t)count, sizeof(ZRMAJOR)));
    if (majors == nullptr) {
        VESK_LOG(3, "[SCAN] ERROR malloc()");
        return;
    }
    int filled = ZRGetPatternProperty(h, ZRPP_QUERY_MAJOR, nullptr, majors,
                                      (uint32_t)((size_t)count * sizeof(ZRMAJOR)));
    // Keeps the loop inside the allocation should the second call report more entries than the
    // first.
    if (filled > count)
        filled = count;
    for (int i = 0; i < filled; ++i) {
        // One byte longer than the source field and zeroed, so a name that fills the whole field
        // still ends in a NUL for strcmp.
        char name[sizeof majors[i].name + 1] = {};
        memcpy(name, majors[i].name, sizeof majors[i].name);
        int found = -1;
        // The search stops at the first match. A name missing from kSctrlMalwareTypes is logged as
        // an error, since the engine then reports a type the module's table does not know.
        for (int t = 0; t < VESK_MALWARE_TYPES && found < 0; ++t)
            if (strcmp(name, kSctrlMalwareTypes[t]) == 0)
                found = t;
        if (found >= 0)
            VESK_LOG(6, "[SCAN] SCORRA(%d)[%s] vesk:(%d)[%s]", i, name, found,
                     kSctrlMalwareTypes[found]);
        else
            VESK_LOG(3, "[SCAN] BUG!!! (%d) Name:%s", i, name);
    }
    free(majors);
}

void quit_locked(ZRHANDLE h) {
    // An engine that failed before ZRInit still has the null handle from calloc, so the shared
    // cleanup in am_engine_new can call this at any stage.
    if (h == nullptr)
        return;
    std::lock_guard<std::mutex> g(am_engine_mutex);
    ZRQuit(h);
}

// Bulwark list file entries, as the command handler writes them; only the
// CRC, action, SHA-1 and name are read.
constexpr size_t kFileEntrySize = sizeof(vesk_bulwark_entry);
// Taken from the shared struct, so the reader follows the writer's layout, which the header pins
// with assertions.
constexpr size_t kFileCrcAt = offsetof(vesk_bulwark_entry, filter_crc);
constexpr size_t kFileActionAt = offsetof(vesk_bulwark_entry, action);
constexpr size_t kFileSha1At = offsetof(vesk_bulwark_entry, sha1);
constexpr size_t kFileNameAt = offsetof(vesk_bulwark_entry, rule_name);
constexpr size_t kNameSize = VESK_BULWARK_NAME_LEN;
constexpr size_t kSha1Size = VESK_BULWARK_SHA1_LEN;

// The engine's list block: a 12-byte header, then 48 bytes per entry.
constexpr size_t kListHeader = 12;
// The fields fill 45 of the 48 bytes: CRC at 0 to 3, SHA-1 at 4 to 23, action at 24 to 27 and name
// at 28 to 44. The order differs from the file entry, where the action precedes the SHA-1, so
// entries are copied field by field.
constexpr size_t kListEntry = 48;
constexpr size_t kListSha1At = 4;
constexpr size_t kListActionAt = 24;
constexpr size_t kListNameAt = 28;

// The values go through memcpy because the byte buffer promises no alignment; they keep the host's
// byte order.
void put_u32(uint8_t *p, uint32_t v) {
    memcpy(p, &v, 4);
}

void put_u16(uint8_t *p, uint16_t v) {
    memcpy(p, &v, 2);
}

uint32_t get_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Whole reads over short ones; false on a short file, with errno 0 at the end.
bool read_all(int fd, uint8_t *buf, size_t n) {
    size_t done = 0;
    errno = 0;
    while (done < n) {
        ssize_t r = read(fd, buf + done, n - done);
        // A signal that interrupts the read is no failure, and the bytes already read are kept.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // Callers tell end of file from a read error by errno alone, so it is cleared here; an
            // earlier EINTR may have left it set.
            if (r == 0)
                errno = 0;
            return false;
        }
        done += (size_t)r;
    }
    return true;
}

void dump_bulwark_list(const char *func, const uint8_t *list, uint32_t count, int source_type) {
    // Leaves early so that no hex text is built when the level is off.
    if (!VESK_LOG_ON(7))
        return;
    VESK_LOG(7, "[%s] BulwarkList Header: sourceType=%s count: %d", func,
             source_type == SCTRL_BULWARK_CDF ? "CDF_TYPE" : "UDF_TYPE", (int)count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = list + kListHeader + kListEntry * i;
        // Two digits per byte and one NUL, 41 characters for a 20-byte SHA-1. Each snprintf writes
        // two digits and a NUL that the next one overwrites.
        char sha1[2 * kSha1Size + 1];
        for (size_t k = 0; k < kSha1Size; ++k)
            snprintf(sha1 + 2 * k, 3, "%02X", e[kListSha1At + k]);
        VESK_LOG(7, "[%s][%.6d] VirusName=%s, FilterCRC=0x%.8X, SHA1=%s, DetectedAction=%d", func,
                 (int)i, (const char *)(e + kListNameAt), get_u32(e), sha1,
                 (int)get_u32(e + kListActionAt));
    }
}

} // namespace

// Reads a list file, rebuilds it in the engine's block format and hands it over. Returns 0 when
// the engine accepts the list and also when the file does not exist, since having no rules is
// normal. Otherwise the result is a negative errno value, -1 if the block cannot be allocated, or
// the engine's own code.
int load_bulwark_list(ZRHANDLE h, const char *path, int source_type) {
    static const char func[] = "load_bulwark_list";
    const char *kind = source_type == SCTRL_BULWARK_CDF ? "CDF" : "UDF";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) {
            VESK_LOG(6, "[%s] No %s rules configured.", func, kind);
            return 0;
        }
        VESK_LOG(3, "[%s] Open %s failed: rc=%d, %s(%d)", path, kind, -err, strerror(err), err);
        return -err;
    }
    int32_t count = 0;
    if (!read_all(fd, reinterpret_cast<uint8_t *>(&count), sizeof count)) {
        // An empty or truncated count leaves errno at 0, which would turn into a return of 0,
        // meaning success; EIO stands in for it.
        int err = errno != 0 ? errno : EIO;
        VESK_LOG(3, "[%s] Read bulwark list count failed: rc=%d, %s(%d)", func, -err, strerror(err),
                 err);
        close(fd);
        return -err;
    }
    VESK_LOG(5, "[%s] Total %s entries is %d", func, kind, count);
    // The size goes to the engine as 32 bits: refuse a count it cannot hold.
    uint64_t size = kListHeader + kListEntry * (uint64_t)(count < 0 ? 0 : count);
    // The size is worked out in 64 bits, so the comparison sees the true value. Three entries need
    // 12 + 3 * 48 = 156 bytes, and the largest count that passes is 89478485, with 4294967292
    // bytes.
    if (count < 0 || size > UINT32_MAX) {
        VESK_LOG(3, "[%s] %s entry count %d out of range, no list loaded", func, kind, count);
        close(fd);
        return -EINVAL;
    }
    // The zero fill matters: it covers the padding after each name and the entries a short file
    // does not supply.
    auto *list = static_cast<uint8_t *>(calloc(1, (size_t)size));
    if (list == nullptr) {
        VESK_LOG(3, "[%s] Allocate memory for BulwarkList failed: rc=%d, %s(%d)", func, -ENOMEM,
                 strerror(ENOMEM), ENOMEM);
        close(fd);
        return -1;
    }
    // The header holds its own length of 12, the entry count, a 16-bit 1 and the 16-bit source
    // type, at offsets 0, 4, 8 and 10.
    put_u32(list, kListHeader);
    put_u32(list + 4, (uint32_t)count);
    put_u16(list + 8, 1);
    put_u16(list + 10, (uint16_t)source_type);
    for (int32_t i = 0; i < count; ++i) {
        uint8_t entry[kFileEntrySize];
        if (!read_all(fd, entry, sizeof entry)) {
            if (errno != 0) {
                int err = errno;
                VESK_LOG(3, "[LOAD SOLIST] Read BulwarkList entry failed: rc=%d, %s(%d)", -err,
                         strerror(err), err);
                free(list);
                close(fd);
                return -err;
            }
            // A file shorter than its count: the missing entries stay zero.
            break;
        }
        // Entry i starts right after the header and the entries before it; entry 2, for example,
        // is at 12 + 2 * 48 = 108.
        uint8_t *e = list + kListHeader + kListEntry * (size_t)i;
        memcpy(e, entry + kFileCrcAt, 4);
        memcpy(e + kListSha1At, entry + kFileSha1At, kSha1Size);
        memcpy(e + kListActionAt, entry + kFileActionAt, 4);
        // Copies at most 16 characters and sets the seventeenth byte itself, so the name is
        // terminated even if the file's copy is not.
        memcpy(e + kListNameAt, entry + kFileNameAt, kNameSize - 1);
        e[kListNameAt + kNameSize - 1] = '\0';
    }
    close(fd);
    dump_bulwark_list(func, list, (uint32_t)count, source_type);
    int rc = ZRLoadBulwarkList(h, (uint32_t)size, list);
    // The block is released whatever the engine answered, so it is owned by this function from
    // start to end.
    free(list);
    if (rc == 0) {
        VESK_LOG(6, "ZRLoadBulwarkList() succeeded, rc=%d", rc);
        return 0;
    }
    VESK_LOG(3, "ZRLoadBulwarkList() failed, rc=%d", rc);
    return rc;
}

// Builds the base instance in a fixed order: engine, working directory, base pattern, optional
// patterns, custom lists. Only a failure up to and including the base pattern makes it return
// null; later problems are logged and the manager is still usable. On success the caller owns the
// manager and ends it with am_engine_manager_delete.
am_eng_info *am_engine_manager_new(int tessel_enable, void *tessel_handle) {
    auto *m = static_cast<am_eng_info *>(calloc(1, sizeof(am_eng_info)));
    if (m == nullptr) {
        VESK_LOG(3, "pengine_manager calloc() failed.");
        return nullptr;
    }
    m->type = SCANCTRL_AM_ENGINE_MANAGER_T;
    char version[64];
    format_engine_version(version, sizeof version);
    VESK_LOG(2, "[SCAN] SCORRA engine: %s", version);

    if (ZRInit(0, "VEK", nullptr, &m->base_handle) != 0) {
        VESK_LOG(3, "am_vm_engine_manager_new(): ZRInit() failed.");
        // A failed ZRInit may still have set the handle, so it is tested rather than assumed to be
        // null.
        if (m->base_handle != nullptr)
            ZRQuit(m->base_handle);
        free(m);
        return nullptr;
    }
    // Stored as null when the feature is off, even if a handle was passed; am_engine_new tests
    // only this member.
    m->tessel_handle = tessel_enable ? tessel_handle : nullptr;
    // Has to come before the first read_family, which appends to the same file.
    clear_pattern_info();
    SetScanEngineVersion(version);
    WriteEngineVersions(version);
    set_paging(m->base_handle);

    const char *base = tessel_enable ? kCloudBaseFamily : kBaseFamily;
    char name[256] = {};
    // Each stage runs only if the one before it succeeded, and ok then carries the outcome to the
    // single cleanup below.
    bool ok = ZRSetPatternPath(m->base_handle, ".") == 0;
    if (!ok) {
        VESK_LOG(3, "am_vm_engine_manager_new(): ZRSetPatternPath() failed.");
    } else {
        log_last_pattern(base);
        if (ZRFindNewestPattern(m->base_handle, ".", base, name, sizeof name) < 0) {
            VESK_LOG(3, "SCORRA pattern not found.%s", base);
            ok = false;
        } else {
            VESK_LOG(5, "SCORRA pattern %s %s found.", base, name);
            ok = read_family(m, base, name);
        }
    }
    if (!ok) {
        ZRQuit(m->base_handle);
        free(m);
        return nullptr;
    }

    // The null entry drops kwoptn. when tessel_enable is set; the loop skips it.
    const char *aux[] = {"qjblack.", "qjwhite.", tessel_enable ? nullptr : "kwoptn."};
    for (const char *family : aux) {
        if (family == nullptr)
            continue;
        if (ZRFindNewestPattern(m->base_handle, ".", family, name, sizeof name) < 0) {
            VESK_LOG(3, "SCORRA pattern %s not found.", family);
            continue;
        }
        VESK_LOG(5, "SCORRA pattern %s%s found.", family, name);
        // The result is ignored on purpose of the flow: read_family has logged a failure, and the
        // remaining families are still tried.
        read_family(m, family, name);
    }
    // Comes after all the reads, so the report covers the optional families as well.
    show_pattern_version(m->base_handle);
    // The return values are not checked, so a missing or damaged list does not keep the manager
    // from starting.
    load_bulwark_list(m->base_handle, "BulwarkListCDF.dat", SCTRL_BULWARK_CDF);
    load_bulwark_list(m->base_handle, "BulwarkListUDF.dat", SCTRL_BULWARK_UDF);
    return m;
}

am_eng_info *am_engine_manager_check(am_eng_info *m) {
    return m != nullptr && m->type == SCANCTRL_AM_ENGINE_MANAGER_T ? m : nullptr;
}

// Creates the engine for one configuration, sharing the base instance's patterns. On success the
// engine is linked from both the configuration and the manager's list and holds a reference on the
// configuration. On failure neither has been touched and null is returned.
scanctrl_am_engine_t *am_engine_new(am_eng_info *m, scanctrl_am_config_info_t *info) {
    auto *engine = static_cast<scanctrl_am_engine_t *>(calloc(1, sizeof(scanctrl_am_engine_t)));
    if (engine == nullptr) {
        VESK_LOG(3, "[SCAN] %s(%p)", "am_engine_new()", (void *)m);
        return nullptr;
    }
    engine->type = SCANCTRL_AM_ENGINE_T;
    engine->config_info = info;
    bool ok = false;
    // The loop body runs once; break serves as a jump to the common cleanup, with ok still false.
    do {
        if (am_engine_manager_check(m) == nullptr || !am_config_info_check(info))
            break;
        int rc;
        {
            // The lock covers this call alone. It must be free again when the cleanup runs,
            // because quit_locked takes it.
            std::lock_guard<std::mutex> g(am_engine_mutex);
            rc = ZRInit(0, "VEK", nullptr, &engine->handle);
        }
        if (rc < 0) {
            VESK_LOG(3, "am_vm_engine_manager_init(): ZRInit() failed.");
            break;
        }
        set_paging(engine->handle);
        // Without a handle the engine goes on without it, but once there is one, failing to set it
        // is fatal.
        if (m->tessel_handle != nullptr) {
            rc = ZRSetConfigEx(engine->handle, ZRCFG_TESSEL_HANDLE, m->tessel_handle, 0);
            VESK_LOG(7, "[SCAN] %s(%p) %d", "ZRSetConfigEx", m->tessel_handle, rc);
            if (rc != 0) {
                VESK_LOG(3, "[SCAN] %s0X%X", "ZRSetConfigEx() failed =", (unsigned)rc);
                break;
            }
        } else {
            VESK_LOG(6, "pengine_manager->m_ptessel_handle == NULL");
        }
        uint32_t platform[5] = {20, 12, 0, 0, 0};
        rc = ZRSetConfigEx(engine->handle, ZRCFG_PLATFORM_INFO, platform, sizeof platform);
        if (rc != 0) {
            VESK_LOG(3, "ZRSetConfigEx() ZRCFG_PLATFORM_INFO failed = %d", rc);
        } else {
            // Cleared before reading back, so the logged value is what the engine returned and not
            // the 12 left over from the request. This whole step is informative: a failure does
            // not stop the engine.
            platform[1] = 0;
            int got = ZRGetConfigEx(engine->handle, ZRCFG_PLATFORM_INFO, platform, sizeof platform);
            VESK_LOG(7, "ZRGetConfigEx() ZRCFG_PLATFORM_INFO = %d: %u %u", got, platform[0],
                     platform[1]);
        }
        {
            std::lock_guard<std::mutex> g(am_engine_mutex);
            // Takes the patterns from the base handle instead of reading files, so the base
            // instance must have loaded them first and has to outlive this engine.
            rc = ZRReadVirusPattern(engine->handle, m->base_handle, nullptr, nullptr);
        }
        if (rc != 0) {
            VESK_LOG(3, "%s%d",
                     "am_vm_engine_manager_init(): ZRReadVirusPattern() failed. error code: ", rc);
            break;
        }
        // All four callbacks are required: if one cannot be registered, the engine is discarded
        // rather than used without it.
        if ((rc = ZRSetProcessFileCallBackFunc(engine->handle, sctrl_process_file)) < 0) {
            VESK_LOG(3, "%s%d",
                     "sctrl_engine_scanfile_local(): ZRSetProcessFileCallBackFunc() failed. "
                     "error code: ",
                     rc);
            break;
        }
        if ((rc = ZRSetPreExtractArchFunc(engine->handle, sctrl_pre_exact_arch)) < 0) {
            VESK_LOG(
                3, "%s%d",
                "sctrl_engine_scanfile_local(): ZRSetPreExtractArchFunc() failed. error code: ",
                rc);
            break;
        }
        if ((rc = ZRSetPostExtractArchFunc(engine->handle, sctrl_post_exact_arch)) < 0) {
            VESK_LOG(3, "%s%d",
                     "sctrl_engine_scanfile_local(): ZRSetPostExtractArchFunc() failed. error "
                     "code: ",
                     rc);
            break;
        }
        if ((rc = ZRSetOleEmbedCallBackFunc(engine->handle, sctrl_process_ole_embed)) < 0) {
            VESK_LOG(3, "%s%d",
                     "sctrl_engine_scanfile_local(): ZRSetOleEmbedCallBackFunc() failed. error "
                     "code: ",
                     rc);
            break;
        }
        ok = true;
    } while (false);
    if (!ok) {
        // Copes with every stage of failure, since the handle is null until ZRInit sets it.
        quit_locked(engine->handle);
        free(engine);
        VESK_LOG(3, "[SCAN] %s(%p)", "am_engine_new()", (void *)m);
        return nullptr;
    }
    // Reached only with a complete engine, so a half-built one never becomes visible through the
    // configuration or the list. The reference taken here is given back by am_engine_delete.
    am_engine_set_config(info, engine);
    info->engine = engine;
    am_config_info_ref_inc(info);
    m->engine_list = g_list_prepend(m->engine_list, engine);
    return engine;
}

scanctrl_am_engine_t *am_engine_check(scanctrl_am_engine_t *engine) {
    if (engine == nullptr) {
        VESK_LOG(3, "[SCAN] %s", "am_engine_check() faile, pam_engine = NULL.");
        return nullptr;
    }
    // Compares the mark's address, so a record of another type is rejected without reading the
    // text its mark points to.
    if (engine->type != SCANCTRL_AM_ENGINE_T) {
        // The mark is not followed: a foreign record may hold anything there.
        VESK_LOG(3, "[SCAN] %s%p typeinfo=[%s]",
                 "am_engine_check() failed pam_engine=", (void *)engine, "?");
        return nullptr;
    }
    return engine;
}

// Ends the handle, gives back the configuration reference and frees the record. It does not take
// the engine out of the manager's list or clear the configuration's pointer to it, so the caller
// has to see to both, as am_engine_manager_delete does.
void am_engine_delete(scanctrl_am_engine_t *engine) {
    if (am_engine_check(engine) == nullptr) {
        VESK_LOG(3, "[SCAN] %s(%p)", "am_engine_delete", (void *)engine);
        return;
    }
    quit_locked(engine->handle);
    am_config_info_ref_dec(engine->config_info);
    engine->type = nullptr;
    free(engine);
}

int am_vm_engine_manager_start(scanctrl_am_config_manager_t *cm, am_eng_info *m) {
    if (!scanctrl_am_config_manager_check(cm) || am_engine_manager_check(m) == nullptr)
        return 0;
    // Each configuration is tried on its own: a failed engine is logged by am_engine_new and the
    // loop goes on, so the return value of 0 does not mean that every engine exists.
    for (scanctrl_am_config_info_t *info : cm->m_configlist)
        am_engine_new(m, info);
    return 0;
}

// Tears down in the reverse of the order of creation: the engines first, then the base instance
// whose patterns they share.
void am_engine_manager_delete(am_eng_info *m) {
    if (am_engine_manager_check(m) == nullptr) {
        VESK_LOG(3, "<--am_engine_manager_delete");
        return;
    }
    int count = (int)g_list_length(m->engine_list), cleaned = 0;
    VESK_LOG(7, "am_engine_manage count=%d", count);
    for (GList *l = m->engine_list; l != nullptr; l = l->next) {
        auto *engine = static_cast<scanctrl_am_engine_t *>(l->data);
        // Clears the back pointer before the engine is freed, and before its configuration
        // reference is dropped. The comparison leaves the pointer alone if the configuration has
        // since been given another engine.
        if (engine != nullptr && engine->config_info != nullptr &&
            engine->config_info->engine == engine)
            engine->config_info->engine = nullptr;
        // Frees the engine but not the list node, so l->next stays readable and the nodes are
        // released together after the loop.
        am_engine_delete(engine);
        ++cleaned;
    }
    VESK_LOG(7, "am_engine_manage clean count=%d", cleaned);
    g_list_free(m->engine_list);
    m->engine_list = nullptr;
    ZRQuit(m->base_handle);
    m->type = nullptr;
    free(m);
}

// Makes a handle for scanning from a configuration engine. Returns 0 with a handle the caller must
// end, or 14 for any failure; when out is given, it then holds null.
int am_engine_clone_zrc(ZRHANDLE *out, scanctrl_am_engine_t *engine) {
    if (out == nullptr)
        return 14;
    *out = nullptr;
    if (am_engine_check(engine) == nullptr)
        return 14;
    // Held over both calls, so no other guarded init or quit can come between creating the clone
    // and giving it its patterns.
    std::lock_guard<std::mutex> g(am_engine_mutex);
    int rc = ZRInit(0, "VEK", engine->handle, out);
    if (rc < 0) {
        VESK_LOG(3, "[SCAN] %s%d",
                 "sctrl_engine_scanfile_local(): ZRIinit() failed. error code: ", rc);
        // The lock is already held, so the handle is ended directly; quit_locked would try to lock
        // the same mutex again.
        if (*out != nullptr)
            ZRQuit(*out);
        *out = nullptr;
        return 14;
    }
    rc = ZRReadVirusPattern(*out, engine->handle, nullptr, nullptr);
    if (rc != 0) {
        VESK_LOG(3, "[SCAN] %s%d",
                 "sctrl_engine_scanfile_local(): ZRReadVirusPattern() failed. error code: ", rc);
        ZRQuit(*out);
        *out = nullptr;
        return 14;
    }
    return 0;
}
