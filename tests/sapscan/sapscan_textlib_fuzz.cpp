// Differential fuzz target of the text library: the pattern set against a
// naive matcher, every decoder split at a fuzzed point against one call,
// and code point reading and writing against itself and GLib.
#include <glib.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../sctrl_args.h"
#include "bt_codec.h"
#include "bt_match.h"
#include "bt_text.h"
#include "fault_ioplugin.h"
#include "naive_match.h"
#include "sapscan.h"
#include "scan_ctx.h"
#include "vesk_log.h"

namespace {

// Aborting is what makes the fuzzer record the input. Since this does not return, code after a
// check may rely on the condition checked.
[[noreturn]] void Fail(const char *what) {
    fprintf(stderr, "sapscan_textlib_fuzz: %s\n", what);
    abort();
}

// A cursor over borrowed bytes. Running out is no error: byte() then gives 0 and take() gives what
// is left, so an input of any length makes a case.
struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (!n)
            return 0;
        n--;
        return *p++;
    }
    std::string take(size_t k) {
        k = k < n ? k : n;
        std::string s(reinterpret_cast<const char *>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

// 'A' becomes 41 00 in mode 1 and 00 41 in mode 2.
std::string Widen(const std::string &s, uint32_t mode) {
    if (mode == 0)
        return s;
    std::string o;
    for (char c : s) {
        o += mode == 1 ? c : '\0';
        o += mode == 1 ? '\0' : c;
    }
    return o;
}

// Builds a set from fuzzed patterns, checks that bad vocabularies are refused, then compares the
// set with NaiveMatch on short texts.
void Matchers(Reader r) {
    uint8_t fb = r.byte();
    static const uint32_t flag_sets[] = {0,          BT_NOCASE,  BT_FIRST_MATCH,
                                         BT_UTF16LE, BT_UTF16BE, BT_UTF16LE | BT_NOCASE};
    uint32_t flags = flag_sets[fb % 6];
    uint32_t mode = bt_flags_mode(flags);
    int count = r.byte() % 12;
    std::vector<std::string> texts;
    bool bad = false;
    for (int i = 0; i < count; i++) {
        uint8_t lb = r.byte();
        // At most 127 bytes, which widen to 254 and still fit the limit of 255.
        size_t len = lb & 0x7f;
        if (lb == 0xff)
            len = 200; // too long once widened
        std::string t = r.take(len);
        // Symbols from a small alphabet make prefixes common.
        for (char &c : t)
            c = "aAbB<&#\0"[static_cast<uint8_t>(c) % 8];
        // The limit is on the widened size: 128 symbols pass in mode 0 but make 256 bytes in a
        // 16-bit mode. One bad text refuses the whole vocabulary.
        if (t.empty() || t.size() * (mode ? 2 : 1) > 255)
            bad = true;
        texts.push_back(t);
    }
    // The tags point into the strings of texts, so they are made after the last push_back; a
    // vector that grew later would leave the pointers dangling.
    std::vector<bt_tag> vocab;
    for (size_t i = 0; i < texts.size(); i++)
        vocab.push_back(bt_tag{0, texts[i].data(), static_cast<uint8_t>(texts[i].size()),
                               static_cast<int16_t>(i)});
    // Over 255 bytes is refused in every mode, whatever the vocabulary.
    static const char big[300] = {'a'};
    bt_str one;
    if (bt_str_init(&one, big, 256 + fb % 44, flags) != -22 || one.data)
        Fail("an over-long single pattern was built");
    bt_gstrs set;
    int rc = bt_gstrs_init(&set, vocab.data(), static_cast<uint32_t>(vocab.size()), flags);
    if (vocab.empty()) {
        if (rc != -22)
            Fail("an empty vocabulary was built");
        return;
    }
    if (bad) {
        if (rc != -1 || set.count != 0 || set.patterns)
            Fail("an empty or over-long pattern was built");
        bt_gstrs_fini(&set);
        return;
    }
    if (rc != 0)
        Fail("a good vocabulary was refused");
    // The model needs the form the set stores: lower case under BT_NOCASE, then widened. Folding
    // comes first, while a symbol is still one byte.
    std::vector<std::string> model;
    for (std::string t : texts) {
        if (flags & BT_NOCASE)
            for (char &c : t)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c | 0x20);
        model.push_back(Widen(t, mode));
    }
    while (r.n) {
        std::string t = r.take(r.byte() % 16);
        for (char &c : t)
            c = "aAbB<&#\0"[static_cast<uint8_t>(c) % 8];
        std::string wide = Widen(t, mode);
        for (int final = 0; final < 2; final++) {
            // An address that no pattern has, to tell an output pointer left alone from one set to
            // null.
            const bt_str *sentinel = reinterpret_cast<const bt_str *>(&set);
            const bt_str *p = sentinel;
            int got = bt_gstrs_match(&set, reinterpret_cast<const uint8_t *>(wide.data()),
                                     static_cast<uint32_t>(wide.size()), final, &p);
            NaiveResult want = NaiveMatch(model, wide, (flags & BT_NOCASE) != 0, final,
                                          (flags & BT_FIRST_MATCH) != 0);
            if (got != want.rc)
                Fail("set and naive matcher disagree on the result");
            // Left untouched, p must still be the sentinel; without a matching pattern it must be
            // null; otherwise its bytes must equal the model's. Comparing bytes instead of indexes
            // accepts either of two equal patterns.
            if (want.untouched   ? p != sentinel
                : want.index < 0 ? p != nullptr
                                 : (p == nullptr || p == sentinel ||
                                    std::string(reinterpret_cast<char *>(p->data), p->size) !=
                                        model[want.index]))
                Fail("set and naive matcher disagree on the pattern");
        }
    }
    bt_gstrs_fini(&set);
}

// Base64 input where nothing ends the input early: symbols, blanks and
// escaped symbols, with padding only at the end.
std::string Base64Text(const std::string &raw) {
    static const char sym[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string o;
    for (unsigned char c : raw) {
        // 0xF8 and up give a blank, 0xF0 to 0xF7 give %41 to %48, the letters A to H, and the rest
        // pick a symbol by their low six bits: 0xF2 gives %43, 0x1A gives 'a'.
        if (c >= 0xF8)
            o += ' ';
        else if (c >= 0xF0)
            o += "%4" + std::string(1, "123456789ABCDEF"[c & 7]);
        else
            o += sym[c & 63];
    }
    return o;
}

// Makes one call on the whole input. room goes in as the capacity and comes back as the number of
// bytes written.
std::string Decode(int which, const std::string &in, uint32_t mode, uint32_t flags, size_t *used) {
    std::vector<uint8_t> out(4 * in.size() + 16);
    uint32_t room = static_cast<uint32_t>(out.size());
    const uint8_t *p = reinterpret_cast<const uint8_t *>(in.data());
    uint32_t len = static_cast<uint32_t>(in.size());
    uint32_t c;
    switch (which) {
    case 0:
        c = bt_html_decode(p, len, out.data(), &room, mode, flags);
        break;
    case 1:
        c = bt_base64_decode(p, len, out.data(), &room, mode, flags);
        break;
    case 2:
        c = bt_url_decode(p, len, out.data(), &room, mode, flags);
        break;
    default: {
        // The UTF-7 decoder takes its flags through a pointer and hands state back there, so it
        // gets a local copy.
        uint32_t state = flags;
        c = bt_utf7_decode(p, len, out.data(), &room, mode, &state);
        break;
    }
    }
    *used = c;
    return std::string(reinterpret_cast<char *>(out.data()), room);
}

// The first byte is unpacked into decoder, mode and a flag: 0x44 gives decoder 0, mode 2 and drop
// 2.
void Decoders(Reader r) {
    uint8_t sel = r.byte();
    int which = sel % 4;
    uint32_t mode = (sel / 4) % 3;
    uint32_t drop = (sel & 0x40) ? 2u : 0u;
    // An even cut, at most 510, does not separate the two bytes of a 16-bit unit.
    size_t cut = r.byte() * 2u;
    std::string in = r.take(r.n);
    if (which == 1)
        in = Widen(Base64Text(in), mode);
    if (which == 2) {
        // The URL decoder reads code points, so a cut inside one reads it
        // differently; keep to ASCII there.
        for (char &c : in)
            c = static_cast<char>(c & 0x7f);
        in = Widen(in, mode);
    }
    uint32_t flags = which == 0 ? drop : 0;
    size_t used;
    std::string whole = Decode(which, in, mode, flags | 1, &used);
    if (cut > in.size())
        cut = in.size();
    std::string pending = in.substr(0, cut), out;
    uint32_t state = 0;
    // Two pieces, the unconsumed rest of the first presented again.
    for (int k = 0; k < 2; k++) {
        if (k == 1)
            pending += in.substr(cut);
        // 1 marks the last piece. The first call goes without it, so a decoder may hold back an
        // unfinished sequence for the second.
        uint32_t fl = flags | (k == 1 ? 1u : 0u);
        // Of the UTF-7 state only the shift bit is carried over; the last-piece mark is set anew
        // for each call.
        if (which == 3)
            fl = (state & BT_UTF7_SHIFTED) | (k == 1 ? 1u : 0u);
        std::vector<uint8_t> buf(4 * pending.size() + 16);
        uint32_t room = static_cast<uint32_t>(buf.size());
        const uint8_t *p = reinterpret_cast<const uint8_t *>(pending.data());
        uint32_t len = static_cast<uint32_t>(pending.size());
        uint32_t c;
        if (which == 0)
            c = bt_html_decode(p, len, buf.data(), &room, mode, fl);
        else if (which == 1)
            c = bt_base64_decode(p, len, buf.data(), &room, mode, fl);
        else if (which == 2)
            c = bt_url_decode(p, len, buf.data(), &room, mode, fl);
        else {
            state = fl;
            c = bt_utf7_decode(p, len, buf.data(), &room, mode, &state);
        }
        // This has to precede substr, which throws when its start lies past the end.
        if (c > len)
            Fail("a decoder consumed more than it was given");
        out.append(reinterpret_cast<char *>(buf.data()), room);
        pending = pending.substr(c);
    }
    // The URL decoder has no final form: a cut escape at the very end stays.
    if (out != whole)
        Fail("a decoder split in two differs from one call");
}

void CodePoints(Reader r) {
    std::string in = r.take(r.n);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(in.data());
    // Writing then reading one code point gives it back.
    for (size_t i = 0; i + 3 <= in.size(); i += 3) {
        // Three bytes make one value from 0 to 0x10FFFF: 11 00 41 wraps to 0x41. Surrogates are
        // not left out, so they must survive as well.
        uint32_t cp = (static_cast<uint32_t>(p[i]) << 16 | p[i + 1] << 8 | p[i + 2]) % 0x110000;
        for (uint32_t mode = 0; mode < 3; mode++) {
            uint8_t buf[4];
            uint32_t w = bt_put_value(buf, 4, cp, mode);
            uint32_t back = 0;
            if (w == 0 || bt_get_value(buf, w, &back, mode) != w || back != cp)
                Fail("a code point does not survive writing and reading");
            // w is at least 1 here, so w - 1 does not wrap.
            if (bt_put_value(buf, w - 1, cp, mode) != 0)
                Fail("a code point was written into too little room");
        }
    }
    // On valid UTF-8, mode 0 reads what GLib reads.
    if (g_utf8_validate(in.data(), static_cast<gssize>(in.size()), nullptr)) {
        const char *g = in.data();
        size_t i = 0;
        while (i < in.size()) {
            uint32_t v;
            uint32_t n = bt_get_value(p + i, static_cast<uint32_t>(in.size() - i), &v, 0);
            // A length of 0 is caught first, or the loop would stand still.
            if (n == 0 || v != g_utf8_get_char(g + i) || g_utf8_next_char(g + i) != g + i + n)
                Fail("mode 0 and GLib read valid UTF-8 differently");
            i += n;
        }
    }
}

// The file driver's window: every call sees the file's bytes where it left
// off, and the look-behind holds the bytes just before (at most 64).
struct Driver {
    // One decision byte is used per callback call while they last. done is the file offset the
    // next cursor must show.
    std::string file, decisions;
    size_t done = 0, next = 0;
};
Driver *g_drv = nullptr;

int32_t DriverCallback(scan_ctx *c, const uint8_t *history, const uint8_t *cursor, uint32_t len,
                       const uint8_t **out, uint32_t) {
    Driver &d = *g_drv;
    // Behind the window at most 64 bytes; within it, what this pass consumed.
    size_t behind = static_cast<size_t>(cursor - history);
    // Taking off what this pass consumed leaves the bytes before the window: 74 behind a cursor 10
    // into the window is 64, just allowed. The test against done keeps the subtraction below from
    // wrapping.
    if (history > c->window || behind - static_cast<size_t>(cursor - c->window) > 64 ||
        behind > d.done)
        Fail("look-behind out of bounds");
    if (memcmp(history, d.file.data() + d.done - behind, behind) != 0)
        Fail("look-behind holds the wrong bytes");
    if (d.done + len > d.file.size() || memcmp(cursor, d.file.data() + d.done, len) != 0)
        Fail("the window holds the wrong bytes");
    uint8_t dec = d.next < d.decisions.size() ? static_cast<uint8_t>(d.decisions[d.next++]) : 0xff;
    // Takes 0 to len bytes: decision 133 with 100 bytes gives 133 % 101 = 32. At the end of the
    // file everything is taken.
    uint32_t k = (c->flags & SCTX_EOF) ? len : dec % (len + 1);
    d.done += k;
    *out = cursor + k;
    // -1 asks for another call on the rest. It is kept for partial progress, since -1 without any
    // progress makes a stuck scanner.
    return (k == len || k == 0 || (dec & 0x80)) ? 0 : -1;
}

void FileDriver(Reader r) {
    static const int units[] = {1, 2, 3, 7, 64, 4032, 100000};
    uint8_t b = r.byte();
    sctrl_debug_read_unit = units[b % 7];
    // 0 sets no limit; otherwise the limit is at most 255 * 37 = 9435 bytes, more than two
    // windows.
    uint32_t max = (b & 0x80) ? r.byte() * 37u : 0;
    Driver d;
    d.decisions = r.take(r.byte());
    d.file = r.take(r.n);
    // Longer files than the window without long inputs.
    if (b & 0x40)
        for (int i = 0; i < 3; i++)
            d.file += d.file;
    FaultyIoPlugin io(d.file);
    uint8_t sr = r.byte();
    if (sr)
        io.faults.max_read = sr;
    g_drv = &d;
    int32_t rc = scan_file(io, "f", max, 0, DriverCallback);
    g_drv = nullptr;
    // The callback returns 0 or -1, so a positive result cannot come from it. Negative results are
    // accepted.
    if (rc > 0)
        Fail("a finding from nothing");
    if (scan_ctx_live_count() != 0)
        Fail("contexts left alive");
    // The read unit is global and would otherwise carry over into the next input.
    sctrl_debug_read_unit = 2147483647;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vesk_log_mask = 0;
    if (sapscan_scan_init() != 0)
        Fail("start-up failed");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte picks the target and the rest belongs to it.
    Reader r{data + 1, size - 1};
    switch (data[0] % 4) {
    case 0:
        Matchers(r);
        break;
    case 1:
        Decoders(r);
        break;
    case 2:
        CodePoints(r);
        break;
    default:
        FileDriver(r);
        break;
    }
    return 0;
}
