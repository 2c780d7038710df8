// Clean in place, and the engine's backup (".qtn") format: a big-endian
// header, the body XOR-ed with a rolling key and a SHA-256 of the plain body,
// checked before anything is restored.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "zr_internal.h"
#include "zr_scan.h"
#include "zr_source.h"

namespace zr {

namespace {

// Cleans files by cutting or zeroing matched signature bytes, and copies single files into and out
// of a checksummed container. Cleaning edits the whole file in memory and hands the finished bytes
// to replace_contents. A backup is written as header, masked body and digest; readers parse the
// header first, and decode_body then removes the mask and verifies the hash. Restoring decodes
// twice, first without output, so a damaged backup creates no target.
constexpr char kMagic[6] = {'Z', 'R', 'Q', 'T', 'N', 1};
constexpr uint16_t kFormat = 1;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxPlatform = 32;
constexpr size_t kDigest = 32;
constexpr size_t kChunk = 64 * 1024;
constexpr uint64_t kMaxCleanFile = 1ull << 30;
constexpr int kCleanRounds = 8;
// Injection key of a backup that fails half-way and is not removed.
constexpr char kPartialBackup[] = "ZREncBackupFile/partial";

void put16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}
void put64(std::vector<uint8_t> &b, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}
// Reads n bytes, most significant first: 00 01 02 gives 0x102. n must not exceed 8, or the leading
// bytes are shifted out of the result.
uint64_t get_be(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// The key byte for body offset i.
inline uint8_t key_at(uint64_t i) {
    // The second term keeps the mask from repeating after 256 bytes: the first gives 0x5a at
    // offset 0 and again at 256, where the shifted offset turns it into 0x5b. Changing this
    // formula makes existing backups unreadable.
    return static_cast<uint8_t>(0x5a + i * 0x3d) ^ static_cast<uint8_t>(i >> 8);
}

// offset is the position of p[0] in the whole body, not in the chunk, so writer and reader may
// split the body differently. XOR undoes itself, hence one function for both directions.
void xor_body(uint8_t *p, size_t n, uint64_t offset) {
    for (size_t i = 0; i < n; i++)
        p[i] ^= key_at(offset + i);
}

struct Header {
    ZRBKINFO info;
    uint64_t body_len;
    uint64_t body_offset;
};

// Reads and checks the header; the descriptor is left at the body. -1 bad.
int read_header(int fd, Header &h) {
    // Zeroing also ends both strings, which are stored without a terminator.
    memset(&h, 0, sizeof h);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    uint8_t fixed[6 + 2 + 4];
    if (!read_all(fd, fixed, sizeof fixed) || memcmp(fixed, kMagic, 6) != 0 ||
        get_be(fixed + 6, 2) != kFormat)
        return -1;
    uint64_t path_len = get_be(fixed + 8, 4);
    if (path_len == 0 || path_len >= kMaxPath || !read_all(fd, h.info.file_name, path_len))
        return -1;
    if (memchr(h.info.file_name, 0, path_len))
        return -1;
    uint8_t l[4];
    if (!read_all(fd, l, 4))
        return -1;
    uint64_t plat_len = get_be(l, 4);
    if (plat_len >= kMaxPlatform || !read_all(fd, h.info.platform, plat_len))
        return -1;
    uint8_t rest[4 * 4 + 8 + 8];
    if (!read_all(fd, rest, sizeof rest))
        return -1;
    h.info.attributes = static_cast<uint32_t>(get_be(rest, 4));
    h.info.uid = static_cast<uint32_t>(get_be(rest + 4, 4));
    h.info.gid = static_cast<uint32_t>(get_be(rest + 8, 4));
    h.info.unicode = static_cast<int32_t>(get_be(rest + 12, 4));
    h.info.backup_time = static_cast<int64_t>(get_be(rest + 16, 8));
    h.body_len = get_be(rest + 24, 8);
    // A 6-byte path and the platform "Linux" give 12 + 6 + 4 + 5 + 32 = 59.
    h.body_offset = sizeof fixed + path_len + 4 + plat_len + sizeof rest;
    // Compared without a sum that a forged length could wrap.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The first test keeps the subtraction from wrapping. With a body offset of 59, a 101-byte
    // file must declare 101 - 59 - 32 = 10 body bytes; missing or trailing bytes are refused.
    if (size < h.body_offset + kDigest || h.body_len != size - h.body_offset - kDigest)
        return -1;
    return 0;
}

// Decodes the body, hashing it and writing it to out_fd (-1: hash only).
// 0 when the digest matches, -1 read failure or mismatch, -2 write failure.
int decode_body(int fd, const Header &h, int out_fd) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        return -1;
    }
    std::vector<uint8_t> buf(kChunk);
    uint64_t left = h.body_len, off = 0;
    int rc = 0;
    while (left && rc == 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (!read_all(fd, buf.data(), n))
            rc = -1;
        if (rc)
            break;
        // The digest covers the plain body, so the mask comes off before hashing.
        xor_body(buf.data(), n, off);
        EVP_DigestUpdate(md, buf.data(), n);
        int err;
        if (out_fd >= 0 && !write_all(out_fd, buf.data(), n, &err))
            rc = -2;
        left -= n;
        off += n;
    }
    uint8_t want[kDigest], got[kDigest];
    unsigned len = 0;
    // An empty body skips the loop, but its digest is still read and compared.
    if (rc == 0 && (!read_all(fd, want, kDigest) || EVP_DigestFinal_ex(md, got, &len) != 1 ||
                    len != kDigest || memcmp(want, got, kDigest) != 0))
        rc = -1;
    EVP_MD_CTX_free(md);
    return rc;
}

// Writes data over path: a new file beside it, same mode and owner, renamed
// over it once complete.
int replace_contents(const std::string &path, const std::vector<uint8_t> &data,
                     const struct stat &st) {
    // A name in the same folder stays on the same file system, which rename needs to swap the file
    // in one step.
    std::string tmp = path + ".zrXXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0)
        return -1;
    int err = 0;
    bool ok = write_all(fd, data.data(), data.size(), &err);
    ok = ok && fchmod(fd, st.st_mode & 07777) == 0;
    // EPERM is let through: a process that may not give files away still gets its result, owned by
    // itself.
    if (ok && fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
        ok = false;
    // The data must reach the disk before the rename, or a crash could leave the path naming an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok ? 0 : -1;
}

// ctx must point to an int; ZRCleanVirus passes its found flag. One detection is enough, as
// nothing here sets the flag back.
int detect_cb(ZRHANDLE, ZRPFCB *pfcb, int time, int *) {
    if (time == ZR_TIME_SCANNED && pfcb->status > 0)
        *static_cast<int *>(pfcb->ctx) = 1;
    return 0;
}

} // namespace

// Loops because write may take fewer bytes than asked. After a failure, part of the data may
// already be written; err is set only then.
bool write_all(int fd, const void *p, size_t n, int *err) {
    const auto *c = static_cast<const uint8_t *>(p);
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            *err = w < 0 ? errno : EIO;
            return false;
        }
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// End of file before n bytes counts as a failure. An n of 0 succeeds without reading.
bool read_all(int fd, void *p, size_t n) {
    auto *c = static_cast<uint8_t *>(p);
    while (n) {
        ssize_t r = read(fd, c, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

} // namespace zr

using namespace zr;

extern "C" {

// Returns 0 when no detection is left, also for a file that had none and is not touched, and -1
// otherwise. The file is replaced only after a scan of the edited bytes finds nothing.
int ZRCleanVirus(ZRHANDLE h, const char *path, int, int, int) {
    int rc;
    if (injected("ZRCleanVirus", &rc))
        return rc;
    Engine *e = engine_of(h);
    if (!e || !path)
        return -1;
    int fd = open_regular(path);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxCleanFile) {
        close(fd);
        return -1;
    }
    std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
    bool ok = read_all(fd, data.data(), data.size());
    close(fd);
    if (!ok)
        return -1;
    ZRDT t = classify_object(data.data(), data.size());
    if (is_archive_type(t.type)) {
        // Archives are not rewritten: a detection anywhere inside cannot be cleaned.
        ZRHANDLE child = nullptr;
        if (ZRInit(0, "VEK", h, &child) != 0)
            return -1;
        Engine *c = engine_of(child);
        // ZRInit copied the parent's callbacks into the child; they are swapped so that this inner
        // scan reports here and not to the caller's functions.
        c->process_cb = detect_cb;
        c->pre_cb = nullptr;
        c->post_cb = nullptr;
        c->ole_cb = nullptr;
        int found = 0;
        ZRSCANDESC d{path, path, nullptr, ZR_RTYPE_PATH};
        int sr = ZRScanResource(child, &d, &found);
        ZRQuit(child);
        return sr != 0 || found ? -1 : 0;
    }
    // Removing matched bytes can join a new copy of a signature out of the
    // bytes around it, so the result is scanned again until it is clean.
    StorePtr store = e->store;
    bool changed = false;
    // A round scans before it edits, so success needs a scan left over: at most seven edits can
    // lead to it. The rounds share one store, even if the engine is given a new one meanwhile.
    for (int round = 0; round < kCleanRounds; round++) {
        Matcher m(*store, wants_sha1(*e, *store, static_cast<int64_t>(data.size())), true);
        if (!m.begin() || !m.feed(data.data(), data.size()) || !m.end())
            return -1;
        Verdict v = evaluate(*e, *store, m);
        if (!v.detected())
            return changed ? replace_contents(path, data, st) : 0;
        if (v.bulwark)
            return -1;
        // One entry that cannot be cut out ends the whole clean. Without pattern bytes there is no
        // length to remove.
        for (const Entry *x : v.entries)
            if (x->clean == CleanKind::None || x->bytes.empty())
                return -1;
        std::vector<char> drop(data.size(), 0);
        for (const auto &p : m.positions()) {
            const Entry *x = store->sigs[p.second];
            if (std::find(v.entries.begin(), v.entries.end(), x) == v.entries.end())
                continue;
            // p.first is the offset just past the match: an end of 10 and 4 pattern bytes select
            // offsets 6 to 9.
            size_t end = static_cast<size_t>(p.first), len = x->bytes.size();
            if (end > data.size() || end < len)
                continue;
            for (size_t i = end - len; i < end; i++) {
                if (x->clean == CleanKind::Zero)
                    data[i] = 0;
                else
                    drop[i] = 1;
            }
        }
        // Marked bytes are dropped in one pass at the end, since shrinking data in the loop above
        // would shift the offsets of the remaining matches.
        std::vector<uint8_t> out;
        out.reserve(data.size());
        for (size_t i = 0; i < data.size(); i++)
            if (!drop[i])
                out.push_back(data[i]);
        data.swap(out);
        changed = true;
    }
    return -1; // still infected: the file is left as it was
}

// Returns -1 for bad arguments, an unreadable source or a hash failure, -2 when the destination
// fails and -3 when the disk or quota is full.
int ZREncBackupFile(const char *src, const char *dst) {
    int rc;
    if (injected("ZREncBackupFile", &rc))
        return rc;
    if (!src || !dst || strlen(src) >= kMaxPath || !*src)
        return -1;
    int in = open_regular(src);
    if (in < 0)
        return -1;
    struct stat st;
    if (fstat(in, &st) != 0) {
        close(in);
        return -1;
    }
    // O_EXCL refuses an existing destination, so the unlink after a later failure removes a file
    // created here and not an older one.
    int out = open(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return -2;
    }
    std::vector<uint8_t> hdr(kMagic, kMagic + 6);
    put16(hdr, kFormat);
    put32(hdr, static_cast<uint32_t>(strlen(src)));
    hdr.insert(hdr.end(), src, src + strlen(src));
    static const char kPlatform[] = "Linux";
    put32(hdr, sizeof kPlatform - 1);
    hdr.insert(hdr.end(), kPlatform, kPlatform + sizeof kPlatform - 1);
    put32(hdr, st.st_mode);
    put32(hdr, st.st_uid);
    put32(hdr, st.st_gid);
    put32(hdr, 0);
    put64(hdr, static_cast<uint64_t>(time(nullptr)));
    size_t len_at = hdr.size();
    put64(hdr, 0); // body length, written once known
    int err = 0;
    rc = write_all(out, hdr.data(), hdr.size(), &err) ? 0 : -2;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1)
        rc = -1;
    std::vector<uint8_t> buf(kChunk);
    uint64_t total = 0;
    int partial_rc = 0;
    const bool partial = rc == 0 && injected(kPartialBackup, &partial_rc);
    const uint64_t partial_limit = static_cast<uint64_t>(st.st_size) / 2;
    while (rc == 0) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            rc = -1;
        if (n <= 0)
            break;
        EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
        xor_body(buf.data(), static_cast<size_t>(n), total);
        if (!write_all(out, buf.data(), static_cast<size_t>(n), &err))
            rc = -2;
        total += static_cast<uint64_t>(n);
        // The limit is tested after a chunk is written, so a small file may be copied whole; the
        // zero length and missing digest still make the result unusable.
        if (partial && total >= partial_limit)
            break;
    }
    if (partial) {
        // Left behind on purpose: the caller has to clean up.
        EVP_MD_CTX_free(md);
        close(out);
        close(in);
        return partial_rc;
    }
    uint8_t digest[kDigest];
    unsigned dl = 0;
    if (rc == 0 && (EVP_DigestFinal_ex(md, digest, &dl) != 1 || dl != kDigest))
        rc = -1;
    if (rc == 0 && !write_all(out, digest, kDigest, &err))
        rc = -2;
    std::vector<uint8_t> lenb;
    // The length is the count of bytes read, not st_size, so a source that grows or shrinks during
    // the copy still gets a header that fits its body.
    put64(lenb, total);
    if (rc == 0 && pwrite(out, lenb.data(), 8, static_cast<off_t>(len_at)) != 8) {
        err = errno;
        rc = -2;
    }
    if (rc == 0 && fsync(out) != 0) {
        err = errno;
        rc = -2;
    }
    if (close(out) != 0 && rc == 0) {
        err = errno;
        rc = -2;
    }
    if (rc == -2 && (err == ENOSPC || err == EDQUOT))
        rc = -3;
    EVP_MD_CTX_free(md);
    close(in);
    if (rc != 0)
        unlink(dst);
    return rc;
}

void ZRStandin_InjectPartialBackup(int code, int count) {
    ZRStandin_InjectFailure(kPartialBackup, code, count);
}

// Checks the header against the file size but not the digest, so success does not prove that the
// backup can be restored. On failure info is left alone.
int ZRGetBackupFileInfo(const char *qtn, ZRBKINFO *info) {
    int rc;
    if (injected("ZRGetBackupFileInfo", &rc))
        return rc;
    if (!qtn || !info)
        return -1;
    int fd = open_regular(qtn);
    if (fd < 0)
        return -2;
    Header h;
    rc = read_header(fd, h);
    close(fd);
    if (rc == 0)
        *info = h.info;
    return rc;
}

// Returns -1 for bad arguments or a bad backup, -2 when the backup cannot be opened and -3 when
// the target fails.
int ZRRestoreFile(const char *qtn, const char *target) {
    int rc;
    if (injected("ZRRestoreFile", &rc))
        return rc;
    if (!qtn || !target || !*target)
        return -1;
    int fd = open_regular(qtn);
    if (fd < 0)
        return -2;
    Header h;
    if (read_header(fd, h) != 0 || decode_body(fd, h, -1) != 0) {
        close(fd);
        return -1; // bad or tampered backup: nothing is created
    }
    int out = open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(fd);
        return -3;
    }
    // The first pass left the descriptor at the end. This one checks the digest again, so a backup
    // changed in between also fails and the target is removed.
    rc = lseek(fd, static_cast<off_t>(h.body_offset), SEEK_SET) < 0 ? -1 : decode_body(fd, h, out);
    close(fd);
    // Only the nine permission bits are applied: a stored 0104755 gives 0755, without setuid.
    if (rc == 0 && fchmod(out, h.info.attributes & 0777) != 0)
        rc = -2;
    if (rc == 0 && fsync(out) != 0)
        rc = -2;
    if (close(out) != 0 && rc == 0)
        rc = -2;
    if (rc != 0) {
        unlink(target);
        return rc == -1 ? -1 : -3;
    }
    return 0;
}

} // extern "C"
