// The module library: its code is the core objects, linked in whole; this
// file only names what the library is for.
#include "cmd_handler.h"
