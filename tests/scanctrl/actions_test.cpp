// The actions after an engine scan, on real files: first and second action
// with their results, the archive step, the result mappings, the back-up of
// suspicious files, and both clean methods with a fault at each step.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../common/fault_ioplugin.h"
#include "../ombra/ombra_fixture.h"
#include "amscan_ioplugin.h"
#include "engine_scan_fixture.h"
#include "quarantine.h"
#include "sctrl_actions.h"
#include "sctrl_scan_result.h"

namespace {

using scantest::ReadAll;
using scantest::ResultPtr;
using scantest::Signature;

// Names in "./scorra/tmp" that a clean left behind.
std::vector<std::string> CleanLeftovers() {
    // The path is relative, so the fixture's working directory decides which "scorra/tmp" is read.
    // A directory that cannot be opened gives an empty list, the same answer as no leftovers. The
    // compare length 12 is exactly "clean_virus." with its dot, so other temporary files there are
    // not counted.
    std::vector<std::string> out;
    DIR *d = opendir("scorra/tmp");
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d))
        if (strncmp(e->d_name, "clean_virus.", 12) == 0)
            out.push_back(std::string("scorra/tmp/") + e->d_name);
    closedir(d);
    return out;
}

// Names in the local quarantine store, which the tests count before and after an action. Skipping
// names with a leading dot drops "." and ".." as well. A store directory that does not exist yet
// counts as zero items, so a first quarantine still shows as growth.
std::vector<std::string> Items() {
    std::vector<std::string> out;
    DIR *d = opendir(QTN_GUESTS_DIR "/" QTN_LOCAL_UUID "/" QTN_ITEMS_DIR);
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    closedir(d);
    return out;
}

// lstat looks at the name itself, so a dangling symbolic link would still count as existing.
bool Exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The step hook is a plain function pointer and cannot carry state, so the step to fail is kept in
// these globals. g_fail_step has a meaning only while g_fail_armed is true.
sctrl_clean_step g_fail_step;
bool g_fail_armed = false;
// Returning 0 lets the clean go on; EIO makes the armed step fail. The hook can therefore stay
// installed for rows that inject their fault elsewhere or have none.
int FailAt(sctrl_clean_step step) {
    return g_fail_armed && step == g_fail_step ? EIO : 0;
}

class Actions : public scantest::EngineScan {
  protected:
    // The hook and the flag are global and would outlive the test, so they are cleared here even
    // when an ASSERT ended the test early.
    void TearDown() override {
        sctrl_clean_set_step_hook(nullptr);
        g_fail_armed = false;
        scantest::EngineScan::TearDown();
    }
    const std::string kSig = Signature("TROJAN_STANDIN.CLEANME");
    // Text on both sides of the signature shows that a clean cuts out the signature alone: "head-"
    // and "-tail" join to "head--tail", which kCleaned holds.
    const std::string kDirty = "head-" + Signature("TROJAN_STANDIN.CLEANME") + "-tail";
    const std::string kCleaned = "head--tail";
};

// What the configuration asks for (Test_Virus and Trojan pairs), through
// whole scans: which action ran, with what result, and what became of the
// file. Plug-ins: the real read-only one, a writable test one, or none.
TEST_F(Actions, FirstActionAndOnlyOnItsFailureTheSecond) {
    enum class Io { Real, Writable, None };
    enum class After { Kept, Cleaned, Gone };
    struct Case {
        const char *what;
        std::string data;
        // The configured first and second action. In the rows 0 is deny, 2 quarantine, 3 clean, 4
        // delete and 255 undefined.
        uint8_t a1, a2;
        Io io;
        const char *inject = nullptr; // ZRCleanVirus fails with inject_rc
        int inject_rc = 0;
        // A non-zero value makes the size query of the writable plug-in fail with that code, which
        // is how a quarantine is made to fail.
        int getsize_rc = 0;
        // Expected error codes of the first and second action. A second action that never ran
        // leaves 0, so e2 alone cannot tell "not run" from "succeeded"; the file and the store are
        // checked for that.
        int32_t e1, e2;
        bool quarantined;
        After after;
    };
    const std::string eicar = standard_test_string();
    // The two rows with 300 differ on purpose: a quarantine code is stored as it is, while a clean
    // status is cut to its low byte, 300 - 256 = 44. For 256 that byte is 0, which would read as
    // success, so -1 is expected instead. Without a plug-in both actions report -95 and the file
    // stays.
    const Case cases[] = {
        {"deny succeeds, delete never tried", eicar, 0, 4, Io::Writable, nullptr, 0, 0, 0, 0, false,
         After::Kept},
        {"quarantine succeeds, clean never tried", eicar, 2, 3, Io::Real, nullptr, 0, 0, 0, 0, true,
         After::Gone},
        {"clean fails, quarantine second", eicar, 3, 2, Io::Writable, nullptr, 0, 0, -81, 0, true,
         After::Gone},
        {"undefined first is done, delete never tried", eicar, 255, 4, Io::Writable, nullptr, 0, 0,
         0, 0, false, After::Kept},
        {"clean by write-back", kDirty, 3, 2, Io::Writable, nullptr, 0, 0, 0, 0, false,
         After::Cleaned},
        {"delete", eicar, 4, 0, Io::Real, nullptr, 0, 0, 0, 0, false, After::Gone},
        {"quarantine's 300 stays 300", eicar, 2, 255, Io::Writable, nullptr, 0, 300, 300, 0, false,
         After::Kept},
        {"clean's 300 maps to 44", kDirty, 3, 255, Io::Writable, "ZRCleanVirus", 300, 0, 44, 0,
         false, After::Kept},
        {"clean's 256 is a failure, not 0", kDirty, 3, 255, Io::Writable, "ZRCleanVirus", 256, 0,
         -1, 0, false, After::Kept},
        {"quarantine without a plug-in is not done", eicar, 2, 4, Io::None, nullptr, 0, 0, -95, -95,
         false, After::Kept},
        {"delete without a plug-in is not done", eicar, 4, 2, Io::None, nullptr, 0, 0, -95, -95,
         false, After::Kept},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        scanctrl_am_engine_t *e = Engine([&](vesk_am_config *cfg) {
            cfg->active_action_enable = 0;
            // Both slots get the same pair, so a row's actions apply whichever of the two types
            // its content is reported as.
            for (int t : {1, 3}) { // Trojan, Test_Virus
                cfg->action_table.act_1st[t] = c.a1;
                cfg->action_table.act_2nd[t] = c.a2;
            }
        });
        const std::string path = Put("victim.bin", c.data);
        // Items quarantined by earlier rows may still be in the store, so the check below is for
        // growth and not for a fixed number.
        const size_t items_before = Items().size();
        ResultPtr r = Result(path, e);
        // Declared outside the branch because it owns the plug-in that io points to and must live
        // through the scan and the counter check. For Io::None io stays null.
        std::unique_ptr<FaultyIoPlugin> faulty;
        vesk_ioplugin *io = nullptr;
        if (c.io == Io::Real)
            io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        if (c.io == Io::Writable) {
            faulty = FaultyIoPlugin::OverFile(path, true);
            // Both size queries get the same code, so the row does not depend on which of them the
            // quarantine uses.
            faulty->faults.getsize_rc = c.getsize_rc;
            faulty->faults.getsize_ex_rc = c.getsize_rc;
            io = faulty->Record();
        }
        if (c.inject != nullptr)
            ZRStandin_InjectFailure(c.inject, c.inject_rc, 1);
        am_engine_scanfile_local(io, e, path.c_str(), r.get());
        // Just the real plug-in is freed by hand; the writable one belongs to the unique_ptr.
        if (c.io == Io::Real)
            FreeAmscanIOPlugin(io);
        EXPECT_EQ(r->result_code, VESK_RESULT_DETECTION);
        EXPECT_EQ(r->act_1st, c.a1);
        EXPECT_EQ(r->act_1st_error_code, c.e1);
        EXPECT_EQ(r->act_2nd_error_code, c.e2);
        EXPECT_EQ(Items().size() > items_before, c.quarantined);
        EXPECT_EQ(r->quarantine_info != nullptr, c.quarantined);
        if (c.quarantined) {
            EXPECT_EQ(r->quarantine_type, QTN_TYPE_QUARANTINE);
            EXPECT_GT(r->quarantine_size, 0);
        }
        // In these rows the second action is delete. The file still being there would not rule out
        // a failed attempt, so the count of replace operations must be zero too.
        if (faulty != nullptr && (c.a1 == 0 || c.a1 == 255)) {
            EXPECT_EQ(faulty->Counters().of(IoOp::Replace), 0) << "the second action ran";
        }
        switch (c.after) {
        case After::Kept:
            EXPECT_EQ(ReadAll(path), c.data);
            break;
        case After::Cleaned:
            EXPECT_EQ(ReadAll(path), kCleaned);
            break;
        case After::Gone:
            EXPECT_FALSE(Exists(path));
            break;
        }
        // Holds for the failed cleans too: a fault in the engine's clean must not leave the
        // temporary copy behind.
        EXPECT_EQ(CleanLeftovers(), std::vector<std::string>{});
        // Fails harmlessly for rows whose file is already gone; for the others it clears the name
        // for the next row.
        unlink(path.c_str());
    }
}

TEST_F(Actions, CleanAndDeleteStatusesNeverMapAFailureToDone) {
    struct Case {
        int32_t status, result;
    };
    // The expected result is the low byte read as a signed number: 0x12345678 gives 0x78 = 120,
    // 0x180 gives 0x80 = -128, and -81 stays -81. Where the status is not 0 but its low byte is,
    // as in 0x10000, -256 and INT32_MIN, the result is -1, so 0 comes out for status 0 alone.
    const Case cases[] = {
        {0, 0},     {300, 44},   {-81, -81},        {-1, -1},   {0x10000, -1},   {256, -1},
        {-256, -1}, {0x1ff, -1}, {0x12345678, 120}, {-95, -95}, {INT32_MIN, -1}, {0x180, -128},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sctrl_action_status_result(c.status), c.result) << c.status;
}

// The engine acts on members in its own view; scan control decides about the
// whole file afterwards.
TEST_F(Actions, ArchiveStepAfterTheEngineActedOnMembers) {
    struct Case {
        const char *what;
        std::string member;
        // The configured pair, which the engine applies to members. The next two fields are what
        // the result of the whole file must record, and they can differ from it.
        uint8_t a1, a2;
        int act_1st, act_2nd;
        bool quarantined;
        uint32_t cleaned;
        int member_act; // the first action recorded for the member
    };
    // In the second row the configured pair is (3, 2), but the member cannot be cleaned, so the
    // file is quarantined and its result records 2 as first action and 0 as second. In the fourth
    // row members are deleted with 4, yet the file records 3 with one cleaned, while the member's
    // own entry keeps 4.
    const Case cases[] = {
        {"every member cleaned: step skipped", kDirty, 3, 2, 3, 2, false, 1, 3},
        {"a member clean fails with (3, 2): the whole file quarantined", standard_test_string(), 3,
         2, 2, 0, true, 0, 3},
        {"members passed: step skipped with pass", standard_test_string(), 25, 25, 25, 25, false, 0,
         0},
        {"members deleted count as cleaned", standard_test_string(), 4, 0, 3, 0, false, 1, 4},
        {"deny: step skipped with deny", standard_test_string(), 0, 25, 0, 25, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        scanctrl_am_engine_t *e = Engine([&](vesk_am_config *cfg) {
            cfg->active_action_enable = 0;
            for (int t : {1, 3}) {
                cfg->action_table.act_1st[t] = c.a1;
                cfg->action_table.act_2nd[t] = c.a2;
            }
        });
        // The harmless second member makes the archive a mixed one: a cleaned count of 1 then
        // means the infected member alone was counted.
        const std::string zip = zt::make_zip(
            {{"x.com", c.member, false, false, 0}, {"y.txt", "fine", false, false, 0}});
        const std::string path = Put("arch.zip", zip);
        const size_t items_before = Items().size();
        ResultPtr r = Result(path, e);
        vesk_ioplugin *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        am_engine_scanfile_local(io, e, path.c_str(), r.get());
        FreeAmscanIOPlugin(io);
        EXPECT_EQ(r->result_code, VESK_RESULT_DETECTION);
        EXPECT_EQ(r->act_1st, c.act_1st);
        EXPECT_EQ(r->act_2nd, c.act_2nd);
        EXPECT_EQ(r->act_1st_error_code, 0);
        EXPECT_EQ(r->nr_virus_cleaned, c.cleaned);
        EXPECT_EQ(Items().size() > items_before, c.quarantined);
        // Quarantine moves the archive away; with the step skipped it has to stay in place.
        EXPECT_EQ(Exists(path), !c.quarantined);
        if (!c.quarantined) {
            EXPECT_EQ(ReadAll(path), zip) << "archives are never rewritten";
        }
        // Must be an ASSERT, because the next line reads through the pointer.
        ASSERT_NE(r->virus_info_head, nullptr);
        EXPECT_EQ(r->virus_info_head->act_1st, c.member_act) << "the member's own action";
        unlink(path.c_str());
    }
}

// The back-up of suspicious files only up to 2147483647 bytes: a sparse file
// of 3 GiB is passed without one.
TEST_F(Actions, PassBacksUpSuspiciousFilesWithinTheSizeLimit) {
    struct Case {
        const char *what;
        // 0 keeps the file at the few bytes that were written; another value is the size it is
        // extended to.
        uint64_t size;
        uint32_t submission;
        int32_t level;
        bool backed_up;
    };
    // Each later row changes one thing from the first, so a missing back-up has a single cause. 3
    // GiB is 3221225472 bytes, above the limit of 2147483647.
    const Case cases[] = {
        {"small file, level 2", 0, 1, 2, true},
        {"3 GiB sparse", 3ull << 30, 1, 2, false},
        {"level 1", 0, 1, 1, false},
        {"submission off", 0, 0, 2, false},
    };
    scanctrl_am_engine_t *e = Engine();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Put("suspicious.bin", Signature("HEUR_STANDIN.L2"));
        // truncate extends the file with a hole, so the test needs hardly any disk space. The
        // signature stays at the start.
        if (c.size != 0) {
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
        }
        ResultPtr r = Result(path, e);
        // No scan runs here. The detection and both actions are put into the result by hand, so
        // the action step is tested by itself.
        ASSERT_EQ(sctrl_scan_add_virus_info(r.get(), nullptr, "HEUR_STANDIN.L2", 2, 11), 0);
        r->act_1st = VESK_ACTION_PASS;
        // Delete is set as second action so that running it by mistake would remove the file and
        // fail the last check of the row.
        r->act_2nd = VESK_ACTION_DELETE;
        r->soSubmissionEnabled = c.submission;
        r->ombra_detection_level = c.level;
        vesk_ioplugin *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        const size_t items_before = Items().size();
        sctrl_engine_take_action_local(io, e->handle, r.get());
        FreeAmscanIOPlugin(io);
        EXPECT_EQ(r->act_1st_error_code, 0);
        EXPECT_EQ(r->act_2nd_error_code, 0);
        EXPECT_EQ(r->quarantine_info != nullptr, c.backed_up);
        EXPECT_EQ(Items().size() > items_before, c.backed_up);
        if (c.backed_up) {
            EXPECT_EQ(r->quarantine_type, QTN_TYPE_BACKUP);
        }
        EXPECT_TRUE(Exists(path)) << "a back-up leaves the file";
        unlink(path.c_str());
    }
}

// Both clean methods with a fault at each step: the result, the file, and
// no temporary copy left, except the cleaned one after a failed write-back.
TEST_F(Actions, CleanMethodsWithAFaultAtEachStep) {
    // The values are assigned to scan_kind below, which selects the clean method, so the numbers
    // must stay 0 and 1.
    enum Method { WriteBack = 0, Replace = 1 };
    enum class Fault { None, Step, Seek1, Seek2, Read, SetSize, Write, ReplaceOp, Engine, Open };
    struct Case {
        const char *what;
        Method method;
        Fault fault;
        // Used with Fault::Step alone; the other rows carry SCTRL_CLEAN_STEP_CREATE as a filler
        // that is never armed.
        sctrl_clean_step step = SCTRL_CLEAN_STEP_CREATE;
        int32_t result;
        bool cleaned;   // the file holds the cleaned content
        // When both cleaned and unchanged are false, the fault came during the write-back and the
        // file's content is left unchecked.
        bool unchanged; // the file holds its own content
        bool kept;      // the cleaned copy stays
    };
    const Case cases[] = {
        {"write-back", WriteBack, Fault::None, SCTRL_CLEAN_STEP_CREATE, 0, true, false, false},
        {"replace", Replace, Fault::None, SCTRL_CLEAN_STEP_CREATE, 0, true, false, false},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // These six faults come before either method touches the file, so both must give the same
    // result, leave the file as it was and remove the copy. With the two plain rows and the eight
    // below that makes 2 + 12 + 8 = 22 cases.
    for (Method m : {WriteBack, Replace}) {
        auto add = [&](const char *what, Fault f, sctrl_clean_step s, int32_t result) {
            all.push_back({what, m, f, s, result, false, true, false});
        };
        add("temporary copy not created", Fault::Step, SCTRL_CLEAN_STEP_CREATE, -95);
        add("first seek", Fault::Seek1, SCTRL_CLEAN_STEP_CREATE, -7);
        add("read of the file", Fault::Read, SCTRL_CLEAN_STEP_CREATE, -9);
        add("write of the copy", Fault::Step, SCTRL_CLEAN_STEP_COPY, -97);
        add("truncate of the copy", Fault::Step, SCTRL_CLEAN_STEP_TRUNCATE, -1);
        add("engine clean", Fault::Engine, SCTRL_CLEAN_STEP_CREATE, -81);
    }
    // For the write-back the size change is the turning point. If setting the size fails, the file
    // is intact and the copy is removed. A fault after it may leave the file damaged, so the
    // cleaned copy is kept as the one good version. A failed replace leaves the file whole, so no
    // copy is kept.
    const Case more[] = {
        {"stat of the copy", WriteBack, Fault::Step, SCTRL_CLEAN_STEP_STAT, -72, false, true,
         false},
        {"reopen of the copy", WriteBack, Fault::Step, SCTRL_CLEAN_STEP_REOPEN, -94, false, true,
         false},
        {"set size", WriteBack, Fault::SetSize, SCTRL_CLEAN_STEP_CREATE, -5, false, true, false},
        {"seek before the write-back", WriteBack, Fault::Seek2, SCTRL_CLEAN_STEP_CREATE, -7, false,
         false, true},
        {"read of the copy", WriteBack, Fault::Step, SCTRL_CLEAN_STEP_READ_BACK, -96, false, false,
         true},
        {"write-back", WriteBack, Fault::Write, SCTRL_CLEAN_STEP_CREATE, -6, false, false, true},
        {"resource open", Replace, Fault::Open, SCTRL_CLEAN_STEP_CREATE, -3, false, true, false},
        {"replace", Replace, Fault::ReplaceOp, SCTRL_CLEAN_STEP_CREATE, -4, false, true, false},
    };
    all.insert(all.end(), std::begin(more), std::end(more));

    scanctrl_am_engine_t *e = Engine();
    sctrl_clean_set_step_hook(FailAt);
    for (const Case &c : all) {
        SCOPED_TRACE(std::string(c.method == WriteBack ? "write-back: " : "replace: ") + c.what);
        const std::string path = Put("dirty.bin", kDirty);
        auto io = FaultyIoPlugin::OverFile(path, true);
        IoFaults &f = io->faults;
        // Set again for each row, so a step armed by one row does not fail the next.
        g_fail_armed = c.fault == Fault::Step;
        g_fail_step = c.step;
        switch (c.fault) {
        case Fault::Seek1:
        case Fault::Seek2:
            // Counts seek calls: the first belongs to reading the file into the copy, the second
            // comes just before the write-back.
            f.seek_fail_at = c.fault == Fault::Seek1 ? 1 : 2;
            f.seek_rc = -7;
            break;
        case Fault::Read:
            f.read_fail_at = 1;
            f.read_rc = -9;
            break;
        case Fault::SetSize:
            f.setsize_rc = -5;
            break;
        case Fault::Write:
            f.write_rc = -6;
            break;
        case Fault::ReplaceOp:
            f.replace_rc = -4;
            break;
        case Fault::Engine:
            // The engine's own -1 is not what the caller sees; the expected result for this row is
            // -81. The -3 injected for ZROpenResource below does come through unchanged.
            ZRStandin_InjectFailure("ZRCleanVirus", -1, 1);
            break;
        case Fault::Open:
            ZRStandin_InjectFailure("ZROpenResource", -3, 1);
            break;
        case Fault::None:
        case Fault::Step:
            break;
        }
        ResultPtr r = Result(path, e);
        r->scan_kind = c.method;
        r->act_1st = VESK_ACTION_CLEAN;
        // With no real second action, a failed clean is the last thing that happens, and the file
        // and the leftovers show the state the clean itself left.
        r->act_2nd = VESK_ACTION_UNDEFINED;
        sctrl_engine_take_action_local(io->Record(), e->handle, r.get());
        // Drops an injection that was not used up, which would otherwise hit the clean of the next
        // row.
        ZRStandin_Reset();
        EXPECT_EQ(r->act_1st_error_code, c.result);
        const std::string now = io->Data();
        if (c.cleaned) {
            EXPECT_EQ(now, kCleaned);
        }
        if (c.unchanged) {
            EXPECT_EQ(now, kDirty);
        }
        const std::vector<std::string> left = CleanLeftovers();
        if (c.kept) {
            // Must be an ASSERT, because left[0] is read next. The copy is then removed so that
            // the next row starts without leftovers.
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(ReadAll(left[0]), kCleaned) << "the kept copy is the cleaned content";
            unlink(left[0].c_str());
        } else {
            EXPECT_EQ(left, std::vector<std::string>{});
        }
        io.reset();
        unlink(path.c_str());
    }
}

// Through the real plug-in, which opens the file read-only: the write-back
// cannot set the size and reports it with the file untouched; the replace
// method cleans and keeps owner and mode.
TEST_F(Actions, CleanThroughTheRealPlugin) {
    scanctrl_am_engine_t *e = Engine();
    struct Case {
        int method;
        bool done;
    };
    for (const Case &c : {Case{0, false}, Case{1, true}}) {
        SCOPED_TRACE(c.method);
        const std::string path = Put("owned.bin", kDirty);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        // Changing the owner needs root, so ownership is checked only then; the mode is checked in
        // each run. Different numbers for user and group would also reveal the two being swapped.
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(chown(path.c_str(), 1234, 4321), 0);
        }
        vesk_ioplugin *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        ASSERT_NE(io, nullptr);
        ResultPtr r = Result(path, e);
        r->scan_kind = static_cast<uint16_t>(c.method);
        r->act_1st = VESK_ACTION_CLEAN;
        r->act_2nd = VESK_ACTION_UNDEFINED;
        sctrl_engine_take_action_local(io, e->handle, r.get());
        FreeAmscanIOPlugin(io);
        EXPECT_EQ(r->act_1st_error_code == 0, c.done) << r->act_1st_error_code;
        EXPECT_EQ(ReadAll(path), c.done ? kCleaned : kDirty);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask removes the file type bits and keeps the permission bits with setuid, setgid
        // and sticky.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 4321u);
        }
        // Also holds for the failed write-back: it stops at setting the size, before the point
        // from which the cleaned copy is kept.
        EXPECT_EQ(CleanLeftovers(), std::vector<std::string>{});
        unlink(path.c_str());
    }
}

TEST_F(Actions, ActionResultsGoToTheLastDetection) {
    ResultPtr r(vesk_event_new_scan_result(), vesk_event_free_scan_result);
    // Has to come before the first detection is added: without one there is nowhere to store the
    // result, and the call returns -1.
    EXPECT_EQ(sctrl_scan_set_action_result(r.get(), 2, 3, 0), -1);
    ASSERT_EQ(sctrl_scan_add_virus_info(r.get(), nullptr, "A", 2, 1), 0);
    ASSERT_EQ(sctrl_scan_add_virus_info(r.get(), nullptr, "B", 2, 1), 0);
    // The second argument picks the slot, 2 for the first action and 3 for the second. Of the
    // action 0x103 just the low byte, 3, is stored, while the error code -81 is kept whole.
    EXPECT_EQ(sctrl_scan_set_action_result(r.get(), 2, 0x103, -81), 0);
    EXPECT_EQ(sctrl_scan_set_action_result(r.get(), 3, 4, 0), 0);
    const vesk_scan_virus_info *b = r->virus_info_tail;
    EXPECT_EQ(b->act_1st, 3);
    EXPECT_EQ(b->act_1st_error_code, -81);
    EXPECT_EQ(b->act_2nd, 4);
    EXPECT_EQ(b->act_2nd_error_code, 0);
    EXPECT_EQ(r->virus_info_head->act_1st, 0) << "earlier detections untouched";
}

TEST_F(Actions, BackupAndSaveFileCopyIntoANewFile) {
    const std::string data(5000, 'q');
    const std::string src = Put("src.bin", data);
    // A writable array and not a literal, because the call replaces the X characters with the name
    // of the file it created, and that name is read back below.
    char t1[] = "scorra/tmp/bk.XXXXXX";
    ASSERT_EQ(backup_file(src.c_str(), t1), 0);
    EXPECT_EQ(ReadAll(t1), data);
    char t2[] = "scorra/tmp/sv.XXXXXX";
    ASSERT_EQ(save_file("abc", 3, t2), 0);
    EXPECT_EQ(ReadAll(t2), "abc");
    char t3[] = "scorra/tmp/missing.XXXXXX";
    // A source that cannot be opened must give -1 and also leave no empty target behind.
    EXPECT_EQ(backup_file("no-such-file", t3), -1);
    EXPECT_FALSE(Exists(t3)) << "the new file is removed";
    // Here the target itself cannot be created, since its directory does not exist.
    char t4[] = "no-such-dir/x.XXXXXX";
    EXPECT_EQ(save_file("abc", 3, t4), -1);
}

} // namespace
