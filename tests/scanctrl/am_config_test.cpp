// Configuration infos: the list splitter, type marks, sharing of equal
// configurations, reference counts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_support.h"
#include "scanctrl_am_config.h"

namespace {

// The arrays end with a null pointer. An absent array and one without items both become an empty
// vector, so tests that care about the difference check the pointer as well.
std::vector<std::string> Items(char **array) {
    std::vector<std::string> out;
    for (int i = 0; array != nullptr && array[i] != nullptr; ++i)
        out.emplace_back(array[i]);
    return out;
}

TEST(AmConfigStrsplit, RunsOfCommasBlanksAndLongItems) {
    // 1023 characters is the longest item accepted. One of 1024 makes the whole list absent, even
    // when a short item stands before it.
    const std::string k1023(1023, 'x'), k1024(1024, 'x');
    struct Row {
        std::string list;
        int keep_empty;
        std::vector<std::string> items; // empty: absent array
    };
    // Without keep_empty the length of a comma run matters: one or two commas separate, three put
    // a literal comma inside an item ("a,b"), and four give a literal comma followed by a
    // separator ("a," and "b"). With keep_empty a leading or trailing comma adds an empty item,
    // but "a,,b" still gives two.
    const Row rows[] = {
        {"a,b", 0, {"a", "b"}},  {"a,,b", 0, {"a", "b"}},
        {"a,,,b", 0, {"a,b"}},   {"a,,,,b", 0, {"a,", "b"}},
        {",a", 0, {"a"}},        {",a", 1, {"", "a"}},
        {"a,,b", 1, {"a", "b"}}, {"a,", 0, {"a"}},
        {"a,", 1, {"a", ""}},    {"", 0, {}},
        {",,", 0, {}},           {k1023, 0, {k1023}},
        {k1024, 0, {}},          {"a," + k1024, 0, {}},
    };
    for (const Row &row : rows) {
        char **array = am_config_strsplit(row.list.c_str(), row.keep_empty);
        EXPECT_EQ(Items(array), row.items)
            << "[" << row.list.substr(0, 20) << "] " << row.keep_empty;
        // A list without items must come back as a null pointer and not as an array holding just
        // the terminator.
        EXPECT_EQ(array == nullptr, row.items.empty());
        am_config_strfreev(array);
    }
    EXPECT_EQ(am_config_strsplit(nullptr, 1), nullptr);
}

TEST(AmConfigInfo, SplitsTheListsAndLogsADroppedLongItem) {
    LogCapture log;
    vesk_am_config *config = vesk_event_new_am_config();
    config->exception_dir_list = strdup("/tmp,/var");
    // One item too long costs the whole list: "exe" is lost with it, and the log line is the trace
    // that remains.
    config->extlist_ProcessBlock = strdup(("exe," + std::string(1024, 'e')).c_str());
    config->mime_typelist_Process = strdup("text/*");
    // The test does not free config itself; it is left to the info from here on.
    scanctrl_am_config_info_t *info = am_config_info_new(config);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(am_config_info_check(info));
    EXPECT_EQ(Items(info->exception_dir_list), (std::vector<std::string>{"/tmp", "/var"}));
    EXPECT_EQ(info->extlist_ProcessBlock, nullptr);
    EXPECT_TRUE(log.Has("extlist_ProcessBlock: an item over 1023 characters"));
    EXPECT_EQ(Items(info->mime_typelist_Process), (std::vector<std::string>{"text/*"}));
    EXPECT_EQ(info->scan_dir_array, nullptr);
    EXPECT_EQ(info->exception_proc_list, nullptr);
    EXPECT_EQ(info->ext_match, (uint32_t)VESK_LIST_FLAG_ARCHIVE_EXTS);
    EXPECT_EQ(scanctrl_mime_type_matching("text/plain", info->mime_typelist_Process), 1);
    EXPECT_EQ(scanctrl_mime_type_matching("image/png", info->mime_typelist_Process), 0);
    // An absent type list matches nothing.
    EXPECT_EQ(scanctrl_mime_type_matching("text/plain", nullptr), 0);

    // The count starts at 0, and both calls return the value after the change. A null info is
    // accepted and gives 0.
    EXPECT_EQ(am_config_info_ref_inc(info), 1);
    EXPECT_EQ(am_config_info_ref_inc(info), 2);
    EXPECT_EQ(am_config_info_ref_dec(info), 1);
    EXPECT_EQ(am_config_info_ref_inc(nullptr), 0);
    am_config_info_delete(info); // still referenced: logged, freed anyway
    EXPECT_TRUE(log.Has("pconfig_info_delete() but ref=1"));
}

TEST(AmConfigInfo, ReferenceCountsHoldUnderConcurrentHolders) {
    scanctrl_am_config_info_t *info = am_config_info_new(vesk_event_new_am_config());
    std::vector<std::thread> holders;
    for (int t = 0; t < 4; ++t)
        holders.emplace_back([info] {
            // Each round adds one reference in the end, so a lost update shows in the total: 4
            // threads with 20000 rounds leave 80000, and the decrement after the joins returns
            // 79999.
            for (int i = 0; i < 20000; ++i) {
                am_config_info_ref_inc(info);
                am_config_info_ref_dec(info);
                am_config_info_ref_inc(info);
            }
        });
    for (std::thread &t : holders)
        t.join();
    EXPECT_EQ(am_config_info_ref_dec(info), 4 * 20000 - 1);
    // Set directly instead of 79999 decrements, so that the delete sees an unreferenced info. No
    // other thread uses it after the joins.
    info->ref = 0;
    am_config_info_delete(info);
}

TEST(AmConfigTypeMarks, OnlyTheMarkItselfPasses) {
    scanctrl_am_config_manager_t *m = scanctrl_am_config_manager_new();
    ASSERT_TRUE(scanctrl_am_config_manager_check(m));
    // An equal text at another address is not the mark.
    std::string copy = SCANCTRL_AM_CONFIG_MANAGER_T;
    const char *real = m->type;
    // The check compares addresses, not text. The real pointer is saved first because the manager
    // has to be deleted properly at the end.
    m->type = copy.c_str();
    EXPECT_FALSE(scanctrl_am_config_manager_check(m));
    LogCapture log;
    scanctrl_am_config_manager_delete(m); // refused, nothing freed
    EXPECT_TRUE(log.Has("scanctrl_am_config_manager_check() failed."));
    EXPECT_EQ(scanctrl_am_config_add(m, nullptr), nullptr);
    // With the wrong mark the delete is refused, so without this line the last delete would free
    // nothing.
    m->type = real;

    scanctrl_am_config_info_t *info = am_config_info_new(vesk_event_new_am_config());
    std::string info_copy = SCANCTRL_AM_CONFIG_INFO_T;
    info->type = info_copy.c_str();
    EXPECT_FALSE(am_config_info_check(info));
    EXPECT_FALSE(am_config_info_check(nullptr));
    EXPECT_FALSE(scanctrl_am_config_manager_check(nullptr));
    info->type = SCANCTRL_AM_CONFIG_INFO_T;
    am_config_info_delete(info);
    scanctrl_am_config_manager_delete(m);
}

TEST(AmConfigAdd, SharesAnEqualConfigurationAndCopiesAnother) {
    scanctrl_am_config_manager_t *m = scanctrl_am_config_manager_new();
    vesk_am_config *a = vesk_event_new_am_config();
    a->exception_file_list = strdup("/etc/passwd");
    scanctrl_am_config_info_t *ia = scanctrl_am_config_add(m, a);
    ASSERT_NE(ia, nullptr);
    EXPECT_NE(ia->config, a); // a private copy
    EXPECT_EQ(ia->ref, 0);    // no reference for the caller

    // Equality goes by content: a2 is a separate object with the same values and must give the
    // same info.
    vesk_am_config *a2 = vesk_am_config_copy(a);
    EXPECT_EQ(scanctrl_am_config_add(m, a2), ia);

    vesk_am_config *b = vesk_am_config_copy(a);
    // One differing field is enough for a new info. The list size of 2 below also proves that
    // adding a2 created no entry.
    b->scan_mode = 1;
    scanctrl_am_config_info_t *ib = scanctrl_am_config_add(m, b);
    ASSERT_NE(ib, nullptr);
    EXPECT_NE(ib, ia);
    ASSERT_EQ(m->m_configlist.size(), 2u);
    EXPECT_EQ(m->m_configlist.front(), ib); // newest first
    EXPECT_EQ(Items(ib->exception_file_list), (std::vector<std::string>{"/etc/passwd"}));

    LogCapture log;
    EXPECT_EQ(scanctrl_am_config_add(m, nullptr), nullptr);
    EXPECT_TRUE(log.Has("vesk_am_config_t_add(): pconfig is NULL."));
    // Ids start at 1 and count up with each call; a null manager gives -1.
    EXPECT_EQ(vesk_am_config_get_new_id(m), 1);
    EXPECT_EQ(vesk_am_config_get_new_id(m), 2);
    EXPECT_EQ(vesk_am_config_get_new_id(nullptr), -1);

    am_config_info_ref_inc(ia); // the manager deletes whatever the count
    scanctrl_am_config_manager_delete(m);
    // The manager worked on copies, so the three originals still belong to the test and are freed
    // here.
    vesk_event_free_am_config(a);
    vesk_event_free_am_config(a2);
    vesk_event_free_am_config(b);
}

TEST(FnameOffset, LastSeparatorDotAndColonFromOne) {
    struct Row {
        const char *path;
        int sep, dot, colon; // -1: untouched
    };
    // Positions count from 1: in "/tmp/a.txt" the last separator has index 4 and gives 5, the dot
    // has index 6 and gives 7. A backslash counts as separator too. In "a.b/c" the dot is reported
    // although it stands before the separator, so a caller must compare the two to know whether it
    // belongs to the file name.
    const Row rows[] = {
        {"/tmp/a.txt", 5, 7, -1},
        {"C:\\dir\\f.x:s", 7, 9, 11},
        {"noext", -1, -1, -1},
        {"a.b/c", 4, 2, -1},
    };
    for (const Row &row : rows) {
        // Started at -1, since an output whose character does not occur is not written.
        int sep = -1, dot = -1, colon = -1;
        // Compares pointers: the function returns the path it was given, not a position inside it.
        EXPECT_EQ(scanctrl_get_fname_offset(row.path, &sep, &dot, &colon), row.path);
        EXPECT_EQ(sep, row.sep) << row.path;
        EXPECT_EQ(dot, row.dot) << row.path;
        EXPECT_EQ(colon, row.colon) << row.path;
    }
    // Each output may be null when the caller does not need it.
    EXPECT_STREQ(scanctrl_get_fname_offset("/a.b", nullptr, nullptr, nullptr), "/a.b");
}

} // namespace
