/*
 * Plays the driver inside the process: the constructor fills the operations table with static
 * callbacks and the object's own address as ctx, and each callback casts that back to reach the
 * counters, the recorded requests and the chosen answers.
 */
#include "kva_fake.h"

#include <cerrno>

namespace {
constexpr int kFakeFd = 1000;
}

KvaFakeDevice::KvaFakeDevice() : ops_{open_cb, request_cb, close_cb, this} {}

int KvaFakeDevice::open_cb(void *ctx) {
    auto *self = static_cast<KvaFakeDevice *>(ctx);
    self->opens++;
    if (self->open_errno) {
        errno = self->open_errno;
        return -1;
    }
    return kFakeFd;
}

int KvaFakeDevice::request_cb(void *ctx, int fd, unsigned long code, kva_filter_config *cfg) {
    auto *self = static_cast<KvaFakeDevice *>(ctx);
    if (fd != kFakeFd) {
        errno = EBADF;
        return -1;
    }
    KvaFakeRequest req{code, *cfg, {}};
    // Copied during the call, since the caller may release its image afterwards; a clear or a zero
    // address leaves the copy empty.
    if (code == KVA_IOCTL_SET_FILTER_CONFIG && cfg->address != 0) {
        const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(cfg->address));
        req.image.assign(p, p + cfg->length);
    }
    self->requests.push_back(std::move(req));
    const Answer &a = code == KVA_IOCTL_SET_FILTER_CONFIG ? self->set_answer : self->clr_answer;
    if (a.rc == -1)
        errno = a.err;
    return a.rc;
}

int KvaFakeDevice::close_cb(void *ctx, int fd) {
    auto *self = static_cast<KvaFakeDevice *>(ctx);
    self->closes++;
    return fd == kFakeFd ? 0 : -1;
}
