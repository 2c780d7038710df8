// The compiled file through kvc: written in place of its output path only
// when whole, and read back as the preload file of a later compile.
#include "aut_walk.h"
#include "cfg_assemble.h"
#include "cfg_fixture.h"
#include "cfg_output.h"
#include "cfg_preload.h"
#include "kvc.h"
#include "kvx_file.h"
#include "kvx_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <dirent.h>
#include <openssl/sha.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <set>

namespace {

// Has a single packet filter, with id 1, and defines no application types; the tests below rely on
// both.
const char kDoc[] = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n<InterfaceConfig "
                    "interface=\"0\"/>\n<PacketEngine>\n<PacketFilter "
                    "id=\"1\" filterAction=\"4\"/>\n"
                    "</PacketEngine>\n</fset>\n";

std::vector<uint8_t> bytes_of(const std::string &s) {
    return {s.begin(), s.end()};
}
std::string text_of(const std::vector<uint8_t> &b) {
    return {b.begin(), b.end()};
}

// Hidden names are included, so a leftover temporary file would show up. A directory that can't be
// opened gives an empty set.
std::set<std::string> entries(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (d != nullptr) {
        dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    return names;
}

// Replaces the digest of "hash: 1234abcd" by a mark.
std::string mask_hash(std::string out) {
    // The 15 characters are "hash: " (6), the digest (8) and one more for the line end. Shorter
    // text is returned unchanged, so a cut-off digest fails the caller's comparison instead of
    // being masked.
    size_t at = out.find("hash: ");
    if (at != std::string::npos && out.size() >= at + 15)
        out.replace(at + 6, 8, "*");
    return out;
}

// A file compiled by the real kvc from kDoc.
std::vector<uint8_t> compiled_by_kvc(const TempRoot &t) {
    write_file(t.path("rules.xml"), kDoc);
    // The document is named without a folder and no preload file exists yet, which is why the
    // expected output mentions ./preload.hnf.
    RunResult r = run_prog({KVC_BIN, "-r", "-c", "rules.xml"}, t.dir);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(mask_hash(r.out), "can't open preload file - ignored ./preload.hnf\nhash: *\n");
    EXPECT_EQ(r.err, "total subops 1\n");
    return bytes_of(read_file(t.path("rules.hnf")));
}

TEST(KvcOutput, CompiledFileReadsBack) {
    TempRoot t;
    auto file = compiled_by_kvc(t);
    // The header of a compiled document: revision, zero, version 12.6.0.5381,
    // zero; then the digest, a zero mini length, and mark 1 after the record.
    const uint8_t head[28] = {0, 0, 0x13, 0xc4, 0, 0, 0, 0, 0,    0,    0, 12, 0, 0,
                              0, 6, 0,    0,    0, 0, 0, 0, 0x15, 0x05, 0, 0,  0, 0};
    // An assertion that stops the test, because the fixed offsets read below reach up to byte
    // 4351.
    ASSERT_GT(file.size(), 4352u);
    // Numbers are stored with the high byte first: 0x13c4 is revision 5060 and 0x1505 is build
    // 5381. The 20 digest bytes at 28 to 47 are not compared, and the mini length follows at 48.
    EXPECT_EQ(memcmp(file.data(), head, sizeof head), 0);
    EXPECT_EQ(kvx_get32(file.data() + 48), 0u);
    EXPECT_EQ(kvx_get32(file.data() + 4344), 0xACFEEDACu);
    EXPECT_EQ(kvx_get32(file.data() + 4348), 1u);
    EXPECT_EQ(kvx_get32(file.data() + file.size() - 4), 0xACFEEDACu);
    // The reader works on a copy and prepares its pointer fields for kvx_getptr, so the pointers
    // taken below point into img and are valid only while it lives.
    Image img(file);
    ASSERT_EQ(kvx_read_filters(img.size, img.p), 0);
    const uint8_t *pk = kvx_getptr(img.p + 4320);
    // One packet filter of the document among the built-in ones.
    const uint32_t nfilters = kvx_get32(pk + 24);
    std::vector<uint32_t> own;
    for (uint32_t i = 0; i < nfilters; i++) {
        // Filter records are 144 bytes apart, with the id at offset 4 and flags at offset 130. Bit
        // 0x0008 tells the built-in filters from those of the document.
        const uint8_t *f = kvx_getptr(pk + 16) + 144 * i;
        if (!(kvx_get16(f + 130) & 0x0008))
            own.push_back(kvx_get32(f + 4));
    }
    EXPECT_EQ(own, std::vector<uint32_t>{1});
    EXPECT_GT(nfilters, 1u);
    struct stat st;
    ASSERT_EQ(stat(t.path("rules.hnf").c_str(), &st), 0);
    // The mode a file created by the compile itself would get.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    EXPECT_EQ(entries(t.dir).count("rules.hnf"), 1u);
}

// Three writes to try the output path: one that fails midway and must leave the old contents, one
// that succeeds and replaces them, and one into a folder that does not exist.
TEST(KvcOutput, ReplacesOnlyAWholeFile) {
    TempRoot t;
    std::string out = t.path("out.hnf");
    write_file(out, "old");
    {
        ConfigPtr bad = make_rich_config();
        // A negative count makes the writer itself return an error, as opposed to a failure to
        // open the output.
        bad->logpolicy_count = -1;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(kvx_write_output(bad.get(), out.c_str()), -1);
        ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        // The message names the output, not the temporary file.
        EXPECT_EQ(err,
                  "section 4: negative count -1\nkvx_write_filters failed, deleting " + out + "\n");
        EXPECT_EQ(read_file(out), "old");
        // Comparing the whole directory shows that no temporary file stays behind after the
        // failure.
        EXPECT_EQ(entries(t.dir), (std::set<std::string>{"out.hnf", "root"}));
    }
    {
        ::testing::internal::CaptureStdout();
        // The temporary ConfigPtr lives until the end of the full expression, so the raw pointer
        // stays valid during the call.
        EXPECT_EQ(kvx_write_output(make_rich_config().get(), out.c_str()), 0);
        ::testing::internal::GetCapturedStdout();
        Image img(bytes_of(read_file(out)));
        EXPECT_EQ(kvx_read_filters(img.size, img.p), 0);
        EXPECT_EQ(entries(t.dir), (std::set<std::string>{"out.hnf", "root"}));
    }
    {
        std::string missing = t.path("no/such/out.hnf");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(kvx_write_output(make_rich_config().get(), missing.c_str()), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "can't open " + missing + " for writing: No such file or directory\n");
    }
}

// Edits the plain contents of a stored file and gives it a valid digest,
// as a compiler of another build would have written it.
std::vector<uint8_t> reforged(std::vector<uint8_t> file,
                              void (*edit)(std::vector<uint8_t> &, size_t)) {
    // The offsets are taken from a copy the reader has processed, since the stored file holds a
    // mini length of 0.
    Image img(file);
    EXPECT_EQ(kvx_read_filters(img.size, img.p), 0);
    size_t rules = (size_t)(kvx_getptr(img.p + 4328) - img.p);
    size_t after6 = (size_t)(kvx_getptr(img.p + 4320) - img.p) + 144 + 8;
    size_t mini = kvx_get32(img.p + 48);
    // The order matters: the edit and the digest both need plain bytes, and scrambling comes last
    // to restore the stored form.
    unscramble_body(file);
    edit(file, mini);
    // The digest covers the bytes before the rule table, then those from 152 bytes past the start
    // of the packet table up to the closing mark. An edit between these two ranges would not
    // change it.
    std::vector<uint8_t> hashed(file.begin(), file.begin() + (long)rules);
    // Clears the 20 digest bytes and the 4 bytes of the mini length, offsets 28 to 51, in the
    // hashed copy only. SHA1 then writes 20 bytes into file, so the mini length stored there is
    // untouched.
    memset(&hashed[28], 0, 24);
    hashed.insert(hashed.end(), file.begin() + (long)after6, file.end() - 4);
    SHA1(hashed.data(), hashed.size(), &file[28]);
    scramble_body(file);
    return file;
}

// edit runs before the digest is renewed, so its change looks genuine; damage runs afterwards and
// leaves the digest as it was. used says whether the sizes line is expected, and err is what comes
// before the usual closing line on stderr.
struct PreloadCase {
    const char *what;
    void (*edit)(std::vector<uint8_t> &, size_t mini); // plain bytes, then a new digest
    void (*damage)(std::vector<uint8_t> &);            // stored bytes
    int rc;
    bool used;
    std::string err;
};

TEST(KvcPreload, EarlierFileSeedsTheCompile) {
    TempRoot t;
    auto file = compiled_by_kvc(t);
    auto nothing = [](std::vector<uint8_t> &, size_t) {};
    auto keep = [](std::vector<uint8_t> &) {};
    // A different build number gives a warning but the file is still used, while a different minor
    // version gives the same warning and the file is ignored. Ignored files do not fail the
    // compile: only the bad mini mark expects exit code 1.
    const PreloadCase cases[] = {
        {"valid", nothing, keep, 0, true, ""},
        {"other build", [](std::vector<uint8_t> &f, size_t) { set_be32(&f[20], 5382); }, keep, 0,
         true, "revision missmatch info=12.6.0.5382:rev=5060 expecting=12.6.0.5381:rev=5060\n"},
        {"other version", [](std::vector<uint8_t> &f, size_t) { set_be32(&f[12], 5); }, keep, 0,
         false, "revision missmatch info=12.5.0.5381:rev=5060 expecting=12.6.0.5381:rev=5060\n"},
        {"corrupt", nothing, [](std::vector<uint8_t> &f) { f[5000] ^= 1; }, 0, false,
         "corrupted preload file - ignored\n"},
        {"bad tail", nothing, [](std::vector<uint8_t> &f) { f.back() ^= 1; }, 0, false,
         "bad trailing magic acfeedad, corrupt blob\n"},
        {"short", nothing,
         [](std::vector<uint8_t> &f) {
             // A correct closing mark is put back after the cut, so the file is refused for its
             // length and not for its tail. The later case cut to 100 bytes lacks the mark, but
             // its version message is expected first.
             f.resize(100);
             f.insert(f.end(), {0xAC, 0xFE, 0xED, 0xAC});
         },
         0, false, "corrupted preload file - ignored\n"},
        {"no header", nothing, [](std::vector<uint8_t> &f) { f.resize(20); }, 0, false,
         "corrupted preload file - ignored\n"},
        {"short, other version", [](std::vector<uint8_t> &f, size_t) { set_be32(&f[12], 5); },
         [](std::vector<uint8_t> &f) { f.resize(100); }, 0, false,
         "revision missmatch info=12.5.0.5381:rev=5060 expecting=12.6.0.5381:rev=5060\n"},
        {"bad mini magic", [](std::vector<uint8_t> &f, size_t mini) { f[mini - 1] ^= 1; }, keep, 1,
         true, "bad trailing mini magic acfeedad, corrupt blob\n"},
    };
    // Needed for the mini size in the expected line, which the stored bytes do not hold.
    Image plain(file);
    ASSERT_EQ(kvx_read_filters(plain.size, plain.p), 0);
    const std::string sizes = "config size " + std::to_string(file.size()) + " mini size " +
                              std::to_string(kvx_get32(plain.p + 48)) + "\n";
    // The document sits in a subfolder while kvc runs in its parent, which shows that the preload
    // file is looked up beside the document and not in the working directory.
    mkdir(t.path("d").c_str(), 0700);
    write_file(t.path("d/doc.xml"), kDoc);
    for (const PreloadCase &c : cases) {
        // A case without an edit uses the compiled bytes exactly as kvc wrote them and skips
        // reforged.
        auto pre = c.edit == nothing ? file : reforged(file, c.edit);
        c.damage(pre);
        write_file(t.path("d/preload.hnf"), text_of(pre));
        RunResult r = run_prog({KVC_BIN, "-r", "-c", "d/doc.xml"}, t.dir);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        // The two parts vary independently: a bad mini mark prints the sizes and then fails, so no
        // hash line follows.
        EXPECT_EQ(mask_hash(r.out), std::string(c.used ? sizes : "") + (c.rc ? "" : "hash: *\n"))
            << c.what;
        EXPECT_EQ(r.err, c.err + (c.rc ? "" : "total subops 1\n")) << c.what;
    }
}

// The expected message has one slash between the folder and the file name although the folder
// already ends in one.
TEST(KvcPreload, FolderEndingInSlashGetsNoSecond) {
    TempRoot t;
    kvx_topcfg top{};
    kvx_pinfo *P = test_state();
    kvx_reader_reset(P, &top);
    std::string dir = t.dir + "/";
    ::testing::internal::CaptureStdout();
    kvx_preload(P, dir.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "can't open preload file - ignored " + t.dir + "/preload.hnf\n");
    // top is a local variable, so the reader state is reset to null before it goes out of scope.
    kvx_reader_reset(P, nullptr);
}

// The full example document: every element kind compiles, the file reads
// back, the same document gives the same bytes, and the file seeds a second
// compile with its application types.
TEST(KvcWholeCompile, FullDocumentReadsBackAndSeedsASecondCompile) {
    TempRoot t;
    write_file(t.path("full.xml"), read_file(std::string(KVX_EXAMPLES_DIR) + "/full.xml"));
    RunResult r = run_prog({KVC_BIN, "-r", "-c", "full.xml"}, t.dir);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
    // The leading line break makes each text match only at the start of a line.
    for (const char *line :
         {"\ntag 0: rules=", "\ntag 1: rules=", "\ntag 2: rules=", "\ntotal subops ",
          "\nnote: bypass rule 2 will be handled by micro packet filter as "
          "port bypass\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    const std::string first = read_file(t.path("full.hnf"));
    // Moving the first result away means the second compile has to create full.hnf anew; otherwise
    // a compile that wrote nothing could pass the comparison.
    std::rename(t.path("full.hnf").c_str(), t.path("first.hnf").c_str());
    r = run_prog({KVC_BIN, "-r", "-c", "full.xml"}, t.dir);
    ASSERT_EQ(r.rc, 0) << r.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
    EXPECT_TRUE(read_file(t.path("full.hnf")) == first) << "the same document, other bytes";

    Image img(bytes_of(first));
    ASSERT_EQ(kvx_read_filters(img.size, img.p), 0);
    // Stored records have the layout of the host structs, so offsetof gives the position of a
    // field in the image. The numbers must still be read with kvx_get32 or kvx_get16 for their
    // byte order.
    const uint8_t *rt = kvx_getptr(img.p + offsetof(kvx_topcfg, rules));
    auto word = [&](size_t off) { return kvx_get32(rt + off); };
    EXPECT_EQ(word(offsetof(kvx_ruletab, ndesc)), 3u); // tags 0 (rule), 1 (bwd), 2 (uri)
    for (int tag = 0; tag < 3; tag++)
        EXPECT_GT(word(offsetof(kvx_ruletab, desc) + sizeof(kvx_patdesc) * tag +
                       offsetof(kvx_patdesc, nstates)),
                  1u)
            << tag;
    EXPECT_EQ(word(offsetof(kvx_ruletab, napprecs)), 4u); // web, dns, its dynamic port, ssl
    // One rule of event 1, the closing rule of event 3.
    ASSERT_EQ(word(offsetof(kvx_ruletab, neventrules)), 2u);
    // Event rules are 32 bytes long with the event number at offset 4, so the second rule's number
    // is at 32 + 4.
    const uint8_t *ev = kvx_getptr(rt + offsetof(kvx_ruletab, eventrules));
    EXPECT_EQ(kvx_get32(ev + 4), 1u);
    EXPECT_EQ(kvx_get32(ev + 32 + 4), 3u);
    EXPECT_EQ(kvx_get16(rt + offsetof(kvx_ruletab, npairs)), 1u);
    const uint8_t *pairs = kvx_getptr(rt + offsetof(kvx_ruletab, pairs));
    EXPECT_TRUE(kvx_get32(pairs) == 1 && kvx_get32(pairs + 4) == 0);
    // The ssh bypass went into the micro table: bit 22 of entry 0's TCP map.
    const uint8_t *micro = kvx_getptr(img.p + offsetof(kvx_topcfg, micro_dir1));
    EXPECT_EQ(kvx_get32(micro + offsetof(kvx_microtab, tcp)) >> 22 & 1, 1u);
    // Tag 0's tables, walked as the driver would, find each pattern where
    // its fixed bytes end in the text (in either case).
    const std::string text = "xx get / Host: 1 and X";
    aut_walker walker(rt + offsetof(kvx_ruletab, desc), true);
    std::vector<aut_match> found;
    walker.scan(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &found);
    const uint8_t *match =
        kvx_getptr(rt + offsetof(kvx_ruletab, desc) + offsetof(kvx_patdesc, match));
    const uint8_t *pool = kvx_getptr(rt + offsetof(kvx_ruletab, strpool));
    std::set<std::string> seen;
    for (const aut_match &m : found) {
        const uint8_t *rec = match + 32 * m.record;
        // Byte 3 is the pattern's length; bytes 16 and 17 are what to leave off at its front and
        // back. A length of 8 with 2 and 1 left off would give 5 fixed bytes, starting 2 bytes
        // into the pooled pattern.
        size_t n = rec[3] - rec[16] - rec[17];
        std::string fixed(reinterpret_cast<const char *>(pool + kvx_get32(rec + 4) + rec[16]), n);
        // Keeps the comparison from starting before the text. For "GET /" the match ends at 8 and
        // n is 5, so the bytes compared start at offset 3, the "g".
        ASSERT_GE(m.end, n);
        EXPECT_EQ(strncasecmp(text.data() + m.end - n, fixed.data(), n), 0) << fixed;
        seen.insert(fixed);
    }
    // seen is a set, so a pattern that matches at several places counts once. A missing or an
    // extra pattern fails the comparison.
    EXPECT_EQ(seen, (std::set<std::string>{"GET /", "Host: ", "X"}));
    // The lexer type's symbolic jumps are resolved.
    const uint8_t *lex = kvx_getptr(rt + offsetof(kvx_ruletab, lexops));
    // Entries are 8 bytes with the opcode first; 35 is the symbolic jump, which must not survive
    // into a compiled file.
    for (uint32_t i = 0; i < word(offsetof(kvx_ruletab, nlexops)); i++)
        EXPECT_NE(kvx_get32(lex + 8 * i), 35u) << i;

    // Beside a second document as its preload file.
    mkdir(t.path("second").c_str(), 0700);
    write_file(t.path("second/preload.hnf"), first);
    write_file(t.path("second/doc.xml"), kDoc);
    r = run_prog({KVC_BIN, "-r", "-c", "second/doc.xml"}, t.dir);
    ASSERT_EQ(r.rc, 0) << r.err;
    // rfind with position 0 tests whether the output begins with this text; the mini size after it
    // is left open.
    EXPECT_EQ(r.out.rfind("config size " + std::to_string(first.size()) + " mini size ", 0), 0u)
        << r.out;
    Image second(bytes_of(read_file(t.path("second/doc.hnf"))));
    ASSERT_EQ(kvx_read_filters(second.size, second.p), 0);
    const uint8_t *rt2 = kvx_getptr(second.p + offsetof(kvx_topcfg, rules));
    const uint32_t n = kvx_get32(rt2 + offsetof(kvx_ruletab, napprecs));
    // The second document defines no application types, so all four must come from the preload
    // file. The check stops the test on a mismatch because n sets the length compared below.
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(kvx_get32(rt2 + offsetof(kvx_ruletab, ntypes)), word(offsetof(kvx_ruletab, ntypes)));
    EXPECT_EQ(memcmp(kvx_getptr(rt2 + offsetof(kvx_ruletab, apprecs)),
                     kvx_getptr(rt + offsetof(kvx_ruletab, apprecs)), n * sizeof(kvx_apptype)),
              0);
}

// The checks that run after the error count (here on code a preload file
// brought) fail the compile before any file is written.
TEST(KvcPreload, ChecksAfterTheErrorCountWriteNoFile) {
    struct Case {
        const char *what;
        void (*edit)(kvx_topcfg *);
        const char *err;
    };
    const Case cases[] = {
        {"undefined opcode", [](kvx_topcfg *c) { c->rules->insns[1].op = 0xF0; },
         ": error: internal consistency error on opcode 240\n"},
        {"label jump without its label", [](kvx_topcfg *c) { c->rules->insns[1].op = 0x42; },
         ": error: internal symbol fixup error\n"},
        {"symbolic lexer jump without its label",
         [](kvx_topcfg *c) {
             // Opcode 0x40 replaces the fixture's 66 (0x42), a label jump that would already fail
             // as in the case above. That leaves the lexer entry, whose label 99 is not defined,
             // as the cause of the error.
             c->rules->insns[1].op = 0x40;
             c->rules->lexops[0] = kvx_lexop{35, 99};
         },
         ": error: internal symbol fixup error\n"},
    };
    for (const Case &c : cases) {
        TempRoot t;
        ::testing::internal::CaptureStdout();
        ConfigPtr rich = make_rich_config();
        c.edit(rich.get());
        // write_to_bytes takes over the configuration, so rich is null from here on.
        auto file = write_to_bytes(std::move(rich));
        ::testing::internal::GetCapturedStdout();
        write_file(t.path("preload.hnf"), text_of(file));
        write_file(t.path("doc.xml"), kDoc);
        RunResult r = run_prog({KVC_BIN, "-r", "-c", "doc.xml"}, t.dir);
        EXPECT_EQ(r.rc, 1) << c.what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << r.err;
        EXPECT_EQ(r.out.find("hash: "), std::string::npos) << c.what << r.out;
        // With no doc.hnf in the list, the failed compile left neither an output nor a temporary
        // file.
        EXPECT_EQ(entries(t.dir), (std::set<std::string>{"doc.xml", "preload.hnf", "root"}))
            << c.what;
    }
}

TEST(KvcPreload, DefinitionsCarryOver) {
    TempRoot t;
    ::testing::internal::CaptureStdout();
    ConfigPtr rich = make_rich_config();
    // A compiled file holds resolved jumps only.
    rich->rules->insns[1].op = 0x40;
    auto file = write_to_bytes(std::move(rich));
    ::testing::internal::GetCapturedStdout();
    write_file(t.path("preload.hnf"), text_of(file));
    // The memory BIO reads kDoc in place without copying it, which works because the array is
    // static.
    BIO *b = BIO_new_mem_buf(kDoc, (int)strlen(kDoc));
    kvx_topcfg top{};
    ::testing::internal::CaptureStdout();
    // Runs the parser in this process instead of starting kvc, so the merged tables can be
    // inspected as host structs.
    parsefilters(t.dir.c_str(), b, &top);
    std::string out = ::testing::internal::GetCapturedStdout();
    BIO_free(b);
    EXPECT_EQ(out.rfind("config size " + std::to_string(file.size()) + " mini size ", 0), 0u);
    const kvx_ruletab *rt = top.rules;
    // The counts from here on are those of make_rich_config; the document adds nothing to these
    // tables.
    EXPECT_EQ(rt->ntypes, 2);
    ASSERT_EQ(rt->napprecs, 2);
    EXPECT_EQ(rt->apprecs[1].lowport, 80u);
    EXPECT_EQ(rt->apprecs[1].type, 1);
    ASSERT_EQ(rt->ninsns, 3);
    EXPECT_EQ(rt->insns[1].op, 0x40);
    EXPECT_EQ(rt->nregexes, 1);
    EXPECT_EQ(rt->nbytesets, 1);
    EXPECT_EQ(rt->nstrs, 1);
    EXPECT_EQ(rt->nlexops, 1);
    // Length 5 includes the zero byte after the four that the fixture copied in.
    ASSERT_EQ(rt->strpool_len, 5);
    EXPECT_EQ(memcmp(rt->strpool,
                     "\x1c"
                     "abc",
                     4),
              0);
    kvx_config_free(&top);
}

} // namespace
