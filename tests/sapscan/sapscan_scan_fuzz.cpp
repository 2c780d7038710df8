// Fuzz target of the scan entry points. Byte 0 chooses the entry point, the
// mode and the maximum length, byte 1 the read unit, bytes 2 and 3 the
// faults of the test plug-in; the rest is the file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "../sctrl_args.h"
#include "fault_ioplugin.h"
#include "sapscan.h"
#include "scan_ctx.h"
#include "vesk_log.h"

namespace {

bool KnownFinding(int id) {
    static const int ids[] = {1, 2, 3, 4, 5, 6, 10, 20, 21, 22, 35, 36, 38, 39, 40, 42};
    for (int k : ids)
        if (k == id)
            return true;
    return false;
}

[[noreturn]] void Fail(const char *what, long v) {
    fprintf(stderr, "sapscan_scan_fuzz: %s (%ld)\n", what, v);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vesk_log_mask = 0; // the lines cost time and say nothing here
    if (sapscan_scan_init() != 0)
        Fail("start-up failed", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    static const uint32_t max_lengths[] = {0, 6, 1024, 4096};
    static const int units[] = {1, 2, 3, 7, 64, 4032};
    uint8_t b0 = data[0];
    int entry = b0 % 6;
    uint32_t mode = (b0 / 6) % 3;
    uint32_t max = max_lengths[(b0 / 18) % 4];
    sctrl_debug_read_unit = units[data[1] % 6];
    FaultyIoPlugin io(std::string(reinterpret_cast<const char *>(data + 4), size - 4));
    io.faults.read_fail_at = data[2] & 0x0f;
    io.faults.seek_fail_at = (data[2] & 0x10) ? 1 : 0;
    io.faults.zero_read_at = (data[2] >> 5) & 0x7;
    if (data[3])
        io.faults.max_read = data[3];
    scan_ctx_peak_reset();
    int rc = 0, sniffed = 0;
    switch (entry) {
    case 0:
        rc = sapscan_scan_text(io, "f", max, mode);
        break;
    case 1:
        rc = sapscan_scan_bin(io, "f", max, mode);
        break;
    case 2:
        rc = sapscan_scan_gifar(io, "f", max, mode);
        break;
    case 3:
        rc = sapscan_scan_gifar_jar(io, "f", mode);
        break;
    case 4:
        rc = sapscan_scan_pdf(io, "f", max, mode);
        break;
    default:
        rc = sapscan_get_encoding(io, &sniffed);
        if (rc < 0 || rc > 2 || sniffed < 0 || sniffed > 2)
            Fail("encoding out of range", rc);
        rc = 0;
        break;
    }
    if (rc > 0 && !KnownFinding(rc))
        Fail("unknown finding", rc);
    if (scan_ctx_live_count() != 0)
        Fail("contexts left alive", scan_ctx_live_count());
    if (scan_ctx_peak_count() > 64)
        Fail("a tree held too many contexts", scan_ctx_peak_count());
    return 0;
}
