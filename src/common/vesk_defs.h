/* Linkage and visibility markers shared by the framework and the modules. */
#ifndef VESK_DEFS_H
#define VESK_DEFS_H

#ifdef __cplusplus
#define VESK_C_BEGIN extern "C" {
#define VESK_C_END }
#else
#define VESK_C_BEGIN
#define VESK_C_END
#endif

/* Modules build with hidden visibility; what they hand the host is marked. */
#define VESK_EXPORT __attribute__((visibility("default")))

#endif
