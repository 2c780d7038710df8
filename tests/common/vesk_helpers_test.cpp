// Agent version, buffers, hex digests, command-line quoting, GUIDs and the
// lock holders.
#include "vesk_agent_version.h"
#include "vesk_buffer.h"
#include "vesk_common.h"
#include "vesk_lock.h"
#include "vesk_log.h"
#include "vesk_prefix.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

std::string version_of(AgentVersion *v) {
    std::string s;
    EXPECT_TRUE(v->GetAgentFullVersionString(s));
    return s;
}

TEST(AgentVersion, ShortVersionIsRefusedAndOldKept) {
    LogCapture log;
    AgentVersion *v = AgentVersion::GetInstance();
    EXPECT_FALSE(v->SetAgentVersion("20.0.1"));
    EXPECT_TRUE(log.Has("[kv_am/3] | Inavlid agent version string format: 20.0.1 | "));
    EXPECT_EQ("0.0.0.0", version_of(v));
    EXPECT_FALSE(v->SetAgentVersion(nullptr));
    EXPECT_TRUE(log.Has("[kv_am/3] | Invalid agent version string format: empty string | "));
    EXPECT_EQ("0.0.0.0", version_of(v));
}

TEST(AgentVersion, FourNumbersAreStored) {
    AgentVersion *v = AgentVersion::GetInstance();
    ASSERT_TRUE(v->SetAgentVersion("20.0.1.1234"));
    EXPECT_EQ("20.0.1.1234", version_of(v));
    uint32_t n[4] = {};
    EXPECT_TRUE(v->GetAgentVersionIntegers(n[0], n[1], n[2], n[3]));
    EXPECT_EQ(20u, n[0]);
    EXPECT_EQ(0u, n[1]);
    EXPECT_EQ(1u, n[2]);
    EXPECT_EQ(1234u, n[3]);
    LogCapture log;
    int saved = vesk_log_mask;
    // Level 5 messages depend on bit 5 of the mask. The other bits stay as they were, and the
    // saved value goes back right after the dump.
    vesk_log_mask |= 1 << 5;
    v->DumpAgentVersion();
    vesk_log_mask = saved;
    EXPECT_TRUE(log.Has("[kv_am/5] | Agent Version is 20.0.1.1234 | "));
}

// The outputs start as 1 to 4, so a zero afterwards proves that the call wrote it. "1" and "2"
// parse before "x" fails, yet those two outputs must be zero as well.
TEST(AgentVersion, TearDownClearsOutputsOnFailure) {
    uint32_t n[4] = {1, 2, 3, 4};
    EXPECT_FALSE(AgentVersion::TearDownVersionString("1.2.x.4", n[0], n[1], n[2], n[3]));
    for (uint32_t x : n)
        EXPECT_EQ(0u, x);
}

// The version file lives under the install root; each case is its own process.
class VersionFile : public ::testing::Test {
  protected:
    // The install root has to be set before the first VESKPrefix::GetInstance(), since the setter
    // returns -1 once the instance exists. The last assertion checks that the getter agrees with
    // the folder built here by hand, so Write() puts the file where the reader looks.
    void SetUp() override {
        m_root = g_dir_make_tmp("vesk-version-XXXXXX", nullptr);
        ASSERT_NE(nullptr, m_root);
        ASSERT_EQ(0, vesk_prefix_set_install_root(m_root));
        m_dir = std::string(m_root) + "/var/opt/kv_agent/am";
        ASSERT_EQ(0, g_mkdir_with_parents(m_dir.c_str(), 0700));
        m_file = VESKPrefix::GetInstance()->GetAgentVersionFilePath();
        ASSERT_EQ(m_dir + "/kv_agent.version", m_file);
    }
    // g_rmdir removes only empty folders, so this works from the file up to the root, one level at
    // a time. The first removal simply fails when a test wrote no file.
    void TearDown() override {
        g_remove(m_file.c_str());
        g_rmdir(m_dir.c_str());
        g_rmdir((std::string(m_root) + "/var/opt/kv_agent").c_str());
        g_rmdir((std::string(m_root) + "/var/opt").c_str());
        g_rmdir((std::string(m_root) + "/var").c_str());
        g_rmdir(m_root);
        g_free(m_root);
    }
    // A length of -1 tells GLib that the text ends at its NUL. A failed assertion here returns
    // from this helper only, and the calling test goes on.
    void Write(const char *text) {
        ASSERT_TRUE(g_file_set_contents(m_file.c_str(), text, -1, nullptr));
    }

    // Allocated by g_dir_make_tmp and owned by the fixture; TearDown releases it with g_free.
    char *m_root = nullptr;
    std::string m_dir;
    std::string m_file;
};

TEST_F(VersionFile, FirstWordIsTheVersion) {
    Write("20.0.0.877 more text\nsecond line\n");
    AgentVersion *v = AgentVersion::GetInstance();
    EXPECT_TRUE(v->ReadAgentVersionFromFile());
    EXPECT_EQ("20.0.0.877", version_of(v));
}

TEST_F(VersionFile, EmptyMissingOrBadFileKeepsTheVersion) {
    AgentVersion *v = AgentVersion::GetInstance();
    ASSERT_TRUE(v->SetAgentVersion("1.2.3.4"));
    EXPECT_FALSE(v->ReadAgentVersionFromFile()); // missing
    Write("");
    EXPECT_FALSE(v->ReadAgentVersionFromFile());
    Write("  \n\t\n");
    EXPECT_FALSE(v->ReadAgentVersionFromFile());
    Write("20.0.0 877");
    EXPECT_FALSE(v->ReadAgentVersionFromFile());
    EXPECT_EQ("1.2.3.4", version_of(v));
}

TEST(Buffer, LastReleaseFreesDataAndBuffer) {
    // This comes from malloc because the buffer takes ownership and its last release frees it. The
    // test must not free it again.
    void *data = malloc(64);
    vesk_buffer *b = vesk_buffer_alloc(data);
    ASSERT_NE(nullptr, b);
    // A new buffer starts at zero references, so even its creator has to call addref. The count
    // here runs 0, 1, 2, 1, and then the buffer is gone, so nothing may read b after the second
    // release.
    EXPECT_EQ(0, b->ref_count);
    EXPECT_EQ(b, vesk_buffer_addref(b));
    vesk_buffer_addref(b);
    vesk_buffer_release(b); // count 2: frees nothing
    EXPECT_EQ(1, b->ref_count);
    EXPECT_EQ(data, b->data);
    vesk_buffer_release(b); // count 1: frees both (LSan checks)
    vesk_buffer_release(nullptr);
    // A buffer without data follows the same rule: one addref, then one release that frees it.
    vesk_buffer *empty = vesk_buffer_addref(vesk_buffer_alloc(nullptr));
    vesk_buffer_release(empty);
}

// The length argument counts bytes, not characters, in both directions. The last argument of
// hash_binary_to_string picks lower case for 1 and upper case for 0.
TEST(Hex, BytesToTextAndBack) {
    const unsigned char bytes[] = {0xAB, 0x01, 0x00, 0xff};
    // Four bytes give eight digits, plus one place for the NUL.
    char text[9];
    hash_binary_to_string(bytes, text, 2, 1);
    EXPECT_STREQ("ab01", text);
    hash_binary_to_string(bytes, text, 2, 0);
    EXPECT_STREQ("AB01", text);
    hash_binary_to_string(bytes, text, 4, 1);
    EXPECT_STREQ("ab0100ff", text);
    // Zero bytes still write the terminator, which is why the text left by the previous call
    // disappears.
    hash_binary_to_string(bytes, text, 0, 1);
    EXPECT_STREQ("", text);

    unsigned char back[4] = {};
    EXPECT_EQ(0, hash_string_to_binary("aB01", back, 2));
    EXPECT_EQ(0xAB, back[0]);
    EXPECT_EQ(0x01, back[1]);
    EXPECT_EQ(0, hash_string_to_binary("ab0100FF", back, 4));
    EXPECT_EQ(0, memcmp(bytes, back, 4));
}

TEST(Hex, BadOrShortTextIsRefused) {
    unsigned char out[4] = {};
    EXPECT_EQ(-1, hash_string_to_binary("zz", out, 1));
    EXPECT_EQ(-1, hash_string_to_binary("a", out, 1)); // stops at the NUL
    // Two bytes need four digits and the text has two, so the NUL is met where the third digit
    // should be.
    EXPECT_EQ(-1, hash_string_to_binary("ab", out, 2));
}

// One call and its expected text. The directory and name are joined with a slash and quoted as one
// word, and a null or empty name leaves the directory alone. The tail is appended unquoted so that
// redirections keep their meaning to the shell.
struct CmdRow {
    const char *dir;
    const char *name;
    std::vector<const char *> args; // NULL-terminated when used
    const char *tail;
    const char *want;
};

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the word, adds an escaped quote and opens the word again. Thus it's becomes 'it'\''s'. An empty
// argument still yields '' and so keeps its place.
TEST(CmdLine, QuotesEveryWordButTheTail) {
    const CmdRow rows[] = {
        {"/opt/x", "run", {"a", "it's"}, "2>&1", "'/opt/x/run' 'a' 'it'\\''s' 2>&1"},
        {"/opt/x", "", {}, nullptr, "'/opt/x'"},
        {"/opt/x", nullptr, {}, "", "'/opt/x'"},
        {"/opt/x", "run", {""}, nullptr, "'/opt/x/run' ''"},
        {"/o'pt", "r'", {"$(rm -rf /)", "a b"}, nullptr, "'/o'\\''pt/r'\\''' '$(rm -rf /)' 'a b'"},
        {"", "run", {"'"}, ">/dev/null", "'/run' ''\\''' >/dev/null"},
    };
    for (const CmdRow &row : rows) {
        // The row is const, so a copy takes the terminating NULL. A row without arguments then
        // passes a list holding only that NULL.
        std::vector<const char *> args = row.args;
        args.push_back(nullptr);
        char buf[128];
        EXPECT_EQ(0, vesk_gen_cmdline(buf, sizeof buf, row.dir, row.name, args.data(), row.tail));
        EXPECT_STREQ(row.want, buf);
    }
}

// The text has 31 characters, so 32 bytes is the smallest size that holds it with its NUL. At 31
// bytes the call returns -1 but still leaves the first 30 characters, terminated.
TEST(CmdLine, ExactFitAndOneByteShort) {
    const char *args[] = {"a", "it's", nullptr};
    const char *want = "'/opt/x/run' 'a' 'it'\\''s' 2>&1";
    ASSERT_EQ(31u, strlen(want));
    char buf[32];
    EXPECT_EQ(0, vesk_gen_cmdline(buf, 32, "/opt/x", "run", args, "2>&1"));
    EXPECT_STREQ(want, buf);
    EXPECT_EQ(-1, vesk_gen_cmdline(buf, 31, "/opt/x", "run", args, "2>&1"));
    EXPECT_EQ(std::string(want, 30), buf);
    // The size passed is what counts, not the array's real length: '/opt/x' is eight characters,
    // so nine bytes fit exactly.
    EXPECT_EQ(0, vesk_gen_cmdline(buf, 9, "/opt/x", nullptr, nullptr, nullptr));
    EXPECT_STREQ("'/opt/x'", buf);
}

TEST(CmdLine, NullArgumentListAddsNothing) {
    char buf[32];
    EXPECT_EQ(0, vesk_gen_cmdline(buf, sizeof buf, "/bin", "ls", nullptr, "2>&1"));
    EXPECT_STREQ("'/bin/ls' 2>&1", buf);
}

// The return value follows the snprintf style: the escaped length when it fits, and at least the
// buffer size when it was cut. A size of zero returns 0 and writes nothing, not even a NUL.
TEST(Escape, SizesAndResults) {
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(0, escape_snprintf(buf, 0, "it's"));
    EXPECT_EQ('Z', buf[0]);
    EXPECT_EQ(7, escape_snprintf(buf, 16, "it's"));
    EXPECT_STREQ("it'\\''s", buf);
    EXPECT_EQ(0, escape_snprintf(buf, 16, ""));
    EXPECT_STREQ("", buf);
    EXPECT_GE(escape_snprintf(buf, 4, "abcdef"), 4);
    EXPECT_STREQ("abc", buf);
    // Each quote grows to four characters, so five bytes hold exactly one escaped quote and the
    // NUL.
    EXPECT_GE(escape_snprintf(buf, 5, "''''"), 5);
    EXPECT_STREQ("'\\''", buf);
}

// Every cut, at every size, stays inside the buffer and is a prefix of the
// whole text (ASan sees a write past the heap block).
TEST(Escape, CutsNeverPassTheBuffer) {
    const char *texts[] = {"", "'", "''", "a'b'c", "no quotes at all", "'''''''''", "x'"};
    const char *args[] = {"it's", "'", "", nullptr};
    for (const char *t : texts) {
        char whole[256];
        int full = escape_snprintf(whole, sizeof whole, t);
        // Makes sure the reference text was not itself cut, since every shorter result is compared
        // with it.
        ASSERT_LT(full, (int)sizeof whole);
        char line[256];
        ASSERT_EQ(0, vesk_gen_cmdline(line, sizeof line, t, t, args, t));
        size_t line_len = strlen(line);
        // The longest escaped text is nine quotes at four characters each, 36 in all, so sizes up
        // to 47 reach both the cut and the complete case for every text.
        for (size_t n = 0; n < 48; n++) {
            std::vector<char> buf(n + 1, '#'); // one guard byte
            int r = escape_snprintf(n ? buf.data() : nullptr, n, t);
            if (n == 0) {
                EXPECT_EQ(0, r);
            } else {
                // Cut and reported as cut must agree at the boundary. With a full length of 7,
                // size 7 has no room for the NUL and must return 7 or more, while size 8 fits and
                // returns 7.
                EXPECT_EQ((int)n <= full, r >= (int)n) << t << " " << n;
                EXPECT_EQ(std::string(whole).substr(0, n - 1),
                          std::string(buf.data()).substr(0, n - 1));
            }
            EXPECT_EQ('#', buf[n]) << t << " " << n;

            std::vector<char> cmd(n + 1, '#');
            int rc = vesk_gen_cmdline(n ? cmd.data() : nullptr, n, t, t, args, t);
            // Success needs room for the whole line and its NUL, so n has to be greater than
            // line_len, not equal to it.
            EXPECT_EQ(n > line_len ? 0 : -1, rc) << t << " " << n;
            if (n > 0) {
                EXPECT_EQ(std::string(line).substr(0, n - 1), std::string(cmd.data()));
            }
            EXPECT_EQ('#', cmd[n]);
        }
    }
}

// ^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$
bool guid_shape(const char *g) {
    // Checking the length first keeps the fixed indexes below inside the string.
    if (strlen(g) != 36)
        return false;
    for (int i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? g[i] != '-' : !strchr("0123456789ABCDEF", g[i]) || g[i] == '\0')
            return false;
    }
    // strchr also finds the terminating NUL of its set, so this test relies on the length check
    // above to rule out a NUL at index 19.
    return g[14] == '4' && strchr("89AB", g[19]) != nullptr;
}

// The fixed samples test the checker first: one good text, then a wrong digit at index 14, a wrong
// one at index 19, and lower case. Only then is it trusted to judge generated values.
TEST(Guid, ShapeOverManyDraws) {
    EXPECT_TRUE(guid_shape("0123ABCD-EF01-4567-89AB-CDEF01234567"));
    EXPECT_FALSE(guid_shape("0123ABCD-EF01-5567-89AB-CDEF01234567"));
    EXPECT_FALSE(guid_shape("0123ABCD-EF01-4567-C9AB-CDEF01234567"));
    EXPECT_FALSE(guid_shape("0123abcd-EF01-4567-89AB-CDEF01234567"));
    bool seen_y[4] = {};
    for (int i = 0; i < 10000; i++) {
        char *g = vesk_gen_guid();
        ASSERT_NE(nullptr, g);
        ASSERT_EQ(36u, strlen(g));
        ASSERT_TRUE(guid_shape(g)) << g;
        seen_y[strchr("89AB", g[19]) - "89AB"] = true;
        // The caller owns the returned text and releases it with free.
        free(g);
    }
    for (bool s : seen_y)
        EXPECT_TRUE(s);
}

// The size comparison also demands that nothing besides the three lines is logged, so the mask
// goes back right after the call. Each line is compared from its start only, because what follows
// the last separator is not fixed here.
TEST(Guid, TracesAtLevel7WithTheText) {
    const int saved = vesk_log_mask;
    vesk_log_mask |= 1 << 7;
    LogCapture log;
    char *g = vesk_gen_guid();
    vesk_log_mask = saved;
    ASSERT_NE(nullptr, g);
    const std::vector<std::string> want = {
        "[kv_am/7] | [VESKCommon] >>>vesk_gen_guid | ",
        std::string("[kv_am/7] | [VESKCommon] Generated GUID -> ") + g + " | ",
        "[kv_am/7] | [VESKCommon] <<<vesk_gen_guid | "};
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(want.size(), lines.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(0u, lines[i].find(want[i])) << lines[i];
    free(g);
}

// The count decides how far the function goes, not a NULL entry: the hole at index 1 must not stop
// it from reaching index 2. The fourth entry lies past the count, so its pointer is saved before
// the array is freed.
TEST(StringArray, FreesEntriesThenArray) {
    char **a = (char **)malloc(4 * sizeof(char *));
    a[0] = strdup("x");
    a[1] = nullptr;
    a[2] = strdup("z");
    a[3] = strdup("beyond the count"); // not among the first three
    char *keep = a[3];
    vesk_free_string_array(a, 3);
    free(keep);
    vesk_free_string_array(nullptr, 5);
}

TEST(ScopeLock, HoldsTheMutexForTheBlock) {
    LockMutex m;
    // A plain long, so concurrent increments could be lost if the lock did not exclude the other
    // threads. Four threads times 20000 must give exactly 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                ScopeLock lock(&m);
                counter++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(80000, counter);
    { ScopeLock none(nullptr); } // NULL holder does nothing
    // This would block if some ScopeLock had left the mutex held.
    m.Lock();
    m.Unlock();
}

} // namespace
