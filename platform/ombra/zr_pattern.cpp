// Pattern files of the stand-in (format in NOTES.md): parsing, choice of the
// newest file of a family, and the shared store with its streaming database.
#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "zr_internal.h"

namespace zr {

namespace {

// Reads text pattern files, picks the newest file of a family and turns parsed families into the
// shared Store. find_newest passes each candidate name to parse_pattern_file, which checks the
// header, the records and the checksum and returns a Family. build_store takes ownership of the
// families and points its lookup views into them, so they must not change afterwards. The
// streaming database is made only when Store::database is first called. Refusals found by
// find_newest go into one process-wide message, read back through ZRStandin_LastPatternError.
constexpr size_t kMaxPatternFile = 64u << 20;
// Bounds of one signature. Runs of wildcards become bounded repeats, whose
// cost in the streaming database grows with their length: without a bound a
// few signatures of mostly "??" take minutes and gigabytes to build.
constexpr size_t kMaxSigBytes = 4096;
constexpr size_t kMaxWildcardRun = 32;
constexpr size_t kMaxWildcards = 64;

// Guards g_last_error, which holds one message: each new refusal replaces the one before it.
std::mutex g_error_mu;
std::string g_last_error;

void note_error(const std::string &e) {
    std::lock_guard<std::mutex> g(g_error_mu);
    g_last_error = e;
}

// Why the bytes of a sig record are refused, or empty.
std::string sig_refusal(const std::vector<int> &bytes) {
    if (bytes.size() > kMaxSigBytes)
        return "signature longer than " + std::to_string(kMaxSigBytes) + " bytes";
    size_t run = 0, longest = 0, total = 0;
    for (int b : bytes) {
        // A fixed byte ends the run but leaves the total alone. 32 wildcards, one byte and 32 more
        // give longest 32 and total 64, which passes; one more wildcard anywhere is refused.
        run = b < 0 ? run + 1 : 0;
        total += b < 0;
        longest = std::max(longest, run);
    }
    if (longest > kMaxWildcardRun)
        return std::to_string(longest) + " wildcards in a row (at most " +
               std::to_string(kMaxWildcardRun) + ")";
    if (total > kMaxWildcards)
        return std::to_string(total) + " wildcards (at most " + std::to_string(kMaxWildcards) + ")";
    return "";
}

// The blanks a stream skips, in the C locale.
inline bool blank(char c) {
    // The range from tab to carriage return also takes in newline, vertical tab and form feed.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Whitespace-separated words of one line, as a stream would read them.
class Words {
  public:
    // Only a view is kept, so the text behind line must outlive this object.
    explicit Words(std::string_view line) : rest_(line) {}
    Words &operator>>(std::string &w) {
        skip();
        size_t n = 0;
        while (n < rest_.size() && !blank(rest_[n]))
            n++;
        // Nothing sets ok_ back to true, so a chain of reads can be tested once at its end. A word
        // that is not there comes out empty.
        if (n == 0)
            ok_ = false;
        w.assign(rest_.data(), n);
        rest_.remove_prefix(n);
        return *this;
    }
    // What is left after the blanks that follow the last word.
    std::string tail() {
        skip();
        return std::string(rest_);
    }
    explicit operator bool() const { return ok_; }

  private:
    void skip() {
        while (!rest_.empty() && blank(rest_.front()))
            rest_.remove_prefix(1);
    }
    std::string_view rest_;
    bool ok_ = true;
};

// Value of each hex digit in either case, and -1 for other characters. The elements are signed so
// that -1 stays distinct from the values 0 to 15.
struct HexTable {
    int8_t v[256];
    constexpr HexTable() : v() {
        for (int i = 0; i < 256; i++)
            v[i] = -1;
        for (int i = 0; i < 10; i++)
            v['0' + i] = static_cast<int8_t>(i);
        for (int i = 0; i < 6; i++) {
            v['a' + i] = static_cast<int8_t>(10 + i);
            v['A' + i] = static_cast<int8_t>(10 + i);
        }
    }
};
constexpr HexTable kHex;

int hexval(char c) {
    // Where char is signed, a byte of 0x80 or more would be a negative index without the cast.
    return kHex.v[static_cast<unsigned char>(c)];
}

bool parse_hex(const std::string &s, std::vector<int> &out, bool wildcards) {
    if (s.size() < 4 || s.size() % 2)
        return false;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        if (wildcards && s[i] == '?' && s[i + 1] == '?') {
            out.push_back(-1);
            continue;
        }
        int hi = hexval(s[i]), lo = hexval(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(hi * 16 + lo);
    }
    return true;
}

bool parse_sha1(const std::string &s, std::array<uint8_t, 20> &out) {
    std::vector<int> b;
    // The length test comes first because 40 digits guarantee the 20 elements that the loop
    // copies.
    if (s.size() != 40 || !parse_hex(s, b, false))
        return false;
    for (size_t i = 0; i < 20; i++)
        out[i] = static_cast<uint8_t>(b[i]);
    return true;
}

// Applies a comma-separated list from left to right, so the last of several clean flags counts. An
// unknown or empty item, or a bare "long=", fails the whole record; e may be partly changed by
// then, and the caller drops it.
bool parse_flags(const std::string &s, Entry &e) {
    if (s == "-")
        return true;
    std::stringstream ss(s);
    std::string f;
    while (std::getline(ss, f, ',')) {
        if (f == "clean=remove")
            e.clean = CleanKind::Remove;
        else if (f == "clean=zero")
            e.clean = CleanKind::Zero;
        else if (f == "noclean")
            e.clean = CleanKind::None;
        else if (f == "grey")
            e.grey = true;
        else if (f == "macro")
            e.macro = true;
        else if (f == "cloud")
            e.cloud = true;
        else if (f.rfind("long=", 0) == 0 && f.size() > 5)
            e.long_name = f.substr(5);
        else
            return false;
    }
    return true;
}

bool parse_number(const std::string &s, long long lo, long long hi, long long &out) {
    if (s.empty())
        return false;
    char *end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so an old value would look
    // like a failure here.
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    // A non-zero *end means characters were left over: "12x" is refused rather than read as 12.
    if (errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// <40 hex digits>:<object size>
bool parse_digest(const std::string &s, std::array<uint8_t, 20> &sha1, uint64_t &size) {
    size_t colon = s.find(':');
    long long v;
    // Also covers a missing colon, since npos is not 40. The size then starts at index 41.
    if (colon != 40 || !parse_sha1(s.substr(0, 40), sha1))
        return false;
    if (!parse_number(s.substr(41), 0, (1LL << 62), v))
        return false;
    size = static_cast<uint64_t>(v);
    return true;
}

// sig|hash NAME LEVEL S1 S2 FLAGS HEX MAJOR TYPE...
bool parse_entry(Words &in, Entry &e, std::string &data) {
    std::string level, s1, s2, flags;
    long long v;
    if (!(in >> e.name >> level >> s1 >> s2 >> flags >> data))
        return false;
    // Leaves room for the terminating zero when a report copies the name into ZRVINFO.
    if (e.name.size() >= sizeof(ZRVINFO::name))
        return false;
    if (!parse_number(level, -100, 100, v))
        return false;
    e.level = static_cast<int32_t>(v);
    if (!parse_number(s1, 0, 255, v))
        return false;
    e.suggest1 = static_cast<uint16_t>(v);
    if (!parse_number(s2, 0, 255, v))
        return false;
    e.suggest2 = static_cast<uint16_t>(v);
    if (!parse_flags(flags, e))
        return false;
    // The last field is the rest of the line, so it may contain blanks, unlike the words before
    // it.
    e.major = in.tail();
    return !e.major.empty() && e.major.size() < 64; // records carry 17 characters
}

} // namespace

uint32_t crc32(const void *data, size_t len, uint32_t crc) {
    // crc32_z takes a size_t length, where zlib's plain crc32 takes an unsigned int. Passing an
    // earlier result as crc continues that checksum over further data.
    return static_cast<uint32_t>(::crc32_z(crc, static_cast<const Bytef *>(data), len));
}

// Header errors end the parse at once, while a bad record is noted and skipped so that the rest is
// still read. A result may therefore have header_ok set, checksum_ok clear and the good records in
// family. The dir and suffix of the family are not filled in here.
ParsedFile parse_pattern_file(const std::string &path, const std::string &prefix) {
    ParsedFile r;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        r.error = "cannot open";
        return r;
    }
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (text.size() > kMaxPatternFile) {
        r.error = "too large";
        return r;
    }
    // One allocation for the records, however many there are.
    size_t records = 0;
    // The count only sizes the reservation, so a sig line it misses, such as an indented one, is
    // still parsed.
    for (size_t at = text.find("\nsig "); at != std::string::npos; at = text.find("\nsig ", at + 1))
        records++;
    r.family.sigs.reserve(records);
    size_t pos = 0, line_no = 0;
    bool ended = false;
    bool records_ok = true;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        // A last line without a newline runs to the end of the text; pos then passes the size and
        // the loop stops.
        if (eol == std::string::npos)
            eol = text.size();
        std::string_view line(text.data() + pos, eol - pos);
        size_t line_start = pos;
        pos = eol + 1;
        line_no++;
        if (ended) {
            if (!line.empty())
                records_ok = false; // bytes after the checksum
            continue;
        }
        Words in(line);
        std::string key;
        in >> key;
        if (line_no == 1) {
            // The whole line is compared, so a trailing blank or carriage return makes the file
            // unreadable.
            if (line != "ZRPTN 1") {
                r.error = "bad magic";
                return r;
            }
            continue;
        }
        if (line_no == 2) {
            std::string fam;
            // The family named inside must match the prefix asked for, so a file of another family
            // under this name is refused.
            if (key != "family" || !(in >> fam) || fam != prefix) {
                r.error = "bad family";
                return r;
            }
            r.family.prefix = fam;
            continue;
        }
        if (line_no == 3) {
            std::string ver;
            long long v;
            if (key != "version" || !(in >> ver) || !parse_number(ver, 1, 0xffffffffLL, v)) {
                r.error = "bad version";
                return r;
            }
            r.family.version = static_cast<uint32_t>(v);
            r.header_ok = true;
            continue;
        }
        if (key.empty() || key[0] == '#')
            continue;
        if (key == "end") {
            std::string hex;
            in >> hex;
            char *end = nullptr;
            unsigned long want = strtoul(hex.c_str(), &end, 16);
            ended = true;
            // The checksum covers everything before the end line, including the newline in front
            // of it. It must have eight digits: 0x1a2b is written 00001a2b.
            r.checksum_ok = hex.size() == 8 && *end == 0 && want == crc32(text.data(), line_start);
            continue;
        }
        if (key == "sig" || key == "hash") {
            Entry e;
            std::string data;
            bool ok = parse_entry(in, e, data);
            if (ok && key == "sig")
                ok = parse_hex(data, e.bytes, true);
            if (ok && key == "hash")
                ok = parse_digest(data, e.sha1, e.size);
            std::string why = ok && key == "sig" ? sig_refusal(e.bytes) : "";
            if (!ok || !why.empty()) {
                records_ok = false;
                // A later bad record overwrites this message, so the last one in the file is
                // reported.
                r.error = prefix + " line " + std::to_string(line_no) + ": " +
                          (why.empty() ? "bad record" : why);
                continue;
            }
            (key == "sig" ? r.family.sigs : r.family.hashes).push_back(std::move(e));
            continue;
        }
        if (key == "except") {
            std::string kind, value;
            in >> kind >> value;
            std::array<uint8_t, 20> d{};
            uint64_t size = 0;
            if (kind == "sha1" && parse_digest(value, d, size))
                r.family.except_sha1.push_back({d, size});
            else if (kind == "name" && !value.empty())
                r.family.except_name.push_back(value);
            else
                records_ok = false;
            continue;
        }
        records_ok = false;
        r.error = prefix + " line " + std::to_string(line_no) + ": unknown record";
    }
    if (!ended && r.error.empty())
        r.error = "no checksum";
    // From here on checksum_ok means both that the checksum matched and that no record was
    // refused.
    r.checksum_ok = r.checksum_ok && records_ok;
    // A refused except record, or bytes after the end line, set no message of their own and are
    // reported with this one.
    if (!r.checksum_ok && r.error.empty())
        r.error = "bad checksum";
    return r;
}

Newest find_newest(const std::string &dir, const std::string &prefix, bool need_valid,
                   ParsedFile *parsed) {
    Newest best;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return best;
    while (struct dirent *de = readdir(d)) {
        std::string n = de->d_name;
        // Only the prefix followed by exactly three digits is a candidate.
        if (n.size() != prefix.size() + 3 || n.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string suffix = n.substr(prefix.size());
        if (!isdigit((unsigned char)suffix[0]) || !isdigit((unsigned char)suffix[1]) ||
            !isdigit((unsigned char)suffix[2]))
            continue;
        std::string path = dir + "/" + n;
        struct stat st;
        // stat follows symbolic links, so a link to a regular file is accepted.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        ParsedFile p = parse_pattern_file(path, prefix);
        if (!p.error.empty())
            note_error(n + ": " + p.error);
        if (!p.header_ok || (need_valid && !p.checksum_ok))
            continue;
        // The version in the header decides, not the digits of the name: version 100100 in a file
        // ending 001 beats 99900 in one ending 999. With equal versions the first one readdir
        // gives is kept, and that order is not defined.
        if (best.suffix.empty() || p.family.version > best.version) {
            best.suffix = suffix;
            best.path = path;
            best.version = p.family.version;
            best.valid = p.checksum_ok;
            // Moved last, because the version and the checksum result are still read from p above.
            if (parsed)
                *parsed = std::move(p);
        }
    }
    closedir(d);
    return best;
}

Store::~Store() {
    // Both pointers are still null when the database was never asked for or could not be built.
    if (proto_)
        hs_free_scratch(proto_);
    if (db_)
        hs_free_database(db_);
}

// Linear search in family order, sigs before hashes within a family, and the first match wins. The
// pointer is valid as long as the Store lives.
const Entry *Store::find(const std::string &name) const {
    for (const auto &f : families) {
        for (const auto &e : f.sigs)
            if (e.name == name)
                return &e;
        for (const auto &e : f.hashes)
            if (e.name == name)
                return &e;
    }
    return nullptr;
}

bool Store::database(const hs_database_t *&db, const hs_scratch_t *&proto) const {
    if (sigs.empty())
        return false;
    // Concurrent first callers wait for one build, and its writes are visible to each of them
    // afterwards. A build that returns false also uses up the flag, so later calls return false
    // without trying again.
    std::call_once(once_, [this] {
        if (!load_or_compile(*this, db_, proto_)) {
            if (db_)
                hs_free_database(db_);
            db_ = nullptr;
            proto_ = nullptr;
        }
    });
    db = db_;
    proto = proto_;
    return db_ != nullptr;
}

std::shared_ptr<Store> build_store(std::vector<Family> families,
                                   std::vector<BulwarkEntry> bulwark) {
    static std::atomic<uint64_t> next_id{1};
    auto s = std::make_shared<Store>();
    s->id = next_id.fetch_add(1);
    // The vectors must be in their final place before the loops below take addresses of their
    // elements.
    s->families = std::move(families);
    s->bulwark = std::move(bulwark);
    for (const auto &f : s->families) {
        // The first family with sigs names the cache folder, so its dir must be set before this
        // call.
        if (s->cache_dir.empty() && !f.sigs.empty())
            s->cache_dir = f.dir;
        // The position in this vector is the signature id that evaluate uses to index sigs, so the
        // order must match the database.
        for (const auto &e : f.sigs)
            s->sigs.push_back(&e);
        for (const auto &e : f.hashes) {
            // emplace keeps the entry already there, so for a repeated digest the earlier family
            // wins.
            s->hashes.emplace(e.sha1, &e);
            s->digest_sizes.insert(e.size);
        }
        for (const auto &d : f.except_sha1) {
            s->except_sha1.insert(d);
            // wants_sha1 skips objects whose size is not in this set, so without this an exception
            // could go unnoticed.
            s->digest_sizes.insert(d.second);
        }
        for (const auto &n : f.except_name)
            s->except_name.insert(n);
    }
    // With a repeated digest the earlier entry in bulwark is the one found.
    for (const auto &b : s->bulwark)
        s->bulwark_by_sha1.emplace(b.sha1, &b);
    return s;
}

} // namespace zr

// Returns the full length without the terminator, however much was copied: a 20-character message
// with cap 8 copies 7 characters and returns 20. A null buf just asks for the length.
extern "C" size_t ZRStandin_LastPatternError(char *buf, size_t cap) {
    std::lock_guard<std::mutex> g(zr::g_error_mu);
    if (buf && cap) {
        size_t n = std::min(cap - 1, zr::g_last_error.size());
        memcpy(buf, zr::g_last_error.data(), n);
        buf[n] = 0;
    }
    return zr::g_last_error.size();
}

extern "C" int ZRStandin_WritePatternFile(const char *dir, const char *prefix, uint32_t version,
                                          const char *body) {
    if (!dir || !prefix || !body)
        return -1;
    char head[256];
    snprintf(head, sizeof head, "ZRPTN 1\nfamily %s\nversion %u\n", prefix, version);
    std::string text = std::string(head) + body;
    // The end line must start on a line of its own, and this newline has to be in the text before
    // the checksum is taken, as the parser counts it.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    char end[32];
    snprintf(end, sizeof end, "end %08x\n", zr::crc32(text.data(), text.size()));
    text += end;
    char name[64];
    // Drops the last two digits of the version and keeps the next three: 1234567 gives 345 and 250
    // gives 002. Versions that share these digits share a file name, and the later write replaces
    // the earlier.
    snprintf(name, sizeof name, "%03u", (version / 100) % 1000);
    std::string path = std::string(dir) + "/" + prefix + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return -1;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the condition so that the file is closed even after a short write. It
    // can also report an error in flushing buffered data.
    ok = fclose(f) == 0 && ok;
    return ok ? 0 : -1;
}
