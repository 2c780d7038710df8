/* The product's fixed directories, file names and process names on the
 * protected machine, in one place. */
#ifndef VESK_PREFIX_H
#define VESK_PREFIX_H

#include "vesk_defs.h"

VESK_C_BEGIN
/* Puts `root` in front of every absolute path, so that a stand-in host or a
 * test never touches the real install folders. Only before the first
 * VESKPrefix::GetInstance: returns 0, or -1 once the paths are fixed. NULL or
 * "" means no root (the production values). */
VESK_EXPORT int vesk_prefix_set_install_root(const char *root);
VESK_C_END

#ifdef __cplusplus
#include <string>

/* Getter and member of every fixed text, in the order they are filled. */
#define VESK_PREFIX_TEXTS(X)                                                                       \
    X(GetAgentName, m_agent_name)                                                                  \
    X(GetProcessName, m_process_name)                                                              \
    X(GetQueryName, m_query_name)                                                                  \
    X(GetBaseDir, m_base_dir)                                                                      \
    X(GetBinDir, m_bin_dir)                                                                        \
    X(GetLibDir, m_lib_dir)                                                                        \
    X(GetWorkDir, m_work_dir)                                                                      \
    X(GetDiagDir, m_diag_dir)                                                                      \
    X(GetPatternDir, m_pattern_dir)                                                                \
    X(GetAgentVersionFilePath, m_agent_version_file)                                               \
    X(GetAgentServiceDir, m_agent_service_dir)                                                     \
    X(GetAgentServiceFilePath, m_agent_service_file)                                               \
    X(GetAgentPidFilePath, m_agent_pid_file)                                                       \
    X(GetLinuxSHMPath, m_linux_shm)                                                                \
    X(GetUnixSHMPath, m_unix_shm)                                                                  \
    X(GetConfigIni, m_config_ini)                                                                  \
    X(GetPidFile, m_pid_file)                                                                      \
    X(GetInitFile, m_init_file)                                                                    \
    X(GetBmhookFilename, m_bmhook)                                                                 \
    X(GetQjhookFilename, m_qjhook)                                                                 \
    X(GetAMCmdLine, m_am_cmdline)                                                                  \
    X(GetProcExceptWildcardIni, m_proc_except_wildcard_ini)                                        \
    X(GetExcludeProcImgIni, m_exclude_proc_img_ini)                                                \
    X(GetProcExceptionIni, m_proc_exception_ini)                                                   \
    X(GetIpv6ConfigDir, m_ipv6_config_dir)                                                         \
    X(GetSysLivepatchConfigDir, m_sys_livepatch_dir)                                               \
    X(GetDrvLivepatchConfigDir, m_drv_livepatch_dir)

/* Every operation is defined in the library, so that modules built against
 * another copy of this header find each one among its exports. */
class VESK_EXPORT VESKPrefix {
  public:
    static VESKPrefix *GetInstance();
    virtual ~VESKPrefix();

    void Init();
    int GetRunningMode() const;

#define VESK_PREFIX_GETTER(get, member) std::string get() const;
    VESK_PREFIX_TEXTS(VESK_PREFIX_GETTER)
#undef VESK_PREFIX_GETTER

    /* dir + "/" (or the work folder when dir is NULL) + process name + ".log". */
    std::string GetLogFile(const char *dir) const;

    VESKPrefix(const VESKPrefix &) = delete;
    VESKPrefix &operator=(const VESKPrefix &) = delete;

  private:
    explicit VESKPrefix(const std::string &root);

    int m_running_mode;
#define VESK_PREFIX_MEMBER(get, member) std::string member;
    VESK_PREFIX_TEXTS(VESK_PREFIX_MEMBER)
#undef VESK_PREFIX_MEMBER
};

/* The install root the paths were made with ("" for none); fixes it like
 * GetInstance does. */
VESK_EXPORT std::string vesk_prefix_install_root();
#endif

#endif
