/* The filter driver's device interface as the control tool sees it: the
 * request codes, the configuration record, and a seam of device calls so the
 * tool can be driven against a fake device. */
#ifndef KVA_DEV_H
#define KVA_DEV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVA_DEVICE_PATH "/dev/kva"
#define KVA_IOCTL_SET_FILTER_CONFIG 0x0100F800ul
#define KVA_IOCTL_CLR_FILTER_CONFIG 0x0A000000ul
/* The driver's answer to a clear when it had no configuration. */
#define KVA_CLR_NOTHING_LOADED (-10017)

/* Handed to both requests; all zero for a clear. */
typedef struct kva_filter_config {
    uint64_t address; /* the file image in the caller's memory */
    uint64_t reserved0;
    uint32_t length; /* bytes of the image */
    uint32_t reserved1;
} kva_filter_config;

#ifdef __cplusplus
static_assert(sizeof(kva_filter_config) == 24, "driver record is 24 bytes");
static_assert(offsetof(kva_filter_config, length) == 16, "length at 16");
#else
_Static_assert(sizeof(kva_filter_config) == 24, "driver record is 24 bytes");
_Static_assert(offsetof(kva_filter_config, length) == 16, "length at 16");
#endif

/* Device calls. Each returns what the system call would (-1 with errno set on
 * failure); ctx is handed back unchanged. */
typedef struct KvaDeviceOps {
    int (*open_device)(void *ctx);
    int (*request)(void *ctx, int fd, unsigned long code, kva_filter_config *cfg);
    int (*close_device)(void *ctx, int fd);
    void *ctx;
} KvaDeviceOps;

/* The real device node. */
const KvaDeviceOps *kva_system_device(void);

#ifdef __cplusplus
}
#endif

#endif
