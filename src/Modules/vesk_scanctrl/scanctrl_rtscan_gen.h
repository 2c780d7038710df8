/* Scan control's own real-time filters and configurations, made from its
 * configuration infos for the real-time and on-demand scan starts. */
#ifndef SCANCTRL_RTSCAN_GEN_H
#define SCANCTRL_RTSCAN_GEN_H

#include "scanctrl_am_config.h"
#include "vesk_defs.h"
#include "vesk_rtscan.h"

VESK_C_BEGIN

/* NULL when the info is not valid or a copy fails (nothing is left). */
VESK_EXPORT vesk_rtscan_filter *generate_rtscan_filter(const scanctrl_am_config_info_t *info);
/* infos: one per configuration of vm, in its order. A filter that cannot be
 * made stays NULL; NULL when the record or its filter array cannot be made. */
VESK_EXPORT vesk_rtscan_config *generate_rtscan_config(const vesk_vm_config *vm,
                                                       scanctrl_am_config_info_t *const *infos);
VESK_EXPORT void rtscan_filter_delete(vesk_rtscan_filter *filter);
VESK_EXPORT void rtscan_config_delete(vesk_rtscan_config *config);

VESK_C_END

#endif
