// Conversions of the agent's configuration documents into the framework's
// configuration records, and the bulwark list files written on the way.
#ifndef VESK_CMDHANDLER_AM_CONFIG_CONVERT_H
#define VESK_CMDHANDLER_AM_CONFIG_CONVERT_H

#include <cstdint>
#include <string>
#include <vector>

#include "global_config.h"
#include "scan_config.h"
#include "vesk_am_config.h"
#include "vesk_cmdhandler.h"

namespace KvaPluginAm {

// Agent action code to scan-control action code (255: none).
uint8_t map_agent_action(int32_t agent_code);

// Items text of the list entry with this id, NULL when no entry has it.
template <class List> const wxString *find_items(int32_t id, const List &list) {
    for (size_t i = 0; i < list.Count(); ++i)
        if (list.At(i).m_id == id)
            return &list.At(i).m_items;
    return nullptr;
}
// The same, reading the directory list's own items attribute.
const wxString *find_dir_items(int32_t id, const CAmScanDirectoryLists &list);

// The CPU label of the last global configuration ("UL" until one came); it is
// written by the global conversion and read by scan conversions on other
// threads, hence the lock behind these two.
std::string cpu_label_get();
void cpu_label_set(const std::string &label);

// A new record for one scan configuration of the machine, NULL on an
// allocation failure.
vesk_am_config *convert_am_config(const CAmVmConfig &vm, const CAmConfig &am);

// The text that identifies a scan configuration for the scan cache: a copy
// without the attributes that do not change a verdict, printed flat.
std::string normalise_am_config(const CAmConfig &am);

// ---- bulwark lists ----
vesk_bulwark_entry make_bulwark_entry(const std::string &rule_name, const std::string &filter_crc,
                                      const std::string &sha1, int32_t detected_action,
                                      int32_t source_type, int64_t expire_time);

// Writes one list through tmp_name to final_name in dir (a folder path, "."
// for the working folder). 0 when written, unchanged or empty; a negative
// errno when writing failed (the final file is then unchanged). Sets
// *changed to 1 when the final file changed.
int write_bulwark_list_data(const std::string &dir, const char *tmp_name, const char *final_name,
                            const std::vector<vesk_bulwark_entry> &entries, int *changed);

// Builds both lists from the document's suspicious objects and writes them
// in dir, under the lists' own lock. 0, or the first write error.
int convert_bulwark_list_config(const CAmGlobalConfig &cfg, const std::string &dir, int *changed);

} // namespace KvaPluginAm

#endif
