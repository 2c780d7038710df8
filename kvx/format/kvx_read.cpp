// Reader of the compiled filter file: checks marks, counts, bounds and the
// digest of an image and maps its sections in place. Every count is checked
// against the bytes left before anything past it is touched.
#include "kvx_file.h"

#include "kvx_layout.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstring>

namespace kvx {
namespace {

// Validates an image in one front-to-back walk and writes addresses inside the caller's buffer
// over the pointer fields of its records. read_image drives a Reader: record places the top, rules
// and packet records, section takes its counts from them as the layout tables direct, and
// pattern_tables finishes a full image. Cursor, mark number and digest depend on every earlier
// step, so the steps cannot be reordered. A mini image stops partway and has its remaining counts
// and pointers zeroed.
constexpr int kBad = -1, kNoTrailer = -28;

struct Reader {
    uint8_t *base;
    size_t limit; // end of the sections: before the trailing mark of a full image
    EVP_MD_CTX *md = nullptr;
    bool digest = false;
    bool hash_failed = false;
    uint32_t seq = 1;
    uint64_t cur = 0;
    uint8_t *top = nullptr, *rules = nullptr, *pkt = nullptr;

    // A failed update is only noted, so callers carry on; read_image looks at hash_failed before
    // it finishes the digest.
    void hash(uint64_t from, uint64_t to) {
        if (digest && to > from && EVP_DigestUpdate(md, base + from, (size_t)(to - from)) != 1)
            hash_failed = true;
    }

    // Zeroes the padding after pos; false when it lies past the end.
    bool pad(uint64_t pos, uint64_t *aligned) {
        // Rounds up to a multiple of 8: 4345 becomes 4352, while 4344 stays and gets no padding.
        uint64_t a = (pos + 7) & ~(uint64_t)7;
        if (kvx_debug)
            printf("pad @%lx pad=%d\n", (unsigned long)pos, (int)(a - pos));
        if (a > limit)
            return false;
        // Callers hash after this returns, so the digest counts the padding as zeros whatever the
        // file held there.
        memset(base + pos, 0, (size_t)(a - pos));
        *aligned = a;
        return true;
    }

    // The section of len bytes at cur, its padding and the mark numbered seq.
    bool checkmark(uint64_t len) {
        uint64_t a;
        // The order matters: cur never passes limit, so the first subtraction cannot wrap, and
        // testing len against it keeps cur + len from overflowing. pad then ensures a <= limit for
        // the last subtraction.
        if (len > limit - cur || !pad(cur + len, &a) || kMarkBytes > limit - a)
            return fail_mark();
        uint32_t magic = kvx_get32(base + a), tag = kvx_get32(base + a + 4);
        if (kvx_debug)
            printf("check @%lx magic=%x tag=%d\n", (unsigned long)a, magic, (int)tag);
        if (magic != kMagic || tag != seq)
            return fail_mark();
        hash(cur, a + kMarkBytes);
        cur = a + kMarkBytes;
        seq++;
        return true;
    }

    bool fail_mark() {
        if (kvx_debug)
            printf("structure integrity check failed at tag %d\n", (int)seq);
        return false;
    }

    uint8_t *owner(Owner o) const {
        switch (o) {
        case Owner::Top:
            return top;
        case Owner::Rules:
            return rules;
        case Owner::Pkt:
            return pkt;
        }
        return nullptr;
    }

    void set_ptr(uint8_t *field, uint64_t at) { put64(field, (uint64_t)(uintptr_t)(base + at)); }

    bool section(const Section &s) {
        uint8_t *rec = owner(s.owner);
        // Wide enough for signed and unsigned fields: the word 0xFFFFFFFF is -1 as I32 and refused
        // below, but 4294967295 as U32 and left to the bounds check.
        int64_t count = 0;
        switch (s.count) {
        case CountKind::I32:
            count = (int32_t)kvx_get32(rec + s.cnt_off);
            break;
        case CountKind::U32:
            count = kvx_get32(rec + s.cnt_off);
            break;
        case CountKind::I16:
            count = (int16_t)kvx_get16(rec + s.cnt_off);
            break;
        case CountKind::Fixed256:
            count = 256;
            break;
        }
        if (count < 0)
            return fail_mark();
        uint64_t len = (uint64_t)count * s.elsize; // at most 2^32 * 16416: no overflow
        if (kvx_debug)
            printf("vecread @%lx sz %d n=%d tag %d\n", (unsigned long)cur, (int)s.elsize,
                   (int)count, (int)seq);
        if (len > limit - cur)
            return fail_mark();
        // An empty section still gets the address of cur, so a null test does not tell that it is
        // empty.
        set_ptr(rec + s.ptr_off, cur);
        switch (s.end) {
        case Ending::Mark:
            return checkmark(len);
        case Ending::Pad: {
            uint64_t a;
            if (!pad(cur + len, &a))
                return fail_mark();
            hash(cur, a);
            cur = a;
            return true;
        }
        case Ending::None:
            hash(cur, cur + len);
            cur += len;
            return true;
        }
        return false;
    }

    // Sets *where before the checks, so the record may be read only after a true return, which
    // proves that it and its mark fit.
    bool record(uint64_t size, uint8_t **where) {
        if (kvx_debug)
            printf("ptrread @%lx sz %d tag %d\n", (unsigned long)cur, (int)size, (int)seq);
        *where = base + cur;
        return checkmark(size);
    }

    // The descriptors lie outside the digest: a table pointer that names no
    // mapped section is cleared, never left as the file holds it.
    void clear_desc_ptrs(int i) {
        for (const DescArray &a : kDescArrays)
            memset(rules + offsetof(kvx_ruletab, desc) + kDescBytes * i + a.ptr_off, 0, 8);
    }

    // Maps the tables of the used descriptors back to back, without padding or marks, so
    // kDescArrays has to list them in file order.
    bool pattern_tables() {
        int32_t ndesc = (int32_t)kvx_get32(rules + 4);
        if (ndesc < 0 || ndesc > (int32_t)kMaxDesc)
            return fail_mark();
        for (int i = ndesc; i < (int)kMaxDesc; i++)
            clear_desc_ptrs(i);
        for (int i = 0; i < ndesc; i++) {
            uint8_t *d = rules + 8 + kDescBytes * i;
            int32_t nstates = (int32_t)kvx_get32(d + offsetof(kvx_patdesc, nstates));
            if (nstates == 0) {
                clear_desc_ptrs(i);
                continue;
            }
            int32_t maxcounter = (int32_t)kvx_get32(d + offsetof(kvx_patdesc, maxcounter));
            if (nstates < 0 || maxcounter < -1)
                return fail_mark();
            // The state count is stored twice and the dense count three
            // times; a consumer may index by either copy, so they must agree.
            uint32_t dense = kvx_get32(d + offsetof(kvx_patdesc, ndense_rows));
            if (kvx_get32(d + offsetof(kvx_patdesc, nstates2)) != (uint32_t)nstates ||
                kvx_get32(d + offsetof(kvx_patdesc, ndense1)) != dense ||
                kvx_get32(d + offsetof(kvx_patdesc, ndense2)) != dense || dense > (uint32_t)nstates)
                return fail_mark();
            for (const DescArray &a : kDescArrays) {
                uint64_t n = 0;
                switch (a.count) {
                case DescCount::DenseRows:
                    n = kvx_get32(d + offsetof(kvx_patdesc, ndense_rows));
                    break;
                case DescCount::States2:
                    n = kvx_get32(d + offsetof(kvx_patdesc, nstates2));
                    break;
                case DescCount::Sparse:
                    n = kvx_get32(d + offsetof(kvx_patdesc, nsparse));
                    break;
                case DescCount::States:
                    n = (uint64_t)nstates;
                    break;
                case DescCount::Matches:
                    // Widened before adding, since two 32-bit counts can wrap. Counts of 3 and 2
                    // give 6 records, and two zero counts still give one.
                    n = (uint64_t)kvx_get32(d + offsetof(kvx_patdesc, nmatch)) +
                        kvx_get32(d + offsetof(kvx_patdesc, nmatch_extra)) + 1;
                    break;
                case DescCount::Counters:
                    // One more than the field: 2 gives 3 entries and -1 gives none. The 64-bit sum
                    // keeps 2147483647 from overflowing.
                    n = (uint64_t)((int64_t)maxcounter + 1);
                    break;
                }
                uint64_t len = n * a.elsize; // below 2^33 * 1024
                if (len > limit - cur)
                    return fail_mark();
                set_ptr(d + a.ptr_off, cur);
                hash(cur, cur + len);
                cur += len;
            }
        }
        return true;
    }
};

bool in_range(int32_t v, int32_t lo, int32_t hi) {
    return v >= lo && v <= hi;
}

int read_image(Reader &r, size_t size, int mini) {
    uint8_t *img = r.base;
    uint8_t saved[kDigestBytes];
    // The digest is computed with its own field zeroed, so the stored value has to be set aside
    // first.
    memcpy(saved, img + kDigestOff, kDigestBytes);
    memset(img + kDigestOff, 0, kDigestBytes);
    if (EVP_DigestInit_ex(r.md, EVP_sha1(), nullptr) != 1)
        return kBad;
    r.digest = true;

    r.top = img;
    // Hashed before pointers or the mini length are written into the record, so the digest covers
    // those fields as the file holds them.
    if (!r.record(kTopBytes, &r.top))
        return kBad;
    int32_t n = (int32_t)kvx_get32(img + offsetof(kvx_topcfg, micro_count));
    if (!in_range(n, 1, (int32_t)kMaxMicro))
        return r.fail_mark(), kBad;

    // What follows mark 1 is scrambled, so this has to run before the next count or mark is read.
    // A full image keeps its last four bytes, which kvx_read_filters_gen has already compared as
    // stored; a mini image has them unscrambled too and compared below.
    Scrambler s;
    size_t scrambled_end = mini ? size : r.limit;
    for (size_t i = (size_t)r.cur; i < scrambled_end; i++)
        img[i] = s.unscramble(img[i]);

    for (const Section &sec : kHeadSections)
        if (!r.section(sec))
            return kBad;
    // These two records and their marks stay out of the digest; hashing them would make good files
    // fail the comparison.
    r.digest = false;
    if (!r.record(kRulesBytes, &r.rules) || !r.record(kPktBytes, &r.pkt))
        return kBad;
    r.digest = true;
    r.set_ptr(img + offsetof(kvx_topcfg, rules), (uint64_t)(r.rules - img));
    r.set_ptr(img + offsetof(kvx_topcfg, pkt), (uint64_t)(r.pkt - img));
    if (!in_range((int32_t)kvx_get32(r.rules + offsetof(kvx_ruletab, ntypes)), 1,
                  (int32_t)kMaxTypes) ||
        !in_range((int32_t)kvx_get32(r.rules + offsetof(kvx_ruletab, ndesc)), 0, (int32_t)kMaxDesc))
        return r.fail_mark(), kBad;

    for (const Section &sec : kMiniSections) {
        if (!r.section(sec))
            return kBad;
        if (sec.number == 12)
            put64(r.rules + offsetof(kvx_ruletab, unused), 0);
    }

    if (4 > r.limit - r.cur)
        return r.fail_mark(), kBad;
    if (mini) {
        // The sections a mini image does not map are made to look empty. An I16 count clears just
        // two bytes, to keep what follows it.
        for (const Section &sec : kTailSections) {
            uint8_t *rec = r.owner(sec.owner);
            memset(rec + sec.cnt_off, 0, sec.count == CountKind::I16 ? 2 : 4);
            memset(rec + sec.ptr_off, 0, 8);
        }
        put32(r.rules + 4, 0);
        for (int i = 0; i < (int)kMaxDesc; i++)
            r.clear_desc_ptrs(i);
        // Returns before the digest is finished, because that runs over the tail sections too.
        // kNoTrailer here means that the walk itself passed.
        return kvx_get32(img + size - 4) == kMagic ? 0 : kNoTrailer;
    }
    r.hash(r.cur, r.cur + 4);
    r.cur += 4;
    // cur is now past the four-byte word: mini sections ending at 20000 give 20004. The top record
    // was hashed earlier, so this write does not change the digest.
    put32(img + kMiniLenOff, (uint32_t)r.cur);

    for (const Section &sec : kTailSections)
        if (!r.section(sec))
            return kBad;
    if (!r.pattern_tables())
        return kBad;
    // Bytes between the last section and the trailing mark are in no section
    // and no digest.
    if (r.cur != r.limit)
        return r.fail_mark(), kBad;

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (r.hash_failed || EVP_DigestFinal_ex(r.md, md, &dlen) != 1 || dlen != kDigestBytes)
        return kBad;
    // Refills the field zeroed at the start; after a mismatch it holds the computed digest, not
    // the file's.
    memcpy(img + kDigestOff, md, kDigestBytes);
    if (memcmp(md, saved, kDigestBytes) != 0) {
        if (kvx_debug)
            printf("HASH check failed\n");
        return kBad;
    }
    return 0;
}

} // namespace
} // namespace kvx

using namespace kvx;

// Returns 0, kBad or kNoTrailer. The buffer stays the caller's and may already be modified when an
// error comes back, so another attempt needs a fresh copy of the file.
extern "C" int kvx_read_filters_gen(size_t size, void *image, int mini) {
    // A full image without its trailing mark is refused first, whatever its size.
    if (image != nullptr && !mini && (size < 4 || kvx_get32((uint8_t *)image + size - 4) != kMagic))
        return kNoTrailer;
    // The smallest image: the top record, mark 1 and the trailing 4 bytes.
    if (image == nullptr || size < kTopBytes + kMarkBytes + 4 ||
        (reinterpret_cast<uintptr_t>(image) & 7) != 0)
        return kBad;
    // pad aligns offsets, not addresses, which is why the base had to be a multiple of 8.
    Reader r{static_cast<uint8_t *>(image), mini ? size : size - 4};
    r.md = EVP_MD_CTX_new();
    if (r.md == nullptr)
        return kBad;
    int rc = read_image(r, size, mini);
    EVP_MD_CTX_free(r.md);
    return rc;
}

extern "C" int kvx_read_filters(size_t size, void *image) {
    return kvx_read_filters_gen(size, image, 0);
}

extern "C" int kvx_read_filters_mini(size_t size, void *image) {
    return kvx_read_filters_gen(size, image, 1);
}

// Works before or after the image is read, since the top record is not scrambled. The caller must
// pass a non-null image of at least 24 bytes, where the version words end.
extern "C" kvx_file_header kvx_read_header(const void *image) {
    const auto *b = static_cast<const uint8_t *>(image);
    kvx_file_header h;
    h.revision = kvx_get32(b + offsetof(kvx_topcfg, revision));
    for (int i = 0; i < 4; i++)
        h.version[i] = kvx_get32(b + offsetof(kvx_topcfg, version) + 4 * i);
    return h;
}
