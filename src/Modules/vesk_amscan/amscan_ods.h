// The module's interface for callers outside the system: the large-file
// action functions, exported from the (hidden) module by their C names.
#ifndef AMSCAN_ODS_H
#define AMSCAN_ODS_H

#include "vesk_am_config.h"
#include "vesk_defs.h"

VESK_C_BEGIN

// Action codes of a scan configuration.
#define AMSCAN_ACT_DENY 0
#define AMSCAN_ACT_QUARANTINE 2
#define AMSCAN_ACT_CLEAN 3
#define AMSCAN_ACT_DELETE 4
#define AMSCAN_ACT_PASS 25
#define AMSCAN_ACT_UNDEFINED 255

// Forces one custom action on every table (255: no change); 0, or -2 for a
// NULL configuration.
VESK_EXPORT int SetScanSyncCustomAction(vesk_am_config *config, int action);
// Large-file actions derived from the configuration; 0, or -2 for NULL.
VESK_EXPORT int SetODSLargerFileActionFromPolicy(vesk_am_config *config);
// Normalises the remaining actions to deny or pass; 0.
VESK_EXPORT int AdjustLargeFileAction(vesk_am_config *config);
// Entry of the three above for a large-file action; 0.
VESK_EXPORT int SetODSActionForLargeFile(vesk_am_config *config, int action);

VESK_C_END

#endif
