/*
 * Four scanner entry points hand their input to one helper, which marks the whole of it as read
 * and returns 0. Context, history and mode are ignored, so the result depends on cursor and length
 * alone.
 */
#include "scanner_stubs.h"

namespace {

// A length of 0 gives cursor back unchanged; out_cursor is written without a check and must not be
// null.
int32_t consume_all(const uint8_t *cursor, uint32_t length, const uint8_t **out_cursor) {
    *out_cursor = cursor + length;
    return 0;
}

} // namespace

int32_t scan_asp_data(scan_ctx *, const uint8_t *, const uint8_t *cursor, uint32_t length,
                      const uint8_t **out_cursor, uint32_t) {
    return consume_all(cursor, length, out_cursor);
}

int32_t scan_gifar(scan_ctx *, const uint8_t *, const uint8_t *cursor, uint32_t length,
                   const uint8_t **out_cursor, uint32_t) {
    return consume_all(cursor, length, out_cursor);
}

int32_t scan_gifar_jar(scan_ctx *, const uint8_t *, const uint8_t *cursor, uint32_t length,
                       const uint8_t **out_cursor, uint32_t) {
    return consume_all(cursor, length, out_cursor);
}

int32_t scan_pdf_data(scan_ctx *, const uint8_t *, const uint8_t *cursor, uint32_t length,
                      const uint8_t **out_cursor, uint32_t) {
    return consume_all(cursor, length, out_cursor);
}
