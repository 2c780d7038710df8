// What the command handler relies on of the real libveskcommon. Behaviours
// that tests/common already pins are named here rather than repeated:
//   alloc: one reference, reserved word 100 ........
//   EventRecord.AllocGivesOneReferenceAndZeroedPayload last release runs each destructor once
//   ......... EventRecord.LastReleaseRunsEachDestructorOnce dispatch results 1/5/6: zeroed
//   12/36/16824 bytes, validation of NULL and wrong types .............
//   DispatchResultTest.CreateAndValidate a type-6 result of another size is invalid .....
//   DispatchResultTest.WrongSizeOrMissingDataIsInvalid am_config defaults (25, 255)
//   ................... AmConfigRecord.NewHasEveryDefault vm_config indexes at -1
//   ........................ VmConfigRecord.NewKeepsAtMost47UuidCharactersAndNoAssignment mode
//   validators {0,1,2} and {-1..2} ............ PoolMode.Predicates VESKTimeNsToMs(1999999) == 1
//   ................... the NsToMs row of tests/common/vesk_time_test.cpp the per-thread log tag
//   ......................... LogTest.UuidTagRules
// The rest is below.
#include <gtest/gtest.h>
#include <string.h>

#include <thread>

#include "EventDispatch.h"
#include "module_fixture.h"
#include "vesk_delivery.h"
#include "vesk_event.h"
#include "vesk_log.h"

namespace {

int g_answerCalls = 0;

// Answers through the out-parameters, as a module does.
int AnswerSeven(void *, vesk_event *, void **result, uint64_t *size) {
    ++g_answerCalls;
    if (result != nullptr) {
        int32_t *v = static_cast<int32_t *>(malloc(sizeof(int32_t)));
        *v = 7;
        *result = v;
        *size = sizeof *v;
    }
    return 0;
}

TEST(FrameworkContract, UnknownDestinationLeavesAPresetResultUntouched) {
    ASSERT_NE(init_vesk_ctx(), nullptr);
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = 0x777000;
    ev->src_id = 0x132000;
    ev->type = 0x777001;
    EventDispatchResult *r = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_QUERY_VM);
    ASSERT_NE(r, nullptr);
    memset(r->data, 0x5a, r->size);
    ev->result = r;
    ev->result_free = EventDispatchResultFree;
    ev->result_size = sizeof *r;
    EXPECT_EQ(send_vesk_event_sync(ev), 0);
    EXPECT_EQ(ev->result, r);
    EXPECT_TRUE(IsValidEventDispatchResult(r, VESK_DISPATCH_RESULT_TYPE_QUERY_VM));
    const uint8_t *b = static_cast<const uint8_t *>(r->data);
    for (size_t i = 0; i < r->size; ++i)
        ASSERT_EQ(b[i], 0x5a) << i;
    vesk_event_release(ev);
}

// An int reply left through the out-parameters is the event's result when
// the sender placed nothing; a detached reply outlives the event.
TEST(FrameworkContract, OutParameterReplyBecomesTheResultAndCanBeKept) {
    ASSERT_NE(init_vesk_ctx(), nullptr);
    ASSERT_EQ(vesk_delivery_register(0x778000, AnswerSeven, nullptr), 0);
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = 0x778000;
    ev->src_id = 0x132000;
    ev->type = 0x778001;
    EXPECT_EQ(send_vesk_event_sync(ev), 0);
    EXPECT_EQ(g_answerCalls, 1);
    ASSERT_NE(ev->result, nullptr);
    ASSERT_EQ(ev->result_size, sizeof(int32_t));
    EXPECT_EQ(*static_cast<int32_t *>(ev->result), 7);
    void *kept = ev->result;
    ev->result = nullptr;
    ev->result_size = 0;
    ev->result_free = nullptr;
    vesk_event_release(ev);
    EXPECT_EQ(*static_cast<int32_t *>(kept), 7); // ASan: still ours
    free(kept);
}

// A payload lent to an event and taken back before the release is not
// freed by the event.
TEST(FrameworkContract, DetachedPayloadIsNotFreed) {
    char lent[16] = "lent";
    vesk_event *ev = vesk_event_alloc(0);
    ev->data = lent;
    ev->data_size = sizeof lent;
    ev->data = nullptr;
    ev->data_size = 0;
    EXPECT_EQ(vesk_event_release(ev), 0);
    EXPECT_STREQ(lent, "lent");
}

class ManagerContract : public ModuleMgrTest {};

TEST_F(ManagerContract, StartedAndReadyFollowTheModules) {
    LogCapture log;
    Describe(Module("libprobe_rtscan.so", "0x319000"));
    EXPECT_FALSE(Mm()->IsModuleStarted(0x319000));
    EXPECT_FALSE(Mm()->IsModuleStarted(0x777000));
    ASSERT_TRUE(Mm()->InitAllModules());
    EXPECT_FALSE(Mm()->ActiveModulesReady());
    EXPECT_TRUE(log.Has("module ")) << log.All();
    EXPECT_TRUE(log.Has(" not ready")) << log.All();
    ASSERT_TRUE(Mm()->StartAllModules());
    EXPECT_TRUE(Mm()->IsModuleStarted(0x319000));
    EXPECT_FALSE(Mm()->IsModuleStarted(0x777000));
    EXPECT_TRUE(Mm()->ActiveModulesReady());
    // Called from a thread of the command handler's own, as a connection
    // thread does, while the manager is idle.
    bool fromThread = false;
    std::thread t([&fromThread] { fromThread = Mm()->IsModuleStarted(0x319000); });
    t.join();
    EXPECT_TRUE(fromThread);
    Mm()->StopAllModules();
    EXPECT_FALSE(Mm()->IsModuleStarted(0x319000));
}

} // namespace
