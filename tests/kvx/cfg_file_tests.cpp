// The compiled filter file end to end: the writer's bytes, the reader's
// mapping, and the reader's refusal of every corruption without reading past
// the image.
#include "cfg_fixture.h"
#include "kvc.h"
#include "kvx_file.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Stored big-endian, this is the byte sequence AC FE ED AC; a numbered mark follows it with its
// sequence number, while the trailing mark is these four bytes alone.
constexpr uint32_t kMagic = 0xACFEEDAC;

// Offset of the section a mapped pointer field names.
size_t mapped_at(const Image &img, const uint8_t *field) {
    // After a read the field holds an address inside the image, so subtracting the base gives a
    // file offset. The upper bound is inclusive because an empty section may sit at the very end.
    const uint8_t *p = kvx_getptr(field);
    EXPECT_GE(p, img.p);
    EXPECT_LE(p, img.p + img.size);
    return (size_t)(p - img.p);
}

// Marks of an unscrambled image; skip is the rule tables record, which
// begins with the magic itself.
std::vector<uint32_t> marks_in(const uint8_t *p, size_t n, size_t skip) {
    std::vector<uint32_t> seqs;
    // Marks lie on 8-byte boundaries, so only those are tried. The rule record must be skipped
    // because its second word is the descriptor count, which can itself fall within 1 to 31 and
    // pass for a sequence number.
    for (size_t i = 0; i + 8 <= n; i += 8)
        if (i != skip && be32_at(p + i) == kMagic && be32_at(p + i + 4) >= 1 &&
            be32_at(p + i + 4) <= 31)
            seqs.push_back(be32_at(p + i + 4));
    return seqs;
}

// The expected result of marks_in when no mark is absent, repeated or out of order.
std::vector<uint32_t> one_to(uint32_t n) {
    std::vector<uint32_t> v;
    for (uint32_t i = 1; i <= n; i++)
        v.push_back(i);
    return v;
}

// Pins absolute offsets of the format. Everything before 4352 is stored plain, so fields there can
// be compared directly; past it only the trailing mark can.
TEST(CompiledFile, MinimalHeaderBytes) {
    auto file = write_to_bytes(make_minimal_config());
    const uint8_t expect[28] = {0, 0, 0x13, 0xc4, 0, 0, 0, 0, 0,    0,    0, 12, 0, 0,
                                0, 6, 0,    0,    0, 0, 0, 0, 0x15, 0x05, 0, 0,  0, 0};
    // Fatal on failure, since the checks below read up to offset 4356 without looking at the size
    // again.
    ASSERT_GT(file.size(), 4352u);
    EXPECT_EQ(memcmp(file.data(), expect, sizeof expect), 0);
    EXPECT_NE(std::vector<uint8_t>(file.begin() + 28, file.begin() + 48),
              std::vector<uint8_t>(20, 0));   // the digest is filled in
    EXPECT_EQ(be32_at(file.data() + 48), 0u); // mini length: only a read sets it
    EXPECT_EQ(be32_at(file.data() + 52), (uint32_t)KVX_SYS_WORDS);
    EXPECT_EQ(be32_at(file.data() + 4152), 1u);     // one micro-table entry
    EXPECT_EQ(be32_at(file.data() + 4288), 0u);     // pointers are zero
    // The top record is 4344 bytes long and its mark takes 8, which is why section 2 begins at
    // 4352.
    EXPECT_EQ(be32_at(file.data() + 4344), kMagic); // mark 1, plain
    EXPECT_EQ(be32_at(file.data() + 4348), 1u);
    EXPECT_EQ(be32_at(file.data() + file.size() - 4), kMagic); // trailing mark, plain
    // The first scrambled bytes pin the shared key table: an empty protocol
    // bitmap is stored as the running sum alone.
    const uint8_t first[4] = {0xe1, 0x94, 0x73, 0xca};
    EXPECT_EQ(memcmp(file.data() + 4352, first, 4), 0);
}

// Each side is built separately, so a heap address or an uninitialised padding byte that reached
// the file could show up as a difference.
TEST(CompiledFile, SameConfigurationSameBytes) {
    EXPECT_EQ(write_to_bytes(make_rich_config()), write_to_bytes(make_rich_config()));
    EXPECT_EQ(write_to_bytes(make_minimal_config()), write_to_bytes(make_minimal_config()));
}

// Reads both configurations in full, then checks the mapped pointers against the order, alignment
// and contents of the sections. Checks of specific values run for the rich one only.
TEST(CompiledFile, RoundTripMapsEverySection) {
    for (bool rich : {false, true}) {
        auto file = write_to_bytes(rich ? make_rich_config() : make_minimal_config());
        Image img(file);
        ASSERT_EQ(kvx_read_filters(img.size, img.p), 0) << "rich=" << rich;
        const uint8_t *top = img.p;
        size_t rules = mapped_at(img, top + 4328), pkt = mapped_at(img, top + 4320);
        // The last four bytes are left out because the trailing mark has no sequence number after
        // it.
        EXPECT_EQ(marks_in(img.p, img.size - 4, rules), one_to(31));
        EXPECT_EQ(mapped_at(img, top + 4288), 4352u);
        EXPECT_EQ(be32_at(img.p + rules), kMagic); // the mini magic the writer sets
        const uint8_t *r = img.p + rules, *pk = img.p + pkt;
        EXPECT_EQ(kvx_getptr(r + 2888), nullptr);
        // Pointer fields of the rule record; each must name a section that starts on an 8-byte
        // boundary of the file.
        for (int off : {1808, 1816, 1824, 1840, 1856, 2904, 2920, 2928, 2984, 3000,
                        3008, 3024, 3040, 3056, 3072, 3088, 3104, 3120, 3128, 3136})
            EXPECT_EQ(mapped_at(img, r + off) % 8, 0u) << off;
        // The packet record holds nine pointers 16 bytes apart, and all of their sections must
        // follow the rule record.
        for (int i = 0; i < 9; i++)
            EXPECT_GT(mapped_at(img, pk + 16 * i), rules);
        EXPECT_LT(be32_at(img.p + 48), img.size); // the mini length
        if (!rich)
            continue;
        const uint8_t *filters = kvx_getptr(pk + 16);
        // Packet filters are 144 bytes apart, so adding 144 to the same field offset reaches the
        // second one.
        EXPECT_EQ(be32_at(filters + 4), 42u);
        EXPECT_EQ(be32_at(filters + 144 + 4), 43u);
        // Both halves of the word are 22, which makes 0x00160016.
        EXPECT_EQ(be32_at(kvx_getptr(pk + 96)), (22u << 16) | 22u);
        // The literal is split because a hex escape takes as many hex digits as follow: written in
        // one piece, \x1cabc would swallow the letters a, b and c.
        EXPECT_EQ(memcmp(kvx_getptr(r + 2928),
                         "\x1c"
                         "abc",
                         4),
                  0);
        EXPECT_EQ(*kvx_getptr(r + 3000), 0x55);
        EXPECT_EQ(be32_at(kvx_getptr(r + 2920) + 104 + 8), 1234u);
        // Descriptors start at offset 8 of the rule record and are 112 bytes each, so number 1 is
        // at 120 and the sixteenth ends at 1800, where the type count lies.
        const uint8_t *d1 = r + 8 + 112;
        EXPECT_EQ(be32_at(kvx_getptr(d1 + 0) + 255 * 4), 2u);
        EXPECT_EQ(be32_at(kvx_getptr(d1 + 72) + 4), 0xC0FFEEu);
        // The table holds two words, so 8 bytes past its start only the trailing mark is left.
        EXPECT_EQ(kvx_getptr(d1 + 72) + 8, img.p + img.size - 4); // H ends the sections
        EXPECT_EQ(kvx_getptr(r + 8), nullptr);                    // descriptor 0 has no tables
        // Two entries of 512 bytes and the 8-byte mark behind them: section 5 starts 1032 bytes
        // after section 4.
        EXPECT_EQ(mapped_at(img, top + 4304) + 2 * 512 + 8, mapped_at(img, top + 4328));
    }
}

// Offsets, in the file, of the sections a full read maps.
struct Layout {
    // sec5 is the rule record and sec36 the first table of descriptor 1. The mini length comes
    // from the header, where a read puts it.
    size_t sec2, sec4, sec5, sec7, sec36, mini_len;
};

// Needs a file with a mapped descriptor 1 for sec36 to mean anything. The results are offsets, not
// addresses, so they stay valid after the image is gone and apply to any copy of the file.
Layout layout_of(const std::vector<uint8_t> &file) {
    Image img(file);
    EXPECT_EQ(kvx_read_filters(img.size, img.p), 0);
    const uint8_t *r = kvx_getptr(img.p + 4328);
    auto at = [&](const uint8_t *f) { return (size_t)(kvx_getptr(f) - img.p); };
    return {at(img.p + 4288), at(img.p + 4304), (size_t)(r - img.p),
            at(r + 1808),     at(r + 8 + 112),  be32_at(img.p + 48)};
}

// Changes one plain byte and stores the file scrambled again.
std::vector<uint8_t> with_plain_change(std::vector<uint8_t> file, size_t off, uint8_t x) {
    // The stored form depends on a running sum, so flipping a stored byte would disturb what
    // follows it as well. Going through the plain form keeps the change to the one byte at off.
    unscramble_body(file);
    file[off] ^= x;
    scramble_body(file);
    return file;
}

// Rows expecting 0 change pointer fields of the rule record, which the read replaces with its own
// addresses; the same kind of change in the header or in another section must fail.
TEST(CompiledFile, DigestCoversAllButTheTwoRecords) {
    auto file = write_to_bytes(make_rich_config());
    Layout l = layout_of(file);
    struct {
        const char *what;
        size_t off;
        int rc;
    } cases[] = {
        {"header word", 56, -1},
        {"section 2", l.sec2 + 100, -1},
        {"section 4", l.sec4 + 1, -1},
        {"section 7", l.sec7 + 3, -1},
        {"section 36", l.sec36 + 255 * 4 + 3, -1},
        {"pointer in section 5", l.sec5 + 1808 + 7, 0},
        {"pointer in a descriptor", l.sec5 + 8 + 112 + 16, 0},
    };
    for (const auto &c : cases) {
        // Offsets below 4352 are plain in the file and are changed in place; later ones have to
        // pass through the unscrambled form.
        auto changed = c.off < 4352 ? file : with_plain_change(file, c.off, 0x01);
        if (c.off < 4352)
            changed[c.off] ^= 1;
        Image img(changed);
        EXPECT_EQ(kvx_read_filters(img.size, img.p), c.rc) << c.what;
    }
    auto tail = file;
    // A damaged trailing mark is told apart from a digest or structure failure by its own result,
    // -28.
    tail[tail.size() - 1] ^= 0xff;
    Image img(tail);
    EXPECT_EQ(kvx_read_filters(img.size, img.p), -28);
}

// Section 5 lies outside the digest: a pointer the file plants in a
// descriptor that names no tables must not survive the read.
TEST(CompiledFile, UnmappedDescriptorPointersAreCleared) {
    auto file = write_to_bytes(make_rich_config());
    Layout l = layout_of(file);
    unscramble_body(file);
    for (int desc : {0, 1, 5, 15}) // 0: no states; 1: mapped; 5 and 15: beyond the count
        for (int off : {0, 8, 16, 32, 48, 56, 64, 72})
            memset(&file[l.sec5 + 8 + 112 * desc + off], 0x41, 8);
    scramble_body(file);
    // The mini image is simply the first mini_len bytes of the file, still scrambled as stored,
    // because the sum runs forward from the start of the body.
    std::vector<uint8_t> mini(file.begin(), file.begin() + (long)l.mini_len);
    for (bool full : {true, false}) {
        Image img(full ? file : mini);
        ASSERT_EQ(full ? kvx_read_filters(img.size, img.p) : kvx_read_filters_mini(img.size, img.p),
                  0)
            << full;
        const uint8_t *r = kvx_getptr(img.p + 4328);
        // All sixteen slots are looked at, not just those within the count, as the record has room
        // for every one of them.
        for (int desc = 0; desc < 16; desc++)
            for (int off : {0, 8, 16, 32, 48, 56, 64, 72}) {
                const uint8_t *p = kvx_getptr(r + 8 + 112 * desc + off);
                // Only a full read maps descriptor 1. The mini read sets the descriptor count to
                // 0, so there its pointers must be cleared like the others.
                if (full && desc == 1)
                    EXPECT_TRUE(p >= img.p && p <= img.p + img.size) << desc << " " << off;
                else
                    EXPECT_EQ(p, nullptr) << full << " " << desc << " " << off;
            }
    }
}

// A mini read keeps the packet filters but zeroes the counts of sections it does not carry, so
// that code walking the records by count finds nothing to follow.
TEST(CompiledFile, MiniImageReadsAloneAndZeroesTheRest) {
    auto file = write_to_bytes(make_rich_config());
    Layout l = layout_of(file);
    std::vector<uint8_t> mini(file.begin(), file.begin() + (long)l.mini_len);
    {
        Image img(mini);
        ASSERT_EQ(kvx_read_filters_mini(img.size, img.p), 0);
        const uint8_t *r = kvx_getptr(img.p + 4328), *pk = kvx_getptr(img.p + 4320);
        EXPECT_EQ(be32_at(r + 4), 0u); // descriptors
        for (int off : {2912, 2936, 3016, 3032, 3048, 3064, 3080, 3096, 3112})
            EXPECT_EQ(be32_at(r + off), 0u) << off;
        EXPECT_EQ(kvx_getptr(r + 2920), nullptr);
        EXPECT_EQ(be32_at(pk + 72), 0u); // packet string pool
        EXPECT_EQ(be32_at(pk + 88), 0u); // user entries
        EXPECT_EQ(be32_at(pk + 24), 2u); // packet filters stay
        EXPECT_EQ(be32_at(kvx_getptr(pk + 16) + 4), 42u);
    }
    {
        // Each reader gets a fresh image because a read writes pointers and counts into it. The
        // two kinds are not interchangeable: each reader answers -28 to the other's image.
        Image img(mini);
        EXPECT_EQ(kvx_read_filters(img.size, img.p), -28);
    }
    {
        Image img(file); // a full file is no mini image
        EXPECT_EQ(kvx_read_filters_mini(img.size, img.p), -28);
    }
}

TEST(CompiledFile, ScramblingDependsOnPosition) {
    ConfigPtr b = make_minimal_config();
    // Has to be set before the write, which takes over the configuration.
    b->micro_dir1[0].proto[0] = 1; // one plain bit in section 2
    auto fa = write_to_bytes(make_minimal_config()), fb = write_to_bytes(std::move(b));
    ASSERT_EQ(fa.size(), fb.size());
    size_t first = 4352; // the digest differs too
    while (first < fa.size() && fa[first] == fb[first])
        first++;
    // The value 1 sits in the last byte of a big-endian word, so the first three stored bytes
    // still agree and the first difference is at 4355.
    EXPECT_EQ(first, 4352u + 3);
    // Every stored word after the change differs somewhere: the sum carries on.
    size_t same_words = 0;
    // Starts behind the changed group of 8 bytes and stops before the trailing mark, which is
    // plain and therefore equal in both files.
    for (size_t i = 4360; i + 8 <= fa.size() - 4; i += 8)
        same_words += memcmp(&fa[i], &fb[i], 8) == 0;
    EXPECT_EQ(same_words, 0u);
    // Equal plain words of one file are stored differently.
    EXPECT_NE(memcmp(&fa[4360], &fa[4368], 8), 0);
}

// Each row corrupts a plain field of a valid rich file, or its length.
struct Corruption {
    const char *what;
    // Gets the stored file and the layout of the intact one; a change inside the body must
    // unscramble first and scramble again.
    std::function<void(std::vector<uint8_t> &, const Layout &)> change;
    // The result of the full reader. The mini reader is only required to fail.
    int rc;
};

// A -28 is expected where the image no longer ends in AC FE ED AC, and -1 where that mark is
// intact but a count, a sequence mark or the length of the contents is wrong.
TEST(CompiledFile, MalformedImagesAreRefused) {
    auto file = write_to_bytes(make_rich_config());
    Layout l = layout_of(file);
    // Builds a change to one 32-bit field of a section. The inner lambda captures by value because
    // it is called after this one has returned.
    auto plain = [](size_t Layout::*sec, size_t off, uint32_t v) {
        return [=](std::vector<uint8_t> &f, const Layout &lay) {
            unscramble_body(f);
            set_be32(f.data() + lay.*sec + off, v);
            scramble_body(f);
        };
    };
    // Header fields are stored plain, so no unscrambling is needed.
    auto header = [](size_t off, uint32_t v) {
        return [=](std::vector<uint8_t> &f, const Layout &) { set_be32(f.data() + off, v); };
    };
    // Values with the top bit set are negative when read as signed: 0xfffffff0 is -16 and
    // 0xfffffffe is -2. Together with the huge ones they test that a count is checked before it is
    // used as a size.
    std::vector<Corruption> rows = {
        {"micro count 0", header(4152, 0), -1},
        {"micro count 33", header(4152, 33), -1},
        {"micro count negative", header(4152, 0x80000000u), -1},
        {"policy count negative", header(4312, 0xffffffffu), -1},
        {"policy count huge", header(4312, 0x7fffffffu), -1},
        {"mark 1 renumbered", header(4348, 2), -1},
        {"descriptor count 17", plain(&Layout::sec5, 4, 17), -1},
        {"descriptor count negative", plain(&Layout::sec5, 4, 0xfffffff0u), -1},
        {"type count 0", plain(&Layout::sec5, 1800, 0), -1},
        {"type count 257", plain(&Layout::sec5, 1800, 257), -1},
        {"filter count huge", plain(&Layout::sec5, 2912, 0x7fffffffu), -1},
        {"string pool negative", plain(&Layout::sec5, 2936, 0x80000000u), -1},
        {"byte table huge", plain(&Layout::sec5, 2992, 0xffffffffu), -1},
        {"pair count negative", plain(&Layout::sec5, 2976, 0xffff0000u), -1},
        {"states negative", plain(&Layout::sec5, 8 + 112 + 40, 0xffffffffu), -1},
        {"dense rows huge", plain(&Layout::sec5, 8 + 112 + 108, 0xffffffffu), -1},
        {"match records huge", plain(&Layout::sec5, 8 + 112 + 84, 0xffffffffu), -1},
        {"counter index below -1", plain(&Layout::sec5, 8 + 112 + 80, 0xfffffffeu), -1},
        {"state counts differ", plain(&Layout::sec5, 8 + 112 + 96, 2), -1},
        {"dense counts differ", plain(&Layout::sec5, 8 + 112 + 104, 2), -1},
        {"more dense rows than states",
         [](auto &f, const Layout &lay) {
             unscramble_body(f);
             // All three dense counts get the same value, so the test for differing counts passes
             // and the comparison with the number of states has to catch it.
             for (int off : {100, 104, 108})
                 set_be32(f.data() + lay.sec5 + 8 + 112 + off, 4);
             scramble_body(f);
         },
         -1},
        {"mark 7 renumbered", plain(&Layout::sec7, 8 + 4, 8), -1},
        {"cut by one byte", [](auto &f, const Layout &) { f.pop_back(); }, -28},
        {"cut before the trailing mark", [](auto &f, const Layout &) { f.resize(f.size() - 4); },
         -28},
        {"cut in half, trailing mark kept",
         [](auto &f, const Layout &) {
             // Division binds tighter than the mask, so half the size is rounded down to a
             // multiple of 8: 1004 would give 502 and then 496. The marks thus keep their
             // alignment.
             std::vector<uint8_t> t(f.begin(), f.begin() + (long)(f.size() / 2 & ~7ul));
             t.insert(t.end(), {0xAC, 0xFE, 0xED, 0xAC});
             f = t;
         },
         -1},
        {"padded after the trailing mark", [](auto &f, const Layout &) { f.insert(f.end(), 8, 0); },
         -28},
        {"padded before the trailing mark",
         [](auto &f, const Layout &) { f.insert(f.end() - 4, 8, 0); }, -1},
        {"only the top record",
         [](auto &f, const Layout &) {
             // Leaves the 4344-byte record and its mark whole, so the read gets past mark 1 and
             // must notice that section 2 is absent.
             f.resize(4352);
             f.insert(f.end(), {0xAC, 0xFE, 0xED, 0xAC});
         },
         -1},
        {"too short for a header", [](auto &f, const Layout &) { f.resize(100); }, -28},
        {"too short for a header, trailing mark kept",
         [](auto &f, const Layout &) {
             // Eight bytes that do end in the trailing mark, so the length has to be checked
             // separately before any header field is read.
             f.assign({0, 0, 0, 0, 0xAC, 0xFE, 0xED, 0xAC});
         },
         -1},
        {"three bytes", [](auto &f, const Layout &) { f.resize(3); }, -28},
    };
    for (const auto &row : rows) {
        // Every row starts from the intact file, and each reader from its own image, so neither a
        // change nor a partial read carries over.
        auto f = file;
        row.change(f, l);
        Image img(f);
        EXPECT_EQ(kvx_read_filters(img.size, img.p), row.rc) << row.what;
        Image img2(f);
        EXPECT_NE(kvx_read_filters_mini(img2.size, img2.p), 0) << row.what << " (mini)";
    }
}

// Checks that the trace gives the failing mark's number and the magic found there, and that
// nothing is printed once the flag is off.
TEST(CompiledFile, DebugTraceNamesTheFailedMark) {
    auto file = write_to_bytes(make_minimal_config());
    Layout l = layout_of(file);
    // Section 7 is 8 bytes long here, so its mark follows at once. The first magic byte turns from
    // 0xAC into 0xEC (0xAC ^ 0x40), hence ecfeedac in the trace.
    auto f = with_plain_change(file, l.sec7 + 8, 0x40); // the magic of mark 7
    Image img(f);
    kvx_debug = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(kvx_read_filters(img.size, img.p), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // The flag is global, so it is put back before the checks and before the silent second read.
    kvx_debug = 0;
    EXPECT_NE(out.find("ptrread @0 sz 4344 tag 1\n"), std::string::npos) << out;
    // Offsets are printed in hex: 0x10f8 is 4344, the end of the top record.
    EXPECT_NE(out.find("check @10f8 magic=acfeedac tag=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("magic=ecfeedac tag=7\nstructure integrity check failed at tag 7\n"),
              std::string::npos)
        << out;
    Image quiet(f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kvx_read_filters(quiet.size, quiet.p), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CompiledFile, ReaderRefusesAnUnalignedImage) {
    auto file = write_to_bytes(make_minimal_config());
    // The vector provides 8-byte alignment, so starting 4 bytes in is certain to be misaligned.
    // The two extra elements cover both the rounding down of size / 8 and the shift.
    std::vector<uint64_t> store(file.size() / 8 + 2);
    uint8_t *odd = reinterpret_cast<uint8_t *>(store.data()) + 4;
    memcpy(odd, file.data(), file.size());
    EXPECT_EQ(kvx_read_filters(file.size(), odd), -1);
}

TEST(CompiledFile, ShortWriteFailsWithItsMessage) {
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without buffering the device's error reaches the write that caused it; otherwise it could
    // stay hidden until a flush or the close.
    setvbuf(full, nullptr, _IONBF, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvx_write_filters(make_rich_config().get(), full), -1); // frees the configuration
    std::string err = testing::internal::GetCapturedStderr();
    fclose(full);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that allows further output after the first message.
    EXPECT_EQ(err.rfind("obfwrite 4344*1 bytes, but only 0 was written\n", 0), 0u) << err;
}

// A write cut short inside a section names that section's element size.
TEST(CompiledFile, ShortSectionWriteNamesItsElements) {
    // Room for the top record with its mark and for 100 bytes more, so the write fails inside
    // section 2. The message counts the bytes written of that section, not whole elements.
    std::vector<char> buf(4352 + 100);
    FILE *f = fmemopen(buf.data(), buf.size(), "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvx_write_filters(make_rich_config().get(), f), -1);
    std::string err = testing::internal::GetCapturedStderr();
    fclose(f);
    EXPECT_EQ(err.rfind("obfwrite 16416*2 bytes, but only 100 was written\n", 0), 0u) << err;
}

// The writer owns the contents of the configuration from the moment it is called, so they must be
// freed and the pointers nulled even on the earliest failure.
TEST(CompiledFile, WriterFreesTheConfigurationWhenItCannotStart) {
    ConfigPtr top = make_rich_config();
    EXPECT_EQ(kvx_write_filters(top.get(), nullptr), -1);
    EXPECT_EQ(top->rules, nullptr);
    EXPECT_EQ(top->pkt, nullptr);
    EXPECT_EQ(top->micro_dir1, nullptr);
    ConfigPtr half = make_rich_config();
    // Kept aside because the writer cannot free a record it is not given.
    kvx_pkttab *pkt = half->pkt;
    half->pkt = nullptr; // a record missing: the rest is still freed
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kvx_write_filters(half.get(), f), -1);
    EXPECT_EQ(half->rules, nullptr);
    fclose(f);
    // Put back only after the call, so that the one record still allocated is released by the
    // normal path; the others are null by now.
    half->pkt = pkt;
    kvx_config_free(half.get());
}

// The limits are probed just outside their ranges, for example 0 and 33 for 1 to 32. The
// descriptor cases change one count of a matching set, which the writer must notice as well.
TEST(CompiledFile, CountsEveryReaderRefusesFailTheWrite) {
    struct {
        void (*change)(kvx_topcfg &);
        const char *err;
    } cases[] = {
        {[](kvx_topcfg &t) { t.micro_count = 0; }, "micro-table entry count 0 out of range 1-32\n"},
        {[](kvx_topcfg &t) { t.micro_count = 33; },
         "micro-table entry count 33 out of range 1-32\n"},
        {[](kvx_topcfg &t) { t.rules->ntypes = 257; },
         "application type count 257 out of range 1-256\n"},
        {[](kvx_topcfg &t) { t.rules->ndesc = 17; }, "pattern table count 17 out of range 0-16\n"},
        {[](kvx_topcfg &t) { t.rules->desc[1].ndense2 = 2; },
         "pattern table 1: inconsistent counts\n"},
        {[](kvx_topcfg &t) { t.rules->desc[1].nstates2 = 2; },
         "pattern table 1: inconsistent counts\n"},
        {[](kvx_topcfg &t) { t.rules->desc[1].maxcounter = -2; },
         "pattern table 1: inconsistent counts\n"},
    };
    for (const auto &c : cases) {
        // Rebuilt for every case, since the failed write frees it.
        ConfigPtr top = make_rich_config();
        c.change(*top);
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(kvx_write_filters(top.get(), f), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        // The position is still 0, so the counts were checked before the first byte went out and
        // no partial file is left behind.
        EXPECT_EQ(ftell(f), 0L);        // nothing written
        EXPECT_EQ(top->rules, nullptr); // and the configuration freed
        fclose(f);
    }
}

} // namespace
