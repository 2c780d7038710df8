// Compiles the record header once on its own, so its layout checks run
// even before any other file of the compiler includes it.
#include "kvx_records.h"
