// vesk_sample_maker: writes the main job's sample folder, so that a run
// needs no other tool: the standard test string plain and two ZIP layers
// down, a sample the engine can clean, clean files, and a file with the
// excluded extension (holding the test string, so that only its exclusion
// keeps it from being a detection), and active content: a page with a
// script, a GIF carrying a ZIP, a PDF with JavaScript, a script file and a
// UTF-16LE page without byte-order mark. Each file is written whole to a
// temporary file and renamed into place.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>

#include "test_string.h"

namespace {

// Builds a fixed set of sample files in memory and writes them into one directory. main parses the
// options, checks the extension and makes the directory, then builds the contents that need work
// and lists them as rows of this type; one loop passes each row to WriteWhole. Zip reports failure
// as an empty string, so main tests its results before the first file is written. A failed write
// does not stop the loop but turns the exit status to 1. A row owns its content; name and what are
// borrowed pointers.
struct Sample {
    const char *name;
    const char *what;
    std::string content;
};

// libarchive's write callback: out is the std::string given to archive_write_open. Returning n
// says that the whole block was taken.
la_ssize_t AppendTo(struct archive *, void *out, const void *buf, size_t n) {
    static_cast<std::string *>(out)->append(static_cast<const char *>(buf), n);
    return (la_ssize_t)n;
}

// A ZIP of one stored member, built in memory; empty on failure.
std::string Zip(const char *member, const std::string &content) {
    std::string out;
    struct archive *a = archive_write_new();
    // The chain stops at the first failure, with the null test first. Storing without compression
    // leaves the member's bytes unchanged inside the archive.
    bool ok = a != nullptr && archive_write_set_format_zip(a) == ARCHIVE_OK &&
              archive_write_set_options(a, "zip:compression=store") == ARCHIVE_OK &&
              archive_write_open(a, &out, nullptr, AppendTo, nullptr) == ARCHIVE_OK;
    if (ok) {
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, member);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size goes into the entry before its header is written; libarchive takes no more data
        // than this, so it must equal content.size() for the check below to hold.
        archive_entry_set_size(e, (la_int64_t)content.size());
        // A fixed time, so the member's date does not depend on when the tool runs.
        archive_entry_set_mtime(e, 1700000000, 0);
        ok = archive_write_header(a, e) == ARCHIVE_OK &&
             archive_write_data(a, content.data(), content.size()) == (la_ssize_t)content.size();
        archive_entry_free(e);
        // The message belongs to the archive object, so it is printed before archive_write_free.
        if (!ok)
            fprintf(stderr, "vesk_sample_maker: %s: %s\n", member, archive_error_string(a));
        // Closing writes the ZIP's central directory through AppendTo, so out is complete only
        // after it. The call stands before "&& ok" so that it also runs after a failed member.
        ok = archive_write_close(a) == ARCHIVE_OK && ok;
    }
    if (a != nullptr)
        archive_write_free(a);
    // A failed step may leave a partial archive in out; returning an empty string instead lets
    // callers test with empty(), as a finished ZIP has at least its headers.
    return ok ? out : std::string();
}

// The consistent flag gives the temporary file and rename, the durable flag syncs the data to
// disk. The length is passed explicitly because several samples contain zero bytes, where a length
// of -1 would stop at the first one.
bool WriteWhole(const std::string &path, const std::string &content) {
    GError *err = nullptr;
    if (!g_file_set_contents_full(
            path.c_str(), content.data(), (gssize)content.size(),
            (GFileSetContentsFlags)(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
            0644, &err)) {
        fprintf(stderr, "vesk_sample_maker: %s\n", err->message);
        g_error_free(err);
        return false;
    }
    return true;
}

// Shown by --help after the options. The file names and exit codes are repeated here by hand, so a
// change to the samples table or to the returns in main needs the same change here.
const char kDescription[] =
    "Writes into DIR (made when missing):\n"
    "  test-file.com    the standard test string\n"
    "  nested.zip       the test string two layers down: nested.zip > inner.zip > test-file.com\n"
    "  cleanme.bin      a sample the engine cleans (TROJAN_STANDIN.CLEANME, clean=remove)\n"
    "  clean-text.dat   clean text\n"
    "  clean-bytes.dat  clean binary bytes\n"
    "  excluded.EXT     the test string under the excluded extension (default log)\n"
    "  active-page.html   a page with a script\n"
    "  active-gifar.gif   a GIF image with a ZIP archive after it\n"
    "  active-script.pdf  a PDF with JavaScript\n"
    "  active-script.js   a script file\n"
    "  active-wide.html   a page with a script in UTF-16LE without byte-order mark\n"
    "Existing files of these names are replaced whole. Exit status 0, 1 when a file could\n"
    "not be written, 2 for a usage error.\n";

} // namespace

int main(int argc, char **argv) {
    gchar *ext = nullptr;
    // Parsing stores a newly allocated string in ext, or leaves it null when the option is absent.
    // The null entry ends the array.
    GOptionEntry entries[] = {
        {"excluded-ext", 0, 0, G_OPTION_ARG_STRING, &ext,
         "Extension of the excluded sample (default log)", "EXT"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext *ctx = g_option_context_new("DIR - write the main job's sample folder");
    g_option_context_add_main_entries(ctx, entries, nullptr);
    g_option_context_set_description(ctx, kDescription);
    GError *err = nullptr;
    // Parsing takes the options it knows out of argv and lowers argc: "--excluded-ext txt DIR"
    // goes from 4 to 2, leaving the program name and DIR for the check below.
    bool parsed = g_option_context_parse(ctx, &argc, &argv, &err);
    g_option_context_free(ctx);
    if (!parsed) {
        fprintf(stderr, "vesk_sample_maker: %s\n", err->message);
        g_error_free(err);
        return 2;
    }
    std::string extension = ext != nullptr ? ext : "log";
    g_free(ext);
    // The extension becomes part of a file name: one plain name component.
    if (argc != 2 || extension.empty() || extension.find('/') != std::string::npos ||
        extension == "." || extension == "..") {
        // An extension such as a/b would otherwise turn the name into excluded.a/b, a path into a
        // subdirectory that is not made here.
        fprintf(stderr, "usage: vesk_sample_maker [--excluded-ext EXT] DIR (see --help)\n");
        return 2;
    }
    const std::string dir = argv[1];
    // A directory that already exists counts as success.
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
        fprintf(stderr, "vesk_sample_maker: cannot make %s: %s\n", dir.c_str(), strerror(errno));
        return 1;
    }

    const std::string test = standard_test_string();
    const std::string inner = Zip("test-file.com", test);
    // When the inner layer failed, nested stays empty too, so the one test below covers both
    // layers.
    const std::string nested = inner.empty() ? std::string() : Zip("inner.zip", inner);
    if (nested.empty())
        return 1;
    std::string bytes;
    // Each byte value from 0 to 255 once, in order; the string keeps the leading zero byte because
    // it is appended as a char.
    for (int i = 0; i < 256; ++i)
        bytes += (char)i;
    const std::string excluded = "excluded." + extension;
    const std::string page = "<html><head><title>Greeting</title></head>\n"
                             "<body><script>document.title = 'hello';</script></body></html>\n";
    std::string wide;
    // Each character becomes its own byte followed by zero, so '<' gives 3C 00. This is valid
    // UTF-16LE only while page stays pure ASCII.
    for (char c : page) {
        wide += c;
        wide += '\0';
    }
    const std::string archive = Zip("Hello.class", "not really a class\n");
    if (archive.empty())
        return 1;
    // The explicit lengths keep the embedded zero bytes, which would otherwise end the literals
    // early. They must match the literals: 13 + 6 + 10 + 6 = 35, so the ZIP appended below starts
    // at offset 35.
    const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) +
                            std::string("\xff\xff\xff\x00\x00\x00", 6) +
                            std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10) +
                            std::string("\x02\x02\x44\x01\x00\x3b", 6);
    // The trailer names object 1 as root, whose OpenAction points to object 2, the script; the
    // object numbers must stay in step.
    const std::string pdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /OpenAction 2 0 R >>\nendobj\n"
                            "2 0 obj\n<< /Type /Action /S /JavaScript /JS (app.alert('hello')) >>\n"
                            "endobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    // The excluded row borrows its name from the string excluded, which must therefore outlive
    // this vector.
    const std::vector<Sample> samples = {
        {"test-file.com", "the test string", test},
        {"nested.zip", "the test string in inner.zip in nested.zip", nested},
        {"cleanme.bin", "cleanable", "before the mark ZR-STANDIN:CLEAN-BY-REMOVE after the mark\n"},
        {"clean-text.dat", "clean", "Nothing to see here: a plain clean text.\n"},
        {"clean-bytes.dat", "clean", bytes},
        {excluded.c_str(), "the test string, excluded by extension", test},
        {"active-page.html", "active content: a script in a page", page},
        {"active-gifar.gif", "active content: a ZIP archive behind a GIF image", gif + archive},
        {"active-script.pdf", "active content: JavaScript in a PDF", pdf},
        {"active-script.js", "active content: a script file",
         "window.onload = function () { document.title = 'hello'; };\n"},
        {"active-wide.html", "active content: a script in a UTF-16LE page without mark", wide},
    };
    int rc = 0;
    for (const Sample &s : samples) {
        const std::string path = dir + "/" + s.name;
        if (WriteWhole(path, s.content))
            printf("sample %s: %s\n", path.c_str(), s.what);
        else
            rc = 1;
    }
    return rc;
}
