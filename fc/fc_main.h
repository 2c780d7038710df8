/* The filter control tool: loads a compiled filter file into the filter
 * driver, or clears the driver's configuration. */
#ifndef FC_MAIN_H
#define FC_MAIN_H

#include "kva_dev.h"

/* Runs one command line against the device; returns the exit status of a
 * successful action. Failures and help end the process (status 255 or 1). */
int fc_run(int argc, char **argv, const KvaDeviceOps &device);

#endif
