// The stand-ins that scan control's tests talk to, loaded by the real module
// manager: the process-exclusion matcher's answers, and what the
// command-handler stand-in prints of scan control's reports.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "module_fixture.h"
#include "procexcl_query.h"
#include "scanctrl_am_config.h"
#include "vesk_cmdhandler.h"
#include "vesk_scan_result.h"

namespace {

constexpr uint32_t kProcExcept = 0x24b000;
constexpr uint32_t kMatch = 0x24b001;

class StandinTest : public ModuleMgrTest {};

// Asks the loaded matcher about a path; -1 when it leaves the result
// empty. The query belongs to the caller and is taken back before release.
int Ask(const char *path) {
    vesk_procexcl_query q = {1, 0, path, {0, 0}};
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = kProcExcept;
    ev->src_id = 0x47d000;
    ev->type = kMatch;
    ev->data = &q;
    ev->data_size = sizeof q;
    send_vesk_event_sync(ev);
    ev->data = nullptr;
    int answer = -1;
    if (ev->result != nullptr) {
        EXPECT_EQ(ev->result_size, 1u);
        answer = *static_cast<uint8_t *>(ev->result);
    }
    vesk_event_release(ev);
    EXPECT_EQ(q.kind, 1u);
    EXPECT_EQ(q.image_path, path);
    return answer;
}

// Exactly the listed image paths are excluded; no prefix or longer name.
TEST_F(StandinTest, ProcessExclusionAnswers) {
    Describe(
        Module("libprocexcl_standin.so", "0x24b000", "exclude=/usr/bin/backup;/opt/db/bin/dbd"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());
    const struct {
        const char *path;
        int answer;
    } cases[] = {
        {"/usr/bin/backup", 1},
        {"/opt/db/bin/dbd", 1},
        {"/usr/bin/backupd", 0},
        {"/usr/bin", 0},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Ask(c.path), c.answer) << c.path;
}

// The variant that leaves the result empty, for the caller's "no answer".
TEST_F(StandinTest, ProcessExclusionWithoutResult) {
    Describe(Module("libprocexcl_standin_noresult.so", "0x24b000", "exclude=/usr/bin/backup"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());
    EXPECT_EQ(Ask("/usr/bin/backup"), -1);
    EXPECT_EQ(Ask("/usr/bin/other"), -1);
}

// A query without its record is refused, not read.
TEST_F(StandinTest, ProcessExclusionRefusesAShortQuery) {
    Describe(Module("libprocexcl_standin.so", "0x24b000", "exclude=/x"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());
    uint32_t shortQuery = 1;
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = kProcExcept;
    ev->type = kMatch;
    ev->data = &shortQuery;
    ev->data_size = sizeof shortQuery;
    send_vesk_event_sync(ev);
    ev->data = nullptr;
    EXPECT_EQ(ev->result, nullptr);
    vesk_event_release(ev);
}

// Scan control's exclusion check of one file opened by the given process.
int ScanControlCode(const char *image) {
    scanctrl_am_config_info_t *info = am_config_info_new(vesk_event_new_am_config());
    EXPECT_NE(info, nullptr);
    vesk_scan_result *res = vesk_event_new_scan_result();
    res->target = strdup("/data/f.txt");
    res->process_image_path = image ? strdup(image) : nullptr;
    int code = file_in_exclude_table(nullptr, info, res);
    vesk_event_free_scan_result(res);
    am_config_info_delete(info);
    return code;
}

// Scan control's process step against the real matcher: its query reaches
// the module as the matcher reads it, and the answer becomes code 15.
TEST_F(StandinTest, ScanControlProcessStepThroughTheMatcher) {
    Describe(Module("libprocexcl_standin.so", "0x24b000", "exclude=/usr/bin/backup"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());
    const struct {
        const char *image; // nullptr: no process known
        int code;
    } cases[] = {
        {"/usr/bin/backup", 15},
        {"/usr/bin/backupd", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ScanControlCode(c.image), c.code) << (c.image ? c.image : "(none)");
}

// A matcher that leaves the result empty excludes nothing.
TEST_F(StandinTest, ScanControlProcessStepWithoutAnAnswer) {
    Describe(Module("libprocexcl_standin_noresult.so", "0x24b000", "exclude=/usr/bin/backup"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());
    EXPECT_EQ(ScanControlCode("/usr/bin/backup"), 0);
}

vesk_scan_virus_info *Virus(const char *name, const char *inner, uint8_t a1, int32_t e1, uint8_t a2,
                            int32_t e2) {
    auto *v = static_cast<vesk_scan_virus_info *>(calloc(1, sizeof(vesk_scan_virus_info)));
    snprintf(v->name, sizeof v->name, "%s", name);
    v->inner_name = inner != nullptr ? strdup(inner) : nullptr;
    v->act_1st = a1;
    v->act_1st_error_code = e1;
    v->act_2nd = a2;
    v->act_2nd_error_code = e2;
    return v;
}

void SendAsyncToCmdHandler(uint32_t type, void *data, uint64_t size, vesk_free_func data_free) {
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = 0x132000;
    ev->src_id = 0x47d000;
    ev->type = type;
    ev->data = data;
    ev->data_size = size;
    ev->data_free = data_free;
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
}

void FreeResult(void *p) {
    vesk_event_free_scan_result(static_cast<vesk_scan_result *>(p));
}

// The file's actions and one line per detection, nothing for a clean result, and the
// quarantine-full numbers; the payloads go with their events (LeakSanitizer sees the rest).
TEST_F(StandinTest, CommandHandlerPrintsReports) {
    WriteText("cmdhandler.cfg", "global thread_pool_mode 1\n");
    Describe(Module("libcmdhandler_standin.so", "0x132000"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());

    vesk_scan_result *clean = vesk_event_new_scan_result();
    clean->target = strdup("/data/clean.txt");
    vesk_scan_result *hit = vesk_event_new_scan_result();
    hit->target = strdup("/data/a.zip");
    hit->quarantine_info = strdup("item-7");
    hit->act_1st = 2;
    hit->act_1st_error_code = -1;
    hit->act_2nd = 3;
    hit->virus_info_head = Virus("Eicar_test_1", "a.zip/x.com", 2, 0, 4, -95);
    hit->virus_info_head->result_code = 2;
    hit->virus_info_head->next = hit->virus_info_tail = Virus("Other_2", nullptr, 3, 0, 25, 0);
    hit->virus_info_tail->result_code = 12;
    hit->nr_virus_info = 2;
    auto *full = static_cast<vesk_qtn_full_t *>(calloc(1, sizeof(vesk_qtn_full_t)));
    snprintf(full->vm_uuid, sizeof full->vm_uuid, "%s", "guest-a");
    full->used_kb = 524288;
    full->limit_mb = 512;
    full->file_size = 1234;

    testing::internal::CaptureStdout();
    SendAsyncToCmdHandler(VESK_EVENT_CMDHANDLER_SCAN_VM_RESULT, clean, 0, FreeResult);
    SendAsyncToCmdHandler(VESK_EVENT_CMDHANDLER_SCAN_VM_RESULT, hit, 0, FreeResult);
    SendAsyncToCmdHandler(VESK_EVENT_CMDHANDLER_SCAN_QUARANTINE_FULL, full, sizeof *full, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "cmdhandler: report target=/data/a.zip act_1st=2/-1 act_2nd=3/0 quarantine=item-7\n"
              "cmdhandler: detection target=/data/a.zip layer=a.zip/x.com name=Eicar_test_1 "
              "result_code=2 act_1st=2/0 act_2nd=4/-95 quarantine=item-7\n"
              "cmdhandler: detection target=/data/a.zip layer=- name=Other_2 result_code=12 "
              "act_1st=3/0 act_2nd=25/0 quarantine=item-7\n"
              "cmdhandler: quarantine full vm=guest-a flag=0 used_kb=524288 limit_mb=512 "
              "file_size=1234\n");
    EXPECT_EQ(ReadText("amgblcfg.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                        "<AmGlobalConfig threadPoolMode=\"1\"/>\n");
}

} // namespace
