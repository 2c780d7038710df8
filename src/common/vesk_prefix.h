/* The product's fixed directories, file names and process names on the
 * protected machine, in one place. */
#ifndef VESK_PREFIX_H
#define VESK_PREFIX_H

#include <string>

#include "vesk_defs.h"

VESK_C_BEGIN
/* Puts `root` in front of every absolute path, so that a stand-in host or a
 * test never touches the real install folders. Only before the first
 * VESKPrefix::GetInstance: returns 0, or -1 once the paths are fixed. NULL or
 * "" means no root (the production values). */
VESK_EXPORT int vesk_prefix_set_install_root(const char *root);
VESK_C_END

class VESK_EXPORT VESKPrefix {
  public:
    static VESKPrefix *GetInstance();
    virtual ~VESKPrefix();

    void Init() {}
    int GetRunningMode() const { return m_running_mode; }

    std::string GetAgentName() const { return m_agent_name; }
    std::string GetProcessName() const { return m_process_name; }
    std::string GetQueryName() const { return m_query_name; }
    std::string GetBaseDir() const { return m_base_dir; }
    std::string GetBinDir() const { return m_bin_dir; }
    std::string GetLibDir() const { return m_lib_dir; }
    std::string GetWorkDir() const { return m_work_dir; }
    std::string GetDiagDir() const { return m_diag_dir; }
    std::string GetPatternDir() const { return m_pattern_dir; }
    std::string GetAgentVersionFilePath() const { return m_agent_version_file; }
    std::string GetAgentServiceDir() const { return m_agent_service_dir; }
    std::string GetAgentServiceFilePath() const { return m_agent_service_file; }
    std::string GetAgentPidFilePath() const { return m_agent_pid_file; }
    std::string GetLinuxSHMPath() const { return m_linux_shm; }
    std::string GetUnixSHMPath() const { return m_unix_shm; }
    std::string GetConfigIni() const { return m_config_ini; }
    std::string GetPidFile() const { return m_pid_file; }
    std::string GetInitFile() const { return m_init_file; }
    std::string GetBmhookFilename() const { return m_bmhook; }
    std::string GetQjhookFilename() const { return m_qjhook; }
    std::string GetAMCmdLine() const { return m_am_cmdline; }
    std::string GetProcExceptWildcardIni() const { return m_proc_except_wildcard_ini; }
    std::string GetExcludeProcImgIni() const { return m_exclude_proc_img_ini; }
    std::string GetProcExceptionIni() const { return m_proc_exception_ini; }
    std::string GetIpv6ConfigDir() const { return m_ipv6_config_dir; }
    std::string GetSysLivepatchConfigDir() const { return m_sys_livepatch_dir; }
    std::string GetDrvLivepatchConfigDir() const { return m_drv_livepatch_dir; }

    /* dir + "/" (or the work folder when dir is NULL) + process name + ".log". */
    std::string GetLogFile(const char *dir) const;

    VESKPrefix(const VESKPrefix &) = delete;
    VESKPrefix &operator=(const VESKPrefix &) = delete;

  private:
    explicit VESKPrefix(const std::string &root);

    int m_running_mode;
    std::string m_agent_name;
    std::string m_process_name;
    std::string m_query_name;
    std::string m_base_dir;
    std::string m_bin_dir;
    std::string m_lib_dir;
    std::string m_work_dir;
    std::string m_diag_dir;
    std::string m_pattern_dir;
    std::string m_agent_version_file;
    std::string m_agent_service_dir;
    std::string m_agent_service_file;
    std::string m_agent_pid_file;
    std::string m_linux_shm;
    std::string m_unix_shm;
    std::string m_config_ini;
    std::string m_pid_file;
    std::string m_init_file;
    std::string m_bmhook;
    std::string m_qjhook;
    std::string m_am_cmdline;
    std::string m_proc_except_wildcard_ini;
    std::string m_exclude_proc_img_ini;
    std::string m_proc_exception_ini;
    std::string m_ipv6_config_dir;
    std::string m_sys_livepatch_dir;
    std::string m_drv_livepatch_dir;
};

#endif
