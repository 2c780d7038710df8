// Scanning: signatures matched over each object in streaming chunks, whole
// object digests for hash, exception and custom defence entries, archives
// opened with libarchive and their members scanned layer by layer, and the
// callbacks at each object. One stream scan reads every object, at every
// layer: a file, a member, a container matched as its bytes.
#include "zr_scan.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "zr_internal.h"
#include "zr_source.h"

namespace zr {

namespace {

constexpr size_t kChunk = 64 * 1024;
// The first read of an object gathers this much at least (when there is as
// much), so that formats marked 32 KiB in are typed.
constexpr size_t kFirstRead = 36 * 1024;
// Nested archives are held in memory while their members are scanned; all
// layers of one scan together hold at most this much.
constexpr uint64_t kMaxBuffered = 512ull << 20;
// What a sink of the stream scan answers when it cannot take the bytes.
constexpr int kSinkFailed = INT_MIN;
// Distinct hits tracked by a list before a table of every signature is used.
constexpr size_t kFewHits = 32;

std::string extension_of(const std::string &name) {
    size_t dot = name.rfind('.');
    size_t sep = name.find_last_of("/\\:");
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep))
        return "";
    std::string x = name.substr(dot + 1);
    for (auto &c : x)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return x;
}

bool in_table(const std::vector<std::string> &t, const std::string &x) {
    return std::find(t.begin(), t.end(), x) != t.end();
}

int archive_error_status(struct archive *a) {
    const char *m = archive_error_string(a);
    if (!m)
        return ZR_RC_CORRUPT_ARCHIVE;
    if (strcasestr(m, "crc"))
        return ZR_RC_ZIP_CRC_ERR;
    if (strcasestr(m, "passphrase") || strcasestr(m, "encrypt"))
        return ZR_RC_PASSWORD_PROTECTED;
    if (strcasestr(m, "unsupported") || strcasestr(m, "not supported"))
        return ZR_RC_UNSUPPORTED_METHOD;
    return ZR_RC_CORRUPT_ARCHIVE;
}

// libarchive reads a Source through these.
struct ArcIn {
    Source *src;
    std::vector<uint8_t> buf = std::vector<uint8_t>(kChunk);
};

la_ssize_t arc_read(struct archive *, void *p, const void **out) {
    auto *in = static_cast<ArcIn *>(p);
    int64_t r = in->src->read(in->buf.data(), in->buf.size());
    *out = in->buf.data();
    return r < 0 ? ARCHIVE_FATAL : static_cast<la_ssize_t>(r);
}

la_int64_t arc_seek(struct archive *, void *p, la_int64_t off, int whence) {
    auto *in = static_cast<ArcIn *>(p);
    int64_t r = in->src->seek(off, whence);
    return r < 0 ? ARCHIVE_FATAL : r;
}

la_int64_t arc_skip(struct archive *, void *p, la_int64_t n) {
    auto *in = static_cast<ArcIn *>(p);
    int64_t cur = in->src->seek(0, SEEK_CUR);
    if (cur < 0 || in->src->seek(n, SEEK_CUR) < 0)
        return 0;
    return n;
}

// Formats and filters libarchive reads by itself, enabled by name. Not
// "raw", "empty" or "mtree": they would claim ordinary files.
using Enable = int (*)(struct archive *);
struct Reader {
    const char *name;
    Enable enable;
};
constexpr Reader kFormats[] = {
    {"7zip", archive_read_support_format_7zip},       {"ar", archive_read_support_format_ar},
    {"cab", archive_read_support_format_cab},         {"cpio", archive_read_support_format_cpio},
    {"iso9660", archive_read_support_format_iso9660}, {"lha", archive_read_support_format_lha},
    {"rar", archive_read_support_format_rar},         {"rar5", archive_read_support_format_rar5},
    {"tar", archive_read_support_format_tar},         {"xar", archive_read_support_format_xar},
    {"zip", archive_read_support_format_zip},
};
static_assert(sizeof kFormats / sizeof kFormats[0] == 11, "archive formats");
constexpr Reader kFilters[] = {
    {"bzip2", archive_read_support_filter_bzip2}, {"gzip", archive_read_support_filter_gzip},
    {"lz4", archive_read_support_filter_lz4},     {"lzma", archive_read_support_filter_lzma},
    {"xz", archive_read_support_filter_xz},       {"zstd", archive_read_support_filter_zstd},
};
static_assert(sizeof kFilters / sizeof kFilters[0] == 6, "compression filters");

// A filter whose library is missing from this libarchive would run an
// outside program (ARCHIVE_WARN): those stay off.
const std::vector<Enable> &builtin_filters() {
    static std::vector<Enable> list;
    static std::once_flag once;
    std::call_once(once, [] {
        for (const auto &f : kFilters) {
            struct archive *probe = archive_read_new();
            if (probe && f.enable(probe) == ARCHIVE_OK)
                list.push_back(f.enable);
            if (probe)
                archive_read_free(probe);
        }
    });
    return list;
}

struct archive *try_open(ArcIn &in, bool raw) {
    struct archive *a = archive_read_new();
    if (!a)
        return nullptr;
    for (Enable f : builtin_filters())
        f(a);
    if (raw) {
        archive_read_support_format_raw(a);
    } else {
        for (const auto &f : kFormats)
            f.enable(a);
    }
    archive_read_set_read_callback(a, arc_read);
    archive_read_set_seek_callback(a, arc_seek);
    archive_read_set_skip_callback(a, arc_skip);
    archive_read_set_callback_data(a, &in);
    if (archive_read_open1(a) != ARCHIVE_OK ||
        (raw && archive_filter_count(a) < 2)) { // raw only under a filter
        archive_read_free(a);
        return nullptr;
    }
    return a;
}

// An archive reader over in: a format, or else a compressed single object
// (a .gz, .bz2, .xz...) as one member. raw_only reads the stream under the
// filters. nullptr when neither opens.
struct archive *open_archive(ArcIn &in, bool raw_only) {
    if (!raw_only) {
        if (struct archive *a = try_open(in, false))
            return a;
        if (in.src->seek(0, SEEK_SET) != 0)
            return nullptr;
    }
    return try_open(in, true);
}

// An object's bytes in chunks: read gives the bytes, 0 at the end, -1 when
// it failed, with status() saying why.
class Chunks {
  public:
    virtual ~Chunks() = default;
    virtual int64_t read(uint8_t *buf, size_t n) = 0;
    virtual int status() const { return ZR_RC_READ_ERR; }
};

class SourceChunks : public Chunks {
  public:
    explicit SourceChunks(Source &s) : s_(s) {}
    int64_t read(uint8_t *buf, size_t n) override { return s_.read(buf, n); }

  private:
    Source &s_;
};

// The data of the current entry of an open archive, within the extraction
// limits. fatal() when the archive cannot go on after a failure.
class ArchiveChunks : public Chunks {
  public:
    using Limit = int (*)(const void *ctx, uint64_t got);
    ArchiveChunks(struct archive *a, Limit limit, const void *ctx)
        : a_(a), limit_(limit), ctx_(ctx) {}
    int64_t read(uint8_t *buf, size_t n) override {
        if (status_)
            return -1;
        if (limit_ && (status_ = limit_(ctx_, got_)))
            return -1;
        la_ssize_t r = archive_read_data(a_, buf, n);
        if (r < 0) {
            fatal_ = r == ARCHIVE_FATAL;
            status_ = archive_error_status(a_);
            return -1;
        }
        got_ += static_cast<uint64_t>(r);
        return r;
    }
    int status() const override { return status_; }
    uint64_t got() const { return got_; }
    bool fatal() const { return fatal_; }

  private:
    struct archive *a_;
    Limit limit_;
    const void *ctx_;
    uint64_t got_ = 0;
    int status_ = 0;
    bool fatal_ = false;
};

// The stream scan: hands sink the n bytes already in chunk, then the rest of
// in, chunk by chunk. Gives 0 at the end, in's status when a read fails,
// or sink's non-zero answer.
template <class Sink> int stream(Chunks &in, std::vector<uint8_t> &chunk, int64_t n, Sink &&sink) {
    while (n > 0) {
        if (int st = sink(chunk.data(), static_cast<size_t>(n)))
            return st;
        n = in.read(chunk.data(), chunk.size());
    }
    return n < 0 ? in.status() : 0;
}

// The first read of an object, gathered up to kFirstRead.
int64_t first_read(Chunks &in, std::vector<uint8_t> &chunk) {
    size_t got = 0;
    while (got < kFirstRead) {
        int64_t r = in.read(chunk.data() + got, chunk.size() - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(got);
}

// The whole of in through m. false when m fails; *read_status gets in's
// status when a read failed (what came before it is matched).
bool match(Chunks &in, Matcher &m, int *read_status) {
    std::vector<uint8_t> chunk(kChunk);
    int64_t n = in.read(chunk.data(), chunk.size());
    bool ok = m.begin();
    int st = ok ? stream(in, chunk, n,
                         [&](const uint8_t *p, size_t k) { return m.feed(p, k) ? 0 : kSinkFailed; })
                : 0;
    ok = ok && st != kSinkFailed && m.end();
    *read_status = st == kSinkFailed ? 0 : st;
    return ok;
}

const char *const kCompressedExt[] = {".gz", ".tgz", ".bz2", ".xz", ".lzma", ".zst", ".lz4"};

// The name of the one member of a compressed object: its own name without
// the compression's extension.
std::string single_member_name(const std::string &n) {
    size_t slash = n.find_last_of('/');
    std::string base = slash == std::string::npos ? n : n.substr(slash + 1);
    for (const char *x : kCompressedExt) {
        size_t k = strlen(x);
        if (base.size() > k && strcasecmp(base.c_str() + base.size() - k, x) == 0) {
            std::string stem = base.substr(0, base.size() - k);
            return strcmp(x, ".tgz") == 0 ? stem + ".tar" : stem;
        }
    }
    return base.empty() ? "data" : base;
}

} // namespace

Matcher::Matcher(const Store &store, bool want_sha1, bool all_hits, bool sigs)
    : store_(store), want_sha1_(want_sha1), all_hits_(all_hits), sigs_(sigs) {}

Matcher::~Matcher() {
    if (stream_)
        hs_close_stream(stream_, nullptr, nullptr, nullptr);
    if (md_)
        EVP_MD_CTX_free(md_);
}

bool Matcher::first_hit(unsigned id) {
    if (!seen_.empty()) {
        if (seen_[id])
            return false;
        seen_[id] = 1;
        return true;
    }
    if (std::find(order_.begin(), order_.end(), id) != order_.end())
        return false;
    if (order_.size() >= kFewHits) {
        seen_.assign(store_.sigs.size(), 0);
        for (unsigned x : order_)
            seen_[x] = 1;
        seen_[id] = 1;
    }
    return true;
}

int Matcher::on_match(unsigned id, unsigned long long, unsigned long long to, unsigned, void *p) {
    auto *m = static_cast<Matcher *>(p);
    if (m->all_hits_) {
        if (m->positions_.size() < 1000000)
            m->positions_.push_back({to, id});
    }
    if (m->first_hit(id))
        m->order_.push_back(id);
    return 0;
}

bool Matcher::begin() {
    if (sigs_ && !store_.sigs.empty()) {
        const hs_database_t *db = nullptr;
        if (!store_.database(db, proto_) || !thread_scratch(store_, proto_))
            return false;
        if (hs_open_stream(db, 0, &stream_) != HS_SUCCESS)
            return false;
    }
    if (want_sha1_) {
        md_ = EVP_MD_CTX_new();
        if (!md_ || EVP_DigestInit_ex(md_, EVP_sha1(), nullptr) != 1)
            return false;
    }
    return true;
}

bool Matcher::feed(const void *data, size_t n) {
    size_ += n;
    if (stream_ && n) {
        // The scratch is looked up at every call: a nested scan of another
        // store on this thread may have replaced it. Chunks are far below
        // Hyperscan's 32-bit lengths.
        hs_scratch_t *s = thread_scratch(store_, proto_);
        if (!s || hs_scan_stream(stream_, static_cast<const char *>(data), static_cast<unsigned>(n),
                                 0, s, on_match, this) != HS_SUCCESS)
            return false;
    }
    if (md_ && n && EVP_DigestUpdate(md_, data, n) != 1)
        return false;
    return true;
}

bool Matcher::end() {
    if (stream_) {
        hs_scratch_t *s = thread_scratch(store_, proto_);
        hs_error_t e = s ? hs_close_stream(stream_, s, on_match, this)
                         : hs_close_stream(stream_, nullptr, nullptr, nullptr);
        stream_ = nullptr;
        if (!s || e != HS_SUCCESS)
            return false;
    }
    if (md_) {
        unsigned len = 0;
        if (EVP_DigestFinal_ex(md_, sha1_.data(), &len) != 1 || len != 20)
            return false;
        have_sha1_ = true;
    }
    return true;
}

Verdict evaluate(const Engine &e, const Store &s, const Matcher &m) {
    Verdict v;
    if (m.have_sha1() && s.except_sha1.count({m.sha1(), m.size()}))
        return v;
    bool grey_on = e.item(ZRCFG_GREY_FLAG) != 0;
    bool cloud_ok = e.item(ZRCFG_TESSEL_HANDLE) != 0 && cloud_online();
    auto admit = [&](const Entry *x) {
        if (s.except_name.count(x->name) || e.rule_exclusions.count(x->name))
            return;
        if (x->grey && !grey_on)
            return;
        if (x->macro && !e.flags[F_ScanMacro])
            return;
        if (x->cloud && !cloud_ok) {
            v.cloud_error = true;
            return;
        }
        if (std::find(v.entries.begin(), v.entries.end(), x) == v.entries.end())
            v.entries.push_back(x);
    };
    for (unsigned id : m.order())
        admit(s.sigs[id]);
    if (m.have_sha1()) {
        auto h = s.hashes.find(m.sha1());
        if (h != s.hashes.end() && h->second->size == m.size())
            admit(h->second);
        if (e.item(ZRCFG_BULWARK_FLAG) == 1) {
            auto b = s.bulwark_by_sha1.find(m.sha1());
            if (b != s.bulwark_by_sha1.end())
                v.bulwark = b->second;
        }
    }
    return v;
}

bool wants_sha1(const Engine &e, const Store &s, int64_t size) {
    if (!s.bulwark.empty() && e.item(ZRCFG_BULWARK_FLAG) == 1)
        return true;
    return size < 0 ? !s.digest_sizes.empty()
                    : s.digest_sizes.count(static_cast<uint64_t>(size)) != 0;
}

namespace {

class Scan {
  public:
    Scan(ZRHANDLE h, Engine &e, const ZRSCANDESC *desc, void *ctx)
        : h_(h), e_(e), store_(e.store), desc_(desc), ctx_(ctx) {}

    int run(Source &src) {
        std::string name = desc_->path ? desc_->path : "";
        const int64_t size = src.size_and_rewind();
        if (size < 0) {
            set_layer(0, name, -2, -1);
            report(0, ZR_RC_READ_ERR, nullptr);
        } else {
            SourceChunks in(src);
            object(0, name, in, &src, size);
        }
        count_scanned(top_bytes_, detections_);
        if (stopped_)
            return ZR_RC_STOP_SCAN;
        return top_status_ == ZR_RC_READ_ERR ? ZR_RC_READ_ERR : 0;
    }

  private:
    ZRHANDLE h_;
    Engine &e_;
    StorePtr store_;
    const ZRSCANDESC *desc_;
    void *ctx_;
    std::string names_[ZR_MAX_LAYER];
    int16_t types_[ZR_MAX_LAYER] = {};
    int16_t subs_[ZR_MAX_LAYER] = {};
    bool stopped_ = false;
    int top_status_ = 0;
    uint64_t top_bytes_ = 0;
    uint64_t detections_ = 0;
    uint64_t buffered_ = 0; // bytes of enclosing members held in memory

    bool descend(int16_t dt, int layer) const {
        return is_archive_type(dt) && e_.flags[F_ExtractArchive] && layer + 1 < ZR_MAX_LAYER &&
               layer + 1 <= e_.numbers[N_DecompressLayer];
    }

    // One time-1 report, and the engine's actions on a detected member.
    void report(int layer, int status, const Verdict *v) {
        if (layer == 0)
            top_status_ = status;
        if (!e_.process_cb || stopped_)
            return;
        ZRPFCB pfcb;
        memset(&pfcb, 0, sizeof pfcb);
        pfcb.status = status;
        pfcb.layer = layer;
        pfcb.ctx = ctx_;
        for (int i = 0; i <= layer; i++) {
            pfcb.name[i] = names_[i].c_str();
            pfcb.type[i] = types_[i];
            pfcb.subtype[i] = subs_[i];
        }
        pfcb.file_name = names_[layer].c_str();
        pfcb.new_name = nullptr;
        pfcb.file_path = desc_->path;

        ZRVINFO vi;
        std::vector<ZRDETNODE> nodes;
        bool cleanable = false;
        if (status > 0 && v) {
            memset(&vi, 0, sizeof vi);
            vi.layout = ZR_VINFO_LAYOUT;
            bool multi = e_.item(ZRCFG_ENABLE_MULTI_DETECTION_FLAG) == 1;
            for (const Entry *x : v->entries) {
                nodes.push_back({1, ZR_DET_PATTERN,
                                 x->long_name.empty() ? nullptr : x->long_name.c_str(), nullptr, 0,
                                 nullptr, x->name.c_str()});
                if (!multi)
                    break;
            }
            if (v->bulwark && (multi || nodes.empty()))
                nodes.push_back({1, v->bulwark->source, v->bulwark->name.c_str(),
                                 v->bulwark->sha1.data(), static_cast<uint16_t>(v->bulwark->action),
                                 nullptr, v->bulwark->name.c_str()});
            for (size_t i = 0; i + 1 < nodes.size(); i++)
                nodes[i].next = &nodes[i + 1];
            vi.list = nodes.empty() ? nullptr : &nodes[0];
            if (!v->entries.empty()) {
                snprintf(vi.name, sizeof vi.name, "%s", v->entries[0]->name.c_str());
                vi.level = v->entries[0]->level;
            } else if (v->bulwark) {
                snprintf(vi.name, sizeof vi.name, "%s%s",
                         v->bulwark->source == ZR_DET_CDF ? "CDF_" : "UDF_",
                         v->bulwark->name.c_str());
            }
            pfcb.vinfo = &vi;
            cleanable = !v->bulwark && !v->entries.empty() &&
                        std::all_of(v->entries.begin(), v->entries.end(),
                                    [](const Entry *x) { return x->clean != CleanKind::None; });
            detections_ += nodes.size();
        }
        int action = ZR_ACTION_REPORT;
        int rc = e_.process_cb(h_, &pfcb, ZR_TIME_SCANNED, &action);
        if (rc == ZR_RC_STOP_SCAN) {
            stopped_ = true;
            return;
        }
        if (layer == 0 || status <= 0 || (action != ZR_ACTION_CLEAN && action != ZR_ACTION_DELETE))
            return;
        // Members are acted on in the engine's view only; archives are not rewritten.
        auto perform = [&](int a) {
            return a == ZR_ACTION_DELETE || (a == ZR_ACTION_CLEAN && cleanable)
                       ? 0
                       : ZR_RC_CLEAN_FAILED;
        };
        pfcb.status = perform(action);
        int a2 = action;
        rc = e_.process_cb(h_, &pfcb, ZR_TIME_ACTION1, &a2);
        if (rc == ZR_RC_STOP_SCAN) {
            stopped_ = true;
            return;
        }
        if (rc != ZR_CB_ACT_NOW)
            return;
        pfcb.status = perform(a2);
        int a3 = a2;
        if (e_.process_cb(h_, &pfcb, ZR_TIME_ACTION2, &a3) == ZR_RC_STOP_SCAN)
            stopped_ = true;
    }

    void set_layer(int layer, const std::string &name, int16_t dt, int16_t sub) {
        names_[layer] = name;
        types_[layer] = dt;
        subs_[layer] = sub;
    }

    // One object at layer: typed by its first bytes, then opened as a
    // container or matched as a stream. src is set when the object can be
    // read again from its start (a file, a resource); a member is read once
    // and, to be opened, held in memory. size is -1 when not known.
    void object(int layer, const std::string &name, Chunks &in, Source *src, int64_t size) {
        std::vector<uint8_t> chunk(std::max(kChunk, kFirstRead));
        const int64_t n = first_read(in, chunk);
        if (n < 0) {
            set_layer(layer, name, -2, -1);
            report(layer, in.status(), nullptr);
            return;
        }
        ZRFD fd{};
        fd.head_len = static_cast<uint32_t>(std::min<int64_t>(n, sizeof fd.head));
        memcpy(fd.head, chunk.data(), fd.head_len);
        ZRDT t = classify_object(chunk.data(), static_cast<size_t>(n));
        fd.dt = t.type;
        fd.sub = t.sub;
        set_layer(layer, name, t.type, t.sub);
        const bool member = layer > 0;
        if (member)
            ole_embed(layer, name, fd);
        if (descend(t.type, layer)) {
            std::unique_ptr<MemSource> held;
            uint64_t held_bytes = 0;
            if (!src) {
                std::vector<uint8_t> data;
                int st = stream(in, chunk, n, [&](const uint8_t *p, size_t k) {
                    if (buffered_ + data.size() + k > kMaxBuffered)
                        return static_cast<int>(ZR_RC_EXTRACT_SIZE_LIMIT);
                    data.insert(data.end(), p, p + k);
                    return 0;
                });
                post_extract(name, fd);
                if (st) {
                    report(layer, st, nullptr);
                    return;
                }
                held_bytes = data.size();
                size = static_cast<int64_t>(held_bytes);
                held = std::make_unique<MemSource>(std::move(data));
                src = held.get();
            } else if (member) {
                post_extract(name, fd);
            }
            if (layer == 0)
                top_bytes_ = static_cast<uint64_t>(size);
            buffered_ += held_bytes;
            container(layer, *src, size);
            buffered_ -= held_bytes;
            return;
        }
        Matcher m(*store_, wants_sha1(e_, *store_, size), false);
        bool ok = m.begin();
        int st =
            ok ? stream(in, chunk, n,
                        [&](const uint8_t *p, size_t k) { return m.feed(p, k) ? 0 : kSinkFailed; })
               : 0;
        ok = ok && st != kSinkFailed && m.end();
        if (layer == 0)
            top_bytes_ = m.size();
        if (member)
            post_extract(name, fd);
        Verdict v = ok ? evaluate(e_, *store_, m) : Verdict{};
        if (!ok)
            report(layer, ZR_RC_READ_ERR, nullptr);
        else if (st && !(member && v.detected())) // a CRC error after a hit still reports the hit
            report(layer, st, nullptr);
        else
            finish(layer, 0, v);
    }

    // A container: its members, then its own verdict. One that gives no
    // member, or breaks off, is matched as its bytes and (under a filter) as
    // its decompressed stream too, so that neither a broken header nor a
    // block the reader takes for an empty archive can hide a signature.
    void container(int layer, Source &src, int64_t size) {
        if (src.seek(0, SEEK_SET) != 0) {
            report(layer, ZR_RC_READ_ERR, nullptr);
            return;
        }
        Members got = members(layer, src, static_cast<uint64_t>(size));
        if (stopped_)
            return;
        const bool raw = got.status == ZR_RC_CORRUPT_ARCHIVE || got.entries == 0;
        const bool sha1 = wants_sha1(e_, *store_, size);
        Verdict v;
        if (raw || sha1) {
            // Hash entries may name the container itself.
            Matcher m(*store_, sha1, false, raw);
            SourceChunks in(src);
            int read_status = 0;
            if (src.seek(0, SEEK_SET) != 0 || !match(in, m, &read_status) || read_status) {
                report(layer, ZR_RC_READ_ERR, nullptr);
                return;
            }
            v = evaluate(e_, *store_, m);
            if (raw && got.filtered && !v.detected() && src.seek(0, SEEK_SET) == 0)
                v = decompressed(src);
        }
        finish(layer, got.status, v);
    }

    Verdict decompressed(Source &src) {
        ArcIn ai{&src};
        struct archive *a = open_archive(ai, true);
        if (!a)
            return {};
        Verdict v;
        struct archive_entry *ent = nullptr;
        if (archive_read_next_header(a, &ent) >= ARCHIVE_WARN) {
            ArchiveChunks in(a, nullptr, nullptr);
            Matcher m(*store_, false, false);
            int read_status = 0; // what came out before a failure is matched
            if (match(in, m, &read_status))
                v = evaluate(e_, *store_, m);
        }
        archive_read_free(a);
        return v;
    }

    void finish(int layer, int status, const Verdict &v) {
        if (v.detected())
            report(layer, ZR_RC_VIRUS_FOUND, &v);
        else if (v.cloud_error)
            report(layer, ZR_RC_CLOUD_QUERY_ERR, nullptr);
        else
            report(layer, status, nullptr);
    }

    bool member_wanted(const std::string &name) const {
        std::string x = extension_of(name);
        if (!e_.flags[F_ProcessAllFileInArc])
            return in_table(e_.arch_ext, x);
        return !in_table(e_.arch_exclude_ext, x);
    }

    struct Members {
        int status = 0;       // the container's own
        uint64_t entries = 0; // regular members it gave
        bool filtered = false;
    };

    struct Limits {
        uint64_t size, ratio, container, *extracted;
    };

    static int over_limits(const void *p, uint64_t got) {
        const auto *l = static_cast<const Limits *>(p);
        if (l->size && got > l->size)
            return ZR_RC_EXTRACT_SIZE_LIMIT;
        // In 128 bits: a limit of up to 2^32 times a large container must not wrap.
        if (l->ratio &&
            static_cast<unsigned __int128>(*l->extracted + got) >
                static_cast<unsigned __int128>(l->ratio) * std::max<uint64_t>(l->container, 1))
            return ZR_RC_RATIO_LIMIT;
        return 0;
    }

    // The member reader: each regular member of the archive in src (at
    // layer) through its hooks and checks into object().
    Members members(int layer, Source &src, uint64_t container_size) {
        Members out;
        ArcIn ai{&src};
        struct archive *a = open_archive(ai, false);
        if (!a) {
            out.status = ZR_RC_CORRUPT_ARCHIVE;
            return out;
        }
        out.filtered = archive_filter_count(a) > 1;
        uint64_t count = 0, extracted = 0;
        const uint64_t count_limit = static_cast<uint64_t>(e_.numbers[N_ExtractFileCountLimit]);
        Limits limits{static_cast<uint64_t>(e_.numbers[N_ExtractFileSizeLimit]),
                      static_cast<uint64_t>(e_.numbers[N_ExtractFileRatioLimit]), container_size,
                      &extracted};
        const int ml = layer + 1;
        while (!stopped_) {
            struct archive_entry *ent = nullptr;
            int r = archive_read_next_header(a, &ent);
            if (r == ARCHIVE_EOF)
                break;
            if (r < ARCHIVE_WARN) {
                out.status = ZR_RC_CORRUPT_ARCHIVE;
                break;
            }
            if (r == ARCHIVE_RETRY) {
                // A damaged header: the reader may find the next one, but
                // the archive broke off here.
                out.status = ZR_RC_CORRUPT_ARCHIVE;
                continue;
            }
            if (archive_entry_filetype(ent) != AE_IFREG)
                continue;
            out.entries++;
            const char *pn = archive_entry_pathname(ent);
            std::string name = pn ? pn : "";
            if (archive_format(a) == ARCHIVE_FORMAT_RAW)
                name = single_member_name(names_[layer]);
            if (!member_wanted(name))
                continue;
            if (count_limit && ++count > count_limit) {
                out.status = ZR_RC_EXTRACT_COUNT_LIMIT;
                break;
            }
            if (e_.pre_cb)
                e_.pre_cb(h_, desc_->path, names_[layer].c_str(), ctx_);
            set_layer(ml, name, -2, -1);
            if (archive_entry_is_encrypted(ent)) {
                report(ml, ZR_RC_PASSWORD_PROTECTED, nullptr);
                continue;
            }
            if (limits.size && archive_entry_size_is_set(ent) &&
                static_cast<uint64_t>(archive_entry_size(ent)) > limits.size) {
                report(ml, ZR_RC_EXTRACT_SIZE_LIMIT, nullptr);
                continue;
            }
            ArchiveChunks in(a, over_limits, &limits);
            object(ml, name, in, nullptr,
                   archive_entry_size_is_set(ent) ? archive_entry_size(ent) : -1);
            extracted += in.got();
            if (in.status() == ZR_RC_RATIO_LIMIT)
                break;
            if (in.fatal()) {
                out.status = ZR_RC_CORRUPT_ARCHIVE;
                break;
            }
        }
        archive_read_free(a);
        return out;
    }

    // A member below an "embeddings" folder of a ZIP-based document is
    // reported as an embedded object, within the embed scan layer.
    void ole_embed(int layer, const std::string &name, ZRFD &fd) {
        if (!e_.ole_cb || layer > e_.numbers[N_OleEmbedScanLayer] ||
            (types_[layer - 1] != 4003 && types_[layer - 1] != 4049))
            return;
        const std::string folder = "embeddings/";
        bool below = false;
        for (size_t at = name.find(folder); at != std::string::npos && !below;
             at = name.find(folder, at + 1))
            below = (at == 0 || name[at - 1] == '/') && at + folder.size() < name.size();
        if (!below)
            return;
        ZRRESOURCE res{};
        res.name = name.c_str();
        res.r_Handle = &fd;
        res.rtype = ZR_RTYPE_PATH;
        ZROEI oei{layer, &res};
        e_.ole_cb(h_, &oei, ctx_);
    }

    void post_extract(const std::string &name, ZRFD &fd) {
        if (!e_.post_cb)
            return;
        ZRRESOURCE res{};
        res.name = name.c_str();
        res.r_Handle = &fd;
        res.rtype = ZR_RTYPE_PATH;
        e_.post_cb(h_, &res, ctx_);
    }
};

} // namespace

} // namespace zr

using namespace zr;

extern "C" int ZRScanResource(ZRHANDLE h, const ZRSCANDESC *desc, void *ctx) {
    int rc;
    if (injected("ZRScanResource", &rc))
        return rc;
    Engine *e = engine_of(h);
    if (!e || !desc)
        return -1;
    std::unique_ptr<Source> own;
    Source *src = nullptr;
    if (desc->res && desc->res->priv) {
        src = static_cast<ResourcePriv *>(desc->res->priv)->src.get();
        if (src->seek(0, SEEK_SET) != 0)
            return ZR_RC_READ_ERR;
    } else {
        own = open_path(desc->real_path && *desc->real_path ? desc->real_path : desc->path);
        if (!own)
            return ZR_RC_READ_ERR;
        src = own.get();
    }
    Scan scan(h, *e, desc, ctx);
    return scan.run(*src);
}
