// The real module with the bundled patterns and a machine configured, and
// scan requests sent to it as the host would: the file's own I/O plug-in
// (or a test plug-in), a synchronous event, and the reply read back.
#ifndef VESK_TESTS_SCANCTRL_PIPELINE_FIXTURE_H
#define VESK_TESTS_SCANCTRL_PIPELINE_FIXTURE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "EventDispatch.h"
#include "amscan_ioplugin.h"
#include "module_test_fixture.h"
#include "vesk_scan_request.h"
#include "vesk_scan_result.h"

constexpr uint32_t kScanRt = 0x47d00c;       // verdict: a type-1 result placed
constexpr uint32_t kScanResult = 0x0ffffc0d; // the scan result in the slot
constexpr uint32_t kScanNoReply = 0x0ffffc0e;
constexpr const char *kLocalUuid = "0000-0000-0000";

class PipelineTest : public ScanctrlModuleTest {
  protected:
    void SetUp() override {
        ScanctrlModuleTest::SetUp();
        if (HasFatalFailure())
            return;
        CopyPatterns();
    }

    // Starts the module, sends a global configuration (maximum scan size
    // max_mb) and one machine with one configuration (id 7) on every
    // real-time hour and on manual scans, changed by `set`.
    void StartConfigured(const std::function<void(vesk_am_config *)> &set = nullptr,
                         const char *uuid = kLocalUuid, uint32_t max_mb = 0) {
        Start();
        SetMaxSize(max_mb);
        ASSERT_EQ(SendVm(Machine(uuid, set)), 0);
    }

    void SetMaxSize(uint32_t mb) {
        vesk_global_config *g = NewGlobal();
        g->max_file_scan_size_mb = mb;
        ASSERT_EQ(SendGlobal(g), 0);
        ASSERT_LT(m_context()->current_index, 8);
    }

    static vesk_vm_config *Machine(const char *uuid,
                                   const std::function<void(vesk_am_config *)> &set,
                                   int only_rt_slot = -1) {
        vesk_vm_config *vm = NewVm(uuid, 1);
        vm->am_config[0]->config_id = 7;
        vm->am_config[0]->scan_mode = 3;
        if (set)
            set(vm->am_config[0]);
        for (int h = 0; h < VESK_HOURS_PER_WEEK; ++h)
            vm->am_assignment.rts_idx[h] = (int8_t)(only_rt_slot < 0 || h == only_rt_slot ? 0 : -1);
        vm->am_assignment.ms_idx = 0;
        return vm;
    }

    // A file of `size` bytes: content when given, else a hole.
    std::string MakeFile(const std::string &name, const std::string &content, uint64_t size = 0) {
        std::string path = m_dir.File(name);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        if (size > content.size()) {
            EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
        }
        close(fd);
        return path;
    }

    // A request for path with its own plug-in, or `plugin` when given.
    static vesk_scan_request *Request(const std::string &path, int profile, int event_type,
                                      vesk_ioplugin *plugin = nullptr) {
        vesk_scan_request *q = vesk_event_new_scan_request();
        EXPECT_NE(q, nullptr);
        snprintf(q->vm_uuid, sizeof q->vm_uuid, "%s", kLocalUuid);
        q->profile_type = (uint16_t)profile;
        q->event_type = (uint16_t)event_type;
        q->scan_id = 1;
        q->path = strdup(path.c_str());
        struct stat st {};
        if (stat(path.c_str(), &st) == 0)
            q->size = (uint64_t)st.st_size;
        q->ioplugin = plugin != nullptr
                          ? plugin
                          : CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        EXPECT_NE(q->ioplugin, nullptr);
        return q;
    }

    struct Reply {
        int rc = -1;
        bool has_result = false; // a scan result in the slot
        int32_t result_code = -1;
        int32_t error_code = 0;
        int32_t config_id = 0;
        uint8_t engine_scanned = 0;
        int32_t skipped = 0;
        int32_t first_error_code = 0;
        std::string first_detection;
        std::string engine_version, pattern_version;
        // The type-1 verdict placed with the request (kScanRt).
        uint32_t status = 0;
        int32_t verdict_code = -1;
    };

    // One synchronous scan event; the event owns the request.
    static Reply Scan(uint32_t type, vesk_scan_request *q) {
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = 0x47d000;
        ev->src_id = 0x119000;
        ev->type = type;
        ev->data = q;
        ev->data_free = reinterpret_cast<vesk_free_func>(vesk_event_free_scan_request);
        ev->sync = 1;
        EventDispatchResult *placed = nullptr;
        if (type == kScanRt) {
            placed = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
            static_cast<EventDispatchResultScanAction *>(placed->data)->scan_result = -1;
            ev->result = placed;
            ev->result_free = EventDispatchResultFree;
            ev->result_size = sizeof *placed;
        }
        void *out = nullptr;
        uint64_t out_size = 0;
        Reply r;
        r.rc = Mm()->HandleEvent(ev, &out, &out_size);
        free(out);
        if (placed != nullptr) {
            r.status = placed->status;
            r.verdict_code =
                static_cast<EventDispatchResultScanAction *>(placed->data)->scan_result;
        } else if (ev->result != nullptr && ev->result_free == reinterpret_cast<vesk_free_func>(
                                                                   vesk_event_free_scan_result)) {
            const auto *s = static_cast<const vesk_scan_result *>(ev->result);
            r.has_result = true;
            r.result_code = s->result_code;
            r.error_code = s->error_code;
            r.config_id = s->config_id;
            r.engine_scanned = s->engine_scanned;
            r.skipped = s->skipped;
            if (s->virus_info_head != nullptr)
                r.first_detection = s->virus_info_head->name;
            if (s->error_info_head != nullptr)
                r.first_error_code = s->error_info_head->error_code;
            r.engine_version = s->engine_version;
            r.pattern_version = s->pattern_version;
        }
        vesk_event_release(ev);
        return r;
    }
};

#endif
