// The scan context framework with mock callbacks: the scan loop and its
// stuck guard, the look-behind, the file driver, children, forks and their
// budget, each at a read unit of 1 byte and of a whole window.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../sctrl_args.h"
#include "bt_text.h"
#include "fault_ioplugin.h"
#include "records_log_capture.h"
#include "sapscan.h"
#include "sapscan_test_util.h"
#include "scan_ctx.h"

namespace {

// What the mock callbacks do and what they saw, for the running test.
struct Mock {
    // Runs after the counters below are updated, so a function that reads calls sees 1 on its
    // first call.
    std::function<int32_t(scan_ctx *, const uint8_t *, const uint8_t *, uint32_t, const uint8_t **,
                          uint32_t)>
        fn;
    int calls = 0, eof_calls = 0;
    size_t max_lookbehind = 0;
    uint32_t root_buffer = 0;
};
// The scan callbacks have no argument for caller data, so they reach the running test through this
// pointer. SetUp sets it and TearDown clears it.
Mock *g_mock = nullptr;

// Counts the call and notes the look-behind, then forwards everything unchanged to the test's own
// function. Other contexts pass here too, so the buffer size is taken from the root alone.
int32_t mock_cb(scan_ctx *c, const uint8_t *h, const uint8_t *cur, uint32_t len,
                const uint8_t **out, uint32_t mode) {
    g_mock->calls++;
    if (c->flags & SCTX_EOF)
        g_mock->eof_calls++;
    g_mock->max_lookbehind = std::max(g_mock->max_lookbehind, static_cast<size_t>(cur - h));
    if (c == c->root)
        g_mock->root_buffer = c->buffer_size;
    return g_mock->fn(c, h, cur, len, out, mode);
}

// Does the text just before and including p end with the keyword? The
// look-behind makes the bytes before the window visible.
bool EndsWith(const uint8_t *history, const uint8_t *p, const char *kw) {
    size_t n = strlen(kw);
    // With fewer visible bytes than the keyword has, the comparison would start before history. A
    // "<!--" cut in two by a window edge is still found, since history reaches back over the edge.
    if (static_cast<size_t>(p + 1 - history) < n)
        return false;
    return memcmp(p + 1 - n, kw, n) == 0;
}

// A markup scanner stand-in: in the root, "<!--" asks for an open-comment
// fork; in that fork "<script" is a finding and "-->" ends it.
int32_t mock_markup(scan_ctx *c, const uint8_t *h, const uint8_t *cur, uint32_t len,
                    const uint8_t **out, uint32_t) {
    for (const uint8_t *p = cur; p < cur + len; p++) {
        // The flag shows that the fork already exists; without this test a later "<!--" would ask
        // for it again.
        if (c->type == CTX_ROOT && !(c->flags & SCTX_HAS_OPEN_COMMENT) && EndsWith(h, p, "<!--")) {
            *out = p + 1;
            return -6;
        }
        if (c->type == CTX_OPEN_ML_COMMENT && EndsWith(h, p, "<script")) {
            *out = p + 1;
            return 1;
        }
        if (c->type == CTX_OPEN_ML_COMMENT && EndsWith(h, p, "-->")) {
            // Marking itself stuck is how the fork stops taking input: a later "<script" lies
            // outside the comment and must not count. The rest of the window is reported as
            // consumed.
            c->flags |= SCTX_STUCK;
            *out = cur + len;
            return 0;
        }
    }
    *out = cur + len;
    return 0;
}

int32_t mock_bin(scan_ctx *c, const uint8_t *h, const uint8_t *cur, uint32_t len,
                 const uint8_t **out, uint32_t mode) {
    return scan_fork_feeding_buf(c, h, cur, len, out, mode, mock_markup, mock_bin);
}

// Sets the global read unit for each parameter and puts the old one back afterwards. The
// live-context count is checked after every test, so a test that makes a context by hand must free
// it; contexts linked below a root go with the root.
class Framework : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        saved_ = sctrl_debug_read_unit;
        sctrl_debug_read_unit = GetParam();
        g_mock = &mock_;
    }
    void TearDown() override {
        sctrl_debug_read_unit = saved_;
        g_mock = nullptr;
        EXPECT_EQ(scan_ctx_live_count(), 0) << "a context outlived its scan";
    }
    int32_t Scan(MemIoPlugin &io, uint32_t max = 0, uint32_t mode = 0,
                 content_callback cb = mock_cb) {
        return scan_file(io, "t", max, mode, cb);
    }
    Mock mock_;
    int saved_ = 0;
};

// A unit of 1 makes the driver read single bytes; 4032 fills a window at once, being what a
// 4096-byte buffer leaves after 64 bytes of look-behind.
INSTANTIATE_TEST_SUITE_P(ReadUnits, Framework, ::testing::Values(1, 4032));

// Byte i is 'a' + i % 26, so the expected value of a byte follows from its file offset.
Bytes Filler(size_t n) {
    Bytes s;
    for (size_t i = 0; i < n; i++)
        s += static_cast<char>('a' + i % 26);
    return s;
}

// A callback that returns -1 is called again while it moves on. The first call consumes three
// bytes and the second none, so the loop must stop after two calls.
TEST_P(Framework, StuckScannerIsMarkedAndNotCompacted) {
    scan_ctx *c = scan_new_ctx(nullptr, 256, 0);
    ASSERT_NE(c, nullptr);
    memcpy(c->window, "0123456789", 10);
    c->data_end = c->window + 10;
    // The first call moves on, the second changes nothing.
    mock_.fn = [](scan_ctx *, const uint8_t *, const uint8_t *cur, uint32_t, const uint8_t **out,
                  uint32_t) {
        *out = g_mock->calls == 1 ? cur + 3 : cur;
        return -1;
    };
    MaskedLogCapture log(1 << 3);
    EXPECT_EQ(scan_buf(c, mock_cb, 0), -1);
    EXPECT_TRUE(c->flags & SCTX_STUCK);
    EXPECT_EQ(mock_.calls, 2);
    EXPECT_EQ(c->data_end - c->window, 10) << "no compaction";
    EXPECT_EQ(c->history, c->window);
    EXPECT_TRUE(log.contains("scan html content failed (get stuck)"));
    scan_free_ctx(c);
}

// Nothing is consumed, so no room is freed, and the driver has to stop after one window of 4032
// bytes instead of looping over the remaining 5968.
TEST_P(Framework, FullWindowAnsweredZeroEndsWithOneEndOfFilePass) {
    MemIoPlugin io(Filler(10000));
    mock_.fn = [](scan_ctx *, const uint8_t *, const uint8_t *cur, uint32_t, const uint8_t **out,
                  uint32_t) {
        *out = cur;
        return 0;
    };
    EXPECT_EQ(Scan(io), 0);
    EXPECT_EQ(io.Counters().bytes_read, 4032u);
    // The window filled, then one read of no room that got 0 bytes.
    EXPECT_EQ(io.Counters().of(IoOp::Read), GetParam() == 1 ? 4033 : 2);
    EXPECT_EQ(mock_.eof_calls, 1);
}

TEST_P(Framework, LookBehindIsAtMost64Bytes) {
    MemIoPlugin io(Filler(9000));
    std::vector<size_t> behind;
    mock_.fn = [&](scan_ctx *c, const uint8_t *h, const uint8_t *cur, uint32_t len,
                   const uint8_t **out, uint32_t) {
        behind.push_back(cur - h);
        // What is kept behind is the text just before the window.
        uint64_t before = c->total - (c->data_end - cur);
        // before is the file offset of cur: with total 8064 and 4032 bytes not yet scanned it is
        // 4032, so with 64 bytes behind, h[0] has offset 3968 and must be 'q', as 3968 % 26 is 16.
        for (size_t i = 0; i < static_cast<size_t>(cur - h); i++)
            EXPECT_EQ(h[i], 'a' + (before - (cur - h) + i) % 26);
        *out = cur + len;
        return 0;
    };
    EXPECT_EQ(Scan(io), 0);
    ASSERT_FALSE(behind.empty());
    // Equality shows that the full 64 bytes are reached as well as not exceeded.
    EXPECT_EQ(*std::max_element(behind.begin(), behind.end()), 64u);
    EXPECT_EQ(io.Counters().bytes_read, 9000u);
}

TEST_P(Framework, MaximumLengthSizesTheRootAndReadsOnce) {
    MemIoPlugin io(Filler(10000));
    // The last byte waits for more, so that the end-of-file pass has work.
    mock_.fn = [](scan_ctx *c, const uint8_t *, const uint8_t *cur, uint32_t len,
                  const uint8_t **out, uint32_t) {
        *out = (c->flags & SCTX_EOF) ? cur + len : cur + len - 1;
        return 0;
    };
    EXPECT_EQ(Scan(io, 1024), 0);
    // 1024 bytes of text plus 64 of look-behind.
    EXPECT_EQ(mock_.root_buffer, 1088u);
    EXPECT_EQ(io.Counters().bytes_read, 1024u);
    // Once the limit is reached no further read follows to find the end of the file, unlike the
    // full-window case with its extra read.
    EXPECT_EQ(io.Counters().of(IoOp::Read), GetParam() == 1 ? 1024 : 1);
    EXPECT_EQ(mock_.eof_calls, 1);
}

TEST_P(Framework, SixtyFifthContextIsRefusedAndTheScanGoesOn) {
    MemIoPlugin io(Filler(5000));
    int refused = 0;
    mock_.fn = [&](scan_ctx *c, const uint8_t *, const uint8_t *cur, uint32_t len,
                   const uint8_t **out, uint32_t) {
        // A chain of children, one more on every call.
        scan_ctx *last = c;
        // A context has one child slot, so a further child goes below the deepest one; overwriting
        // the slot would lose a live context.
        while (last->child)
            last = last->child;
        // Null once 64 contexts exist. scan_next_buf is still called with it and then counts the
        // piece as consumed.
        scan_ctx *k = scan_new_ctx(last, 128, 0);
        if (k)
            last->child = k;
        else
            refused++;
        EXPECT_LE(c->ctx_count, 64);
        int32_t found = 0;
        scan_next_buf(k, pre_scan_copy, mock_cb, cur, len, 0, 0, 0, &found);
        *out = cur + len;
        return 0;
    };
    // The peak outlives a scan, so what earlier tests left has to be cleared first.
    scan_ctx_peak_reset();
    EXPECT_EQ(Scan(io), 0);
    EXPECT_GT(refused, 0);
    // The root is counted too, so at most 63 children are alive with it.
    EXPECT_EQ(scan_ctx_peak_count(), 64);
    EXPECT_EQ(io.Counters().bytes_read, 5000u);
}

TEST_P(Framework, DeferredCommentFindingOnlyAtEndOfFile) {
    // In the first text the comment stays open to the end, so the fork's finding counts. In the
    // second, "-->" ends the fork before "<script" is seen, and the root itself does not look for
    // that keyword.
    struct Case {
        Bytes text;
        int32_t want;
    } const cases[] = {
        {"<p>" + Filler(100) + "<!-- " + Filler(300) + "<script>x</script>" + Filler(5000), 1},
        {"<p><!-- closed --> " + Filler(300) + "<script>x</script>" + Filler(200), 0},
    };
    for (const Case &c : cases) {
        MemIoPlugin io(c.text);
        MaskedLogCapture log(1 << 5);
        int32_t rc = Scan(io, 0, 0, mock_bin);
        EXPECT_EQ(rc, c.want);
        EXPECT_EQ(log.contains("scan_eval_ctx(): matched[0]=1 of ctx(0,0)"), c.want == 1);
        // A finding reported at once could leave part of the first text's 5426 bytes unread.
        EXPECT_EQ(io.Counters().bytes_read, c.text.size()) << "the finding waits for the end";
    }
}

TEST_P(Framework, Utf16ChildValueIsScannedByItsSniffedFork) {
    struct Case {
        const char *what;
        uint32_t flags;
        bool scanned;
    } const cases[] = {
        {"final piece", 1, true},
        {"a piece that may grow stays unsniffed", 0, false},
    };
    for (const Case &cs : cases) {
        std::vector<std::pair<int, uint32_t>> seen; // (type, mode) of child scans
        Bytes value = Widen("javascript:alert(1)", 1);
        scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
        ASSERT_NE(root, nullptr);
        scan_ctx *child = scan_new_ctx(root, 128, 0);
        root->child = child;
        mock_.fn = [&](scan_ctx *c, const uint8_t *, const uint8_t *cur, uint32_t len,
                       const uint8_t **out, uint32_t mode) {
            seen.emplace_back(c->type, mode);
            *out = cur + len;
            return 0;
        };
        int32_t found = 0;
        // -1 leaves the mode open, to be settled by sniffing; the other tests pass 0 there. All 38
        // bytes are consumed in both cases, whether or not anything was scanned yet.
        EXPECT_EQ(scan_next_buf(child, pre_scan_copy, mock_cb, U(value), L(value), 0, -1, cs.flags,
                                &found),
                  L(value))
            << cs.what;
        if (cs.scanned) {
            EXPECT_EQ(child->sniffed_mode, 1);
            ASSERT_NE(child->forks, nullptr);
            EXPECT_EQ(child->forks->ctx->type, CTX_SNIFFED);
            // The value is scanned twice: by the sniffed fork of type 1 in mode 1, and by the
            // child itself in mode 0.
            EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(1, 1u)), seen.end());
            EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(0, 0u)), seen.end());
        } else {
            EXPECT_EQ(child->sniffed_mode, -1);
            EXPECT_TRUE(seen.empty());
        }
        scan_free_ctx(root);
    }
}

// A decoder that holds back the last bytes of every feed, as a decoder
// does with a reference cut by the end of the window.
uint32_t g_hold = 0;
std::vector<Bytes> g_fed;
uint32_t holding_decoder(scan_ctx *c, const uint8_t *in, uint32_t len, uint32_t *out_len,
                         uint32_t mode, uint32_t flags) {
    g_fed.emplace_back(reinterpret_cast<const char *>(in), len);
    // With 2 held back, 100 bytes in give 98 taken, and a feed of 1 or 2 bytes gives none.
    uint32_t take = len > g_hold ? len - g_hold : 0;
    if (g_hold == UINT32_MAX)
        take = 0;
    // out_len is the capacity on entry and the written count on return, so the capacity is saved
    // before it is overwritten.
    uint32_t room = *out_len;
    *out_len = std::min(take, room);
    return pre_scan_copy(c, in, *out_len, &room, mode, flags);
}

int32_t pass_markup(scan_ctx *, const uint8_t *, const uint8_t *cur, uint32_t len,
                    const uint8_t **out, uint32_t) {
    *out = cur + len;
    return 0;
}

// Holding back 2 bytes can be made up by feeding them again. A decoder that takes nothing falls
// ever further behind, until the input it needs is no longer kept and the fork is dropped.
TEST_P(Framework, BackoffIsFedAgainAndAForkThatCannotRewindDies) {
    struct Case {
        uint32_t hold;
        bool dies;
    } const cases[] = {{2, false}, {UINT32_MAX, true}};
    for (const Case &cs : cases) {
        g_hold = cs.hold;
        g_fed.clear();
        Bytes text = Filler(10000);
        MemIoPlugin io(text);
        bool destroyed = false;
        mock_.fn = [&](scan_ctx *c, const uint8_t *h, const uint8_t *cur, uint32_t len,
                       const uint8_t **out, uint32_t mode) {
            // The fork is made by hand while the root is still in its first window, so that it
            // gets the text from the start. destroyed keeps a dropped fork from being made again,
            // which would hide its loss.
            if (c == c->root && !c->forks && !destroyed && c->total <= 4032) {
                scan_fork *f = scan_new_fork(c, 0, holding_decoder, pass_markup);
                f->ctx->type = CTX_PCDATA_COMMENT;
                c->forks = f;
            }
            int32_t rc = scan_fork_feeding_buf(c, h, cur, len, out, mode, pass_markup, mock_cb);
            if (c == c->root && !c->forks)
                destroyed = true;
            return rc;
        };
        MaskedLogCapture log(1 << 5);
        EXPECT_EQ(Scan(io), 0);
        EXPECT_EQ(destroyed, cs.dies);
        EXPECT_EQ(log.contains("can't backward"), cs.dies);
        if (!cs.dies) {
            // Every feed after the first starts with the 2 bytes held back.
            for (size_t i = 1; i < g_fed.size(); i++) {
                if (g_fed[i - 1].size() >= 2 && !g_fed[i].empty()) {
                    EXPECT_EQ(g_fed[i].substr(0, 2), g_fed[i - 1].substr(g_fed[i - 1].size() - 2));
                }
            }
            // And the fork got the whole text.
            Bytes joined;
            for (size_t i = 0; i < g_fed.size(); i++) {
                // The repeated bytes are left out when joining. A feed of one byte is held back
                // whole, so then only one byte repeats.
                size_t skip = i == 0 ? 0 : std::min<size_t>(2, g_fed[i - 1].size());
                if (g_fed[i].size() >= skip)
                    joined += g_fed[i].substr(skip);
            }
            EXPECT_EQ(joined, text);
        }
    }
}

TEST_P(Framework, ForkBudgetKeepsRoomForChildren) {
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    ASSERT_NE(root, nullptr);
    mock_.fn = [](scan_ctx *, const uint8_t *, const uint8_t *cur, uint32_t len,
                  const uint8_t **out, uint32_t) {
        *out = cur + len;
        return 0;
    };
    // Requests of types 4 and 5 carry no fork-exists bit and may repeat.
    int made = 0;
    // These are more requests than the budget allows; the surplus ones make no fork, while the
    // request code still comes back to the caller.
    for (int i = 0; i < 100; i++) {
        memcpy(root->window, "x", 1);
        const uint8_t *out;
        int32_t rc = scan_fork_feeding_buf(
            root, root->history, root->window, 1, &out, 0,
            [](scan_ctx *, const uint8_t *, const uint8_t *cur, uint32_t len, const uint8_t **o,
               uint32_t) {
                *o = cur + len;
                return -4;
            },
            mock_cb);
        EXPECT_EQ(rc, -4);
        made = 0;
        for (scan_fork *f = root->forks; f; f = f->next)
            made++;
    }
    // ctx_count includes the root, hence one fork less than the budget. The budget lies below the
    // limit of 64 contexts, which leaves the room the next child takes.
    EXPECT_EQ(root->ctx_count, SCAN_MAX_FORK_CTX);
    EXPECT_EQ(made, static_cast<int>(SCAN_MAX_FORK_CTX) - 1);
    scan_ctx *child = scan_new_ctx(root, 128, 0);
    EXPECT_NE(child, nullptr) << "a value child is still made";
    root->child = child;
    scan_free_ctx(root);
}

TEST_P(Framework, StuckChildTakesNoMoreInput) {
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_ctx *child = scan_new_ctx(root, 128, 0);
    root->child = child;
    child->flags |= SCTX_STUCK;
    Bytes piece = Filler(1000);
    // This callback consumes nothing, so if the child took the pieces they would pile up and its
    // buffer would have to grow. Both checks after the loop would then fail.
    mock_.fn = [](scan_ctx *, const uint8_t *, const uint8_t *cur, uint32_t, const uint8_t **out,
                  uint32_t) {
        *out = cur;
        return 0;
    };
    for (int i = 0; i < 10; i++) {
        int32_t found = 0;
        EXPECT_EQ(scan_next_buf(child, pre_scan_copy, mock_cb, U(piece), L(piece), 0, 0, 0, &found),
                  L(piece));
    }
    EXPECT_EQ(child->buffer_size, 128u);
    EXPECT_EQ(mock_.calls, 0);
    scan_free_ctx(root);
}

// If a missing child reported 0, the root would not advance and would stop after one window, as
// with a callback that consumes nothing.
TEST_P(Framework, MissingChildCountsAsConsumed) {
    MemIoPlugin io(Filler(20000));
    mock_.fn = [](scan_ctx *, const uint8_t *, const uint8_t *cur, uint32_t len,
                  const uint8_t **out, uint32_t) {
        int32_t found = 0;
        *out = cur + scan_next_buf(nullptr, pre_scan_copy, mock_cb, cur, len, 0, 0, 0, &found);
        return 0;
    };
    EXPECT_EQ(Scan(io), 0);
    EXPECT_EQ(io.Counters().bytes_read, 20000u) << "the whole file is read";
}

TEST_P(Framework, ReadAndSeekFailuresAreNotClean) {
    struct Case {
        const char *what;
        std::function<void(IoFaults &)> set;
        int32_t want;
        const char *line;
    } const cases[] = {
        {"seek", [](IoFaults &f) { f.seek_fail_at = 1; }, -5, "cf_Seek() = "},
        {"second read", [](IoFaults &f) { f.read_fail_at = 2; }, -5, "cf_Read("},
        {"short reads are fine", [](IoFaults &f) { f.max_read = 7; }, 0, nullptr},
    };
    for (const Case &c : cases) {
        // A fresh plug-in per case keeps a fault from carrying over to the next.
        FaultyIoPlugin io(Filler(9000));
        c.set(io.faults);
        mock_.fn = [](scan_ctx *, const uint8_t *, const uint8_t *cur, uint32_t len,
                      const uint8_t **out, uint32_t) {
            *out = cur + len;
            return 0;
        };
        MaskedLogCapture log(1 << 3);
        EXPECT_EQ(scan_file(io, "t", 0, 0, mock_cb), c.want) << c.what;
        if (c.line)
            EXPECT_TRUE(log.contains(c.line)) << c.what;
        else
            EXPECT_EQ(io.Counters().bytes_read, 9000u);
    }
}

TEST_P(Framework, BufferGrowthKeepsOffsets) {
    scan_ctx *c = scan_new_ctx(nullptr, 128, 0);
    memcpy(c->window, "abcdef", 6);
    c->data_end = c->window + 6;
    // Three bytes before the window lie within the 64 of look-behind and give the growth an offset
    // to keep.
    c->history = c->window - 3;
    memcpy(c->history, "xyz", 3);
    // Growing can move the buffer, so the pointers into it must be set again at their old offsets.
    // The nine bytes from history on, 3 before the window and 6 in it, show that both parts moved
    // along.
    ASSERT_EQ(scan_increase_buf(c, 100000), 0);
    EXPECT_EQ(c->buffer_size, 100128u);
    EXPECT_EQ(c->window, c->buffer + 64);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(c->history), 9), "xyzabcdef");
    EXPECT_EQ(c->window_end - c->buffer, 100128);
    scan_free_ctx(c);
}

} // namespace

namespace {

// The permissive-browser fork starts at the beginning of the construct the
// scanner is in, by the state it inherits.
TEST(ForkRewind, CopiesTheConstructBeforeTheCursor) {
    ASSERT_EQ(sapscan_scan_init(), 0);
    struct Case {
        const char *what;
        // The root gets this state and these flags, and the fork must begin at the construct they
        // name: for "<a x='1' hr" in state 3 it gets "hr" and goes back to state 2.
        uint32_t state;
        uint64_t flags;
        const char *before; // the text up to the cursor
        const char *copied;
        uint32_t state_after;
    } const cases[] = {
        {"tag name", 1, SCTX_BIT(3) | SCTX_BIT(20), "x <p> <scr", "<scr", 0},
        {"attribute name", 3, SCTX_BIT(4), "<a x='1' hr", "hr", 2},
        {"attribute name after a slash", 3, 0, "<a/on", "on", 2},
        {"single-quoted value", 6, SCTX_BIT(0), "<a href='java", "java", 6},
        {"double-quoted value", 6, SCTX_BIT(1), "<a href=\"a b", "a b", 6},
        {"unquoted value", 6, 0, "<a href=java", "java", 6},
        {"comment", 7, 0, "<!-- ab", " ab", 7},
        {"raw text", 9, 0, "<style>a<b", "<b", 9},
        {"no '<' in reach", 1, 0, "abc", "", 1},
        {"state without a rewind", 4, 0, "<a", "", 4},
    };
    // The rewind has to go by units of the mode: " ab" is 3 bytes in mode 0 and 6 in the 16-bit
    // modes.
    for (uint32_t mode = 0; mode < 3; mode++)
        for (const Case &c : cases) {
            scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
            ASSERT_NE(root, nullptr);
            Bytes text = Widen(c.before, mode);
            memcpy(root->window, text.data(), text.size());
            root->data_end = root->window + text.size();
            root->state = c.state;
            root->flags = c.flags;
            // The cursor stands at the end of the data with a length of 0, so whatever the fork
            // holds was copied from behind the cursor.
            const uint8_t *cur = root->data_end;
            const uint8_t *out = nullptr;
            int32_t rc = scan_fork_feeding_buf(
                root, root->window, cur, 0, &out, mode,
                [](scan_ctx *, const uint8_t *, const uint8_t *p, uint32_t, const uint8_t **o,
                   uint32_t) {
                    *o = p;
                    return -3;
                },
                mock_bin);
            EXPECT_EQ(rc, -3);
            ASSERT_NE(root->forks, nullptr) << c.what;
            scan_ctx *f = root->forks->ctx;
            EXPECT_EQ(f->type, CTX_IE_MODE);
            EXPECT_TRUE(f->flags & SCTX_IE);
            EXPECT_TRUE(root->flags & SCTX_HAS_IE);
            EXPECT_EQ(Bytes(reinterpret_cast<char *>(f->window), f->data_end - f->window),
                      Widen(c.copied, mode))
                << c.what << " mode " << mode;
            EXPECT_EQ(f->state, c.state_after) << c.what;
            // A rewind from state 1 goes back to before the tag, so the bits describing the tag no
            // longer hold. The "abc" case finds no '<', copies nothing and is left out.
            if (c.state == 1 && *c.copied) {
                EXPECT_FALSE(f->flags & SCTX_BIT(3)) << "tag bits cleared";
                EXPECT_TRUE(f->flags & SCTX_BIT(20)) << "other bits kept";
            }
            scan_free_ctx(root);
        }
    sapscan_scan_fini();
}

} // namespace
