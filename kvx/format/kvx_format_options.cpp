// The diagnostics switches of the compiled-file library.
#include "kvx_format_options.h"

extern "C" {
int kvx_format_messages = 1;
int kvx_debug = 0;
}
