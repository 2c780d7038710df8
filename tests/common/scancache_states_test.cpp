// A worker process's cache statistics land in the state block, where another
// process prints them; the worker's caches stop counting once it unmaps.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "log_test_support.h"
#include "scancache.h"
#include "vesk_log.h"
#include "vesk_prefix.h"
#include "vesk_states.h"

namespace {

TEST(ScanCacheStates, ForkedWorkerCountsArePrinted) {
    logtest::TempWorkDir dir;
    // The root is set before the fork, so parent and child work out the same path for the state
    // file.
    ASSERT_EQ(vesk_prefix_set_install_root(dir.path().c_str()), 0);
    std::filesystem::create_directories(dir.path() + "/var/opt/kv_agent/am");
    // The file is created at full size here because a worker does not enlarge a short one.
    logtest::WriteFile(VESKPrefix::GetInstance()->GetUnixSHMPath(),
                       std::string(VESK_STATES_SIZE, '\0'));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit, so the directory's destructor and the test framework's
    // reporting run in the parent alone. Exit code 2 means no state block, 3 means the lookup did
    // not hit.
    if (pid == 0) {
        VESKStates *s = VESKStates::GetInstance();
        s->SetProcessType(VESKStates::PROCESS_TYPE_WORKER);
        if (!s->InitStates())
            _exit(2);
        // The order is IM, AM, AM-RT, which gives the 50, 60 and 7 in the printed max values.
        scancache_config_s cap = {7, 50, 60};
        scancache_cfg(&cap);
        scancache_policy_set(1, 2, 3600, 0, "", "");
        // The ids are policy then tenant here, but tenant then policy in scancache_policy_set.
        // Both calls name tenant 1, policy 2.
        scancache_vm_cfg_set("vm", SCANCACHE_AM, 2, 1, "cfg");
        scancache_add("vm", SCANCACHE_AM, "/f", 4, nullptr, nullptr, 0, strdup("v"), 2);
        void *blob = nullptr;
        uint32_t size = 0;
        int hit = scancache_get("vm", SCANCACHE_AM, "/f", nullptr, nullptr, 0, &blob, &size);
        free(blob);
        // The miss sets blob back to null, so the pointer freed above is not left behind.
        scancache_get("vm", SCANCACHE_AM, "/never-added", nullptr, nullptr, 0, &blob, &size);
        s->DeinitStates();
        // Detached: these count nowhere and must not touch the unmapped block.
        scancache_add("vm", SCANCACHE_AM, "/g", 4, nullptr, nullptr, 0, strdup("v"), 2);
        scancache_get("vm", SCANCACHE_AM, "/g", nullptr, nullptr, 0, &blob, &size);
        free(blob);
        _exit(hit == 1 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    VESKStates *s = VESKStates::GetInstance();
    // The parent opens the block only after the worker has exited, so what it prints comes from
    // the file.
    s->SetProcessType(VESKStates::PROCESS_TYPE_PLAIN);
    ASSERT_TRUE(s->InitStates());
    std::string out = dir.path() + "/stdout.txt";
    {
        logtest::StdoutToFile capture(out);
        s->PrintStates();
    }
    s->DeinitStates();
    std::vector<std::string> lines = logtest::Lines(logtest::ReadFile(out));
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "AM:\t max=50 \tsize=1 \tadd=1 \texpire=0 \tevict=0 \tcollision=0");
    EXPECT_EQ(lines[1], "  \t query=2 \thit=1 \tmiss=1");
    // AM-S has no capacity argument and shows the default of 100000.
    EXPECT_EQ(lines[2], "AM-S:\t max=100000 \tsize=0 \tadd=0 \texpire=0 \tevict=0 \tcollision=0");
    EXPECT_EQ(lines[4], "AM-RT:\t max=60 \tsize=0 \tadd=0 \texpire=0 \tevict=0 \tcollision=0");
    EXPECT_EQ(lines[6], "IM:\t max=7 \tsize=0 \tadd=0 \texpire=0 \tevict=0 \tcollision=0");
}

} // namespace
