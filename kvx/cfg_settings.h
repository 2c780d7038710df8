// The system settings table: name, slot of the settings block, value kind
// and default of each named setting.
#ifndef KVX_CFG_SETTINGS_H
#define KVX_CFG_SETTINGS_H

#include <stdint.h>

struct kvx_pinfo;

enum kvx_setting_kind {
    KVX_SET_NUM,
    KVX_SET_MSEC,
    KVX_SET_BOOL,
    KVX_SET_CHECK,
    KVX_SET_THROTTLE, // two slots: low-water mark, limit
    KVX_SET_NUM64,    // two slots: low, high 32 bits
    KVX_SET_IP,
};

struct kvx_setting {
    int slot;
    const char *name;
    kvx_setting_kind kind;
    int32_t def;  // default of the slot
    int32_t def2; // default of the second slot of a two-slot kind
};

typedef void (*kvx_setting_parser)(kvx_pinfo *P, const kvx_setting &row, const char *value);

enum { KVX_NSETTINGS = 156 };
// Ends with a row without a name.
extern const kvx_setting systemsettings[KVX_NSETTINGS + 1];

// The settings of a compile: defaults, one SystemSetting element, the
// logging presets at the end of the packet engine, and the adjustments
// after the document.
void kvx_settings_defaults(uint32_t *sys);
void parse_system_setting(kvx_pinfo *P, const char *el, const char **attr);
void kvx_log_presets(kvx_pinfo *P);
void override_system_settings(kvx_pinfo *P);

#endif
