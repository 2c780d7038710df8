#include "vesk_log.h"

extern "C" {
VESK_EXPORT int vesk_log_mask = 31;
}
