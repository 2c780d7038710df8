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

// ---- global configuration ----
// Servers of the comma-separated text into the record (NULL-terminated
// array); 0 or -1.
int parse_tessel_servers(vesk_global_config *record, const char *servers);
// Names of the active entries of the feature list, in list order.
void get_active_features(const KvaCore::CFeatures &features, std::vector<std::string> &names);
// The feature bits of the active, known names.
uint16_t feature_bits(const KvaCore::CFeatures &features);
// The proxy entry with this id, or NULL.
const KvaCore::CProxyConfiguration *find_idobject(const KvaCore::CProxyConfigurations &list,
                                                  int32_t id);

// A new record from the document; *list_changed is set when a bulwark list
// file changed. NULL on failure. The list files go to list_dir.
vesk_global_config *convert_global_config(const CAmGlobalConfig &cfg, int from_agent,
                                          int *list_changed, const std::string &list_dir = ".");

// Applies a parsed global configuration (request 1 with an update flag, the
// reload without one). 0 when applied or handed to a thread-pool restart,
// -1 when refused or not convertible.
int am_set_global_config(const CAmGlobalConfig &cfg, int *update_component, int from_agent);

// ---- machine configuration ----
// Id lookups over a list of the object model.
template <class List> int get_idobject_index(int32_t id, const List &list) {
    for (size_t i = 0; i < list.Count(); ++i)
        if (list.At(i).m_id == id)
            return static_cast<int>(i);
    return -1;
}
template <class List> int count_idobject(const List &list) {
    return static_cast<int>(list.Count());
}
// The hours text of the schedule with this id, NULL when none has it.
const wxString *get_hour_of_week(int32_t id, const KvaCore::CSchedules &list);

// Most scan configurations a machine may have: indexes are signed bytes.
constexpr int kMaxScanConfigs = 127;

// One assignment into the record's indexes; best holds the winning
// priority per hour. 0 or -1.
int convert_am_assignment(const CAmVmConfig &vm, const CAmAssignment &a, vesk_am_assignment &out,
                          int32_t best[VESK_HOURS_PER_WEEK]);
// Drops the scan configurations no index uses and renumbers the indexes.
int compact_vm_config(vesk_vm_config *record);
vesk_vm_config *convert_vm_config(const char *vm_id, const CAmVmConfig &vm, int from_agent);
// Publishes a machine's configuration: SAP settings, then the record.
int am_set_vm_config(const char *vm_id, const CAmVmConfig &vm, int from_agent);
// Tells the dispatcher that a machine is gone.
int am_delete_vm(const char *vm_id);

// The cloud-reputation switch of the configuration applied last (-1: none
// since start); for tests that start over.
void am_global_config_reset_for_test();

} // namespace KvaPluginAm

#endif
