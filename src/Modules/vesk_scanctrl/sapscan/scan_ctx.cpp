/*
 * Reads a file piece by piece into a context's buffer and calls a scanner on it until there is a
 * finding or the input ends. The buffer is a lookbehind area followed by a window: scan_buf
 * consumes the window, and compact moves the unread tail back to its start. Return codes -2 to -10
 * of a scanner make scan_fork_feeding_buf open a fork, a parallel reading of the same input with
 * its own decoder and context, fed through scan_next_buf. Contexts form a tree whose root holds
 * the context count and the first error.
 */
#include "scan_ctx.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <initializer_list>

#include "../sctrl_args.h"
#include "bt_codec.h"
#include "bt_text.h"
#include "sapscan_tables.h"
#include "scanners.h"
#include "vesk_log.h"

/* Module argument debug_read_unit: caps each read of the file driver. The
 * argument parsing of scan control writes it. */
VESK_EXPORT int sctrl_debug_read_unit = 2147483647;

namespace {

// Contexts alive in the whole process, over all scans. It is raised only after both allocations
// have succeeded and lowered in scan_free_ctx.
std::atomic<long> g_live{0};
// Highest context count seen under a single root since the last reset, not the peak of g_live. A
// root without children does not raise it.
std::atomic<long> g_peak{0};

inline intmax_t pos_of(const scan_ctx *c, const uint8_t *p) {
    return (intmax_t)c->total - (intmax_t)(c->data_end - p);
}

// Keeps the first error only; scan_file reads it from the root once the input is over. c is null
// when a root context could not be allocated.
inline void set_error(scan_ctx *c, int32_t err) {
    if (c && c->root && c->root->error == 0)
        c->root->error = err;
}

} // namespace

long scan_ctx_live_count(void) {
    return g_live.load();
}
long scan_ctx_peak_count(void) {
    return g_peak.load();
}
void scan_ctx_peak_reset(void) {
    g_peak = 0;
}

// size includes the lookbehind area, so it must be larger than SCAN_LOOKBEHIND. Bit 0 of inherit
// copies the parent's scanner state and that of its child; without it just two flags and
// ignored_element are passed on. Null is returned at the context limit too, but that is not
// recorded as an error. The result must be released with scan_free_ctx.
scan_ctx *scan_new_ctx(scan_ctx *parent, uint32_t size, int inherit) {
    if (size <= SCAN_LOOKBEHIND)
        return nullptr;
    scan_ctx *root = parent ? parent->root : nullptr;
    if (root && root->ctx_count >= SCAN_MAX_CTX)
        return nullptr;
    scan_ctx *c = (scan_ctx *)calloc(1, sizeof(scan_ctx));
    uint8_t *buf = c ? (uint8_t *)malloc(size) : nullptr;
    // buf is null in both cases, so c is the only block that can need freeing.
    if (!c || !buf) {
        free(c);
        set_error(parent, -12);
        return nullptr;
    }
    g_live++;
    c->buffer = buf;
    c->buffer_size = size;
    c->lookbehind = buf;
    c->window = buf + SCAN_LOOKBEHIND;
    c->window_end = buf + size;
    // History and data both begin at the window: there is no lookbehind until compact has kept
    // some.
    c->history = c->window;
    c->data_end = c->window;
    c->sniffed_mode = -1;
    if (!parent) {
        c->root = c;
        c->ctx_count = 1;
        c->peak_count = 1;
        return c;
    }
    c->root = root;
    c->parent = parent;
    c->depth = (uint8_t)(parent->depth + 1);
    // scan_free_ctx takes this back, so a counted context must not be released in another way.
    root->ctx_count++;
    if (root->ctx_count > root->peak_count)
        root->peak_count = root->ctx_count;
    long peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends as soon as another thread has stored a
    // value at least as high.
    while (root->ctx_count > peak && !g_peak.compare_exchange_weak(peak, root->ctx_count)) {
    }
    if (inherit & 1) {
        c->flags = parent->flags;
        c->state = parent->state;
        c->ref_value = parent->ref_value;
        c->element = parent->element;
        c->ignored_element = parent->ignored_element;
        if (parent->child) {
            scan_ctx *pc = parent->child;
            // Created without inheritance and filled by hand below, so the copy stops at this
            // level. Buffers are not copied: both new contexts start with an empty window.
            scan_ctx *k = scan_new_ctx(c, SCAN_CHILD_BUF, 0);
            if (!k) {
                scan_free_ctx(c);
                return nullptr;
            }
            k->flags = pc->flags;
            k->state = pc->state;
            k->ref_value = pc->ref_value;
            k->element = pc->element;
            k->ignored_element = pc->ignored_element;
            c->child = k;
        }
    } else {
        c->ignored_element = parent->ignored_element;
        c->flags = parent->flags & (SCTX_IE | SCTX_IGNORED);
    }
    return c;
}

// Frees the context with its child and forks. These go first because they lower the count in the
// root, which must still exist then. The context is not taken out of its parent's lists; a linked
// fork must go through unlink_fork before this.
void scan_free_ctx(scan_ctx *ctx) {
    if (!ctx)
        return;
    if (ctx->child)
        scan_free_ctx(ctx->child);
    ctx->child = nullptr;
    while (ctx->forks) {
        scan_fork *f = ctx->forks;
        ctx->forks = f->next;
        scan_free_fork(f);
    }
    if (ctx->root != ctx && ctx->root)
        ctx->root->ctx_count--;
    free(ctx->buffer);
    free(ctx->collected);
    free(ctx);
    g_live--;
}

// The limit is compared with the number of contexts under the root, not the number of forks. The
// new fork is not yet linked: the caller sets its type and calls link_fork. Null without a
// recorded error means that a limit was reached.
scan_fork *scan_new_fork(scan_ctx *ctx, int inherit, pre_scan_decoder decoder,
                         content_callback callback) {
    if (ctx->root->ctx_count >= SCAN_MAX_FORK_CTX)
        return nullptr;
    scan_fork *f = (scan_fork *)calloc(1, sizeof(scan_fork));
    if (!f) {
        set_error(ctx, -12);
        return nullptr;
    }
    f->ctx = scan_new_ctx(ctx, SCAN_CHILD_BUF, inherit);
    if (!f->ctx) {
        free(f);
        return nullptr;
    }
    f->decoder = decoder;
    f->callback = callback;
    return f;
}

void scan_free_fork(scan_fork *fork) {
    if (!fork)
        return;
    scan_free_ctx(fork->ctx);
    free(fork);
}

// Adds n bytes at the end of the window. After success, pointers taken earlier into the buffer are
// invalid. On failure the context is unchanged, since realloc leaves the old block in place.
int scan_increase_buf(scan_ctx *ctx, uint32_t n) {
    if (n > UINT32_MAX - ctx->buffer_size)
        return -12;
    // Offsets, not pointers, survive the move of the buffer.
    size_t h = ctx->history - ctx->buffer, d = ctx->data_end - ctx->buffer;
    uint8_t *nb = (uint8_t *)realloc(ctx->buffer, (size_t)ctx->buffer_size + n);
    if (!nb)
        return -12;
    ctx->buffer = nb;
    ctx->buffer_size += n;
    ctx->lookbehind = nb;
    ctx->window = nb + SCAN_LOOKBEHIND;
    ctx->window_end = nb + ctx->buffer_size;
    ctx->history = nb + h;
    ctx->data_end = nb + d;
    return 0;
}

namespace {

// Makes the cursor the new start of the window. Consumed bytes before it are kept as history, at
// most SCAN_LOOKBEHIND of them: with 10 bytes of history k is 10, with more than the limit k is
// the limit.
void compact(scan_ctx *c, const uint8_t *cursor) {
    const uint8_t *end = c->data_end;
    const uint8_t *keep =
        cursor - c->history > (ptrdiff_t)SCAN_LOOKBEHIND ? cursor - SCAN_LOOKBEHIND : c->history;
    size_t k = cursor - keep, tail = end - cursor;
    // This move must come first: the tail goes to the start of the window and could overwrite the
    // bytes to be kept. The kept bytes land before the window, so they cannot touch the tail.
    memmove(c->window - k, keep, k);
    c->history = c->window - k;
    memmove(c->window, cursor, tail);
    c->data_end = c->window + tail;
}

} // namespace

// Calls the scanner until it reports a finding, asks for more input, uses up the window or makes
// no progress. A positive result is returned without compacting. After 0 or a used-up window the
// unread bytes stay at the start of the window for the next call.
int32_t scan_buf(scan_ctx *ctx, content_callback callback, uint32_t mode) {
    const uint8_t *cursor = ctx->window;
    const uint8_t *end = ctx->data_end;
    // An empty window is never given to the scanner, not even at the end of the input.
    if (cursor >= end)
        return 0;
    uint32_t pstate = ctx->state;
    uint64_t pflags = ctx->flags;
    const uint8_t *pcursor = cursor;
    for (;;) {
        VESK_LOG(5, "[%d:%d]:active_content_text_buf(%ld,%ld) doing: state=%d,mask=%jx @%jd/%jd\n",
                 ctx->type, ctx->depth, (long)(cursor - ctx->window), (long)(end - ctx->window),
                 (int)ctx->state, (uintmax_t)ctx->flags, pos_of(ctx, cursor), (intmax_t)ctx->total);
        int32_t rc = callback(ctx, ctx->history, cursor, (uint32_t)(end - cursor), &cursor, mode);
        // compact takes end - cursor as an unsigned size, so a cursor outside the window would
        // turn into a huge length.
        if (cursor > end)
            cursor = end;
        if (cursor < ctx->window)
            cursor = ctx->window;
        VESK_LOG(
            5, "[%d:%d]:active_content_text_buf(%ld,%ld) done: rc=%d,state=%d,mask=%jx @%jd/%jd\n",
            ctx->type, ctx->depth, (long)(cursor - ctx->window), (long)(end - ctx->window), rc,
            (int)ctx->state, (uintmax_t)ctx->flags, pos_of(ctx, cursor), (intmax_t)ctx->total);
        if (rc > 0)
            return rc;
        if (rc == 0 || cursor >= end) {
            compact(ctx, cursor);
            return rc;
        }
        // With state, flags and cursor all unchanged the next call would do the same again, for
        // ever. A change in one of them is enough to go on: a fork request may leave the cursor in
        // place but set a flag.
        if (ctx->state == pstate && ctx->flags == pflags && cursor == pcursor) {
            VESK_LOG(3,
                     "[%d:%d]:scan html content failed (get stuck): state=%d,mask=%jx @%jd/%jd\n",
                     ctx->type, ctx->depth, (int)ctx->state, (uintmax_t)ctx->flags,
                     pos_of(ctx, cursor), (intmax_t)ctx->total);
            ctx->flags |= SCTX_STUCK;
            return rc;
        }
        pstate = ctx->state;
        pflags = ctx->flags;
        pcursor = cursor;
    }
}

namespace {

scan_fork *first_fork_of_type(scan_ctx *c, uint8_t type) {
    for (scan_fork *f = c->forks; f; f = f->next)
        if (f->ctx->type == type)
            return f;
    return nullptr;
}

// New forks go to the head of the list, so scan_eval_ctx meets the newest first.
void link_fork(scan_ctx *c, scan_fork *f) {
    f->prev = nullptr;
    f->next = c->forks;
    if (c->forks)
        c->forks->prev = f;
    c->forks = f;
}

// Takes the fork out of the list but does not free it; scan_free_fork must come after, as the
// links are read here.
void unlink_fork(scan_ctx *c, scan_fork *f) {
    if (f->prev)
        f->prev->next = f->next;
    else
        c->forks = f->next;
    if (f->next)
        f->next->prev = f->prev;
    f->prev = f->next = nullptr;
}

} // namespace

// Decodes input into the child's window, scans what is there and sets *found on a finding. Returns
// how many input bytes were used; the caller has to offer the rest again, in front of the next
// piece.
uint32_t scan_next_buf(scan_ctx *child, pre_scan_decoder decoder, content_callback callback,
                       const uint8_t *input, uint32_t length, uint32_t decoder_mode,
                       int32_t scan_mode, uint32_t decoder_flags, int32_t *found) {
    // A cut-off unit at the end is left to the caller: with two-byte units 7 bytes become 6, and
    // one byte is offered again.
    length = bt_round(length, decoder_mode);
    // Nothing to scan into counts as consumed: a caller that waited for it
    // would stall the reading of the whole file.
    if (!child) {
        VESK_LOG(5, "[NULL]:invalid context\n");
        return length;
    }
    // A finished child takes no more input: it would only grow.
    if (child->flags & SCTX_STUCK)
        return length;
    uint32_t room = (uint32_t)(child->window_end - child->data_end);
    // Makes room for as many bytes as come in. The decoder is still told the real room through
    // written.
    if (room < length) {
        int rc = scan_increase_buf(child, length - room);
        if (rc != 0) {
            VESK_LOG(5, "[%d:%d]:scan_increase_buf(%d) failed: %d\n", child->type, child->depth,
                     (int)(length - room), rc);
            set_error(child, -12);
            return length;
        }
        VESK_LOG(5, "[%d:%d]:scan_increase_buf(%d) done: %ld/%d\n", child->type, child->depth,
                 (int)(length - room), (long)(child->data_end - child->window),
                 (int)child->buffer_size);
        room = (uint32_t)(child->window_end - child->data_end);
    }
    uint32_t written = room;
    uint32_t consumed = decoder(child, input, length, &written, decoder_mode, decoder_flags);
    if (written == 0)
        return consumed;
    child->total += written;
    // The decoder has already moved data_end past its output, and written now holds the size of
    // that output, so the new bytes start here.
    const uint8_t *fresh = child->data_end - written;
    scan_ctx *parent = child->parent;
    // Collects the decoded text in the parent as well. A piece that would exceed the limit is left
    // out whole, and the extra byte of the allocation holds the closing zero.
    if ((child->flags & SCTX_COLLECT) && parent &&
        parent->collected_length + written <= SCAN_COLLECT_MAX) {
        if (!parent->collected)
            parent->collected = (uint8_t *)malloc(SCAN_COLLECT_MAX + 1);
        if (parent->collected) {
            memcpy(parent->collected + parent->collected_length, fresh, written);
            parent->collected_length += written;
            parent->collected[parent->collected_length] = 0;
        } else {
            set_error(child, -12);
        }
    }
    if (scan_mode == -1 && child->sniffed_mode == -1) {
        // The last piece is sniffed as final: it will not grow any more.
        int final = (child->flags & SCTX_EOF) || (decoder_flags & BT_DECODE_FINAL);
        int s = sapscan_sniff_encoding(child->window, (uint32_t)(child->data_end - child->window),
                                       final);
        child->sniffed_mode = s;
        // Undecided: nothing is scanned yet. The bytes stay in the window and sniffed_mode stays
        // -1, so the next piece is sniffed together with them.
        if (s == -1)
            return (found && *found > 0) ? length : consumed;
        // Text sniffed as mode 1 or 2 is read twice: by a fork in that mode and by the child
        // itself in mode 0.
        if (s == 1 || s == 2) {
            scan_fork *f = scan_new_fork(child, 0, pre_scan_copy, callback);
            if (f) {
                f->ctx->type = CTX_SNIFFED;
                VESK_LOG(5, "[%d:%d]:Forked sniffed encoding stream - ctx(%d,%d) @%jd/%jd\n",
                         child->type, child->depth, f->ctx->type, f->ctx->depth,
                         pos_of(child, child->data_end), (intmax_t)child->total);
                link_fork(child, f);
                // The fork gets everything gathered in the window so far. Its scan mode is s, not
                // -1, so this inner call does not sniff again.
                scan_next_buf(f->ctx, pre_scan_copy, callback, child->window,
                              (uint32_t)(child->data_end - child->window), (uint32_t)s, s,
                              decoder_flags, found);
            }
        }
        if (*found <= 0)
            *found = scan_buf(child, callback, 0);
    } else {
        // The fork already had the earlier pieces, so it is given just the new bytes. If it could
        // not be created, the mode 0 reading goes on alone.
        if (child->sniffed_mode == 1 || child->sniffed_mode == 2) {
            scan_fork *f = first_fork_of_type(child, CTX_SNIFFED);
            if (f)
                scan_next_buf(f->ctx, f->decoder, f->callback, fresh, written,
                              (uint32_t)child->sniffed_mode, child->sniffed_mode, decoder_flags,
                              found);
        }
        if (*found <= 0)
            *found = scan_buf(child, callback, scan_mode == -1 ? 0 : (uint32_t)scan_mode);
    }
    // After a finding all input counts as used, so the caller carries nothing over.
    return *found > 0 ? length : consumed;
}

// Looks up results that were put aside during the scan. The root's comment result comes before its
// quote result, then its direct forks follow in list order; the first positive value wins, and 0
// means there is none.
int32_t scan_eval_ctx(scan_ctx *root) {
    struct {
        int32_t v;
        int which;
        const scan_ctx *owner;
    } hit = {0, 0, nullptr};
    if (root->comment_result > 0)
        hit = {root->comment_result, 0, root};
    else if (root->quote_result > 0)
        hit = {root->quote_result, 1, root};
    else
        for (scan_fork *f = root->forks; f && !hit.v; f = f->next) {
            if (f->ctx->comment_result > 0)
                hit = {f->ctx->comment_result, 0, f->ctx};
            else if (f->ctx->quote_result > 0)
                hit = {f->ctx->quote_result, 1, f->ctx};
        }
    if (hit.v > 0)
        VESK_LOG(5, "scan_eval_ctx(): matched[%d]=%d of ctx(%d,%d)\n", hit.which, hit.v,
                 hit.owner->type, hit.owner->depth);
    return hit.v;
}

// Returns a positive finding, 0 when there is none, or a negative error: -12 for memory, -5 for
// reading. A max_length of 0 reads to the end of the file.
int32_t scan_file(vesk_ioplugin *io, const char *name, uint32_t max_length, uint32_t mode,
                  content_callback callback) {
    // The lookbehind is added so that the window is exactly max_length bytes and one read can fill
    // it.
    uint32_t size = (max_length >= 1 && max_length <= SCAN_ROOT_BUF - SCAN_LOOKBEHIND - 1)
                        ? max_length + SCAN_LOOKBEHIND
                        : SCAN_ROOT_BUF;
    scan_ctx *root = scan_new_ctx(nullptr, size, 0);
    if (!root) {
        VESK_LOG(3, "scan_new_ctx() failed\n");
        return -12;
    }
    root->name = name;
    int32_t io_error = 0, result = 0;
    uint32_t pos = 0;
    int rc = io->cf_Seek(io->context, 0, &pos, 0);
    if (rc != 0 || pos != 0) {
        VESK_LOG(3, "zrioplugin->cf_Seek() = %d failed: %d\n", (int)pos, rc);
        io_error = -5;
    } else {
        uint64_t read_total = 0;
        while ((max_length == 0 || read_total < max_length) && result <= 0) {
            uint32_t room = (uint32_t)(root->window_end - root->data_end);
            if (sctrl_debug_read_unit > 0 && room > (uint32_t)sctrl_debug_read_unit)
                room = (uint32_t)sctrl_debug_read_unit;
            uint32_t got = 0;
            rc = io->cf_Read(io->context, root->data_end, room, &got);
            if (rc != 0 || got == 0) {
                if (rc != 0) {
                    VESK_LOG(3, "zrioplugin->cf_Read(%ld) = %d failed: %d\n", (long)room, (int)got,
                             rc);
                    io_error = -5;
                } else {
                    VESK_LOG(7, "zrioplugin->cf_Read(%ld) = %d failed: %d\n", (long)room, (int)got,
                             rc);
                }
                break;
            }
            if (got > room)
                got = room;
            root->data_end += got;
            root->total += got;
            read_total += got;
            result = scan_buf(root, callback, mode);
            if (result > 0) {
                VESK_LOG(5, "scna_file() EOF: found = %d\n", result);
                scan_free_ctx(root);
                return result;
            }
        }
    }
    // Scanners that waited for more input get one more call, now with the end flag, and must
    // decide on what they have. This also runs after a read error, so a finding in the part
    // already read still comes before the error.
    root->flags |= SCTX_EOF;
    result = scan_buf(root, callback, mode);
    VESK_LOG(5, "scna_file() EOF: scan_buf() = %d\n", result);
    // A last step that only moved on (or asked for a fork) is no finding
    // and no failure: callers see 0 for a clean file.
    if (result < 0)
        result = 0;
    if (result <= 0) {
        int32_t deferred = scan_eval_ctx(root);
        if (deferred > 0) {
            result = deferred;
        } else {
            VESK_LOG(5, "scna_file() EOF: scan_eval_ctx() = %d\n", deferred);
            // A file that was not read whole is not clean.
            int32_t err = io_error ? io_error : root->error;
            if (err) {
                VESK_LOG(3, "scan_file(%s): not scanned whole: %d\n", name ? name : "", err);
                result = err;
            }
        }
    }
    scan_free_ctx(root);
    return result;
}

// The contract of a pre_scan decoder: *out_length holds the room on entry and the bytes written on
// return, output goes to data_end, which is moved past it, and the result is the number of input
// bytes used.
uint32_t pre_scan_copy(scan_ctx *ctx, const uint8_t *input, uint32_t length, uint32_t *out_length,
                       uint32_t mode, uint32_t flags) {
    (void)mode;
    (void)flags;
    uint32_t n = length < *out_length ? length : *out_length;
    if (n)
        memcpy(ctx->data_end, input, n); // the final call may bring no input at all
    ctx->data_end += n;
    *out_length = n;
    return n;
}

uint32_t pre_scan_url_decode(scan_ctx *ctx, const uint8_t *input, uint32_t length,
                             uint32_t *out_length, uint32_t mode, uint32_t flags) {
    uint32_t c = bt_url_decode(input, length, ctx->data_end, out_length, mode, flags);
    // *out_length is the written size only after the call; before it, it is the room. The order of
    // these two lines matters.
    ctx->data_end += *out_length;
    return c;
}

uint32_t pre_scan_base64_decode(scan_ctx *ctx, const uint8_t *input, uint32_t length,
                                uint32_t *out_length, uint32_t mode, uint32_t flags) {
    uint32_t c = bt_base64_decode(input, length, ctx->data_end, out_length, mode, flags);
    ctx->data_end += *out_length;
    return c;
}

uint32_t pre_scan_utf7_decode(scan_ctx *ctx, const uint8_t *input, uint32_t length,
                              uint32_t *out_length, uint32_t mode, uint32_t flags) {
    // The caller's shifted bit is replaced by the one remembered in the context. Without it, the
    // rest of a shifted run that began in the previous piece would be read as plain characters.
    uint32_t state = (flags & ~BT_UTF7_SHIFTED) | ((ctx->flags & SCTX_UTF7_SHIFTED) ? 2u : 0u);
    uint32_t c = bt_utf7_decode(input, length, ctx->data_end, out_length, mode, &state);
    if (state & BT_UTF7_SHIFTED)
        ctx->flags |= SCTX_UTF7_SHIFTED;
    else
        ctx->flags &= ~SCTX_UTF7_SHIFTED;
    ctx->data_end += *out_length;
    return c;
}

// Copies the input without its zero units: the three bytes 's', 0, 'c' give "sc", and 3 is
// returned because dropped units count as used.
uint32_t pre_scan_strip_nul(scan_ctx *ctx, const uint8_t *input, uint32_t length,
                            uint32_t *out_length, uint32_t mode, uint32_t flags) {
    (void)flags;
    uint32_t len = bt_round(length, mode), room = *out_length, u = bt_unit_size(mode);
    uint32_t i = 0, o = 0;
    uint8_t *out = ctx->data_end;
    for (; i + u <= len; i += u) {
        // With two-byte units both bytes must be zero, so a plain letter with one zero byte is
        // kept.
        bool nul = input[i] == 0 && (u == 1 || input[i + 1] == 0);
        if (nul)
            continue;
        // Stops before i moves on, so the unit that found no room is reported as unused.
        if (o + u > room)
            break;
        memcpy(out + o, input + i, u);
        o += u;
    }
    ctx->data_end += o;
    *out_length = o;
    return i;
}

namespace {

struct fork_kind {
    uint8_t type;
    bool inherit;
    pre_scan_decoder decoder; // null: pre_scan_copy with the server script callback
    // Bits set in the new fork.
    uint64_t on_fork;
    // Bits set in the context that asked, even if the fork could not be created. has_bit_of_type
    // names the same bits for clearing and must be kept in step.
    uint64_t on_ctx;
    int state; // -1: unchanged
    const char *msg;
};

// Requests -2 to -10, by type.
const fork_kind kFork[] = {
    {2, false, pre_scan_copy, 0, SCTX_HAS_SERVER_SCRIPT, -1, "server script stream"},
    {3, true, pre_scan_strip_nul, SCTX_IE, SCTX_HAS_IE, -1, "IE mode stream"},
    {4, false, pre_scan_strip_nul, SCTX_IE | SCTX_BIT(17), 0, 8, "cond hidden stream"},
    {5, false, pre_scan_strip_nul, SCTX_IE | SCTX_BIT(18), 0, 8, "cond reveal stream"},
    {6, false, pre_scan_strip_nul, SCTX_IE, SCTX_HAS_OPEN_COMMENT, 8, "open ml comment stream"},
    {7, true, pre_scan_utf7_decode, SCTX_UTF7_STREAM, SCTX_HAS_UTF7, -1, "utf7 stream"},
    {8, true, pre_scan_copy, 0, SCTX_HAS_PCDATA_COMMENT, -1, "pcdata comment stream"},
    {9, false, pre_scan_strip_nul, SCTX_IE | SCTX_IGNORED, SCTX_HAS_IGNORED, 0, "ignored block"},
    {10, false, pre_scan_strip_nul, SCTX_IE, SCTX_HAS_OPEN_QUOTE, 0, "open quote"},
};
// Rows are picked by -rc - 2, so their order must follow the request codes: -2 takes row 0 and -10
// takes row 8.
static_assert(sizeof kFork / sizeof kFork[0] == 9, "one row per fork request");

// Types 4 and 5 have no such bit; 0 then clears nothing when the fork ends.
uint64_t has_bit_of_type(uint8_t type) {
    switch (type) {
    case 2:
        return SCTX_HAS_SERVER_SCRIPT;
    case 3:
        return SCTX_HAS_IE;
    case 6:
        return SCTX_HAS_OPEN_COMMENT;
    case 7:
        return SCTX_HAS_UTF7;
    case 8:
        return SCTX_HAS_PCDATA_COMMENT;
    case 9:
        return SCTX_HAS_IGNORED;
    case 10:
        return SCTX_HAS_OPEN_QUOTE;
    default:
        return 0;
    }
}

uint64_t bits(std::initializer_list<int> list) {
    uint64_t m = 0;
    for (int b : list)
        m |= SCTX_BIT(b);
    return m;
}

// A permissive-browser fork starts at the beginning of the construct the
// scanner is in: copy it from the bytes just before the cursor.
void rewind_ie_fork(scan_ctx *ctx, scan_ctx *fork, const uint8_t *history, const uint8_t *cursor,
                    uint32_t mode) {
    // Without earlier bytes the fork simply starts at the cursor.
    if (!history || cursor < history)
        return;
    uint32_t u = bt_unit_size(mode);
    uint32_t avail = (uint32_t)(cursor - history);
    uint32_t wsize = (uint32_t)(fork->window_end - fork->window);
    // The fork's buffer is not grown here, so no more is looked at than its window can hold.
    if (avail > wsize)
        avail = wsize;
    avail = bt_round(avail, mode);
    const uint8_t *a = cursor - avail;
    const uint16_t *t = bt_chars_html_chars;
    uint32_t n = 0;
    bool found = false;
    // r is the distance from the cursor back to the unit found, and more than avail means none.
    // For a unit 5 bytes back in a one-byte mode n is 5, or 4 when the copy should start after it.
    auto from_last = [&](uint16_t mask, bool after) {
        uint32_t r = bt_chars_rfind(t, mask, a, avail, mode);
        if (r > avail)
            return;
        n = after ? r - u : r;
        found = true;
    };
    // In states 1 and 3 the fork also steps back to an earlier state and drops flags, because it
    // will read the copied bytes anew. The other states keep both and only get the bytes.
    switch (fork->state) {
    case 1:
        from_last(0x100, false);
        if (found) {
            fork->state = 0;
            fork->element = 0;
            fork->flags &= ~(bits({0, 1, 2, 3, 4, 5, 6, 7, 8, 13, 14, 15, 16, 22, 38}));
        }
        break;
    case 3:
        from_last(0x2 | 0x4 | 0x8 | 0x20, true);
        if (found) {
            fork->state = 2;
            fork->flags &= ~(bits({0, 1, 4, 5, 8, 14, 15, 22, 38}));
        }
        break;
    case 6:
        if (fork->flags & SCTX_BIT(0))
            from_last(0x4, true);
        else if (fork->flags & SCTX_BIT(1))
            from_last(0x8, true);
        else
            from_last(0x2 | 0x10, true);
        break;
    case 7:
        if (3 * u <= avail) {
            n = 3 * u;
            found = true;
        }
        break;
    case 9:
        from_last(0x100, false);
        break;
    default:
        break;
    }
    (void)ctx;
    if (!found || n == 0)
        return;
    // n is at most the window size, and the window of a fork just created is empty, so the bytes
    // fit. They bypass the decoder and are scanned along with the first piece the fork is fed.
    memcpy(fork->data_end, cursor - n, n);
    fork->data_end += n;
    fork->total += n;
}

} // namespace

// Lets markup read first, then gives the forks the same stretch of input, so they advance in step
// with it. A positive result of markup returns at once, without feeding them. A fork request is
// carried out last.
int32_t scan_fork_feeding_buf(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor,
                              uint32_t length, const uint8_t **out_cursor, uint32_t mode,
                              content_callback markup, content_callback self) {
    int32_t rc = markup(ctx, history, cursor, length, out_cursor, mode);
    if (rc > 0)
        return rc;
    const uint8_t *start = cursor, *now = *out_cursor;
    // A cursor moved backwards must not turn into a negative length; the forks then get no new
    // bytes.
    if (now < start)
        now = start;
    // The end flag may reach the forks only with the last bytes; while markup has some left, more
    // will follow for them too.
    bool all = now >= cursor + length;
    scan_fork *next;
    for (scan_fork *f = ctx->forks; f; f = next) {
        // Fetched now, because f may be freed at the end of this round.
        next = f->next;
        scan_ctx *fc = f->ctx;
        if (!(fc->flags & SCTX_STUCK)) {
            if ((ctx->flags & SCTX_EOF) && all)
                fc->flags |= SCTX_EOF;
            // The start is checked before it is formed: it may lie before the buffer.
            if (f->backoff > 0 && (!history || f->backoff > (uint32_t)(start - history))) {
                VESK_LOG(5, "[%d:%d]: scan_righ ctx(%d,%d): can't backward(%d) @%jd/%jd\n",
                         ctx->type, ctx->depth, fc->type, fc->depth, (int)f->backoff,
                         pos_of(ctx, start), (intmax_t)ctx->total);
                // Bytes the fork still needs are no longer in the history, so it cannot go on
                // without a gap and is ended.
                fc->flags |= SCTX_STUCK;
            } else {
                int32_t found = 0;
                // backoff is what the fork's decoder left unused last time, and it is offered
                // again ahead of the new bytes. With a backoff of 2 and 100 new bytes it gets 102;
                // if it uses 101, the next backoff is 1.
                const uint8_t *from = start - f->backoff;
                uint32_t bytes = (uint32_t)(now - from);
                uint32_t used = scan_next_buf(fc, f->decoder, f->callback, from, bytes, mode,
                                              (int32_t)mode, 0, &found);
                f->backoff = bytes - (used < bytes ? used : bytes);
                if (found > 0) {
                    // Findings in an open comment or open quote are put aside in ctx instead of
                    // being returned. The first one stays and the fork ends; scan_file asks for
                    // them at the end, if nothing else was found.
                    if (fc->type == CTX_OPEN_ML_COMMENT || fc->type == CTX_OPEN_QUOTE) {
                        int32_t *slot = fc->type == CTX_OPEN_ML_COMMENT ? &ctx->comment_result
                                                                        : &ctx->quote_result;
                        if (*slot == 0)
                            *slot = found;
                        fc->flags |= SCTX_STUCK;
                    } else {
                        return found;
                    }
                }
            }
        }
        // Also removes forks that scan_buf marked as stuck during this feeding. Clearing the bit
        // tells the markup scanner that no such fork exists any more.
        if (fc->flags & SCTX_STUCK) {
            VESK_LOG(5, "[%d:%d]:Destroy ctx(%d,%d) = %d @%jd/%jd\n", ctx->type, ctx->depth,
                     fc->type, fc->depth, 0, pos_of(ctx, now), (intmax_t)ctx->total);
            ctx->flags &= ~has_bit_of_type(fc->type);
            unlink_fork(ctx, f);
            scan_free_fork(f);
        }
    }
    if (rc > -2 || rc < -10)
        return rc;
    const fork_kind &k = kFork[-rc - 2];
    // The type-2 fork reads server script with its own scanner.
    content_callback cb = k.type == 2 ? scan_asp_data : self;
    scan_fork *f = scan_new_fork(ctx, k.inherit ? 1 : 0, k.decoder, cb);
    if (!f) {
        // With no room for the fork the scanner takes its own reading, as
        // if the fork existed: asking again at the same cursor would only
        // end this reading through the stuck guard.
        ctx->flags |= k.on_ctx;
        return rc;
    }
    scan_ctx *fc = f->ctx;
    fc->type = k.type;
    fc->flags |= k.on_fork;
    // With -1 the state stays as scan_new_ctx left it: the parent's if inherited, otherwise 0.
    if (k.state >= 0)
        fc->state = (uint32_t)k.state;
    if (k.type == CTX_IGNORED_BLOCK) {
        fc->element = 0;
        // Replaces the value taken over from the parent: the fork remembers the element that the
        // parent was in when it asked.
        fc->ignored_element = (int32_t)ctx->element;
    }
    if (k.type == CTX_IE_MODE)
        rewind_ie_fork(ctx, fc, history, now, mode);
    ctx->flags |= k.on_ctx;
    VESK_LOG(5, "[%d:%d]:Forked %s - ctx(%d,%d) @%jd/%jd\n", ctx->type, ctx->depth, k.msg, fc->type,
             fc->depth, pos_of(ctx, now), (intmax_t)ctx->total);
    // Linked after the feeding loop, so the fork gets its first input on the next call, which
    // starts at the cursor returned now.
    link_fork(ctx, f);
    return rc;
}

// Passes itself as the scanner of new forks, so a fork can open forks of its own, until the limit
// in scan_new_fork stops it.
int32_t scan_bin_buf_for_active_content(scan_ctx *ctx, const uint8_t *history,
                                        const uint8_t *cursor, uint32_t length,
                                        const uint8_t **out_cursor, uint32_t mode) {
    return scan_fork_feeding_buf(ctx, history, cursor, length, out_cursor, mode,
                                 scan_html_buf_for_active_content, scan_bin_buf_for_active_content);
}
