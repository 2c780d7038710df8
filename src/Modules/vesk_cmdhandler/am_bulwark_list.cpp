// The two bulwark list files built from the global configuration's
// suspicious objects; scan control loads them after a pattern update.
#include "am_config_convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "am_file_util.h"
#include "vesk_log.h"

namespace KvaPluginAm {

namespace {

// Two conversions (a request and a reload) never share the temporary files.
std::mutex bulwarkListMutex;

constexpr const char *kWriteTag = "write_bulwark_list_data";
constexpr const char *kBuildTag = "convert_bulwark_list_config";
constexpr size_t kCompareBlock = 1024;

// Returns 0 to 15, or -1 for a character that is no hex digit. The -1 must be tested before the
// value is shifted or merged, as make_bulwark_entry does.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An empty dir yields the bare name, so the file then lies in the process's current folder.
std::string join(const std::string &dir, const char *name) {
    return dir.empty() ? std::string(name) : dir + "/" + name;
}

// Equal when the final file holds exactly these bytes, compared block by block.
bool same_as_file(const std::string &path, const std::string &bytes) {
    // A final file that can't be opened counts as different, so the first list ever written goes
    // on to the rename.
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    bool same = true;
    size_t at = 0;
    char block[kCompareBlock];
    for (;;) {
        const size_t n = fread(block, 1, sizeof block, f);
        // The count expected from this read: a full block, or what is left of bytes. A file that
        // is shorter or longer shows up as n != want, and that test comes first so memcmp never
        // runs past the end of bytes.
        const size_t want = std::min(kCompareBlock, bytes.size() - at);
        if (n != want || memcmp(block, bytes.data() + at, n) != 0) {
            same = false;
            break;
        }
        at += n;
        // A short block is the end of both sides. With exactly 1024 bytes the loop runs once more
        // with want 0, which is how extra data at the end of the file is noticed.
        if (n < kCompareBlock)
            break;
    }
    fclose(f);
    return same;
}

bool exists(const std::string &path) {
    // lstat doesn't follow links, so a symbolic link whose target is gone still counts as existing
    // and gets removed by the empty-list branch.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string utf8(const wxString &text) {
    const wxScopedCharBuffer b = text.utf8_str();
    return b.data() != nullptr ? std::string(b.data(), b.length()) : std::string();
}

} // namespace

vesk_bulwark_entry make_bulwark_entry(const std::string &rule_name, const std::string &filter_crc,
                                      const std::string &sha1, int32_t detected_action,
                                      int32_t source_type, int64_t expire_time) {
    vesk_bulwark_entry e;
    // Entries are written to the file and compared there as raw bytes, so unused bytes must have a
    // fixed value; otherwise equal lists could look changed.
    memset(&e, 0, sizeof e);
    uint32_t crc = 0;
    // Reads hex digits from the left and stops at the first other character: "1a2B" gives 0x1a2b,
    // "12xz" gives 0x12 and an empty text gives 0. Of more than eight digits the last eight
    // remain, since earlier ones are shifted out of the 32 bits.
    for (char c : filter_crc) {
        const int v = hex_value(c);
        if (v < 0)
            break;
        crc = (crc << 4) | static_cast<uint32_t>(v);
    }
    e.filter_crc = crc;
    e.source_type = static_cast<uint32_t>(source_type);
    e.action = map_agent_action(detected_action);
    e.expire_time = expire_time;
    // Two digits make one byte, high half first. Missing or non-hex digits count as 0, so "abc"
    // gives 0xab, 0xc0 and then zeros; characters past the needed length are ignored.
    for (size_t i = 0; i < VESK_BULWARK_SHA1_LEN; ++i) {
        const int hi = 2 * i < sha1.size() ? hex_value(sha1[2 * i]) : 0;
        const int lo = 2 * i + 1 < sha1.size() ? hex_value(sha1[2 * i + 1]) : 0;
        e.sha1[i] = static_cast<uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
    }
    // Copies 16 bytes at most. The cut is by bytes, so it may fall inside a multi-byte UTF-8
    // character.
    memcpy(e.rule_name, rule_name.data(), std::min(rule_name.size(), size_t{16}));
    return e;
}

// Returns 0 or a negative errno value. *changed is set to 1 when the final file was replaced or
// removed and is otherwise left alone, so the caller sets it to 0 first and can pass the same
// variable for several lists.
int write_bulwark_list_data(const std::string &dir, const char *tmp_name, const char *final_name,
                            const std::vector<vesk_bulwark_entry> &entries, int *changed) {
    const std::string tmp = join(dir, tmp_name);
    const std::string fin = join(dir, final_name);
    const int count = static_cast<int>(entries.size());
    // An empty list is represented by having no final file, not by a file with a count of 0.
    if (entries.empty()) {
        unlink(tmp.c_str()); // a leftover of an interrupted write, never a list
        if (!exists(fin)) {
            VESK_LOG(5, "[%s] Write %d entries successfully, but no update", kWriteTag, count);
            return 0;
        }
        VESK_LOG(5, "[%s] Write %d entries successfully, move %s to %s", kWriteTag, count,
                 tmp.c_str(), fin.c_str());
        if (unlink(fin.c_str()) != 0) {
            // Saved at once, because the calls made for logging may overwrite errno.
            const int err = errno;
            VESK_LOG(3, "[%s] Remove file %s failed: %s(%d)", kWriteTag, fin.c_str(), strerror(err),
                     err);
            return -err;
        }
        *changed = 1;
        return 0;
    }

    // File layout: a 32-bit entry count, then the entries exactly as they lie in memory. A change
    // to vesk_bulwark_entry therefore changes the file format as well.
    std::string bytes;
    const int32_t n = count;
    bytes.append(reinterpret_cast<const char *>(&n), sizeof n);
    bytes.append(reinterpret_cast<const char *>(entries.data()),
                 entries.size() * sizeof(vesk_bulwark_entry));
    const char *what = nullptr;
    // The new list goes to the temporary name first, so the final file keeps its old content if
    // this step fails.
    const int rc = write_file_synced(tmp, bytes.data(), bytes.size(), &what);
    if (rc != 0) {
        // what names the step that failed; here it only selects the log text, and the cleanup
        // below is the same for both cases.
        const bool open_failed = what != nullptr && strcmp(what, "open") == 0;
        if (open_failed)
            VESK_LOG(3, "[%s] Open file %s failed: %s(%d)", kWriteTag, tmp.c_str(), strerror(-rc),
                     -rc);
        else
            VESK_LOG(3, "[%s] Write entry to file %s failed: %s(%d)", kWriteTag, tmp.c_str(),
                     strerror(-rc), -rc);
        VESK_LOG(3, "[%s] Write %s failed, delete it.", kWriteTag, tmp.c_str());
        unlink(tmp.c_str());
        return rc;
    }
    // An identical list is dropped here and *changed stays as it was, so the caller isn't told of
    // an update that makes no difference.
    if (same_as_file(fin, bytes)) {
        VESK_LOG(5, "[%s] Write %d entries successfully, but no update", kWriteTag, count);
        unlink(tmp.c_str());
        return 0;
    }
    VESK_LOG(5, "[%s] Write %d entries successfully, move %s to %s", kWriteTag, count, tmp.c_str(),
             fin.c_str());
    const int mv = rename_synced(tmp, fin);
    if (mv != 0) {
        VESK_LOG(3, "[%s] Rename %s to %s failed: %s(%d)", kWriteTag, tmp.c_str(), fin.c_str(),
                 strerror(-mv), -mv);
        unlink(tmp.c_str());
        return mv;
    }
    *changed = 1;
    return 0;
}

// Splits the objects into two lists in memory, then writes both. *changed may end up as 1 even
// when an error is returned, because one list can be replaced while the other fails.
int convert_bulwark_list_config(const CAmGlobalConfig &cfg, const std::string &dir, int *changed) {
    const CAmSuspiciousObjects &objects = cfg.m_suspiciousObjects;
    VESK_LOG(5, "[%s] Total SuspiciousObjects entries is %d", kBuildTag,
             static_cast<int>(objects.Count()));
    std::vector<vesk_bulwark_entry> cdf, udf;
    try {
        for (size_t i = 0; i < objects.Count(); ++i) {
            const CAmSuspiciousObject &o = objects.At(i);
            const std::string name = utf8(o.m_ruleName), crc = utf8(o.m_filterCRC),
                              sha1 = utf8(o.m_sha1);
            const vesk_bulwark_entry e = make_bulwark_entry(name, crc, sha1, o.m_detectedAction,
                                                            o.m_sourceType, o.m_expireTime);
            (e.source_type == 0 ? cdf : udf).push_back(e);
            // Logs the action after map_agent_action, not the number found in the configuration,
            // while the texts are shown uncut.
            VESK_LOG(7,
                     "[%s] RuleName=%s FilterCRC=%s, SHA1=%s, DetectedAction=%d, SourceType=%d, "
                     "ExpireTime=%lld",
                     kBuildTag, name.c_str(), crc.c_str(), sha1.c_str(), (int)e.action,
                     (int)e.source_type, (long long)e.expire_time);
        }
    } catch (const std::bad_alloc &) {
        VESK_LOG(3, "[%s] Memory allocation for entry failed, %s(%d)", kBuildTag, strerror(ENOMEM),
                 ENOMEM);
        // Memory ran out before a file was touched, so both lists on disk remain as they were.
        return -ENOMEM;
    }
    // Taken after the conversion, which works on local data, and held over both writes so that two
    // callers can't interleave their pairs of files.
    std::lock_guard<std::mutex> lock(bulwarkListMutex);
    const int rc_cdf =
        write_bulwark_list_data(dir, "BulwarkListCDF.tmp", VESK_BULWARK_CDF_FILE, cdf, changed);
    const int rc_udf =
        write_bulwark_list_data(dir, "BulwarkListUDF.tmp", VESK_BULWARK_UDF_FILE, udf, changed);
    // The second list is written even if the first one failed. When both fail, the first list's
    // error is the one returned.
    return rc_cdf != 0 ? rc_cdf : rc_udf;
}

} // namespace KvaPluginAm
