// Secret values, the key file, hex conversion and the file-open helper.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/mstream.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <KvaCore/Crypt.h>

using namespace KvaCore;

namespace {

// Runs the secret and file-open tests in a temporary folder of their own, with a key file path
// that does not exist until a first encryption creates it. Encrypt and Decrypt wrap the stream
// calls in strings. The key file path is state shared by the whole process, so it is set before
// each test and reset after it. Setting it again, even to the same path, makes the next operation
// load the file afresh, which the key file tests depend on.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvacore-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        keyFile = dir + "/secret.key";
        Crypt_SetKeyFile(keyFile.c_str());
    }
    void TearDown() override {
        Crypt_SetKeyFile(nullptr);
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::string keyFile;
};

std::string Bytes(wxMemoryOutputStream &out) {
    std::string s(out.GetSize(), '\0');
    out.CopyTo(&s[0], s.size());
    return s;
}

// Takes the text by value because the cleansing call overwrites its input; the caller's string
// stays intact. blob is assigned only on success.
bool Encrypt(std::string plain, std::string &blob) {
    wxMemoryOutputStream out;
    if (!Crypt_SymmKeyOp_and_Cleanse(reinterpret_cast<unsigned char *>(&plain[0]), plain.size(),
                                     out, true, false, kSecretKeySelector))
        return false;
    blob = Bytes(out);
    return true;
}

bool Decrypt(std::string blob, std::string &plain, int sel = kSecretKeySelector) {
    wxMemoryOutputStream out;
    if (!Crypt_SymmKeyOp(reinterpret_cast<unsigned char *>(&blob[0]), blob.size(), out, false,
                         false, sel))
        return false;
    plain = Bytes(out);
    return true;
}

// lstat does not follow a link, so the mode is that of the path itself; the mask drops the file
// type bits.
mode_t ModeOf(const std::string &path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

} // namespace

using Secrets = TempDir;

TEST_F(Secrets, RoundTripThroughHexCreatesAPrivateKeyFile) {
    std::string blob, back;
    ASSERT_TRUE(Encrypt("p\xC3\xA4ssw0rd", blob));
    // A version byte, a 12-byte nonce, 9 bytes of text (the a-umlaut takes two in UTF-8) and a
    // 16-byte tag make 38.
    EXPECT_EQ(blob.size(), 1 + 12 + 9 + 16u);
    EXPECT_EQ(blob[0], '\x01');
    EXPECT_EQ(ModeOf(keyFile), 0600u);
    EXPECT_EQ(std::filesystem::file_size(keyFile), 32u);

    wxString hex =
        toHexString(reinterpret_cast<const unsigned char *>(blob.data()), blob.size(), false);
    EXPECT_EQ(hex, hex.Lower());
    wxMemoryBuffer raw;
    ASSERT_TRUE(fromHexString(hex, raw));
    ASSERT_TRUE(
        Decrypt(std::string(static_cast<const char *>(raw.GetData()), raw.GetDataLen()), back));
    EXPECT_EQ(back, "p\xC3\xA4ssw0rd");

    // A fresh load of the same key file reads old values.
    Crypt_SetKeyFile(keyFile.c_str());
    ASSERT_TRUE(Decrypt(blob, back));
    EXPECT_EQ(back, "p\xC3\xA4ssw0rd");
}

TEST_F(Secrets, EmptyValueRoundTripsAndNoncesDiffer) {
    // back starts as "x", so the empty string checked below has to come from Decrypt.
    std::string a, b, back = "x";
    ASSERT_TRUE(Encrypt("", a));
    ASSERT_TRUE(Encrypt("", b));
    EXPECT_NE(a, b);
    ASSERT_TRUE(Decrypt(a, back));
    EXPECT_EQ(back, "");
}

TEST_F(Secrets, TamperedOrMalformedBlobIsRefused) {
    std::string blob, back;
    ASSERT_TRUE(Encrypt("secret", blob));
    wxString hex =
        toHexString(reinterpret_cast<const unsigned char *>(blob.data()), blob.size(), false);
    // Changes each hex digit in turn, 70 of them for the 35 bytes of this blob, so version, nonce,
    // text and tag are all covered. The new digit is valid and differs from the old one, so
    // fromHexString succeeds and the refusal must come from Decrypt.
    for (size_t i = 0; i < hex.length(); ++i) {
        wxString bad = hex;
        bad[i] = bad[i] == '0' ? '1' : '0';
        wxMemoryBuffer raw;
        ASSERT_TRUE(fromHexString(bad, raw));
        EXPECT_FALSE(
            Decrypt(std::string(static_cast<const char *>(raw.GetData()), raw.GetDataLen()), back))
            << "digit " << i;
    }
    // An empty value already takes 1 + 12 + 16 = 29 bytes, so 28 is one too few.
    EXPECT_FALSE(Decrypt(blob.substr(0, 28), back)) << "shorter than version, nonce and tag";
    EXPECT_FALSE(Decrypt(blob.substr(0, blob.size() - 1), back));
    EXPECT_FALSE(Decrypt(blob, back, 1)) << "key selector 1";
    wxMemoryOutputStream out;
    EXPECT_FALSE(Crypt_SymmKeyOp(reinterpret_cast<unsigned char *>(&blob[0]), blob.size(), out,
                                 true, false, 1));
    EXPECT_EQ(out.GetSize(), 0u);
}

TEST_F(Secrets, CleanseWipesTheInput) {
    unsigned char data[] = "wipe me";
    wxMemoryOutputStream out;
    // The length 7 leaves out the terminating NUL, so the loop below checks bytes that were not
    // zero before.
    ASSERT_TRUE(Crypt_SymmKeyOp_and_Cleanse(data, 7, out, true, false, kSecretKeySelector));
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(data[i], 0) << i;
}

TEST_F(Secrets, KeyFileReadableByOthersIsRefused) {
    std::string blob;
    ASSERT_TRUE(Encrypt("v", blob));
    ASSERT_EQ(chmod(keyFile.c_str(), 0644), 0);
    // The key was loaded while the mode was still 0600. Without this call the loaded key could go
    // on being used and the new mode would not be looked at.
    Crypt_SetKeyFile(keyFile.c_str());
    EXPECT_FALSE(Encrypt("v", blob));
}

TEST_F(Secrets, KeyFileOfWrongSizeOrSymlinkIsRefused) {
    {
        std::ofstream f(keyFile);
        f << "short";
    }
    // With the mode right, the wrong size is the one reason left to refuse the file.
    ASSERT_EQ(chmod(keyFile.c_str(), 0600), 0);
    std::string blob;
    Crypt_SetKeyFile(keyFile.c_str());
    EXPECT_FALSE(Encrypt("v", blob));

    const std::string real = dir + "/real.key", link = dir + "/link.key";
    Crypt_SetKeyFile(real.c_str());
    // Creates a valid key file behind the link, so the refusal below is due to the link and not to
    // the key.
    ASSERT_TRUE(Encrypt("v", blob));
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    Crypt_SetKeyFile(link.c_str());
    EXPECT_FALSE(Encrypt("v", blob));
}

TEST_F(Secrets, MissingKeyDirectoryFails) {
    const std::string path = dir + "/no/such/dir/key";
    Crypt_SetKeyFile(path.c_str());
    std::string blob;
    EXPECT_FALSE(Encrypt("v", blob));
}

TEST(Hex, LowerAndUpperCaseAndStrictParsing) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F, 0xFF};
    EXPECT_EQ(toHexString(bytes, 4, false), "00ab7fff");
    EXPECT_EQ(toHexString(bytes, 4, true), "00AB7FFF");
    wxMemoryBuffer out;
    ASSERT_TRUE(fromHexString("00aB7fFF", out));
    ASSERT_EQ(out.GetDataLen(), 4u);
    EXPECT_EQ(std::memcmp(out.GetData(), bytes, 4), 0);
    // out still holds four bytes from the call above; parsing an empty string succeeds and must
    // empty it.
    ASSERT_TRUE(fromHexString("", out));
    EXPECT_EQ(out.GetDataLen(), 0u);
    // An odd number of digits, letters outside the hex range, a space and a 0x prefix are all
    // refused, and a failure leaves the buffer empty.
    for (const char *bad : {"abc", "zz", "0g", " 0", "0x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(fromHexString(bad, out));
        EXPECT_EQ(out.GetDataLen(), 0u);
    }
}

using FileOpen = TempDir;

TEST_F(FileOpen, CreatesWithMode0600WhateverTheUmask) {
    const std::string p = dir + "/out.xml";
    // With a umask of 0 no permission bits are taken away, so the 0600 has to come from kvFopen
    // itself. The umask belongs to the process and is put back at once.
    mode_t old = umask(0);
    FILE *f = kvFopen(p.c_str(), "w");
    umask(old);
    ASSERT_NE(f, nullptr);
    std::fputs("one", f);
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(ModeOf(p), 0600u);

    f = kvFopen(p.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs("two", f);
    std::fclose(f);
    f = kvFopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    // Six bytes are "one" and the appended "two". The byte held back keeps a NUL at the end for
    // the string comparison.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, f), 6u);
    std::fclose(f);
    EXPECT_STREQ(buf, "onetwo");

    f = kvFopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(std::filesystem::file_size(p), 0u) << "w truncates";
}

TEST_F(FileOpen, RefusesSymbolicLinksAndUnknownModes) {
    const std::string target = dir + "/target", link = dir + "/link";
    {
        std::ofstream f(target);
        f << "keep";
    }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    for (const char *mode : {"w", "a", "r", "r+"}) {
        SCOPED_TRACE(mode);
        errno = 0;
        EXPECT_EQ(kvFopen(link.c_str(), mode), nullptr);
        EXPECT_EQ(errno, ELOOP);
    }
    // Opening the link with "w" would have emptied the target had it been followed; its four bytes
    // are still there.
    EXPECT_EQ(std::filesystem::file_size(target), 4u);
    errno = 0;
    EXPECT_EQ(kvFopen(target.c_str(), "x"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kvFopen((dir + "/missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}
