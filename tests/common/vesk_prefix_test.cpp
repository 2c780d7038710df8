// Install paths: the exact production texts, and the install root that keeps
// stand-in hosts and tests out of the real folders.
#include "vesk_prefix.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace {

using Getter = std::string (VESKPrefix::*)() const;

// Checks every install path against one table, kPaths, which the tests walk for exact production
// values, for exported symbols and for values under an install root. The singleton and its root
// belong to the whole process: the root can be set until the first GetInstance() and is refused
// afterwards. Tests that set a root or expect none therefore need a process of their own.
struct PathRow {
    // More than a label: the export test puts "Get" before it to build the symbol, so it must
    // match the getter's name exactly.
    const char *name;
    Getter get;
    const char *value;
    bool absolute; // moved under the install root
};

// Rows marked false are bare names or empty texts. An empty path must stay empty under an install
// root instead of turning into the root itself.
constexpr PathRow kPaths[] = {
    {"AgentName", &VESKPrefix::GetAgentName, "kv_agent", false},
    {"ProcessName", &VESKPrefix::GetProcessName, "kv_am", false},
    {"QueryName", &VESKPrefix::GetQueryName, "kva_query", false},
    {"BaseDir", &VESKPrefix::GetBaseDir, "/var/opt/kv_agent/", true},
    {"BinDir", &VESKPrefix::GetBinDir, "/opt/kv_agent/", true},
    {"LibDir", &VESKPrefix::GetLibDir, "/opt/kv_agent/lib/", true},
    {"WorkDir", &VESKPrefix::GetWorkDir, "/var/opt/kv_agent/am/", true},
    {"DiagDir", &VESKPrefix::GetDiagDir, "/var/opt/kv_agent/diag/", true},
    {"PatternDir", &VESKPrefix::GetPatternDir, "/var/opt/kv_agent/patterns/", true},
    {"AgentVersionFilePath", &VESKPrefix::GetAgentVersionFilePath,
     "/var/opt/kv_agent/am/kv_agent.version", true},
    {"AgentServiceDir", &VESKPrefix::GetAgentServiceDir, "/etc/systemd/system/kv_agent.service.d/",
     true},
    {"AgentServiceFilePath", &VESKPrefix::GetAgentServiceFilePath,
     "/usr/lib/systemd/system/kv_agent.service", true},
    {"AgentPidFilePath", &VESKPrefix::GetAgentPidFilePath, "/var/run/kv_agent.pid", true},
    {"LinuxSHMPath", &VESKPrefix::GetLinuxSHMPath, "/dev/shm/kvam", true},
    {"UnixSHMPath", &VESKPrefix::GetUnixSHMPath, "/var/opt/kv_agent/am/kv_am.shm", true},
    {"ConfigIni", &VESKPrefix::GetConfigIni, "/var/opt/kv_agent/am/kv_am.ini", true},
    {"PidFile", &VESKPrefix::GetPidFile, "/var/opt/kv_agent/am/kv_am.pid", true},
    {"InitFile", &VESKPrefix::GetInitFile, "/opt/kv_agent/kv_am.init", true},
    {"BmhookFilename", &VESKPrefix::GetBmhookFilename, "bmhook.ko", false},
    {"QjhookFilename", &VESKPrefix::GetQjhookFilename, "qjhook.ko", false},
    {"AMCmdLine", &VESKPrefix::GetAMCmdLine, "/opt/kv_agent/kv_am", true},
    {"ProcExceptWildcardIni", &VESKPrefix::GetProcExceptWildcardIni,
     "/var/opt/kv_agent/am/proc_exception_wildcard.ini", true},
    {"ExcludeProcImgIni", &VESKPrefix::GetExcludeProcImgIni,
     "/var/opt/kv_agent/am/kv_am-exclude-process_img_path.ini", true},
    {"ProcExceptionIni", &VESKPrefix::GetProcExceptionIni, "/var/opt/kv_agent/am/procexcept.ini",
     true},
    {"Ipv6ConfigDir", &VESKPrefix::GetIpv6ConfigDir, "/proc/sys/net/ipv6/conf/", true},
    {"SysLivepatchConfigDir", &VESKPrefix::GetSysLivepatchConfigDir, "", false},
    {"DrvLivepatchConfigDir", &VESKPrefix::GetDrvLivepatchConfigDir, "", false},
};
// Only the number of rows is checked, so adding a getter means adding its row and raising this
// number.
static_assert(sizeof(kPaths) / sizeof(kPaths[0]) == 27, "every getter has a row");

TEST(VESKPrefix, ProductionValuesAreExact) {
    // The capture has to exist before the first GetInstance(), because the mode line is expected
    // to be logged by that call.
    LogCapture log;
    VESKPrefix *p = VESKPrefix::GetInstance();
    EXPECT_TRUE(log.Has("[kv_am/2] | [VESKPrefix] Mode -> VESK_KVA_MODE | "));
    EXPECT_EQ(p, VESKPrefix::GetInstance());
    EXPECT_EQ(0, p->GetRunningMode());
    for (const PathRow &row : kPaths)
        EXPECT_EQ(row.value, (p->*row.get)()) << row.name;
}

// Modules built against their own copy of the header call the library's
// getters, so every one must be among its exports, not only inline here.
TEST(VESKPrefix, EveryOperationIsExportedByTheLibrary) {
    Dl_info info = {};
    // Starts from a function known to live in the library and asks the loader which file it came
    // from, so no path is written into the test.
    ASSERT_NE(0, dladdr(reinterpret_cast<void *>(&vesk_prefix_set_install_root), &info));
    // RTLD_NOLOAD gives a handle only if the library is already in the process. The lookup
    // therefore inspects the copy in use and never loads a second one.
    void *lib = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(nullptr, lib) << info.dli_fname;
    std::vector<std::string> symbols = {"_ZN10VESKPrefix11GetInstanceEv", "_ZN10VESKPrefix4InitEv",
                                        "_ZNK10VESKPrefix14GetRunningModeEv",
                                        "_ZNK10VESKPrefix10GetLogFileB5cxx11EPKc"};
    // Builds the C++ symbol of each getter, in which the name is preceded by its length and K
    // marks a const method. AgentName gives GetAgentName, 12 characters, so the symbol is
    // _ZNK10VESKPrefix12GetAgentNameB5cxx11Ev. A getter that took arguments would need a different
    // ending.
    for (const PathRow &row : kPaths) {
        std::string getter = std::string("Get") + row.name;
        symbols.push_back("_ZNK10VESKPrefix" + std::to_string(getter.size()) + getter +
                          "B5cxx11Ev");
    }
    for (const std::string &symbol : symbols)
        EXPECT_NE(nullptr, dlsym(lib, symbol.c_str())) << symbol;
    // Drops the reference that dlopen added; the library stays loaded for the program itself.
    dlclose(lib);
}

// A slash is added without looking at the end of the given directory, so "/tmp/" gives a double
// slash. A null directory selects the work directory, and there the result has a single slash.
TEST(VESKPrefix, LogFileJoinsDirectoryAndProcessName) {
    VESKPrefix *p = VESKPrefix::GetInstance();
    EXPECT_EQ("/tmp/kv_am.log", p->GetLogFile("/tmp"));
    EXPECT_EQ("/tmp//kv_am.log", p->GetLogFile("/tmp/"));
    EXPECT_EQ("/var/opt/kv_agent/am/kv_am.log", p->GetLogFile(nullptr));
}

TEST(VESKPrefix, InstallRootPrefixesEveryAbsolutePath) {
    // Trailing slashes are dropped from the root. Since every absolute value begins with its own
    // slash, "/tmp/vesk-root" plus "/opt/kv_agent/lib/" joins without doubling.
    ASSERT_EQ(0, vesk_prefix_set_install_root("/tmp/vesk-root//"));
    VESKPrefix *p = VESKPrefix::GetInstance();
    for (const PathRow &row : kPaths) {
        std::string want = row.absolute ? std::string("/tmp/vesk-root") + row.value : row.value;
        EXPECT_EQ(want, (p->*row.get)()) << row.name;
    }
    EXPECT_EQ("/tmp/vesk-root/var/opt/kv_agent/am/kv_am.log", p->GetLogFile(nullptr));
    // A directory given by the caller is used as it is; only the default log folder moves with the
    // root.
    EXPECT_EQ("/x/kv_am.log", p->GetLogFile("/x"));
}

// Null clears a root set earlier, and this works only while no instance exists. After that the
// setter returns -1 and the paths stay as they were, which the production LibDir value confirms.
TEST(VESKPrefix, InstallRootIsFixedOnceTheInstanceExists) {
    ASSERT_EQ(0, vesk_prefix_set_install_root("/tmp/a"));
    ASSERT_EQ(0, vesk_prefix_set_install_root(nullptr)); // last call before first use wins
    VESKPrefix *p = VESKPrefix::GetInstance();
    EXPECT_EQ(-1, vesk_prefix_set_install_root("/tmp/b"));
    EXPECT_EQ("/opt/kv_agent/lib/", p->GetLibDir());
}

} // namespace
