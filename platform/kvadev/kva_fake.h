// An in-process fake of the filter driver for tests: records every request
// and the image a set request hands over, and answers with chosen results.
#ifndef KVA_FAKE_H
#define KVA_FAKE_H

#include "kva_dev.h"

#include <cstdint>
#include <vector>

struct KvaFakeRequest {
    unsigned long code;
    kva_filter_config record;
    std::vector<uint8_t> image; // copied during a set request
};

class KvaFakeDevice {
  public:
    struct Answer {
        int rc = 0;
        int err = 0; // errno when rc is -1
    };

    KvaFakeDevice();

    const KvaDeviceOps &ops() const { return ops_; }

    int open_errno = 0; // non-zero: opening fails with it
    Answer set_answer;
    Answer clr_answer;

    std::vector<KvaFakeRequest> requests;
    int opens = 0;
    int closes = 0;

  private:
    static int open_cb(void *ctx);
    static int request_cb(void *ctx, int fd, unsigned long code, kva_filter_config *cfg);
    static int close_cb(void *ctx, int fd);

    KvaDeviceOps ops_;
};

#endif
