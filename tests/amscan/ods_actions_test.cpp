// The large-file action functions as an outside caller reaches them: by
// name from the loaded module, on configurations built with the records'
// own constructor.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>

#include <string>

#include "records_log_capture.h"
#include "vesk_am_config.h"

namespace {

using CustomFn = int (*)(vesk_am_config *, int);
using PolicyFn = int (*)(vesk_am_config *);

// Each test gets its own load of the module and a fresh configuration already passed through Fill.
// The four pointers are valid only while handle_ is open, so none may be kept past TearDown.
class LargeFileActions : public ::testing::Test {
  protected:
    void SetUp() override {
        // RTLD_NOW resolves every undefined function at load, so a missing dependency fails here
        // with the text from dlerror instead of in the middle of a test. RTLD_LOCAL keeps the
        // module's symbols out of the global scope, which leaves dlsym on this handle as the way
        // to reach them.
        handle_ = dlopen(AMSCAN_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        custom_ = Sym<CustomFn>("SetScanSyncCustomAction");
        policy_ = Sym<PolicyFn>("SetODSLargerFileActionFromPolicy");
        adjust_ = Sym<PolicyFn>("AdjustLargeFileAction");
        large_ = Sym<CustomFn>("SetODSActionForLargeFile");
        config_ = vesk_event_new_am_config();
        ASSERT_NE(config_, nullptr);
        Fill(config_);
    }
    // The test framework runs TearDown even after a fatal failure in SetUp, so handle_ can still
    // be null here and is checked before dlclose.
    void TearDown() override {
        vesk_event_free_am_config(config_);
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    // A missing symbol is reported with EXPECT because ASSERT returns without a value and can't be
    // used in a function that returns one. The caller then holds a null pointer, and the recorded
    // failure names the symbol.
    template <typename F> F Sym(const char *name) {
        void *p = dlsym(handle_, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }
    // Values that no function writes, so every change is visible.
    static void Fill(vesk_am_config *c) {
        c->active_action_enable = 1;
        c->action_1st = 2;
        c->action_2nd = 4;
        c->action_other = 3;
        c->action_generic = 2;
        // The table values 7 and 9 are neither 0, 25 nor 255, so a slot that still holds them was
        // skipped and a slot the functions rewrote shows up at once.
        for (int i = 0; i < VESK_MALWARE_TYPES; i++) {
            c->action_table.act_1st[i] = 7;
            c->action_table.act_2nd[i] = 9;
        }
        for (int i = 0; i < VESK_OMBRA_LEVELS; i++) {
            c->ombra_action_table.act_1st[i] = 7;
            c->ombra_action_table.act_2nd[i] = 9;
        }
        c->ombra_action_table.overwrite_cdf_act = 255;
        c->ombra_action_table.overwrite_udf_act = 25;
    }

    void *handle_ = nullptr;
    CustomFn custom_ = nullptr;
    PolicyFn policy_ = nullptr;
    PolicyFn adjust_ = nullptr;
    CustomFn large_ = nullptr;
    vesk_am_config *config_ = nullptr;
};

// Action 3 is the one row with a real second action, 2; the others drop it to 255. Action 25
// differs in the ombra table, where the second action stays at the 9 that Fill wrote, meaning that
// it is left alone.
TEST_F(LargeFileActions, CustomActionTable) {
    struct Row {
        int action;
        uint8_t first_0_7;    // action_table act_1st 0 to 7
        uint8_t second_0_7;   // action_table act_2nd 0 to 7
        uint8_t ombra_second; // ombra act_2nd
    } rows[] = {
        {0, 0, 255, 255}, {2, 2, 255, 255}, {3, 3, 2, 2}, {4, 4, 255, 255}, {25, 25, 255, 9}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.action);
        // The configuration is refilled for each row, since the calls change it in place. Without
        // this, the last row would find 255 from the row before in the ombra second actions
        // instead of 9.
        Fill(config_);
        MaskedLogCapture log(0xff);
        ASSERT_EQ(custom_(config_, r.action), 0);
        EXPECT_EQ(config_->active_action_enable, 0);
        EXPECT_EQ(config_->action_1st, r.action);
        EXPECT_EQ(config_->action_2nd, 255);
        // Only slots 0 to 7 take the custom action. From slot 8 on both tables hold 255 whatever
        // the action, so action 4 gives 4 in slot 7 and 255 in slot 8.
        for (int i = 0; i < VESK_MALWARE_TYPES; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(config_->action_table.act_1st[i], i < 8 ? r.first_0_7 : 255);
            EXPECT_EQ(config_->action_table.act_2nd[i], i < 8 ? r.second_0_7 : 255);
        }
        for (int i = 0; i < VESK_OMBRA_LEVELS; i++) {
            EXPECT_EQ(config_->ombra_action_table.act_1st[i], r.action);
            EXPECT_EQ(config_->ombra_action_table.act_2nd[i], r.ombra_second);
        }
        EXPECT_TRUE(log.contains("[AMSCAN] set custom_action to " + std::to_string(r.action)));
        EXPECT_TRUE(log.contains("[AMSCAN] change am_config->action_table.act_1st[8] to 255"));
    }
}

TEST_F(LargeFileActions, UndefinedCustomActionChangesNothingAndNullIsRefused) {
    // The copy is taken before the call so that both action tables can be compared as whole
    // blocks, which also catches a write to a field the test doesn't name.
    vesk_am_config *before = vesk_am_config_copy(config_);
    ASSERT_NE(before, nullptr);
    MaskedLogCapture log(0xff);
    EXPECT_EQ(custom_(config_, 255), 0);
    EXPECT_TRUE(log.contains("[AMSCAN] custom_action is 255, don't use custom action"));
    EXPECT_EQ(memcmp(&config_->action_table, &before->action_table, sizeof before->action_table),
              0);
    EXPECT_EQ(memcmp(&config_->ombra_action_table, &before->ombra_action_table,
                     sizeof before->ombra_action_table),
              0);
    EXPECT_EQ(config_->action_1st, before->action_1st);
    EXPECT_EQ(config_->active_action_enable, 1);
    vesk_event_free_am_config(before);

    // Null is refused before the action is looked at: 255 returns 0 with a configuration but -2
    // without one.
    EXPECT_EQ(custom_(nullptr, 0), -2);
    EXPECT_EQ(custom_(nullptr, 255), -2);
    EXPECT_EQ(policy_(nullptr), -2);
    EXPECT_EQ(adjust_(nullptr), -2);
    EXPECT_EQ(large_(nullptr, 4), -2);
}

// Fill leaves active_action_enable at 1, and that selects this path. The outcome matches the
// custom action 0 row above: slot 0 becomes 0 and slot 8 becomes 255.
TEST_F(LargeFileActions, PolicyWithActiveActionDenies) {
    MaskedLogCapture log(0xff);
    ASSERT_EQ(policy_(config_), 0);
    EXPECT_EQ(config_->active_action_enable, 0);
    EXPECT_EQ(config_->action_1st, 0);
    EXPECT_EQ(config_->action_table.act_1st[0], 0);
    EXPECT_EQ(config_->action_table.act_1st[8], 255);
    EXPECT_TRUE(log.contains("[AMSCAN] change active_action to SE_ACT_DENY"));
}

// With active actions off, each slot is judged by its own first action. A 0 or 25 stays, together
// with its second action; anything else becomes 0 with 255 as the second.
TEST_F(LargeFileActions, PolicyWithoutActiveActionKeepsDenyAndPass) {
    config_->active_action_enable = 0;
    config_->action_1st = 25;
    config_->action_2nd = 4;
    config_->action_table.act_1st[1] = 0;
    config_->action_table.act_1st[2] = 25;
    config_->ombra_action_table.act_1st[3] = 25;
    ASSERT_EQ(policy_(config_), 0);
    EXPECT_EQ(config_->action_1st, 25);
    EXPECT_EQ(config_->action_2nd, 4);
    for (int i = 0; i < VESK_MALWARE_TYPES; i++) {
        SCOPED_TRACE(i);
        // Slots 1 and 2 were set to 0 and 25 before the call, so their second action keeps the 9.
        // Slot 1 matters most: its first action reads 0 like the rewritten slots, and only the 9
        // shows that it was kept.
        bool kept = i == 1 || i == 2;
        EXPECT_EQ(config_->action_table.act_1st[i], i == 2 ? 25 : 0);
        EXPECT_EQ(config_->action_table.act_2nd[i], kept ? 9 : 255);
    }
    for (int i = 0; i < VESK_OMBRA_LEVELS; i++) {
        EXPECT_EQ(config_->ombra_action_table.act_1st[i], i == 3 ? 25 : 0);
        EXPECT_EQ(config_->ombra_action_table.act_2nd[i], i == 3 ? 9 : 255);
    }
    // The same rule covers the single pair of actions. The first call kept 25 and 4; now 3 is
    // neither 0 nor 25, so the pair turns into 0 and 255.
    config_->action_1st = 3;
    ASSERT_EQ(policy_(config_), 0);
    EXPECT_EQ(config_->action_1st, 0);
    EXPECT_EQ(config_->action_2nd, 255);
}

// An unset 255 becomes 25 in action_other but 0 in action_generic and in both overwrite fields.
// Any other value that is not 0 or 25 becomes 0, as with 3, 4 and 2 in the rows.
TEST_F(LargeFileActions, AdjustLeavesOnlyDenyOrPass) {
    struct Row {
        int16_t other_in, other_out;
        int16_t generic_in, generic_out;
        uint8_t cdf_in, cdf_out;
    } rows[] = {{255, 25, 255, 0, 255, 0},
                {3, 0, 25, 25, 25, 25},
                {0, 0, 0, 0, 2, 0},
                {25, 25, 4, 0, 0, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.other_in);
        config_->action_other = r.other_in;
        config_->action_generic = r.generic_in;
        config_->ombra_action_table.overwrite_cdf_act = r.cdf_in;
        config_->ombra_action_table.overwrite_udf_act = r.cdf_in;
        // These slots are set again in each pass because the call before turned the 255 into 0. In
        // the tables only 255 is replaced: the 3 in slot 1 must come out as 3.
        config_->action_table.act_1st[0] = 255;
        config_->action_table.act_1st[1] = 3;
        config_->ombra_action_table.act_1st[0] = 255;
        MaskedLogCapture log(0xff);
        ASSERT_EQ(adjust_(config_), 0);
        EXPECT_EQ(config_->action_other, r.other_out);
        EXPECT_EQ(config_->action_generic, r.generic_out);
        EXPECT_EQ(config_->ombra_action_table.overwrite_cdf_act, r.cdf_out);
        EXPECT_EQ(config_->ombra_action_table.overwrite_udf_act, r.cdf_out);
        EXPECT_EQ(config_->action_table.act_1st[0], 0);
        EXPECT_EQ(config_->action_table.act_1st[1], 3);
        EXPECT_EQ(config_->ombra_action_table.act_1st[0], 0);
        // The size check makes front and back valid and ensures that the entry and exit lines are
        // two separate lines.
        ASSERT_GE(log.lines().size(), 2u);
        EXPECT_NE(log.lines().front().find("[AMSCAN] >>AdjustLargeFileAction"), std::string::npos);
        EXPECT_NE(log.lines().back().find("[AMSCAN] <<AdjustLargeFileAction"), std::string::npos);
    }
}

TEST_F(LargeFileActions, LargeFileActionTable) {
    struct Row {
        int action;
        int16_t active; // active_action_enable before
        int16_t first;  // action_1st after
        uint8_t table0; // action_table act_1st[0] after
        uint8_t table8; // action_table act_1st[8] after (255 made deny)
        bool changed_line;
    } rows[] = {{4, 0, 0, 0, 0, true},    {0, 0, 0, 0, 0, false},   {25, 0, 25, 25, 0, false},
                {255, 1, 0, 0, 0, false}, {255, 0, 0, 0, 0, false}, {2, 1, 0, 0, 0, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.action) + "/" + std::to_string(r.active));
        Fill(config_);
        // This has to follow Fill, which would set the flag back to 1. Both starting values must
        // end at 0.
        config_->active_action_enable = r.active;
        MaskedLogCapture log(0xff);
        ASSERT_EQ(large_(config_, r.action), 0);
        EXPECT_EQ(config_->active_action_enable, 0);
        EXPECT_EQ(config_->action_1st, r.first);
        EXPECT_EQ(config_->action_table.act_1st[0], r.table0);
        // For action 25, slot 0 takes the 25, while slot 8 gets the 255 that a custom action
        // writes from slot 8 on, and the adjustment then turns it into 0.
        EXPECT_EQ(config_->action_table.act_1st[8], r.table8);
        // Left by the policy path with active actions off: neither 0 nor 25
        // before, so deny, and its second action dropped.
        EXPECT_EQ(config_->action_other, 0);
        // The line appears only when the requested action itself is replaced, as 4 and 2 are.
        // Actions 0 and 25 are accepted as given, and 255 means no custom action, so those rows
        // must not log it.
        EXPECT_EQ(log.contains("[AMSCAN] change custom action for large file from " +
                               std::to_string(r.action) + " to 0"),
                  r.changed_line);
        ASSERT_GE(log.lines().size(), 2u);
        EXPECT_NE(log.lines().front().find("[AMSCAN] >>SetODSActionForLargeFile"),
                  std::string::npos);
        EXPECT_NE(log.lines().back().find("[AMSCAN] <<SetODSActionForLargeFile"),
                  std::string::npos);
    }
}

} // namespace
