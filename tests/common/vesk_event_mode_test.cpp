// Thread-pool mode: the checks, and the start-up choice between the host's
// setting and "./amgblcfg.xml" in the working directory.
#include "vesk_event.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "log_capture.h"

namespace {

// Checks three predicates against the same numbers. In these rows 0 is a valid mode but not a set
// one, which is how an open choice is told apart from a made one, and -1 passes the source check
// alone.
TEST(PoolMode, Predicates) {
    struct Row {
        int value;
        bool valid, set, source_valid;
    };
    constexpr Row rows[] = {{-2, false, false, false}, {-1, false, false, true},
                            {0, true, false, true},    {1, true, true, true},
                            {2, true, true, true},     {3, false, false, false}};
    for (const Row &row : rows) {
        EXPECT_EQ(row.valid, vesk_thread_pool_mode_valid(row.value)) << row.value;
        EXPECT_EQ(row.set, vesk_thread_pool_mode_set(row.value)) << row.value;
        EXPECT_EQ(row.source_valid, vesk_event_source_mode_valid(row.value)) << row.value;
    }
}

// In these rows the answer is true just when the host's setting is neither 1 nor 2, the argument
// is 1 or 2, and it differs from the current mode. So {2, 1, 2} is false because the host chose 2,
// while {3, 1, 2} is true because 3 counts as no choice.
TEST(PoolMode, ChangedOnlyWhenTheHostLeftItOpen) {
    struct Row {
        int ini, mode, arg;
        bool changed;
    };
    constexpr Row rows[] = {{2, 1, 2, false}, {2, 1, 1, false}, {1, 2, 1, false},
                            {0, 1, 2, true},  {0, 2, 1, true},  {0, 1, 1, false},
                            {0, 1, 0, false}, {0, 1, 3, false}, {3, 1, 2, true}};
    for (const Row &row : rows) {
        vesk_thread_pool_mode_ini = row.ini;
        vesk_thread_pool_mode = row.mode;
        EXPECT_EQ(row.changed, vesk_thread_pool_mode_changed(row.arg))
            << row.ini << " " << row.mode << " " << row.arg;
    }
    // Both globals outlive the case, so they go back to the values ModeFile::TearDown also leaves.
    vesk_thread_pool_mode_ini = 0;
    vesk_thread_pool_mode = 1;
}

// Runs in its own temporary working directory.
class ModeFile : public ::testing::Test {
  protected:
    // The old folder is recorded before chdir because TearDown returns to it. A failed assertion
    // here keeps the test body from running.
    void SetUp() override {
        m_old = g_get_current_dir();
        m_dir = g_dir_make_tmp("vesk-mode-XXXXXX", nullptr);
        ASSERT_NE(nullptr, m_dir);
        ASSERT_EQ(0, chdir(m_dir));
    }
    void TearDown() override {
        // Removed by its relative name, so this must come before the chdir back; g_rmdir then
        // needs the folder to be empty.
        g_remove("amgblcfg.xml");
        EXPECT_EQ(0, chdir(m_old));
        g_rmdir(m_dir);
        g_free(m_dir);
        g_free(m_old);
        vesk_thread_pool_mode_ini = 0;
        vesk_thread_pool_mode = 1;
    }
    char *m_old = nullptr;
    char *m_dir = nullptr;
};

struct FileRow {
    int ini;
    const char *xml; // NULL: no file
    // The expected return of the config read alone, which can differ from the mode finally chosen.
    int from_config;
    int mode;
};

// A host setting of 1 or 2 beats the file: with ini 2 and a file saying 1, the read gives 1 but
// the mode becomes 2. With ini 3 the file decides, and with neither usable the mode is 1.
TEST_F(ModeFile, StartUpChoice) {
    // The first element has to match: a leading declaration and comment are passed over, but an
    // earlier sibling or an enclosing Root makes the read give 0.
    const FileRow rows[] = {
        {0, "<AmGlobalConfig threadPoolMode=\"2\"/>", 2, 2},
        {0, "<AmGlobalConfig threadPoolMode=\"1\"/>", 1, 1},
        {0, "<AmGlobalConfig threadPoolMode=\"3\"/>", 0, 1},
        {0, "<AmGlobalConfig threadPoolMode=\"x\"/>", 0, 1},
        {0, "<AmGlobalConfig threadPoolMode=\"0\"/>", 0, 1},
        {0, "<AmGlobalConfig/>", 0, 1},
        {0, nullptr, 0, 1},
        {2, nullptr, 0, 2},
        {2, "<AmGlobalConfig threadPoolMode=\"1\"/>", 1, 2},
        {1, "<AmGlobalConfig threadPoolMode=\"2\"/>", 2, 1},
        {3, "<AmGlobalConfig threadPoolMode=\"2\"/>", 2, 2},
        {0, "<AmGlobalConfigV2 threadPoolMode=\"2\"/>", 2, 2}, // 14 characters compared
        {0, "<AmGlobal threadPoolMode=\"2\"/>", 0, 1},
        {0, "<Other threadPoolMode=\"2\"/><AmGlobalConfig threadPoolMode=\"2\"/>", 0, 1},
        {0,
         "<?xml version=\"1.0\"?>\n<!-- c -->\n<AmGlobalConfig threadPoolMode=\"2\">"
         "<x/></AmGlobalConfig>",
         2, 2},
        {0, "<Root><AmGlobalConfig threadPoolMode=\"2\"/></Root>", 0, 1},
    };
    for (const FileRow &row : rows) {
        // Clears the previous row's file, so that a row without one really finds none.
        g_remove("amgblcfg.xml");
        const char *shown = row.xml ? row.xml : "(no file)";
        if (row.xml) {
            ASSERT_TRUE(g_file_set_contents("amgblcfg.xml", row.xml, -1, nullptr));
        }
        vesk_thread_pool_mode_ini = row.ini;
        vesk_thread_pool_mode = 1;
        // A new capture for each row, so a line logged by an earlier row cannot satisfy this one.
        LogCapture log;
        EXPECT_EQ(row.from_config, vesk_thread_pool_mode_get_from_config()) << shown;
        vesk_thread_pool_mode_set_default();
        EXPECT_EQ(row.mode, vesk_thread_pool_mode) << row.ini << " " << shown;
        // A missing file gives 0 without a line.
        EXPECT_EQ(row.xml != nullptr, log.Has("[kv_am/2] | Thread pool mode from config is " +
                                              std::to_string(row.from_config) + " | "))
            << shown;
    }
}

TEST_F(ModeFile, BrokenFileIsLoggedAndIgnored) {
    ASSERT_TRUE(
        g_file_set_contents("amgblcfg.xml", "<AmGlobalConfig threadPoolMode=\"2\"", -1, nullptr));
    LogCapture log;
    // Starts from 2 so that ending at 1 proves the default was written and not merely left in
    // place.
    vesk_thread_pool_mode = 2;
    vesk_thread_pool_mode_set_default();
    EXPECT_EQ(1, vesk_thread_pool_mode);
    EXPECT_TRUE(log.Has("[kv_am/3] | Failed to load ./amgblcfg.xml | "));
    // An empty file also reads as 0, the same value as no file.
    ASSERT_TRUE(g_file_set_contents("amgblcfg.xml", "", -1, nullptr));
    EXPECT_EQ(0, vesk_thread_pool_mode_get_from_config());
}

} // namespace
