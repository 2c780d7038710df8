/*
 * Builds the agent's fixed paths and file names once, under an optional install root, and hands
 * them out as copies. vesk_prefix_set_install_root may change the root until take_root reads it,
 * on the first GetInstance or vesk_prefix_install_root call, whichever comes first. After that the
 * root and the paths made from it stay as they are. One mutex guards the root and its fixed flag.
 */
#include "vesk_prefix.h"

#include <mutex>

#include "vesk_log.h"

namespace {

std::mutex g_root_mutex;
std::string g_root;
bool g_fixed = false;

/* Taken once, when the instance is made; afterwards the root cannot move. */
std::string take_root() {
    // Reading and fixing the root under one lock means a concurrent set either lands before the
    // read or gets -1.
    std::lock_guard<std::mutex> lock(g_root_mutex);
    g_fixed = true;
    return g_root;
}

} // namespace

int vesk_prefix_set_install_root(const char *root) {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    if (g_fixed)
        return -1;
    g_root = root ? root : "";
    // Trailing slashes go because each path brings its own: "/tmp/r//" becomes "/tmp/r", and "/"
    // becomes no root at all.
    while (!g_root.empty() && g_root.back() == '/')
        g_root.pop_back();
    return 0;
}

VESKPrefix *VESKPrefix::GetInstance() {
    static VESKPrefix instance(take_root());
    return &instance;
}

VESKPrefix::VESKPrefix(const std::string &root) : m_running_mode(0) {
    m_agent_name = "kv_agent";
    m_process_name = "kv_am";
    m_query_name = "kva_query";
    // The base folders must be filled before the names derived from them; with root "/tmp/r"
    // m_config_ini becomes /tmp/r/var/opt/kv_agent/am/kv_am.ini.
    m_base_dir = root + "/var/opt/kv_agent/";
    m_bin_dir = root + "/opt/kv_agent/";
    m_lib_dir = m_bin_dir + "lib/";
    m_work_dir = m_base_dir + "am/";
    m_diag_dir = m_base_dir + "diag/";
    m_pattern_dir = m_base_dir + "patterns/";
    m_agent_version_file = m_work_dir + m_agent_name + ".version";
    m_agent_service_dir = root + "/etc/systemd/system/kv_agent.service.d/";
    m_agent_service_file = root + "/usr/lib/systemd/system/kv_agent.service";
    m_agent_pid_file = root + "/var/run/kv_agent.pid";
    m_linux_shm = root + "/dev/shm/kvam";
    m_unix_shm = root + "/var/opt/kv_agent/am/kv_am.shm";
    m_config_ini = m_work_dir + "kv_am.ini";
    m_pid_file = m_work_dir + "kv_am.pid";
    m_init_file = m_bin_dir + m_process_name + ".init";
    m_bmhook = "bmhook.ko";
    m_qjhook = "qjhook.ko";
    m_am_cmdline = root + "/opt/kv_agent/kv_am";
    m_proc_except_wildcard_ini = m_work_dir + "proc_exception_wildcard.ini";
    m_exclude_proc_img_ini = m_work_dir + m_process_name + "-exclude-process_img_path.ini";
    m_proc_exception_ini = m_work_dir + "procexcept.ini";
    m_ipv6_config_dir = root + "/proc/sys/net/ipv6/conf/";
    m_sys_livepatch_dir = "";
    m_drv_livepatch_dir = "";
    VESK_LOG(2, "[VESKPrefix] Mode -> VESK_KVA_MODE");
}

VESKPrefix::~VESKPrefix() = default;

std::string vesk_prefix_install_root() {
    return take_root();
}

void VESKPrefix::Init() {}

int VESKPrefix::GetRunningMode() const {
    return m_running_mode;
}

#define VESK_PREFIX_GETTER(get, member)                                                            \
    std::string VESKPrefix::get() const {                                                          \
        return member;                                                                             \
    }
VESK_PREFIX_TEXTS(VESK_PREFIX_GETTER)
#undef VESK_PREFIX_GETTER

std::string VESKPrefix::GetLogFile(const char *dir) const {
    // m_work_dir already ends in a slash, so only a given dir gets one: "/tmp" yields
    // /tmp/kv_am.log.
    std::string path = dir ? std::string(dir) + "/" : m_work_dir;
    return path + m_process_name + ".log";
}
