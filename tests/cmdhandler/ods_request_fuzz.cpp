// libFuzzer target: arbitrary text as request 5's JSON, converted into the
// request record and echoed in a report, as the command does; the record is
// freed on every path (AddressSanitizer and LeakSanitizer watch).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "am_ods_sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string json(reinterpret_cast<const char *>(data), size);
    vesk_ods_sync_request *request = vesk_event_new_ods_sync_request();
    if (request == nullptr)
        abort();
    const int rc = convert_ods_sync_request(request, json.c_str());
    const std::string report = convert_ods_sync_report(rc == 0 ? 0 : 254, request, nullptr);
    if (report.empty() || report.compare(0, 13, "{\"errorCode\":") != 0)
        abort();
    if (rc == 0) {
        for (uint32_t i = 0; i < request->nr_files; ++i)
            if (request->fileLists[i] == nullptr)
                abort();
    }
    vesk_event_free_ods_sync_request(request);
    return 0;
}
