// The process-exclusion matcher stand-in (module 0x24b000). It answers the
// match event with a 1-byte result, 1 for an image path listed in its
// arguments and 0 otherwise; built with PROCEXCL_NO_RESULT it answers
// nothing, as a matcher that leaves the result empty. It traces what it is
// asked to "probe-0024b000.trace" and "probes.trace".
//
// Arguments: exclude=<path>;<path>;... (the whole text after "exclude=").
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "probe_trace.h"
#include "procexcl_query.h"
#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_module.h"

namespace {

constexpr uint32_t kModule = VESK_MODULE_PROCEXCEPT;
constexpr uint32_t kMatchEvent = kModule + 0x001; // the one event it answers

struct Matcher {
    std::vector<std::string> excluded;
};

#define Trace(...) ProbeTrace(kModule, __VA_ARGS__)

void *pe_init(const char *args) {
    Trace("init args=%s", args != nullptr ? args : "");
    Matcher *m = new (std::nothrow) Matcher;
    if (m == nullptr)
        return nullptr;
    const char *list = args != nullptr ? strstr(args, "exclude=") : nullptr;
    if (list != nullptr) {
        std::string rest = list + strlen("exclude=");
        size_t pos = 0;
        while (pos <= rest.size()) {
            size_t end = rest.find(';', pos);
            if (end == std::string::npos)
                end = rest.size();
            if (end > pos)
                m->excluded.push_back(rest.substr(pos, end - pos));
            pos = end + 1;
        }
    }
    return m;
}

void pe_destroy(void *ctx) {
    Trace("destroy");
    delete static_cast<Matcher *>(ctx);
}

int pe_start(void *) {
    Trace("start");
    return 0;
}

int pe_stop(void *) {
    Trace("stop");
    return 0;
}

uint32_t pe_interested_event(void *) {
    return kModule;
}

int pe_receive_event(void *ctx, struct _vesk_event *ev, void **result, uint64_t *result_size) {
    const Matcher *m = static_cast<const Matcher *>(ctx);
    if (ev->type != kMatchEvent) {
        Trace("receive type=0x%08x ignored", ev->type);
        return 0;
    }
    const auto *q = static_cast<const vesk_procexcl_query *>(ev->data);
    if (q == nullptr || ev->data_size < sizeof *q || q->image_path == nullptr) {
        Trace("match refused: no query");
        return -1;
    }
    bool excluded = false;
    for (const std::string &path : m->excluded)
        excluded = excluded || path == q->image_path;
#ifdef PROCEXCL_NO_RESULT
    (void)result;
    (void)result_size;
    Trace("match %s -> no result", q->image_path);
#else
    Trace("match %s -> %d", q->image_path, excluded ? 1 : 0);
    if (result != nullptr && result_size != nullptr) {
        uint8_t *answer = static_cast<uint8_t *>(malloc(1));
        if (answer == nullptr)
            return -1;
        *answer = excluded ? 1 : 0;
        *result = answer;
        *result_size = 1;
    }
#endif
    return 0;
}

uint32_t pe_module_id(void) {
    return kModule;
}

vesk_module_ops pe_ops = {
    pe_init,          pe_destroy,   pe_start, pe_stop, pe_interested_event,
    pe_receive_event, pe_module_id, nullptr,  nullptr,
};

} // namespace

extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operations(void) {
    return &pe_ops;
}
