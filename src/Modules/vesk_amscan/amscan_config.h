/* Real-time scan's compact view of a machine configuration: one filter per
 * scan configuration and the hourly schedule, built on every machine
 * configuration and used under the core lock. */
#ifndef AMSCAN_CONFIG_H
#define AMSCAN_CONFIG_H

#include <stdint.h>

#include "vesk_am_config.h"
#include "vesk_rtscan.h"

/* NULL on an allocation failure; an absent scan configuration gives an
 * absent filter. */
vesk_rtscan_config *AmscanConfigGenerateFromVMConfig(const vesk_vm_config *vm);
vesk_rtscan_filter *AmscanConfigGenerateFilter(const vesk_am_config *config);
/* Splits a comma list into its non-empty pieces (one empty text when there
 * is none); NULL with *count 0 on failure. */
char **AmscanConfigCopyStringList(const char *text, uint32_t *count);
/* Logs the configuration at level 7. */
void AmscanConfigDump(const vesk_rtscan_config *config);
void AmscanConfigFree(vesk_rtscan_config *config);
void AmscanConfigFreeFilter(vesk_rtscan_filter *filter);
void AmscanConfigFreeStringList(char **list, uint32_t count);

#endif
