// sapscan_cli: the content analyser from a shell, printing integer results.
//   encoding FILE                text mode and sniffed mode of a file
//   sniff FILE [final]           sapscan_sniff_encoding over the file's start
//   text FILE [mode] [maxlen]    sapscan_scan_text
//   bin FILE [mode] [maxlen]     sapscan_scan_bin
//   gifar FILE [mode] [maxlen]   sapscan_scan_gifar (a ZIP header inside)
//   gifarjar FILE [mode]         sapscan_scan_gifar_jar (a GIF header first)
//   pdf FILE [mode] [maxlen]     sapscan_scan_pdf
//   js FILE [mode]               script detection over the first 4096 bytes
//   asp FILE [mode] [maxlen]     the server-side script scanner
//   decode html|base64|url|utf7 [mode] [flags]   standard input to output
//   dtype FILE MAJOR MINOR EXT   the re-classified data type ("-": no extension)
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "amscan_ioplugin.h"
#include "bt_codec.h"
#include "sapscan.h"
#include "sapscan_dtype.h"
#include "scanners.h"
#include "vesk_log.h"

namespace {

int usage() {
    fprintf(stderr, "usage: sapscan_cli encoding FILE\n"
                    "       sapscan_cli sniff FILE [final]\n"
                    "       sapscan_cli text|bin|gifar|pdf|asp FILE [mode] [maxlen]\n"
                    "       sapscan_cli gifarjar|js FILE [mode]\n"
                    "       sapscan_cli decode html|base64|url|utf7 [mode] [flags]\n"
                    "       sapscan_cli dtype FILE MAJOR MINOR EXT|-\n");
    return 2;
}

// The whole string must be a number; base 0 also admits 0x and leading-zero octal forms. On
// failure out is left alone, so a caller's default survives.
bool number(const char *s, long lo, long hi, long *out) {
    char *end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old error
    // would otherwise be taken for a new one.
    errno = 0;
    long v = strtol(s, &end, 0);
    if (errno || end == s || *end || v < lo || v > hi) {
        fprintf(stderr, "sapscan_cli: bad number \"%s\" (%ld to %ld)\n", s, lo, hi);
        return false;
    }
    *out = v;
    return true;
}

// The caller must release a non-null result with FreeAmscanIOPlugin; the failure message has been
// printed here already.
vesk_ioplugin *open_file(const char *path) {
    vesk_ioplugin *io = CreateAmscanIOPlugin(path, NULL, 0, 0, -1, NULL);
    if (!io)
        fprintf(stderr, "sapscan_cli: cannot open %s\n", path);
    return io;
}

// The scan's result is printed, not returned: the exit status is 0 even when rc is a negative
// error, and is non-zero only when the arguments are wrong or the file does not open.
int cmd_scan(const std::string &cmd, int argc, char **argv) {
    long mode = 0, maxlen = 0;
    bool with_max = cmd != "gifarjar" && cmd != "js";
    // The argc tests stand before each number() call, so an argument that is absent is not read
    // and its default of 0 stays.
    if (argc < 1 || argc > (with_max ? 3 : 2) || (argc > 1 && !number(argv[1], 0, 2, &mode)) ||
        (argc > 2 && !number(argv[2], 0, 2147483647L, &maxlen)))
        return usage();
    vesk_ioplugin *io = open_file(argv[0]);
    if (!io)
        return 1;
    uint32_t m = (uint32_t)mode, max = (uint32_t)maxlen;
    int rc;
    // main lets seven command names through to here, so the last branch can only be "asp".
    if (cmd == "text")
        rc = sapscan_scan_text(io, argv[0], max, m);
    else if (cmd == "bin")
        rc = sapscan_scan_bin(io, argv[0], max, m);
    else if (cmd == "gifar")
        rc = sapscan_scan_gifar(io, argv[0], max, m);
    else if (cmd == "gifarjar")
        rc = sapscan_scan_gifar_jar(io, argv[0], m);
    else if (cmd == "pdf")
        rc = sapscan_scan_pdf(io, argv[0], max, m);
    else if (cmd == "js")
        rc = scan_file(io, argv[0], 4096, m, scan_js_keyword);
    else
        rc = scan_file(io, argv[0], max, m, scan_asp_data);
    FreeAmscanIOPlugin(io);
    printf("%d\n", rc);
    return 0;
}

int cmd_dtype(int argc, char **argv) {
    long major = 0, minor = 0;
    if (argc != 4 || !number(argv[1], -32768, 32767, &major) ||
        !number(argv[2], -32768, 32767, &minor))
        return usage();
    vesk_ioplugin *io = open_file(argv[0]);
    if (!io)
        return 1;
    int32_t a = (int32_t)major, b = (int32_t)minor;
    // A null extension turns the extension rules off, leaving what the content alone decides.
    const char *ext = strcmp(argv[3], "-") == 0 ? nullptr : argv[3];
    // The pair is changed in place, so the input comes back unchanged when no rule applies.
    sapscan_check_dtype(io, ext, &a, &b);
    FreeAmscanIOPlugin(io);
    printf("%d %d\n", (int)a, (int)b);
    return 0;
}

// Probes at most the first 128 bytes, taken in a single read; a shorter read is probed as it is.
int cmd_sniff(int argc, char **argv) {
    long final = 0;
    if (argc < 1 || argc > 2 || (argc > 1 && !number(argv[1], 0, 1, &final)))
        return usage();
    vesk_ioplugin *io = open_file(argv[0]);
    if (!io)
        return 1;
    uint8_t buf[128];
    uint32_t pos = 0, n = 0;
    int rc = io->cf_Seek(io->context, 0, &pos, 0);
    if (rc == 0)
        rc = io->cf_Read(io->context, buf, sizeof buf, &n);
    // Released before the result is tested, so the error path needs no release of its own.
    FreeAmscanIOPlugin(io);
    // A reader that reports more bytes than the buffer holds would send the probe past its end.
    if (rc != 0 || n > sizeof buf) {
        fprintf(stderr, "sapscan_cli: cannot read %s: %d\n", argv[0], rc);
        return 1;
    }
    printf("%d\n", sapscan_sniff_encoding(buf, n, (int) final));
    return 0;
}

int cmd_decode(int argc, char **argv) {
    long mode = 0, flags = BT_DECODE_FINAL;
    if (argc < 1 || argc > 3 || (argc > 1 && !number(argv[1], 0, 2, &mode)) ||
        (argc > 2 && !number(argv[2], 0, 255, &flags)))
        return usage();
    std::string kind = argv[0];
    // Tested before standard input is read, so that a wrong name does not first wait for all the
    // input.
    if (kind != "html" && kind != "base64" && kind != "url" && kind != "utf7")
        return usage();
    std::vector<uint8_t> in;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, stdin)) > 0)
        in.insert(in.end(), chunk, chunk + n);
    // Keeps the sizes within 32 bits: 3 * 0x3fffffff + 8 is 0xc0000005, which still fits room
    // below.
    if (in.size() > 0x3fffffff) {
        fprintf(stderr, "sapscan_cli: input too large\n");
        return 1;
    }
    // Room for the widest output: three bytes for every input byte, plus
    // a code point.
    std::vector<uint8_t> out(3 * in.size() + 8);
    // The UTF-7 decoder takes its flags by address, so state carries a copy of its own; the other
    // three get fl by value.
    uint32_t room = (uint32_t)out.size(), state = (uint32_t)flags;
    uint32_t len = (uint32_t)in.size(), m = (uint32_t)mode, fl = (uint32_t)flags;
    const uint8_t *p = in.data();
    if (kind == "html")
        bt_html_decode(p, len, out.data(), &room, m, fl);
    else if (kind == "base64")
        bt_base64_decode(p, len, out.data(), &room, m, fl);
    else if (kind == "url")
        bt_url_decode(p, len, out.data(), &room, m, fl);
    else
        bt_utf7_decode(p, len, out.data(), &room, m, &state);
    // room went in as the buffer's capacity; the decoders take it by address, and its value
    // afterwards is the number of bytes written here.
    fwrite(out.data(), 1, room, stdout);
    return 0;
}

} // namespace

// Exit status: 0 when the command ran, 1 when the tables, a file or the input failed, 2 for wrong
// usage. Every command needs at least one operand, hence the minimum of three arguments.
int main(int argc, char **argv) {
    if (argc < 3)
        return usage();
    std::string cmd = argv[1];
    vesk_log_mask = 15; // failures only: the results go to standard output
    // Has to precede the dispatch, since the commands work with the shared tables that it builds.
    if (sapscan_scan_init() != 0) {
        fprintf(stderr, "sapscan_cli: the content analyser's tables did not build\n");
        return 1;
    }
    int rc;
    // With a wrong number of arguments "encoding" matches no later name either and ends in the
    // usage branch.
    if (cmd == "encoding" && argc == 3) {
        vesk_ioplugin *io = open_file(argv[2]);
        if (!io)
            return 1;
        int sniffed = 0;
        int mode = sapscan_get_encoding(io, &sniffed);
        FreeAmscanIOPlugin(io);
        printf("%d %d\n", mode, sniffed);
        rc = 0;
    } else if (cmd == "sniff") {
        // The handlers are given the arguments after the command name, so their argv[0] is the
        // first operand.
        rc = cmd_sniff(argc - 2, argv + 2);
    } else if (cmd == "text" || cmd == "bin" || cmd == "gifar" || cmd == "gifarjar" ||
               cmd == "pdf" || cmd == "js" || cmd == "asp") {
        rc = cmd_scan(cmd, argc - 2, argv + 2);
    } else if (cmd == "dtype") {
        rc = cmd_dtype(argc - 2, argv + 2);
    } else if (cmd == "decode") {
        rc = cmd_decode(argc - 2, argv + 2);
    } else {
        rc = usage();
    }
    sapscan_scan_fini();
    return rc;
}
