// Restarts of the engine object table: the results, the current object on
// failure, the clean-up of old objects only once idle, and the one purge of
// the real-time caches that follows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "module_test_fixture.h"

namespace {

struct RestartCase {
    const char *name;
    const char *args;
    bool busy_current; // the objects in the table keep a scan running
    bool remove_base;  // the base pattern files are gone before the restart
    int expected;
    int working_after;
    const char *message; // the failure's level-3 line
};

class ModuleRestart : public ScanctrlModuleTest,
                      public ::testing::WithParamInterface<RestartCase> {};

// The base family's files, which a new engine object needs.
void RemoveBasePatterns() {
    GDir *dir = g_dir_open(".", 0, nullptr);
    ASSERT_NE(dir, nullptr);
    int removed = 0;
    while (const char *name = g_dir_read_name(dir)) {
        if (g_str_has_prefix(name, "mxr$vpn.")) {
            ASSERT_EQ(unlink(name), 0);
            ++removed;
        }
    }
    g_dir_close(dir);
    ASSERT_GT(removed, 0);
}

TEST_P(ModuleRestart, ResultAndTheCurrentObject) {
    const RestartCase &c = GetParam();
    CopyPatterns();
    Start(c.args);
    Configure();
    std::vector<int> held;
    if (c.busy_current) {
        // Fill the table (max_objs 2): the first object busy, then a second.
        held.push_back(m_hold(-1, 1));
        ASSERT_EQ(Send(0x47d005), 0);
        held.push_back(m_hold(-1, 1));
        ASSERT_GE(held[0], 0);
        ASSERT_GE(held[1], 0);
    }
    if (c.remove_base)
        RemoveBasePatterns();
    sctrl_obj *before = Current();
    const int index = m_context()->current_index;
    EXPECT_EQ(Send(0x47d005), c.expected);
    EXPECT_EQ(WorkingObjects(), c.working_after);
    if (c.expected == 0) {
        EXPECT_NE(Current(), before);
        EXPECT_EQ(Current()->state, SCTRL_STATE_PURGED);
    } else {
        EXPECT_EQ(Current(), before);
        EXPECT_EQ(m_context()->current_index, index);
        EXPECT_EQ(Current()->shutdown, 0);
        EXPECT_TRUE(m_log.Has(std::string("[kv_am/3] | [SCAN] ") + c.message));
        EXPECT_TRUE(m_log.Has("ERROR scanctrl_restart_sctrl()"));
    }
    for (int slot : held)
        m_hold(slot, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Results, ModuleRestart,
    ::testing::Values(RestartCase{"made", "", false, false, 0, 1, nullptr},
                      RestartCase{"no_base_pattern", "", false, true, 9, 1,
                                  "Create new SCTRL object failed. (unable to restart)"},
                      RestartCase{"table_full", "max_objs=2", true, false, 11, 2,
                                  "SCTRL Object table is full. (Couldn't restart now)"}),
    [](const ::testing::TestParamInfo<RestartCase> &i) { return std::string(i.param.name); });

class ModuleRestartPurge : public ScanctrlModuleTest {};

TEST_F(ModuleRestartPurge, OldObjectGoesOnlyWhenIdleThenOnePurge) {
    CopyPatterns();
    Start();
    Configure();
    // The first event after the first object purges once.
    ASSERT_EQ(Send(0x47d012), 0);
    ASSERT_EQ(Count(RtscanReceived(), "0x00319003"), 1);

    const int old_slot = m_hold(-1, 1);
    ASSERT_GE(old_slot, 0);
    ASSERT_EQ(Send(0x47d005), 0);
    EXPECT_EQ(WorkingObjects(), 2);
    EXPECT_EQ(m_context()->objs[old_slot]->shutdown, 1);
    // Still busy: kept, and nothing purged however many events come.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Send(0x47d012), 0);
    EXPECT_EQ(WorkingObjects(), 2);
    EXPECT_NE(m_context()->objs[old_slot], nullptr);
    EXPECT_EQ(Count(RtscanReceived(), "0x00319003"), 1);
    EXPECT_TRUE(m_log.Has("sctrl_manager_clean() - don't clean objects: "));

    // Its scan ends: the next event cleans it and purges, once.
    ASSERT_EQ(m_hold(old_slot, -1), old_slot);
    ASSERT_EQ(Send(0x47d012), 0);
    EXPECT_EQ(WorkingObjects(), 1);
    EXPECT_EQ(m_context()->objs[old_slot], nullptr);
    EXPECT_EQ(Count(RtscanReceived(), "0x00319003"), 2);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Send(0x47d012), 0);
    EXPECT_EQ(Count(RtscanReceived(), "0x00319003"), 2);
}

TEST_F(ModuleRestartPurge, RestartBeforeAnyObjectAnnouncesAgain) {
    Start();
    const int announced = (int)m_log.Has("scanctrl - scanctrl_loaded() ok");
    ASSERT_EQ(announced, 1);
    EXPECT_EQ(Send(0x47d005), 0);
    int n = 0;
    for (const std::string &l : LogLines(m_log))
        n += l.find("scanctrl - scanctrl_loaded() ok") != std::string::npos;
    EXPECT_EQ(n, 2);
    EXPECT_EQ(WorkingObjects(), 0);
}

TEST_F(ModuleRestartPurge, PatternUpdateRestartsThroughAnEventToItself) {
    CopyPatterns();
    Start();
    Configure();
    const int before = State().current_index;
    EXPECT_EQ(Send(0x11900f), 0);
    // The restart runs in a pool thread; the old object, idle, goes with it.
    for (int i = 0; i < 500 && State().current_index == before; ++i)
        g_usleep(10000);
    EXPECT_NE(State().current_index, before);
    for (int i = 0; i < 500 && State().working_objs != 1; ++i)
        g_usleep(10000);
    EXPECT_EQ(State().working_objs, 1);
}

} // namespace
