// Content manager: file round trips, the stored format against the openssl
// tool, key handling and the failure paths that must leave files alone.
#include "content_mgr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <string>

#include "test_support.h"

namespace {

// Writes two lowercase digits per byte, high nibble first, so the bytes 0x0a 0xf3 give "0af3".
// Both the openssl command line and the key file text are built from this form.
std::string Hex(const unsigned char *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Tests share one ContentMgr through GetInstance, so the key is state that outlives a test. SetUp
// installs a fresh random key and IV and TearDown clears them; m_key and m_iv keep copies so a
// test can restore the key or hand it to openssl.
class ContentMgrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(RAND_bytes(m_key, sizeof m_key), 1);
        ASSERT_EQ(RAND_bytes(m_iv, sizeof m_iv), 1);
        Mgr()->SetContentKey(m_key, m_iv);
    }
    void TearDown() override { Mgr()->ClearContentKey(); }
    static ContentMgr *Mgr() { return ContentMgr::GetInstance(); }

    unsigned char m_key[ContentMgr::KEY_SIZE];
    unsigned char m_iv[ContentMgr::IV_SIZE];
    TempDir m_dir;
};

// The letters step by 7 modulo 26, giving "ahovc..." and repeating after 26 characters. The text
// depends on n alone, so a test can call it again to get the expected value.
std::string Pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += (char)('a' + (i * 7) % 26);
    return s;
}

TEST_F(ContentMgrTest, FileRoundTripKeepsBytesAndLength) {
    // The sizes sit around the 16-byte AES block: empty, a partial block, exactly one block, one
    // byte over, and 4097 = 256 * 16 + 1 for a long input with a one-byte tail.
    for (size_t size : {0, 1, 15, 16, 17, 31, 4097}) {
        SCOPED_TRACE(size);
        std::string plain = Pattern(size);
        WriteText("plain", plain);
        ASSERT_TRUE(Mgr()->EncryptFile("plain", "cipher"));
        std::string cipher = ReadText("cipher");
        EXPECT_EQ(cipher.size(), plain.size());
        // Short texts are left out because they may encrypt to themselves by chance: one byte does
        // so for about 1 key in 256, and the empty text does so each time.
        if (size >= 16) {
            EXPECT_NE(cipher, plain);
        }
        ASSERT_TRUE(Mgr()->DecryptFile("cipher", "back"));
        EXPECT_EQ(ReadText("back"), plain);

        unsigned char *buf = nullptr;
        // Starts at -1 so that the empty case shows the call really stored 0.
        int len = -1;
        ASSERT_TRUE(Mgr()->DecryptFileToBuffer("cipher", &buf, &len));
        EXPECT_EQ(std::string((char *)buf, len), plain);
        // The buffer belongs to the caller and is released with free.
        free(buf);
    }
}

// Both calls must start from the same counter block. If the manager carried the counter on from
// one file to the next, c2 would differ from c1.
TEST_F(ContentMgrTest, SameTextGivesSameCipherText) {
    WriteText("plain", Pattern(100));
    ASSERT_TRUE(Mgr()->EncryptFile("plain", "c1"));
    ASSERT_TRUE(Mgr()->EncryptFile("plain", "c2"));
    EXPECT_EQ(ReadText("c1"), ReadText("c2"));
}

// The stored form is plain AES-256-CTR from counter block IV[0..11]||00000002,
// so an installer can make fixtures with the openssl tool alone.
TEST_F(ContentMgrTest, CipherTextEqualsOpensslCtr) {
    // 1000 + 5 characters make 1005 bytes, which is 62 full blocks and 13 bytes more, so the
    // comparison also covers an unpadded last block.
    std::string plain = Pattern(1000) + "<x/>\n";
    WriteText("plain", plain);
    ASSERT_TRUE(Mgr()->EncryptFile("plain", "ours"));
    // openssl takes a 16-byte counter block: 12 IV bytes give 24 digits and "00000002" the other
    // 8. The rest of m_iv plays no part in the stored form.
    std::string cmd = std::string(OPENSSL_EXECUTABLE) + " enc -aes-256-ctr -K " + Hex(m_key, 32) +
                      " -iv " + Hex(m_iv, 12) + "00000002 -in plain -out theirs";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(ReadText("ours"), ReadText("theirs"));
}

TEST_F(ContentMgrTest, WrongKeyDecryptsToOtherBytes) {
    std::string plain = "<root><p platform=\"1\"/></root>";
    WriteText("plain", plain);
    ASSERT_TRUE(Mgr()->EncryptFile("plain", "cipher"));
    unsigned char other[ContentMgr::KEY_SIZE];
    ASSERT_EQ(RAND_bytes(other, sizeof other), 1);
    // The IV stays the same, so the key is the one thing that differs from the encryption.
    Mgr()->SetContentKey(other, m_iv);
    unsigned char *buf = nullptr;
    int len = 0;
    // Counter mode has no padding or check value to fail on, so a wrong key still returns true
    // with the right length. Success here does not tell a caller that the key was the right one.
    ASSERT_TRUE(Mgr()->DecryptFileToBuffer("cipher", &buf, &len));
    ASSERT_EQ(len, (int)plain.size());
    EXPECT_NE(std::string((char *)buf, len), plain);
    free(buf);
}

// An empty file is a success, not an error: the length is 0, yet the buffer is non-null and still
// has to be freed.
TEST_F(ContentMgrTest, EmptyFileDecryptsToNothing) {
    WriteText("empty", "");
    unsigned char *buf = nullptr;
    int len = -1;
    ASSERT_TRUE(Mgr()->DecryptFileToBuffer("empty", &buf, &len));
    EXPECT_EQ(len, 0);
    EXPECT_NE(buf, nullptr);
    free(buf);
}

// Every failing whole-file transform logs its line and leaves an existing
// output exactly as it was.
TEST_F(ContentMgrTest, FailuresLeaveExistingOutputAlone) {
    struct Case {
        const char *what;
        const char *input;
        bool withKey;
        const char *line;
    };
    const Case cases[] = {
        {"missing input", "nope", true, "Open input file nope failed"},
        {"no key", "plain", false, "Content key is not set"},
        {"input is a folder", ".", true, "Open input file . failed"},
    };
    WriteText("plain", Pattern(40));
    for (const Case &c : cases) {
        for (bool encrypt : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (encrypt ? " encrypt" : " decrypt"));
            // Written again on each pass, so a pass is judged on its own effect on the file and
            // not on what the one before left there.
            WriteText("out", "precious");
            if (!c.withKey)
                Mgr()->ClearContentKey();
            LogCapture log;
            bool ok =
                encrypt ? Mgr()->EncryptFile(c.input, "out") : Mgr()->DecryptFile(c.input, "out");
            EXPECT_FALSE(ok);
            EXPECT_TRUE(log.Has(c.line)) << log.All();
            EXPECT_EQ(ReadText("out"), "precious");
            // The "no key" case cleared the key; without this the next pass would fail for that
            // reason instead of its own.
            Mgr()->SetContentKey(m_key, m_iv);
        }
    }
}

TEST_F(ContentMgrTest, WriteFailureIsReported) {
    WriteText("plain", Pattern(40));
    LogCapture log;
    // The key and the input are good, so the missing directory is what makes the call fail.
    EXPECT_FALSE(Mgr()->EncryptFile("plain", "no/such/dir/out"));
    EXPECT_TRUE(log.Has("Write output file no/such/dir/out faield")) << log.All();
}

// Lengths are signed 32-bit: a file that cannot fit is refused before any
// buffer is sized from it (sparse, so nothing is really written).
TEST_F(ContentMgrTest, OversizedInputIsRefused) {
    int fd = open("huge", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // INT_MAX, 2147483647, would still fit in an int, but the manager already refuses a file of
    // that size.
    ASSERT_EQ(ftruncate(fd, (off_t)INT_MAX), 0);
    close(fd);
    LogCapture log;
    unsigned char *buf = nullptr;
    int len = 0;
    EXPECT_FALSE(Mgr()->DecryptFileToBuffer("huge", &buf, &len));
    EXPECT_EQ(buf, nullptr);
    EXPECT_TRUE(log.Has("Input file huge is too large")) << log.All();

    unsigned char out[16];
    int outLen = 0;
    // A negative length is refused as well. The key is set at this point, so the length is the
    // cause.
    EXPECT_FALSE(Mgr()->EncryptContentAES256GCM(out, -1, out, &outLen));
}

TEST_F(ContentMgrTest, BufferTransformResetsOutputLength) {
    const unsigned char in[20] = {1, 2, 3};
    unsigned char c[20], p[20];
    // cLen starts at a stale 77 to show that the length is stored and not added to: adding would
    // give 97 instead of 20.
    int cLen = 77, pLen = 0;
    ASSERT_TRUE(Mgr()->EncryptContentAES256GCM(in, 20, c, &cLen));
    EXPECT_EQ(cLen, 20);
    ASSERT_TRUE(Mgr()->DecryptContentAES256GCM(c, 20, p, &pLen));
    EXPECT_EQ(memcmp(in, p, 20), 0);
}

TEST_F(ContentMgrTest, KeyFileRules) {
    const std::string good = "key=" + Hex(m_key, 32) + "\niv=" + Hex(m_iv, 16) + "\n";
    struct Case {
        const char *what;
        std::string text;
        mode_t mode;
        bool ok;
    };
    // The mode cases share the good text and the text cases share mode 0600, so a refusal has a
    // single cause. A read bit for group or others is enough to refuse, and so is an extra line
    // after a complete key and IV.
    const Case cases[] = {
        {"owner only", good, 0600, true},
        {"read-only owner", good, 0400, true},
        {"group readable", good, 0640, false},
        {"world readable", good, 0604, false},
        {"short key", "key=abcd\niv=" + Hex(m_iv, 16) + "\n", 0600, false},
        {"no iv", "key=" + Hex(m_key, 32) + "\n", 0600, false},
        {"stray line", good + "pass=1\n", 0600, false},
        {"not hex", "key=" + std::string(64, 'g') + "\niv=" + Hex(m_iv, 16) + "\n", 0600, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, HasContentKey could report the key of SetUp or of an earlier case. After a
        // refused file it must be false.
        Mgr()->ClearContentKey();
        // The old file is removed first because the 0400 case leaves one that an ordinary user
        // cannot open for writing.
        unlink("key");
        WriteText("key", c.text);
        ASSERT_EQ(chmod("key", c.mode), 0);
        EXPECT_EQ(Mgr()->LoadContentKeyFile("key"), c.ok);
        EXPECT_EQ(Mgr()->HasContentKey(), c.ok);
    }
    // The key from the file decrypts what the set key encrypted.
    Mgr()->SetContentKey(m_key, m_iv);
    WriteText("plain", Pattern(50));
    ASSERT_TRUE(Mgr()->EncryptFile("plain", "cipher"));
    // Clears the set key, so the decryption below has to work with what the file supplied.
    Mgr()->ClearContentKey();
    unlink("key");
    WriteText("key", good);
    ASSERT_EQ(chmod("key", 0600), 0);
    ASSERT_TRUE(Mgr()->LoadContentKeyFile("key"));
    ASSERT_TRUE(Mgr()->DecryptFile("cipher", "back"));
    EXPECT_EQ(ReadText("back"), Pattern(50));
}

} // namespace
