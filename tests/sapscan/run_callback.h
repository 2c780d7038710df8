// Runs one content callback through the real framework: as the callback of
// a root context that scan_file feeds from a MemIoPlugin, or of a child
// context fed chunk by chunk through scan_next_buf, with the file driver's
// read unit (or the chunk size) set by the caller.
#ifndef SAPSCAN_RUN_CALLBACK_H
#define SAPSCAN_RUN_CALLBACK_H

#include <stdint.h>

#include <algorithm>
#include <functional>

#include "../sctrl_args.h"
#include "fault_ioplugin.h"
#include "sapscan_test_util.h"
#include "scan_ctx.h"

enum class Feed { Root, Child };

struct RunOptions {
    Feed feed = Feed::Root;
    uint64_t child_flags = 0; // set on the child before the first chunk
    uint32_t child_state = 0; // likewise
    pre_scan_decoder decoder = pre_scan_copy;
    uint32_t decoder_flags = 0; // BT_DECODE_FINAL is added to the last chunk when final
    // Called with the child and its parent before both are freed.
    std::function<void(scan_ctx *child, scan_ctx *parent)> inspect;
};

// The result of the scan: a finding, 0, or a failure.
inline int32_t run_callback(content_callback callback, const Bytes &bytes, uint32_t mode,
                            uint32_t read_unit, bool final, const RunOptions &o = RunOptions{}) {
    if (o.feed == Feed::Root) {
        int saved = sctrl_debug_read_unit;
        sctrl_debug_read_unit = static_cast<int>(read_unit);
        MemIoPlugin io(bytes);
        int32_t rc = scan_file(io, "run_callback", 0, mode, callback);
        sctrl_debug_read_unit = saved;
        return rc;
    }
    scan_ctx *parent = scan_new_ctx(nullptr, SCAN_ROOT_BUF, 0);
    scan_ctx *child = parent ? scan_new_ctx(parent, SCAN_CHILD_BUF, 0) : nullptr;
    if (!child) {
        scan_free_ctx(parent);
        return -12;
    }
    parent->child = child;
    child->flags |= o.child_flags;
    child->state = o.child_state;
    int32_t found = 0;
    Bytes carry;
    size_t next = 0;
    const uint32_t unit = std::max<uint32_t>(read_unit, 1);
    for (;;) {
        size_t take = std::min<size_t>(unit, bytes.size() - next);
        carry += bytes.substr(next, take);
        next += take;
        bool last = next >= bytes.size();
        uint32_t flags = o.decoder_flags;
        if (last && final) {
            child->flags |= SCTX_EOF;
            flags |= 1u;
        }
        // What the child leaves is offered again with the next chunk.
        uint32_t used = scan_next_buf(child, o.decoder, callback, U(carry), L(carry), mode,
                                      static_cast<int32_t>(mode), flags, &found);
        carry.erase(0, std::min<size_t>(used, carry.size()));
        if (found > 0 || (last && (used == 0 || carry.empty())))
            break;
    }
    if (o.inspect)
        o.inspect(child, parent);
    scan_free_ctx(parent);
    return found;
}

#endif
