/* Versions of the engine libraries, written into the agent's "engines.xml"
 * in the working directory whenever an engine manager has been set up. */
#ifndef SCANCTRL_C_IFACE_H
#define SCANCTRL_C_IFACE_H

#include "vesk_defs.h"

/* Stores the "libombra.so" version; returns version (NULL changes nothing). */
VESK_EXPORT const char *SetScanEngineVersion(const char *version);
/* Refreshes the "libpelto.so" version and rewrites the version attributes of
 * the known libraries in "engines.xml". 0 when the file was rewritten. */
VESK_EXPORT int WriteEngineVersions(const char *version);

#endif
