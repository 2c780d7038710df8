// Shared pieces of the engine tests.
#include "ombra_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zt {

TempDir::TempDir() {
    // mkdtemp rewrites the X characters in place, so the template must be a writable array. The
    // returned pointer leads into this local buffer, so path takes a copy before it goes away.
    char tmpl[] = "/tmp/ombra-test-XXXXXX";
    char *p = mkdtemp(tmpl);
    if (!p)
        abort();
    path = p;
}

TempDir::~TempDir() {
    std::filesystem::remove_all(path);
}

void write_file(const std::string &path, const std::string &data) {
    // Truncation matters where a test loop puts a new case under the same name: a shorter file
    // must not keep the tail of the one before.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    // A failed open leaves the stream in a failed state as well, so this check also stops the run
    // when the file could not be created.
    if (!f)
        abort();
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // A file that can't be opened yields an empty string, the same result as an empty file.
    ss << f.rdbuf();
    return ss.str();
}

namespace {

void le16(std::string &s, uint16_t v) {
    // Low byte first, whatever the host's byte order: le32 of 0x04034b50 comes out as 50 4b 03 04.
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
}
void le32(std::string &s, uint32_t v) {
    le16(s, static_cast<uint16_t>(v & 0xffff));
    le16(s, static_cast<uint16_t>(v >> 16));
}

int mem_read(void *ctx, void *buf, uint32_t n, uint32_t *done) {
    auto *m = static_cast<MemPlugin *>(ctx);
    // mem_seek keeps pos within the data, so the subtraction can't wrap. With 200 bytes, pos 196,
    // n 4096 and max_read 7, k is 4. At the end k is 0, and the call still succeeds with *done set
    // to 0.
    size_t k = std::min<size_t>({n, m->max_read, m->data.size() - m->pos});
    memcpy(buf, m->data.data() + m->pos, k);
    m->pos += k;
    *done = static_cast<uint32_t>(k);
    return 0;
}

int mem_seek(void *ctx, int64_t off, uint32_t *pos, int whence) {
    auto *m = static_cast<MemPlugin *>(ctx);
    // A whence other than SEEK_SET or SEEK_CUR counts from the end, so off must then be zero or
    // negative to pass the range check.
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(m->pos)
                                        : static_cast<int64_t>(m->data.size());
    // Seeking exactly to the end is allowed. A refused seek leaves the position as it was.
    if (base + off < 0 || base + off > static_cast<int64_t>(m->data.size()))
        return -1;
    m->pos = static_cast<size_t>(base + off);
    *pos = static_cast<uint32_t>(m->pos);
    return 0;
}

int mem_size(void *ctx, uint32_t *size) {
    *size = static_cast<uint32_t>(static_cast<MemPlugin *>(ctx)->data.size());
    return 0;
}

int on_file(ZRHANDLE, ZRPFCB *p, int time, int *action) {
    auto *rec = static_cast<Recorder *>(p->ctx);
    // The report holds copies, because tests read it after the scan has returned. It is stored
    // before any answer is given, so a callback that stops the scan is still recorded.
    Report r{time, p->status, p->layer, {}, {}, {}, {}, {}, 0, 0};
    // layer is the index of the innermost name, so a report at layer 2 has three names: the
    // scanned path, the inner archive and its member.
    for (int i = 0; i <= p->layer; i++) {
        r.names.push_back(p->name[i] ? p->name[i] : "");
        r.types.push_back(p->type[i]);
    }
    // Without detection details the name stays empty and layout stays 0, which is what tests see
    // for a file with no hit.
    if (p->vinfo) {
        r.vname = p->vinfo->name;
        r.layout = p->vinfo->layout;
        r.level = p->vinfo->level;
        for (const ZRDETNODE *n = p->vinfo->list; n; n = n->next) {
            r.nodes.push_back(n->name ? n->name : "");
            r.kinds.push_back(n->kind);
        }
    }
    rec->reports.push_back(r);
    if (time == ZR_TIME_SCANNED) {
        // A positive status marks a detection, the same test as in detections(). Reports with
        // other statuses keep the action they came with, though return_at_scan is answered for
        // them too.
        if (rec->action_at_scan != -1 && p->status > 0)
            *action = rec->action_at_scan;
        return rec->return_at_scan;
    }
    if (time == ZR_TIME_ACTION1) {
        if (rec->action_at_act1 != -1)
            *action = rec->action_at_act1;
        return rec->return_at_act1;
    }
    return 0;
}

int on_pre(ZRHANDLE, const char *, const char *arch, void *ctx) {
    static_cast<Recorder *>(ctx)->pre.push_back(arch ? arch : "");
    return 0;
}

int on_post(ZRHANDLE, ZRRESOURCE *res, void *ctx) {
    auto *rec = static_cast<Recorder *>(ctx);
    rec->post.push_back(res->name ? res->name : "");
    rec->post_types.push_back({res->r_Handle->dt, res->r_Handle->sub});
    return 0;
}

} // namespace

// Local entries collect in out while the matching directory entries collect in central, which is
// appended at the end. Sizes, offsets and the member count use the classic 16 and 32-bit fields,
// so inputs must stay below those ranges. An empty list gives just the 22-byte end record.
std::string make_zip(const std::vector<ZipMember> &members) {
    std::string out, central;
    for (const auto &m : members) {
        uint32_t crc = static_cast<uint32_t>(::crc32(
            0, reinterpret_cast<const Bytef *>(m.data.data()), static_cast<uInt>(m.data.size())));
        // XOR with a nonzero mask changes the value whatever it was, so the stored CRC is sure to
        // disagree with the data.
        if (m.bad_crc)
            crc ^= 0x5a5a5a5a;
        // Bit 0 is the ZIP encryption flag. The data itself stays plain.
        uint16_t flags = m.encrypted ? 1 : 0;
        // The offset must be taken before this member's local header is appended, as the directory
        // entry has to point at that header.
        uint32_t offset = static_cast<uint32_t>(out.size());
        // Both kinds of header share the run of fields from the flags to the extra-field length.
        // Building it once keeps the two copies identical.
        std::string common;
        le16(common, flags);
        le16(common, m.method);
        le16(common, 0);
        // In the DOS date format 0x21 is day 1, month 1, year 0, that is 1 January 1980; a zero
        // here would mean month 0 and day 0.
        le16(common, 0x21);
        le32(common, crc);
        // Packed and unpacked size are equal because the bytes go in as given, even when method
        // names a compression.
        le32(common, static_cast<uint32_t>(m.data.size()));
        le32(common, static_cast<uint32_t>(m.data.size()));
        le16(common, static_cast<uint16_t>(m.name.size()));
        le16(common, 0);
        le32(out, 0x04034b50);
        le16(out, 20);
        out += common + m.name + m.data;
        le32(central, 0x02014b50);
        le16(central, 20);
        le16(central, 20);
        central += common;
        le16(central, 0);
        le16(central, 0);
        le16(central, 0);
        le32(central, 0);
        le32(central, offset);
        central += m.name;
    }
    uint32_t cd_at = static_cast<uint32_t>(out.size());
    out += central;
    le32(out, 0x06054b50);
    le16(out, 0);
    le16(out, 0);
    le16(out, static_cast<uint16_t>(members.size()));
    le16(out, static_cast<uint16_t>(members.size()));
    le32(out, static_cast<uint32_t>(central.size()));
    le32(out, cd_at);
    le16(out, 0);
    return out;
}

std::string gzip_bytes(const std::string &data) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        abort();
    // The buffer must hold the complete stream, since a single Z_FINISH call has to reach
    // Z_STREAM_END; running out of room would abort.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void make_deflated_zip(const std::string &path, const std::string &name, const std::string &data) {
    struct archive *a = archive_write_new();
    archive_write_set_format_zip(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
        abort();
    struct archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size has to be known before the header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
    // Closing writes the ZIP directory, so the file is complete only from here on.
    archive_write_close(a);
    archive_write_free(a);
}

MemPlugin::MemPlugin(std::string d) : data(std::move(d)) {
    rec.size = 72;
    // The record points back at this object, and a copy or move would keep the old address. The
    // object must therefore stay in place while a resource opened on it is in use.
    rec.context = this;
    rec.cf_GetSize = mem_size;
    rec.cf_Seek = mem_seek;
    rec.cf_Read = mem_read;
}

// The pointers lead into reports, so they hold only until that vector is changed or the Recorder
// goes away.
std::vector<const Report *> Recorder::detections() const {
    std::vector<const Report *> v;
    for (const auto &r : reports)
        if (r.time == ZR_TIME_SCANNED && r.status > 0)
            v.push_back(&r);
    return v;
}

void attach(ZRHANDLE h) {
    // A failed ASSERT returns from this function only; the caller carries on with the test marked
    // as failed.
    ASSERT_EQ(ZRSetProcessFileCallBackFunc(h, on_file), 0);
    ASSERT_EQ(ZRSetPreExtractArchFunc(h, on_pre), 0);
    ASSERT_EQ(ZRSetPostExtractArchFunc(h, on_post), 0);
}

ZRHANDLE default_engine() {
    ZRHANDLE h = nullptr;
    // ASSERT macros need a void function, so this one, which returns the handle, uses EXPECT.
    EXPECT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    EXPECT_EQ(ZRSetPatternPath(h, OMBRA_PATTERN_DIR), 0);
    for (const char *fam : {"mxr$vpn.", "qjblack.", "qjwhite.", "kwoptn."})
        EXPECT_EQ(ZRReadVirusPattern(h, nullptr, fam, nullptr), 0) << fam;
    attach(h);
    return h;
}

int scan_path(ZRHANDLE h, const std::string &path, Recorder &rec) {
    ZRSCANDESC d{path.c_str(), path.c_str(), nullptr, ZR_RTYPE_PATH};
    // The callbacks get this last argument back as their context and cast it to Recorder, so
    // handles set up with attach must be scanned with one.
    return ZRScanResource(h, &d, &rec);
}

} // namespace zt
