// The companion library stand-ins, each through its real shared library.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "CatalogUtil.h"
#include "TallyUtil.h"
#include "amscan_ioplugin.h"
#include "globmatch.h"
#include "process_chain.h"
#include "siftstore.h"
#include "vitals.h"

namespace {

// Calls the libraries' exported functions and compares return codes and filled buffers with the
// expected ones. The libraries keep state between calls, such as a clock, an injected failure or a
// mode, so the cases that inject failures or change the mode reset it at the end. TempDir owns a
// folder for the length of one case, write_file puts content into it, and sha1_hex works out an
// expected digest with OpenSSL alone.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/companions-test-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        path = tmpl;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f)
        abort();
}

TEST(Siftstore, MissThenHitThenExpired) {
    siftstore_standin_reset();
    siftstore_standin_set_time(1000);
    uint8_t f[20], p[20];
    memset(f, 0xab, sizeof f);
    memset(p, 0x01, sizeof p);
    char name[64];
    // Carries the buffer's size in and the name's length out, without the terminator, so it is set
    // back to 64 before a call that needs the whole buffer.
    uint64_t sz = sizeof name;
    ASSERT_EQ(query_copy_file("dir/", f, p, 2, "V", 100, &sz, name), SIFTSTORE_MISS);
    std::string first = name;
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first.find('/'), std::string::npos);
    sz = sizeof name;
    EXPECT_EQ(query_copy_file("dir/", f, p, 2, "V", 100, &sz, name), SIFTSTORE_HIT);
    // 1000 + 100 = 1100: reaching the limit exactly is enough to expire the entry made at 1000.
    siftstore_standin_set_time(1100);
    sz = sizeof name;
    // Without this the comparison below would pass on the name left by the earlier call, even if
    // the expired answer wrote nothing.
    memset(name, 0, sizeof name);
    EXPECT_EQ(query_copy_file("dir/", f, p, 2, "V", 100, &sz, name), SIFTSTORE_EXPIRED);
    EXPECT_EQ(first, name);
    sz = sizeof name;
    EXPECT_EQ(query_copy_file("dir/", f, p, 2, "V", 100, &sz, name), SIFTSTORE_HIT) << "renewed";
    p[0] = 2;
    sz = sizeof name;
    EXPECT_EQ(query_copy_file("dir/", f, p, 2, "V", 100, &sz, name), SIFTSTORE_MISS)
        << "another path";
    EXPECT_NE(first, name);
    const std::string second = name;
    // Bytes 0 to 9 stay as in the second entry, so a lookup or a name built from only the front of
    // the digest would fail here.
    p[10] ^= 0x40; // a path digest that differs late
    sz = sizeof name;
    EXPECT_EQ(query_copy_file("dir/", f, p, 2, "V", 100, &sz, name), SIFTSTORE_MISS);
    EXPECT_NE(second, name) << "each entry has a name of its own";
    EXPECT_EQ(sz, strlen(name));
    siftstore_standin_inject(0x12345678);
    EXPECT_EQ(query_copy_file("dir/", f, p, 2, "V", 100, &sz, name), 0x12345678u);
    sz = 8;
    EXPECT_EQ(query_copy_file("dir/", f, p, 2, "V", 100, &sz, name), SIFTSTORE_BAD_ARGUMENT);
    siftstore_standin_reset();
}

TEST(Globmatch, OnlyTheStarIsSpecial) {
    // The pattern must cover the whole text, and case counts. For example, a*b*c fails on aXcYb:
    // the a and the b are found, but no c follows the b at the end.
    const struct {
        const char *pattern, *text;
        int match;
    } cases[] = {
        {"*", "", 1},
        {"*", "/any/path", 1},
        {"/tmp/*", "/tmp/a/b", 1},
        {"/tmp/*.log", "/tmp/x.log", 1},
        {"/tmp/*.log", "/tmp/x.txt", 0},
        {"a*b*c", "aXbYc", 1},
        {"a*b*c", "aXcYb", 0},
        {"abc", "ABC", 0},
        {"?", "a", 0},
        {"[a]", "a", 0},
        {"[a]", "[a]", 1},
        {"text/*", "text/html", 1},
        {"*é*", "café", 1},
        {"**x", "abx", 1},
        {"", "", 1},
        {"", "a", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(match_wildcard_utf8(c.pattern, c.text) != 0, c.match != 0)
            << c.pattern << " ~ " << c.text;
    EXPECT_EQ(match_wildcard_utf8(nullptr, "a"), 0);
}

std::string sha1_hex(const std::string &s) {
    unsigned char d[20];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha1(), nullptr);
    std::string h;
    char b[3];
    for (unsigned i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        h += b;
    }
    return h;
}

TEST(Catalog, DigestsAndFileTypeThroughThePlugin) {
    catalog_standin_reset();
    TempDir dir;
    std::string path = dir.file("abc.pdf");
    write_file(path, "abc");
    vesk_ioplugin *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
    ASSERT_NE(io, nullptr);
    CatalogUtil u;
    MetaUtilUserData_t data{io, nullptr};
    // The second value matches the number of kinds in the mask and the fifth the file's length: 3
    // kinds and the 3 bytes of abc here, 1 kind and 9 bytes in the second query below.
    MetaUtilQueryOption_t opt{CATALOG_KIND_MD5 | CATALOG_KIND_SHA1 | CATALOG_KIND_SHA256,
                              3,
                              nullptr,
                              path.c_str(),
                              3,
                              0,
                              {0, 0}};
    ASSERT_EQ(u.SetPrivateUserData(&data), 0);
    ASSERT_EQ(u.SetQueryOption(&opt), 0);
    ASSERT_EQ(u.QueryMeta(), 0);
    char md5[33], sha1[41], psha1[41], sha256[65];
    unsigned char raw[20];
    ASSERT_EQ(u.GetFileMD5String(md5, sizeof md5), 0);
    EXPECT_STREQ(md5, "900150983cd24fb0d6963f7d28e17f72");
    ASSERT_EQ(u.GetFileSHA1String(sha1, sizeof sha1), 0);
    EXPECT_STREQ(sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");
    ASSERT_EQ(u.GetFileSHA1(raw, sizeof raw), 0);
    EXPECT_EQ(raw[0], 0xa9);
    ASSERT_EQ(u.GetFilePathSHA1String(psha1, sizeof psha1), 0);
    // This digest is taken over the path string, not the content. The folder name varies between
    // runs, so the expected value is computed here.
    EXPECT_EQ(psha1, sha1_hex(path));
    ASSERT_EQ(u.GetFileSHA256String(sha256, sizeof sha256), 0);
    EXPECT_STREQ(sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The 40 digits would fit but the terminator would not, so the call must fail.
    EXPECT_NE(u.GetFileSHA1String(sha1, 40), 0) << "buffer too small";
    int32_t t = 0, s = 0;
    EXPECT_NE(u.GetFileType(&t, &s), 0) << "type was not asked for";

    write_file(path, "%PDF-1.4\n");
    vesk_ioplugin *io2 = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
    ASSERT_NE(io2, nullptr);
    CatalogUtil u2;
    MetaUtilUserData_t data2{io2, nullptr};
    MetaUtilQueryOption_t opt2{CATALOG_KIND_FILE_TYPE, 1, nullptr, path.c_str(), 9, 0, {0, 0}};
    ASSERT_EQ(u2.SetPrivateUserData(&data2), 0);
    ASSERT_EQ(u2.SetQueryOption(&opt2), 0);
    ASSERT_EQ(u2.QueryMeta(), 0);
    ASSERT_EQ(u2.GetFileType(&t, &s), 0);
    EXPECT_EQ(t, 6015);
    // The last argument limits how many calls fail: the next query returns 9 and the one after it
    // works again.
    catalog_standin_fail("QueryMeta", 9, 1);
    EXPECT_EQ(u2.QueryMeta(), 9);
    EXPECT_EQ(u2.QueryMeta(), 0);
    catalog_standin_fail("GetFileType", 7, -1);
    EXPECT_EQ(u2.GetFileType(&t, &s), 7);
    catalog_standin_reset();
    io->Free(io);
    io2->Free(io2);
}

TEST(Tally, SettableVersion) {
    std::string v;
    EXPECT_TRUE(TallyUtil::GetInstance()->GetVersion(v));
    EXPECT_FALSE(v.empty());
    // GetInstance gives one shared object, so a version set through one call is seen by the next,
    // and the clearing below outlasts this case.
    TallyUtil::GetInstance()->SetVersion("9.9.9");
    ASSERT_TRUE(TallyUtil::GetInstance()->GetVersion(v));
    EXPECT_EQ(v, "9.9.9");
    TallyUtil::GetInstance()->ClearVersion();
    EXPECT_FALSE(TallyUtil::GetInstance()->GetVersion(v));
}

TEST(Vitals, CountsHealthChecks) {
    // The counter is not reset here, so only its growth is compared.
    int before = vitals_standin_calls();
    EXPECT_EQ(DoHealthCheck(), 0);
    EXPECT_EQ(vitals_standin_calls(), before + 1);
}

TEST(ProcessChain, ReadsProcAndObeysTheSwitch) {
    process_chain_standin_set(0, 0);
    cJSON *t = GetProcessChain(getpid(), 0, 0);
    ASSERT_NE(t, nullptr);
    cJSON *chain = cJSON_GetObjectItem(t, "process_chain_info");
    ASSERT_TRUE(cJSON_IsArray(chain));
    // The two lookups below dereference entries 0 and 1, the process itself and its parent, so a
    // shorter list has to stop the case here.
    ASSERT_GE(cJSON_GetArraySize(chain), 2);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(chain, 0), "pid")->valueint, getpid());
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(chain, 1), "pid")->valueint, getppid());
    cJSON_Delete(t);
    EXPECT_EQ(GetProcessChain(-5, 0, 0), nullptr);
    process_chain_standin_set(1, 0);
    EXPECT_EQ(GetProcessChain(getpid(), 0, 0), nullptr);
    // Mode 2 returns an object without the chain, unlike mode 1, which returns null; a caller has
    // to handle both.
    process_chain_standin_set(2, 0);
    t = GetProcessChain(getpid(), 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(t, "process_chain_info"), nullptr);
    cJSON_Delete(t);
    process_chain_standin_set(3, 10000);
    t = GetProcessChain(getpid(), 0, 0);
    char *text = cJSON_PrintUnformatted(cJSON_GetObjectItem(t, "process_chain_info"));
    EXPECT_GE(strlen(text), 10000u);
    cJSON_free(text);
    cJSON_Delete(t);
    process_chain_standin_set(0, 0);
}

} // namespace
