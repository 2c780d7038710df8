// The stored configurations in the working folder and their replay.
#ifndef VESK_CMDHANDLER_AM_CFG_STORE_H
#define VESK_CMDHANDLER_AM_CFG_STORE_H

#include <cstddef>

namespace KvaPluginAm {

constexpr const char *kGlobalConfigFile = "amgblcfg.xml";
constexpr const char *kGlobalConfigTmp = "amgblcfg.xml.tmp";
// Longest pattern link path or target.
constexpr size_t kLinkPathMaxLen = 127;

// The key file of the secrets below the install root's working folder, so
// that a host under a temporary root uses a key of its own.
void am_cfg_store_use_work_dir_key();

// Parses the body and stores it with its secrets encrypted. 0 or a negative
// error; the previous file stays on failure.
int store_global_config(const char *body, size_t len);
// Stores the body as received for the machine; refuses an id that is not
// one path component.
int store_vm_config(const char *vm_id, const char *body, size_t len);
// Replays the stored global configuration, then every machine's.
void kvam_reload_now();

} // namespace KvaPluginAm

#endif
