// Writer of the compiled filter file: sections with padding and marks, the
// running-sum scrambling after mark 1, the SHA-1 digest in the header.
#include "kvx_file.h"

#include "kvx_format_options.h"
#include "kvx_layout.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvx {
namespace {

// Holds the state that runs along the file: the position for padding, the mark number, the
// scrambler and the digest. Each write depends on those before it, so sections must be written in
// file order, with digest and scramble switched between them.
struct Writer {
    explicit Writer(FILE *out) : f(out) {}
    FILE *f;
    EVP_MD_CTX *md = nullptr;
    bool digest = false;
    bool scramble = false;
    bool reset = true; // the scrambler starts at the first scrambled byte
    // Once set it stays set; writing carries on and kvx_write_filters turns it into -1 at the end.
    bool error = false;
    Scrambler s;
    uint32_t seq = 1;
    uint64_t pos = 0; // bytes written so far: the file position
    std::vector<uint8_t> buf;

    // Every byte passes through here, apart from the final rewrite of the header. An empty write
    // returns early and leaves the scrambler and the digest as they were.
    void obfwrite(const void *data, size_t elsize, size_t count) {
        size_t n = elsize * count;
        if (n == 0)
            return;
        const auto *p = static_cast<const uint8_t *>(data);
        // The digest takes the plain bytes, before scrambling, so a check of the file has to
        // unscramble first.
        if (digest && md != nullptr && EVP_DigestUpdate(md, p, n) != 1)
            error = true;
        size_t written;
        if (scramble) {
            if (reset) {
                s = Scrambler();
                reset = false;
            }
            // Scrambling goes into a separate buffer, so the caller's data stays unchanged. The
            // scrambler's state carries over from one call to the next.
            buf.resize(n);
            for (size_t i = 0; i < n; i++)
                buf[i] = s.scramble(p[i]);
            written = fwrite(buf.data(), 1, n, f);
        } else {
            written = fwrite(p, 1, n, f);
        }
        pos += written;
        if (written != n) {
            error = true;
            if (kvx_format_messages)
                fprintf(stderr, "obfwrite %ld*%ld bytes, but only %ld was written\n", (long)elsize,
                        (long)count, (long)written);
        }
    }

    void pad() {
        static const uint8_t zero = 0;
        // At position 13 this gives 8 - 5 = 3 zeros; the outer modulo turns 8 into 0 when the
        // position is already aligned. The zeros are scrambled and digested like data.
        for (size_t n = (size_t)((8 - pos % 8) % 8); n > 0; n--)
            obfwrite(&zero, 1, 1);
    }

    // Eight bytes, the magic and the current number, so a mark written at an aligned position
    // keeps the next section aligned. Marks follow the scramble and digest switches too.
    void mark() {
        uint8_t m[kMarkBytes];
        put32(m, kMagic);
        put32(m + 4, seq);
        obfwrite(m, 4, 1);
        obfwrite(m + 4, 4, 1);
    }

    // A section of count elements (its bytes serialised), its padding and
    // the next mark; a failed write names the section's element size.
    void vecwrite(const uint8_t *data, size_t elsize, size_t count) {
        obfwrite(data, elsize, count);
        pad();
        mark();
        seq++;
    }
};

// The offsets in a Section are relative to the struct returned here. rules and pkt must be set,
// which kvx_write_filters checks first.
uint8_t *owner_of(Owner o, kvx_topcfg *top) {
    switch (o) {
    case Owner::Top:
        return reinterpret_cast<uint8_t *>(top);
    case Owner::Rules:
        return reinterpret_cast<uint8_t *>(top->rules);
    case Owner::Pkt:
        return reinterpret_cast<uint8_t *>(top->pkt);
    }
    return nullptr;
}

// Reads the count with the width and sign its kind names. Signed kinds keep a negative value, so
// that write_section can refuse it.
int64_t host_count(const Section &sec, const uint8_t *rec) {
    const uint8_t *p = rec + sec.cnt_off;
    switch (sec.count) {
    case CountKind::I32: {
        int32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    case CountKind::U32: {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    case CountKind::I16: {
        int16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    case CountKind::Fixed256:
        return 256;
    }
    return 0;
}

void write_section(Writer &w, const Section &sec, kvx_topcfg *top) {
    uint8_t *rec = owner_of(sec.owner, top);
    int64_t count = host_count(sec, rec);
    const uint8_t *data;
    // The table stores only the offset of a pointer member, so the pointer itself is copied out as
    // bytes.
    memcpy(&data, rec + sec.ptr_off, sizeof data);
    std::vector<uint8_t> out;
    if (count < 0) {
        // A count the reader would refuse: write nothing that it could take
        // for the section.
        if (kvx_format_messages)
            fprintf(stderr, "section %d: negative count %lld\n", sec.number, (long long)count);
        // The section is still written as empty, with its ending, and the error flag makes the
        // whole write fail.
        w.error = true;
        count = 0;
    }
    // Entries without data (an unused entry 0, a table never filled) are zero.
    out.assign((size_t)count * sec.elsize, 0);
    if (data != nullptr)
        for (int64_t i = 0; i < count; i++)
            sec.ser(out.data() + (size_t)i * sec.elsize, data + (size_t)i * sec.elsize, sec.elsize);
    // Only Mark raises the sequence number. After None the next section starts right behind the
    // last byte.
    switch (sec.end) {
    case Ending::Mark:
        w.vecwrite(out.data(), sec.elsize, (size_t)count);
        break;
    case Ending::Pad:
        w.obfwrite(out.data(), sec.elsize, (size_t)count);
        w.pad();
        break;
    case Ending::None:
        w.obfwrite(out.data(), sec.elsize, (size_t)count);
        break;
    }
}

uint64_t desc_count(DescCount c, const kvx_patdesc &d) {
    switch (c) {
    case DescCount::DenseRows:
        return d.ndense_rows;
    case DescCount::States2:
        return d.nstates2;
    case DescCount::Sparse:
        return d.nsparse;
    case DescCount::States:
        return d.nstates < 0 ? 0 : (uint64_t)d.nstates;
    case DescCount::Matches:
        // Widened before adding, so large counts can't wrap at 32 bits: 5 matches and 2 extra give
        // 8 entries.
        return (uint64_t)d.nmatch + d.nmatch_extra + 1;
    case DescCount::Counters:
        // A maxcounter of -1 means no entries and 3 means 4; the sum is made in 64 bits so the
        // largest int32 value doesn't overflow.
        return d.maxcounter < -1 ? 0 : (uint64_t)((int64_t)d.maxcounter + 1);
    }
    return 0;
}

// The arrays follow one another without padding or marks, so their lengths can be had only from
// the descriptors in the rules record.
void write_pattern_tables(Writer &w, const kvx_ruletab &r) {
    for (int i = 0; i < r.ndesc; i++) {
        const kvx_patdesc &d = r.desc[i];
        // within_reader_bounds skips the same descriptors, so their counts are unchecked and must
        // not size anything here.
        if (d.nstates == 0)
            continue;
        for (const DescArray &a : kDescArrays) {
            const uint8_t *data;
            memcpy(&data, reinterpret_cast<const uint8_t *>(&d) + a.ptr_off, sizeof data);
            uint64_t n = desc_count(a.count, d);
            std::vector<uint8_t> out(n * a.elsize);
            // A missing array still takes its full length, as zeros.
            for (uint64_t k = 0; data != nullptr && k < n; k++)
                a.ser(out.data() + k * a.elsize, data + k * a.elsize, a.elsize);
            w.obfwrite(out.data(), a.elsize, (size_t)n);
        }
    }
}

// The bounds every reader checks: a file outside them would be written and
// then refused everywhere.
bool within_reader_bounds(const kvx_topcfg *top) {
    struct {
        const char *what;
        int64_t value, lo, hi;
    } counts[] = {
        {"micro-table entry count", top->micro_count, 1, kMaxMicro},
        {"application type count", top->rules->ntypes, 1, kMaxTypes},
        {"pattern table count", top->rules->ndesc, 0, kMaxDesc},
    };
    for (const auto &c : counts) {
        if (c.value < c.lo || c.value > c.hi) {
            if (kvx_format_messages)
                fprintf(stderr, "%s %lld out of range %lld-%lld\n", c.what, (long long)c.value,
                        (long long)c.lo, (long long)c.hi);
            return false;
        }
    }
    // Runs after the range check on ndesc, which bounds the index into desc.
    for (int i = 0; i < top->rules->ndesc; i++) {
        const kvx_patdesc &d = top->rules->desc[i];
        if (d.nstates == 0)
            continue;
        // The counts stored twice must agree, and dense rows can't outnumber states: with 10
        // states nstates2 must be 10 and ndense_rows at most 10. The sign test comes first, so the
        // casts see no negative value.
        if (d.nstates < 0 || d.maxcounter < -1 || d.nstates2 != (uint32_t)d.nstates ||
            d.ndense1 != d.ndense_rows || d.ndense2 != d.ndense_rows ||
            d.ndense_rows > (uint32_t)d.nstates) {
            if (kvx_format_messages)
                fprintf(stderr, "pattern table %d: inconsistent counts\n", i);
            return false;
        }
    }
    return true;
}

} // namespace
} // namespace kvx

using namespace kvx;

// Returns 0 on success, else -1. out must stand at its start and be seekable, because positions
// count from 0 and the header is rewritten at the end; it is left open.
extern "C" int kvx_write_filters(kvx_topcfg *top, FILE *out) {
    if (top == nullptr)
        return -1;
    // The configuration is the writer's from here on, written or not.
    if (out == nullptr || top->rules == nullptr || top->pkt == nullptr ||
        !within_reader_bounds(top)) {
        kvx_config_free(top);
        return -1;
    }
    Writer w(out);
    top->rules->mini_magic = kMagic;
    w.md = EVP_MD_CTX_new();
    bool sha_ok = w.md != nullptr && EVP_DigestInit_ex(w.md, EVP_sha1(), nullptr) == 1;
    if (!sha_ok && kvx_format_messages)
        fprintf(stderr, "failed to initialize sha\n");

    top->revision = KVX_REVISION;
    top->zero0 = 0;
    const uint32_t version[4] = {KVX_VERSION_0, KVX_VERSION_1, KVX_VERSION_2, KVX_VERSION_3};
    memcpy(top->version, version, sizeof version);
    top->zero1 = 0;
    // The digest covers the header with these bytes zero, so whoever checks it must blank them in
    // the same way.
    memset(top->digest, 0, sizeof top->digest);
    top->mini_len = 0;

    // Serves both records below, so kPktBytes must not exceed kRulesBytes.
    std::vector<uint8_t> rec(kRulesBytes);
    uint8_t head[kTopBytes];
    ser_top(head, *top);
    w.digest = sha_ok;
    w.vecwrite(head, sizeof head, 1);

    // The header and mark 1 are already out in plain form, which lets the header be rewritten
    // later without upsetting the scrambler.
    w.scramble = true;
    for (const Section &s : kHeadSections)
        write_section(w, s, top);

    // Both records, with their padding and marks, are scrambled but left out of the digest; a
    // check has to leave out the same span.
    w.digest = false;
    ser_rules(rec.data(), *top->rules);
    w.vecwrite(rec.data(), kRulesBytes, 1);
    ser_pkt(rec.data(), *top->pkt);
    w.vecwrite(rec.data(), kPktBytes, 1);
    w.digest = sha_ok;

    for (const Section &s : kMiniSections)
        write_section(w, s, top);
    uint8_t magic[4];
    put32(magic, kMagic);
    // Four bare bytes without padding or mark; later padding still fits, as it is worked out from
    // the position.
    w.obfwrite(magic, 4, 1);
    for (const Section &s : kTailSections)
        write_section(w, s, top);
    write_pattern_tables(w, *top->rules);

    w.scramble = false;
    w.digest = false;
    w.obfwrite(magic, 4, 1);

    unsigned int dlen = 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    bool fin_ok = sha_ok && EVP_DigestFinal_ex(w.md, md, &dlen) == 1 && dlen == kDigestBytes;
    EVP_MD_CTX_free(w.md);
    if (fin_ok) {
        memcpy(top->digest, md, sizeof top->digest);
        ser_top(head, *top);
        // Only the bytes before mini_len are replaced. The second flush brings out a failed header
        // write before the result is returned.
        if (fflush(out) != 0 || fseek(out, 0, SEEK_SET) != 0 ||
            fwrite(head, 1, kMiniLenOff, out) != kMiniLenOff || fflush(out) != 0)
            w.error = true;
        if (kvx_format_messages)
            printf("hash: %02x%02x%02x%02x\n", md[0], md[1], md[2], md[3]);
    } else if (sha_ok && kvx_format_messages) {
        fprintf(stderr, "failed to finalize sha\n");
    }
    kvx_config_free(top);
    // A file without its digest is refused by every reader: fail the write.
    return (w.error || !fin_ok) ? -1 : 0;
}
