// The encrypted input: the format checked against an independent openssl
// recipe, and every way an input can fail to decrypt.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kvc.h"
#include "kvc_internal.h"
#include "kvx_test_util.h"

namespace {

// The tests encrypt small documents with the project's own tool, rebuild the same bytes with the
// openssl command, and then give kvc intact, damaged and wrongly keyed inputs. Most runs go
// through the kvc helper, which passes the temporary root along so that its pass phrase file is
// used. Failures are told apart by their error text, and in many cases the output file must also
// be absent. One test reads the input chain inside this process instead, so it sets the install
// root and the kvc_use_bio switch itself and puts the switch back at the end.
const char kDoc[] =
    "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n<SystemSetting "
    "name=\"logsPerSec\" value=\"5\"/>\n"
    "<InterfaceConfig interface=\"0\" EnableTCPStatefulInspection=\"true\"/>\n</fset>\n";
// Thirty-two hexadecimal digits, 16 bytes. A fixed salt makes the encrypted file repeatable, which
// the comparison with openssl needs.
const char kSalt[] = "00112233445566778899aabbccddeeff";
const char kPre[] = "can't open preload file - ignored ./preload.hnf\n";

// The program and its root go in front of the caller's options. The run takes place in t.dir, so
// relative input names resolve there and outputs land there.
RunResult kvc(const TempRoot &t, std::vector<std::string> args) {
    args.insert(args.begin(), {KVC_TESTHOST_BIN, t.root});
    return run_prog(args, t.dir);
}

// Collects a shell command's standard output by byte count, so ciphertext with NUL bytes comes
// through whole. A non-zero exit marks the test as failed but still returns what was read.
std::string sh_out(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

TEST(KvcEncryptedInput, MatchesTheOpensslRecipe) {
    TempRoot t;
    write_file(t.path("doc.xml"), kDoc);
    encrypt_file(t, t.path("doc.xml"), t.path("doc.enc"), kSalt);

    // 48 bytes are derived in one go: 32 for the AES-256 key and 16 for the initialisation vector.
    std::string kdf = sh_out(
        "openssl kdf -keylen 48 -kdfopt digest:SHA512 -kdfopt hexpass:" + default_passphrase() +
        " -kdfopt hexsalt:" + kSalt + " -kdfopt iter:1000 PBKDF2");
    std::string hex;
    // openssl prints the bytes as hexadecimal pairs with separators; keeping just the digits
    // leaves 2 * 48 = 96.
    for (char c : kdf)
        if (isxdigit((unsigned char)c))
            hex.push_back(c);
    // This has to stop the test, since substr(64) below throws on a string shorter than 64.
    ASSERT_EQ(hex.size(), 96u) << kdf;
    // The first 64 digits are the key, the other 32 the vector. Given both directly, openssl enc
    // writes bare ciphertext without a salt header, so the header is put together by hand below.
    std::string body = sh_out("openssl enc -aes-256-cbc -K " + hex.substr(0, 64) + " -iv " +
                              hex.substr(64) + " -in '" + t.path("doc.xml") + "'");
    std::string salt_bytes;
    // Digit pair i starts at 2 * i: for i = 10 that is "aa", which becomes the byte 0xaa.
    for (int i = 0; i < 16; i++)
        salt_bytes.push_back((char)strtol(std::string(kSalt + 2 * i, 2).c_str(), nullptr, 16));
    // The file is the 8-byte mark, the 16 salt bytes and then the ciphertext, so the ciphertext
    // starts at offset 24.
    EXPECT_EQ(read_file(t.path("doc.enc")), "Salted__" + salt_bytes + body);

    struct stat st;
    ASSERT_EQ(stat(t.path("doc.enc").c_str(), &st), 0);
    RunResult r = kvc(t, {"-c", "doc.enc"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, std::string(kPre).size()), kPre);
    EXPECT_NE(r.out.find("hash: "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "total subops 1\n");
    EXPECT_TRUE(file_exists(t.path("doc.hnf")));
}

TEST(KvcEncryptedInput, RandomSaltRoundTrip) {
    TempRoot t;
    write_file(t.path("doc.xml"), kDoc);
    encrypt_file(t, t.path("doc.xml"), t.path("a.enc"));
    encrypt_file(t, t.path("doc.xml"), t.path("b.enc"));
    // With no salt given, two encryptions of one document have to differ, and the salt stored in
    // the file is enough to read it back.
    EXPECT_NE(read_file(t.path("a.enc")), read_file(t.path("b.enc")));
    EXPECT_EQ(kvc(t, {"-c", "a.enc"}).rc, 0);
}

TEST(KvcEncryptedInput, WrongPassPhraseFails) {
    TempRoot t;
    write_file(t.path("doc.xml"), kDoc);
    // The other pass phrase is well formed, so the failure comes from decrypting and not from
    // reading the setting. The fixed salt keeps the outcome the same on each run; with a random
    // one, a wrong key would end in valid padding about once in 256 runs.
    write_file(t.path("other.pass"), std::string(64, '7') + "\n", 0600);
    encrypt_file(t, t.path("doc.xml"), t.path("doc.enc"), kSalt, t.path("other.pass"));
    RunResult r = kvc(t, {"-c", "doc.enc"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("Error reading input data:\n"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(t.path("doc.hnf")));
}

TEST(KvcEncryptedInput, TruncatedOrCorruptedCiphertextFails) {
    TempRoot t;
    write_file(t.path("doc.xml"), kDoc);
    encrypt_file(t, t.path("doc.xml"), t.path("doc.enc"), kSalt);
    const std::string enc = read_file(t.path("doc.enc"));
    // CBC decides which message appears. Dropping 16 bytes leaves whole blocks whose last one is
    // not padding, dropping 1 leaves a partial block, and 24 bytes are mark and salt with no
    // ciphertext at all. Changing the last byte garbles the last block and its padding. Offset 30
    // lies in the first ciphertext block (24 to 39): that garbles the first plaintext block and
    // flips one bit in the second while the padding stays valid, so it is the XML parser that
    // objects.
    struct {
        const char *what;
        std::string data;
        const char *err;
    } cases[] = {
        {"one block short", enc.substr(0, enc.size() - 16), "Error reading input data:\n"},
        {"one byte short", enc.substr(0, enc.size() - 1), "Error reading input data:\n"},
        {"header only", enc.substr(0, 24), "Error reading input data:\n"},
        {"last block changed", enc.substr(0, enc.size() - 1) + (char)(enc.back() ^ 0x5a),
         "Error reading input data:\n"},
        {"first block changed", enc.substr(0, 30) + (char)(enc[30] ^ 0x01) + enc.substr(31),
         "error: XML syntax error: "},
    };
    for (const auto &c : cases) {
        write_file(t.path("bad.enc"), c.data);
        RunResult r = kvc(t, {"-c", "bad.enc"});
        EXPECT_EQ(r.rc, 1) << c.what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << r.err;
        // Bad padding shows up only at the end of the input, after earlier blocks have been
        // decrypted, and still no output may be left behind.
        EXPECT_FALSE(file_exists(t.path("bad.hnf"))) << c.what;
    }
}

TEST(KvcEncryptedInput, HeaderFailures) {
    TempRoot t;
    // 18 bytes: the mark is complete, but 10 bytes are too few for the 16-byte salt.
    write_file(t.path("tiny.enc"), "Salted__0123456789");
    write_file(t.path("doc.xml"), kDoc);
    RunResult r = kvc(t, {"-c", "tiny.enc"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "Error reading salt from encrypted input file"
                     "kvc: error setting up bio\n");
    // A plain document is long enough for the header but does not begin with the mark. The first
    // message ends without a newline, so the second follows on the same line.
    r = kvc(t, {"-c", "doc.xml"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "Error reading salt from encrypted input file - invalid magic number"
                     "kvc: error setting up bio\n");
    // -r on an encrypted document: no magic check, the XML is rejected.
    encrypt_file(t, t.path("doc.xml"), t.path("doc.enc"), kSalt);
    r = kvc(t, {"-r", "-c", "doc.enc"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("1: error: XML syntax error: "), std::string::npos) << r.err;
}

TEST(KvcEncryptedInput, PassPhraseFileMustBePrivateAndIsNeverShown) {
    TempRoot t;
    write_file(t.path("doc.xml"), kDoc);
    encrypt_file(t, t.path("doc.xml"), t.path("doc.enc"), kSalt);
    // The mode is changed after encrypting, because the encryption tool reads the same pass phrase
    // file.
    chmod(t.passfile.c_str(), 0644);
    RunResult r = kvc(t, {"-c", "doc.enc"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("Error reading pass phrase file " + t.passfile), std::string::npos)
        << r.err;
    // Half of a pass phrase would already be too much to show, so even its first 16 digits must
    // not appear in the message.
    EXPECT_EQ(r.err.find(default_passphrase().substr(0, 16)), std::string::npos);
    // With the mode private again, the next failure can come only from the content, which is too
    // short.
    chmod(t.passfile.c_str(), 0600);
    write_file(t.passfile, "93d4\n", 0600);
    r = kvc(t, {"-c", "doc.enc"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("expected 64 hexadecimal digits"), std::string::npos) << r.err;
}

} // namespace

namespace {

TEST(KvcEncryptedInput, ErrorsAreReportedByDocumentLinePlainAndEncrypted) {
    TempRoot t;
    const std::string doc = "<fset>\n<SystemSetting name=\"debugMode\" value=\"maybe\"/>\n"
                            "<InterfaceConfig interface=\"0\"/>\n<Bogus/>\n</fset>\n";
    // Both runs must give this same text, so lines are counted in the decrypted document, and
    // neither the salt header nor the block size shifts them.
    const std::string want = "2: error: invalid syntax for bool true/false setting\n"
                             "4: error: unrecognised element\n2 errors during parsing\n";
    write_file(t.path("bad.xml"), doc);
    encrypt_file(t, t.path("bad.xml"), t.path("bad.enc"));
    RunResult plain = kvc(t, {"-r", "-c", "bad.xml"});
    EXPECT_EQ(plain.rc, 1);
    EXPECT_EQ(plain.err, want);
    RunResult enc = kvc(t, {"-c", "bad.enc"});
    EXPECT_EQ(enc.rc, 1);
    EXPECT_EQ(enc.err, want);
    EXPECT_FALSE(file_exists(t.path("bad.hnf")));
}

TEST(KvcPlainInput, EveryByteReachesTheReader) {
    TempRoot t;
    // A NUL byte inside a line must not hide the rest of that line.
    write_file(t.path("nul.xml"),
               std::string("<fset>\n<SystemSetting name=\"logsPerSec\" value=\"5\"/>\0<Bogus/>\n"
                           "<InterfaceConfig interface=\"0\"/>\n</fset>\n",
                           102));
    RunResult r = kvc(t, {"-r", "-c", "nul.xml"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("2: error: XML syntax error: "), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(t.path("nul.hnf")));
}

TEST(KvcEncryptTool, RefusesBadArguments) {
    TempRoot t;
    write_file(t.path("doc.xml"), kDoc);
    mkdir(t.path("folder").c_str(), 0700);
    // The first salt has the right length of 32, but "+f" is something a strtol-style conversion
    // would accept as a number, so each character has to be checked. The later rows cover a short
    // salt, a missing output name, a folder as input and a document in place of the pass phrase
    // file.
    struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"-p", t.passfile, "-S", "0011223344556677889900aabbccdd+f", t.path("doc.xml"),
          t.path("o")},
         "usage: "},
        {{"-p", t.passfile, "-S", "00112233", t.path("doc.xml"), t.path("o")}, "usage: "},
        {{"-p", t.passfile, t.path("doc.xml")}, "usage: "},
        {{"-p", t.passfile, t.path("folder"), t.path("o")}, "can't read "},
        {{"-p", t.path("doc.xml"), t.path("doc.xml"), t.path("o")}, "pass phrase file "},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {KVC_ENCRYPT_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_prog(argv, t.dir);
        EXPECT_EQ(r.rc, 1) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(t.path("o"))) << c.err;
    }
}

// Reads the whole chain as the reader does: pieces of at most 1023 bytes,
// each ending at a line end unless it filled the buffer or ended the input.
std::string read_lines(BIO *in) {
    std::string all;
    char buf[1024];
    int n;
    while ((n = BIO_gets(in, buf, sizeof buf)) > 0) {
        // BIO_gets keeps one of the 1024 bytes for the terminating NUL.
        EXPECT_LE(n, 1023);
        // The length comes from the return value, because the documents contain NUL bytes at which
        // strlen would stop.
        std::string piece(buf, (size_t)n);
        size_t nl = piece.find('\n');
        EXPECT_TRUE(nl == std::string::npos || nl == piece.size() - 1) << piece;
        all += piece;
    }
    // Zero is the plain end of input; a negative value would be a read failure that also ends the
    // loop.
    EXPECT_EQ(n, 0);
    return all;
}

TEST(KvcInputChain, GivesEveryByteOfTheDocumentByLines) {
    TempRoot t;
    kvc_set_install_root(t.root.c_str());
    // The sizes sit around the 1023-byte piece: 5000 needs several pieces, 1023 fills one and
    // leaves its newline for the next, and 1022 plus the newline fills one exactly. The last
    // document has NUL bytes inside lines and then 12293 more with no newline at the end.
    const std::string docs[] = {
        "",
        "<fset/>",
        "<fset>\n" + std::string(5000, 'x') + "\n\n" + std::string(1023, 'y') + "\n" +
            std::string(1022, 'z') + "\n</fset>",
        std::string("a\0b\nc\0\0\n", 8) + std::string(4096 * 3 + 5, '\0'),
    };
    for (const std::string &doc : docs) {
        write_file(t.path("doc.xml"), doc);
        encrypt_file(t, t.path("doc.xml"), t.path("doc.enc"), kSalt);
        for (int use_bio : {1, 0}) {
            // The switch must be set before kvc_crypto_setup builds the chain: 1 for the encrypted
            // file, 0 for the plain one.
            kvc_use_bio = use_bio;
            FILE *fp = fopen(t.path(use_bio ? "doc.enc" : "doc.xml").c_str(), "rb");
            ASSERT_NE(fp, nullptr);
            BIO *in = kvc_crypto_setup(fp);
            ASSERT_NE(in, nullptr);
            EXPECT_EQ(read_lines(in), doc) << doc.size() << " bio=" << use_bio;
            if (use_bio) {
                // The cipher status is known only once the last block has been processed, so it is
                // asked for after reading to the end.
                EXPECT_EQ(BIO_get_cipher_status(BIO_find_type(in, BIO_TYPE_CIPHER)), 1);
            }
            // The chain reads from fp, so it is taken down before the file is closed.
            kvc_crypto_cleanup(in);
            fclose(fp);
        }
    }
    // The switch is global to the process; tests that run later must not inherit the 0 of the last
    // pass.
    kvc_use_bio = 1;
}

} // namespace

namespace {

// The programs of the build tree use the build tree's copy of the pass
// phrase with no option; the programs built for installation read the
// installed setting, which a test never creates.
TEST(KvcPassPhraseSetting, BuildTreeProgramsReadTheBuildCopy) {
    TempRoot t;
    write_file(t.path("doc.xml"), kDoc);
    RunResult e = run_prog({KVC_ENCRYPT_BIN, "doc.xml", "doc.enc"}, t.dir);
    ASSERT_EQ(e.rc, 0) << e.err;
    RunResult r = run_prog({KVC_BIN, "-c", "doc.enc", "-o", "doc.hnf"}, t.dir);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "total subops 1\n");
    EXPECT_TRUE(file_exists(t.path("doc.hnf")));

    struct stat st;
    // The two failures below depend on no pass phrase being installed on this machine, so a
    // setting found there stops the test with a clear message.
    ASSERT_NE(stat(KVC_PASS_REL, &st), 0) << "an installed setting exists at " << KVC_PASS_REL;
    r = run_prog({KVC_INSTALLED_BIN, "-c", "doc.enc", "-o", "other.hnf"}, t.dir);
    EXPECT_EQ(r.rc, 1);
    // rfind with position 0 returns 0 exactly when the text starts with this message.
    EXPECT_EQ(r.err.rfind(std::string("Error reading pass phrase file ") + KVC_PASS_REL + ": ", 0),
              0u)
        << r.err;
    e = run_prog({KVC_ENCRYPT_INSTALLED_BIN, "doc.xml", "again.enc"}, t.dir);
    EXPECT_NE(e.rc, 0);
    EXPECT_NE(e.err.find(KVC_PASS_REL), std::string::npos) << e.err;
    EXPECT_FALSE(file_exists(t.path("other.hnf")));
    EXPECT_FALSE(file_exists(t.path("again.enc")));
}

} // namespace

namespace {

// The example rule document of the folder compiles with only the
// instruction count on standard error, plain and encrypted with the build
// tree's setting.
TEST(KvcExamples, RuleDocumentCompilesCleanly) {
    TempRoot t;
    const std::string doc = std::string(KVX_EXAMPLES_DIR) + "/rules.xml";
    RunResult r = run_prog({KVC_BIN, "-r", "-c", doc, "-o", "plain.hnf"}, t.dir);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "total subops 1\n");
    RunResult e = run_prog({KVC_ENCRYPT_BIN, doc, "rules.enc"}, t.dir);
    ASSERT_EQ(e.rc, 0) << e.err;
    // Without -o the output is named after rules.enc, which gives rules.hnf in the temporary
    // folder.
    r = run_prog({KVC_BIN, "-c", "rules.enc"}, t.dir);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "total subops 1\n");
    EXPECT_EQ(read_file(t.path("rules.hnf")), read_file(t.path("plain.hnf")));
    // The size bound keeps two equal but nearly empty files from passing the comparison above.
    EXPECT_GT(read_file(t.path("rules.hnf")).size(), 4352u);
}

} // namespace
