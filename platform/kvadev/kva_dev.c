/* The device seam bound to the real "/dev/kva" node. */
#include "kva_dev.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int sys_open(void *ctx) {
    (void)ctx;
    return open(KVA_DEVICE_PATH, O_RDWR);
}

static int sys_request(void *ctx, int fd, unsigned long code, kva_filter_config *cfg) {
    (void)ctx;
    return ioctl(fd, code, cfg);
}

static int sys_close(void *ctx, int fd) {
    (void)ctx;
    return close(fd);
}

/* The ctx slot stays NULL because the three wrappers ignore it. The table is constant and static,
   so callers share one pointer that needs no release. */
static const KvaDeviceOps system_ops = {sys_open, sys_request, sys_close, NULL};

const KvaDeviceOps *kva_system_device(void) {
    return &system_ops;
}
