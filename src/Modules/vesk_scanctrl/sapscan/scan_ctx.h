/* The scan context framework: a tree of contexts per scan, each with a
 * window over its text and a look-behind, the scan loop with its guard
 * against a scanner that stops advancing, child scans behind pre-scan
 * decoders, forks, and the file driver with its end-of-file evaluation. */
#ifndef SAPSCAN_SCAN_CTX_H
#define SAPSCAN_SCAN_CTX_H

#include <stdint.h>

#include "vesk_defs.h"
#include "vesk_ioplugin.h"

VESK_C_BEGIN

enum scan_ctx_type {
    CTX_ROOT = 0,
    CTX_SNIFFED = 1,
    CTX_SERVER_SCRIPT = 2,
    CTX_IE_MODE = 3,
    CTX_COND_HIDDEN = 4,
    CTX_COND_REVEAL = 5,
    CTX_OPEN_ML_COMMENT = 6,
    CTX_UTF7 = 7,
    CTX_PCDATA_COMMENT = 8,
    CTX_IGNORED_BLOCK = 9,
    CTX_OPEN_QUOTE = 10
};

#define SCTX_BIT(n) (1ull << (n))
#define SCTX_UTF7_SHIFTED SCTX_BIT(34)
#define SCTX_IE SCTX_BIT(35)
#define SCTX_UTF7_STREAM SCTX_BIT(36)
#define SCTX_IGNORED SCTX_BIT(37)
#define SCTX_HAS_SERVER_SCRIPT SCTX_BIT(40)
#define SCTX_HAS_IE SCTX_BIT(41)
#define SCTX_HAS_OPEN_COMMENT SCTX_BIT(42)
#define SCTX_HAS_UTF7 SCTX_BIT(43)
#define SCTX_HAS_PCDATA_COMMENT SCTX_BIT(44)
#define SCTX_HAS_IGNORED SCTX_BIT(45)
#define SCTX_HAS_OPEN_QUOTE SCTX_BIT(46)
#define SCTX_STUCK SCTX_BIT(56)
#define SCTX_EOF SCTX_BIT(57)
#define SCTX_COLLECT SCTX_BIT(59)
#define SCTX_XSLT_FOUND SCTX_BIT(60)

#define SCAN_LOOKBEHIND 64u
#define SCAN_MAX_CTX 64u
/* Forks stop here, so that the last contexts stay for children. */
#define SCAN_MAX_FORK_CTX 48u
#define SCAN_ROOT_BUF 4096u
#define SCAN_CHILD_BUF 128u
#define SCAN_COLLECT_MAX 4095u

typedef struct scan_ctx scan_ctx;
typedef struct scan_fork scan_fork;

typedef int32_t (*content_callback)(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor,
                                    uint32_t length, const uint8_t **out_cursor, uint32_t mode);
typedef uint32_t (*pre_scan_decoder)(scan_ctx *ctx, const uint8_t *input, uint32_t length,
                                     uint32_t *out_length, uint32_t mode, uint32_t flags);

struct scan_ctx {
    uint64_t flags;
    uint32_t state;
    uint32_t ref_value;
    uint32_t element;
    int32_t ignored_element;
    int32_t comment_result;
    int32_t quote_result;
    int32_t sniffed_mode;
    uint8_t depth;
    uint8_t type;
    uint16_t ctx_count;
    uint64_t total;
    uint32_t buffer_size;
    uint8_t *buffer;
    uint8_t *lookbehind;
    uint8_t *window;
    uint8_t *window_end;
    uint8_t *history;
    uint8_t *data_end;
    scan_ctx *root;
    scan_ctx *parent;
    scan_ctx *child;
    scan_fork *forks;
    uint8_t *collected;
    uint32_t collected_length;
    const char *name;
    /* Root only: the first failure that left input unscanned (-12), and
     * the most contexts the tree held at once. */
    int32_t error;
    uint16_t peak_count;
};

struct scan_fork {
    scan_ctx *ctx;
    pre_scan_decoder decoder;
    content_callback callback;
    scan_fork *prev;
    scan_fork *next;
    uint32_t backoff;
};

scan_ctx *scan_new_ctx(scan_ctx *parent, uint32_t size, int inherit);
void scan_free_ctx(scan_ctx *ctx);
scan_fork *scan_new_fork(scan_ctx *ctx, int inherit, pre_scan_decoder decoder,
                         content_callback callback);
void scan_free_fork(scan_fork *fork);
int scan_increase_buf(scan_ctx *ctx, uint32_t n);

int32_t scan_buf(scan_ctx *ctx, content_callback callback, uint32_t mode);
uint32_t scan_next_buf(scan_ctx *child, pre_scan_decoder decoder, content_callback callback,
                       const uint8_t *input, uint32_t length, uint32_t decoder_mode,
                       int32_t scan_mode, uint32_t decoder_flags, int32_t *found);
int32_t scan_file(vesk_ioplugin *io, const char *name, uint32_t max_length, uint32_t mode,
                  content_callback callback);
int32_t scan_eval_ctx(scan_ctx *root);

uint32_t pre_scan_copy(scan_ctx *ctx, const uint8_t *input, uint32_t length, uint32_t *out_length,
                       uint32_t mode, uint32_t flags);
uint32_t pre_scan_url_decode(scan_ctx *ctx, const uint8_t *input, uint32_t length,
                             uint32_t *out_length, uint32_t mode, uint32_t flags);
uint32_t pre_scan_base64_decode(scan_ctx *ctx, const uint8_t *input, uint32_t length,
                                uint32_t *out_length, uint32_t mode, uint32_t flags);
uint32_t pre_scan_utf7_decode(scan_ctx *ctx, const uint8_t *input, uint32_t length,
                              uint32_t *out_length, uint32_t mode, uint32_t flags);
uint32_t pre_scan_strip_nul(scan_ctx *ctx, const uint8_t *input, uint32_t length,
                            uint32_t *out_length, uint32_t mode, uint32_t flags);

/* The HTML scanner (scan_html.cpp): a positive pattern id, 0 for more
 * input, -1 for progress, -2 to -10 for a fork request. */
int32_t scan_html_buf_for_active_content(scan_ctx *ctx, const uint8_t *history,
                                         const uint8_t *cursor, uint32_t length,
                                         const uint8_t **out_cursor, uint32_t mode);
/* The top-level callback of text and binary files: the HTML scanner, then
 * the forks it asked for. */
int32_t scan_bin_buf_for_active_content(scan_ctx *ctx, const uint8_t *history,
                                        const uint8_t *cursor, uint32_t length,
                                        const uint8_t **out_cursor, uint32_t mode);
/* The same with another markup scanner, whose forks use `self` as their
 * callback; scan_bin_buf_for_active_content is it with the HTML scanner.
 * Tests put a mock scanner here. */
int32_t scan_fork_feeding_buf(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor,
                              uint32_t length, const uint8_t **out_cursor, uint32_t mode,
                              content_callback markup, content_callback self);

/* Contexts alive in every tree of the process, and the most one tree held
 * since the last reset (for tests and fuzzing). */
long scan_ctx_live_count(void);
long scan_ctx_peak_count(void);
void scan_ctx_peak_reset(void);

VESK_C_END

#endif
