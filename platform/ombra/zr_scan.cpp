// Scanning: signatures matched over each object in streaming chunks, whole
// object digests for hash, exception and custom defence entries, archives
// opened with libarchive and their members scanned layer by layer, and the
// callbacks at each object.
#include "zr_scan.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "zr_internal.h"
#include "zr_source.h"

namespace zr {

namespace {

constexpr size_t kChunk = 64 * 1024;
// Nested archives are held in memory while their members are scanned; all
// layers of one scan together hold at most this much.
constexpr uint64_t kMaxBuffered = 512ull << 20;

struct ScratchHolder {
    hs_scratch_t *s = nullptr;
    ~ScratchHolder() {
        if (s)
            hs_free_scratch(s);
    }
};
thread_local ScratchHolder t_scratch;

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

// An archive reader over in; raw_only reads just the stream under the
// filters. nullptr when it does not open.
struct archive *open_archive(ArcIn &in, bool raw_only) {
    struct archive *a = archive_read_new();
    if (!a)
        return nullptr;
    // gzip only: the other filters may run outside decompressor programs.
    archive_read_support_filter_gzip(a);
    if (!raw_only) {
        archive_read_support_format_zip(a);
        archive_read_support_format_tar(a);
        archive_read_support_format_rar(a);
    }
    archive_read_support_format_raw(a);
    archive_read_set_read_callback(a, arc_read);
    archive_read_set_seek_callback(a, arc_seek);
    archive_read_set_skip_callback(a, arc_skip);
    archive_read_set_callback_data(a, &in);
    if (archive_read_open1(a) != ARCHIVE_OK) {
        archive_read_free(a);
        return nullptr;
    }
    return a;
}

} // namespace

Matcher::Matcher(const Store &store, bool want_sha1, bool all_hits, bool sigs)
    : store_(store), want_sha1_(want_sha1), all_hits_(all_hits), sigs_(sigs),
      seen_(store.sigs.size(), 0) {}

Matcher::~Matcher() {
    if (stream_)
        hs_close_stream(stream_, nullptr, nullptr, nullptr);
    if (md_)
        EVP_MD_CTX_free(md_);
}

int Matcher::on_match(unsigned id, unsigned long long, unsigned long long to, unsigned, void *p) {
    auto *m = static_cast<Matcher *>(p);
    if (m->all_hits_) {
        if (m->positions_.size() < 1000000)
            m->positions_.push_back({to, id});
    }
    if (!m->seen_[id]) {
        m->seen_[id] = 1;
        m->order_.push_back(id);
    }
    return 0;
}

bool Matcher::begin() {
    if (store_.db && sigs_) {
        if (hs_alloc_scratch(store_.db, &t_scratch.s) != HS_SUCCESS)
            return false;
        if (hs_open_stream(store_.db, 0, &stream_) != HS_SUCCESS)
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
        // Hyperscan takes 32-bit lengths; chunks are far smaller.
        if (hs_scan_stream(stream_, static_cast<const char *>(data), static_cast<unsigned>(n), 0,
                           t_scratch.s, on_match, this) != HS_SUCCESS)
            return false;
    }
    if (md_ && n && EVP_DigestUpdate(md_, data, n) != 1)
        return false;
    return true;
}

bool Matcher::end() {
    if (stream_) {
        hs_error_t e = hs_close_stream(stream_, t_scratch.s, on_match, this);
        stream_ = nullptr;
        if (e != HS_SUCCESS)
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
        object_from_source(0, src, name);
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

    // An object that can be read again from its start.
    void object_from_source(int layer, Source &src, const std::string &name) {
        std::vector<uint8_t> chunk(kChunk);
        const int64_t size = src.size_and_rewind();
        int64_t n = size < 0 ? -1 : src.read(chunk.data(), chunk.size());
        if (n < 0) {
            set_layer(layer, name, -2, -1);
            report(layer, ZR_RC_READ_ERR, nullptr);
            return;
        }
        ZRDT t =
            classify(chunk.data(), static_cast<size_t>(std::min<int64_t>(n, sizeof(ZRFD::head))));
        set_layer(layer, name, t.type, t.sub);
        if (layer == 0)
            top_bytes_ = 0;
        if (descend(t.type, layer)) {
            if (src.seek(0, SEEK_SET) != 0) {
                report(layer, ZR_RC_READ_ERR, nullptr);
                return;
            }
            if (layer == 0)
                top_bytes_ = static_cast<uint64_t>(size);
            uint64_t members = 0, entries = 0;
            bool filtered = false;
            int status =
                archive(layer, src, static_cast<uint64_t>(size), members, entries, filtered);
            if (stopped_)
                return;
            // A container that gives no member, or breaks off, is matched as
            // raw bytes too (and its decompressed stream), so that neither a
            // broken header nor a block the reader takes for an empty archive
            // can hide a signature.
            const bool raw = status == ZR_RC_CORRUPT_ARCHIVE || entries == 0;
            const bool sha1 = wants_sha1(e_, *store_, size);
            Verdict v;
            if (raw || sha1) {
                // Hash entries may name the container itself.
                Matcher m(*store_, sha1, false, raw);
                if (src.seek(0, SEEK_SET) != 0 || !feed_all(src, m)) {
                    report(layer, ZR_RC_READ_ERR, nullptr);
                    return;
                }
                v = evaluate(e_, *store_, m);
                if (raw && filtered && !v.detected()) {
                    Matcher d(*store_, false, false);
                    if (src.seek(0, SEEK_SET) == 0 && feed_decompressed(src, d))
                        v = evaluate(e_, *store_, d);
                }
            }
            finish(layer, status, v);
            return;
        }
        Matcher m(*store_, wants_sha1(e_, *store_, size), false);
        bool ok = m.begin() && m.feed(chunk.data(), static_cast<size_t>(n));
        while (ok && n > 0) {
            n = src.read(chunk.data(), chunk.size());
            ok = n >= 0 && m.feed(chunk.data(), static_cast<size_t>(n));
        }
        ok = ok && m.end();
        if (layer == 0)
            top_bytes_ = m.size();
        if (!ok) {
            report(layer, ZR_RC_READ_ERR, nullptr);
            return;
        }
        finish(layer, 0, evaluate(e_, *store_, m));
    }

    // The stream under the compression filters of src, as one member.
    static bool feed_decompressed(Source &src, Matcher &m) {
        ArcIn in{&src};
        struct archive *a = open_archive(in, true);
        if (!a)
            return false;
        struct archive_entry *ent = nullptr;
        bool ok = archive_read_next_header(a, &ent) >= ARCHIVE_WARN && m.begin();
        std::vector<uint8_t> chunk(kChunk);
        la_ssize_t n = 1;
        while (ok && n > 0) {
            n = archive_read_data(a, chunk.data(), chunk.size());
            // What came out before a failure is still matched.
            ok = n >= 0 ? m.feed(chunk.data(), static_cast<size_t>(n)) : true;
        }
        ok = m.end() && ok;
        archive_read_free(a);
        return ok;
    }

    static bool feed_all(Source &src, Matcher &m) {
        std::vector<uint8_t> chunk(kChunk);
        if (!m.begin())
            return false;
        for (;;) {
            int64_t n = src.read(chunk.data(), chunk.size());
            if (n < 0)
                return false;
            if (n == 0)
                break;
            if (!m.feed(chunk.data(), static_cast<size_t>(n)))
                return false;
        }
        return m.end();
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

    // Scans the members of the archive in src (at layer); gives the
    // container's own status and counts the members reported.
    int archive(int layer, Source &src, uint64_t container_size, uint64_t &members,
                uint64_t &entries, bool &filtered) {
        ArcIn in{&src};
        struct archive *a = open_archive(in, false);
        if (!a)
            return ZR_RC_CORRUPT_ARCHIVE;
        filtered = archive_filter_count(a) > 1;
        int status = 0;
        uint64_t count = 0, extracted = 0;
        const uint64_t count_limit = static_cast<uint64_t>(e_.numbers[N_ExtractFileCountLimit]);
        const uint64_t size_limit = static_cast<uint64_t>(e_.numbers[N_ExtractFileSizeLimit]);
        const uint64_t ratio = static_cast<uint64_t>(e_.numbers[N_ExtractFileRatioLimit]);
        const int ml = layer + 1;
        std::vector<uint8_t> chunk(kChunk);
        while (!stopped_) {
            struct archive_entry *ent = nullptr;
            int r = archive_read_next_header(a, &ent);
            if (r == ARCHIVE_EOF)
                break;
            if (r < ARCHIVE_WARN) {
                status = ZR_RC_CORRUPT_ARCHIVE;
                break;
            }
            if (archive_entry_filetype(ent) != AE_IFREG)
                continue;
            entries++;
            const char *pn = archive_entry_pathname(ent);
            std::string name = pn ? pn : "";
            if (name == "data" && archive_format(a) == ARCHIVE_FORMAT_RAW)
                name = strip_gz(names_[layer]);
            if (!member_wanted(name))
                continue;
            if (count_limit && ++count > count_limit) {
                status = ZR_RC_EXTRACT_COUNT_LIMIT;
                break;
            }
            members++;
            if (e_.pre_cb)
                e_.pre_cb(h_, desc_->path, names_[layer].c_str(), ctx_);
            set_layer(ml, name, -2, -1);
            if (archive_entry_is_encrypted(ent)) {
                report(ml, ZR_RC_PASSWORD_PROTECTED, nullptr);
                continue;
            }
            if (size_limit && archive_entry_size_is_set(ent) &&
                static_cast<uint64_t>(archive_entry_size(ent)) > size_limit) {
                report(ml, ZR_RC_EXTRACT_SIZE_LIMIT, nullptr);
                continue;
            }
            // First chunk: its type decides between streaming and descending.
            la_ssize_t n = archive_read_data(a, chunk.data(), chunk.size());
            if (n < 0) {
                int st = archive_error_status(a);
                report(ml, st, nullptr);
                if (st == ZR_RC_CORRUPT_ARCHIVE && r == ARCHIVE_FATAL)
                    break;
                continue;
            }
            ZRFD fd{};
            fd.head_len =
                static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(n), sizeof fd.head));
            memcpy(fd.head, chunk.data(), fd.head_len);
            ZRDT t = classify(fd.head, fd.head_len);
            fd.dt = t.type;
            fd.sub = t.sub;
            set_layer(ml, name, t.type, t.sub);
            int member_status = 0;
            uint64_t got = static_cast<uint64_t>(n);
            auto over_limits = [&]() {
                if (size_limit && got > size_limit)
                    return ZR_RC_EXTRACT_SIZE_LIMIT;
                // In 128 bits: a limit of up to 2^32 times a large container must not wrap.
                if (ratio && static_cast<unsigned __int128>(extracted + got) >
                                 static_cast<unsigned __int128>(ratio) *
                                     std::max<uint64_t>(container_size, 1))
                    return ZR_RC_RATIO_LIMIT;
                return 0;
            };
            if (descend(t.type, ml)) {
                std::vector<uint8_t> data(chunk.begin(), chunk.begin() + n);
                while (n > 0 && !(member_status = over_limits())) {
                    if (buffered_ + got > kMaxBuffered) {
                        member_status = ZR_RC_EXTRACT_SIZE_LIMIT;
                        break;
                    }
                    n = archive_read_data(a, chunk.data(), chunk.size());
                    if (n < 0)
                        member_status = archive_error_status(a);
                    if (n > 0) {
                        data.insert(data.end(), chunk.begin(), chunk.begin() + n);
                        got += static_cast<uint64_t>(n);
                    }
                }
                extracted += got;
                post_extract(name, fd);
                if (member_status) {
                    report(ml, member_status, nullptr);
                } else {
                    buffered_ += got;
                    MemSource ms(std::move(data));
                    object_from_source(ml, ms, name);
                    buffered_ -= got;
                }
            } else {
                Matcher m(*store_,
                          wants_sha1(e_, *store_,
                                     archive_entry_size_is_set(ent) ? archive_entry_size(ent) : -1),
                          false);
                bool ok = m.begin() && m.feed(chunk.data(), static_cast<size_t>(n));
                while (ok && n > 0 && !(member_status = over_limits())) {
                    n = archive_read_data(a, chunk.data(), chunk.size());
                    if (n < 0)
                        member_status = archive_error_status(a);
                    if (n > 0) {
                        got += static_cast<uint64_t>(n);
                        ok = m.feed(chunk.data(), static_cast<size_t>(n));
                    }
                }
                ok = ok && m.end();
                extracted += got;
                post_extract(name, fd);
                Verdict v = ok ? evaluate(e_, *store_, m) : Verdict{};
                if (!ok)
                    report(ml, ZR_RC_READ_ERR, nullptr);
                else if (v.detected())
                    report(ml, ZR_RC_VIRUS_FOUND,
                           &v); // a CRC error after a hit still reports the hit
                else if (member_status)
                    report(ml, member_status, nullptr);
                else
                    finish(ml, 0, v);
            }
            if (member_status == ZR_RC_RATIO_LIMIT)
                break;
        }
        archive_read_free(a);
        return status;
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

    static std::string strip_gz(const std::string &n) {
        size_t slash = n.find_last_of('/');
        std::string base = slash == std::string::npos ? n : n.substr(slash + 1);
        if (base.size() > 3 && strcasecmp(base.c_str() + base.size() - 3, ".gz") == 0)
            return base.substr(0, base.size() - 3);
        return base.empty() ? "data" : base;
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
