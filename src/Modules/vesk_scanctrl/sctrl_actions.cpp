/*
 * Carries out what scan control decides for an infected file: deny, quarantine, clean, delete or
 * pass, with a second action when the first fails. While the engine walks a compressed file, the
 * callbacks note each embedded result and raise counters in the scan result.
 * sctrl_engine_action_step() reads those counters afterwards to pick, skip or run the action on
 * the whole file. Cleaning works on a temporary copy filled through the I/O plug-in, whose cleaned
 * content then goes back by rewriting or by replacement. The scan result is the state that all
 * these steps share.
 */
#include "sctrl_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "am_engine_scan.h"
#include "quarantine.h"
#include "vesk_log.h"

std::mutex sctrl_clean_mutex;

namespace {

constexpr size_t kBlock = 1024;
constexpr size_t kIdLen = 1024;
constexpr uint64_t kBackupMaxSize = 2147483647u;

std::atomic<sctrl_clean_step_hook_fn> g_step_hook{nullptr};

// 0, or the errno value the hook asks the step to fail with.
int step_fault(sctrl_clean_step step) {
    // The pointer is loaded once, so a hook cleared by another thread between the test and the
    // call cannot turn into a call through NULL.
    sctrl_clean_step_hook_fn hook = g_step_hook.load();
    return hook != nullptr ? hook(step) : 0;
}

vesk_scan_result *result_of(const ZRPFCB *pfcb) {
    if (pfcb == nullptr || pfcb->ctx == nullptr)
        return nullptr;
    return static_cast<sctrl_scan_context *>(pfcb->ctx)->result;
}

const char *text_or_empty(const char *s) {
    return s != nullptr ? s : "";
}

// Carries on after short writes: of 1024 bytes with 600 taken, the next call offers the remaining
// 424. An interrupted write is repeated, while a write of 0 bytes counts as failure so that the
// loop cannot spin.
bool write_all(int fd, const void *buf, size_t n) {
    const auto *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The temporary copy of a clean: created from the template, filled with the
// file's content through the plug-in. fd and the name are set whenever the
// copy exists, whatever the status.
struct CleanCopy {
    char name[sizeof SCTRL_CLEAN_TEMPLATE] = SCTRL_CLEAN_TEMPLATE;
    int fd = -1;
    bool exists = false;
};

// Returns 0 or the code of the step that failed. The caller must call remove_copy() or keep the
// file on purpose in either case, because a failure after mkstemp leaves the copy on disk.
int make_copy(vesk_ioplugin *io, CleanCopy *c, bool log_truncate_ok) {
    int fault = step_fault(SCTRL_CLEAN_STEP_CREATE);
    // A fault from the hook takes the place of the system call and is put in errno, so the failure
    // path and its log line run as they would for a real error.
    c->fd = fault != 0 ? (errno = fault, -1) : mkstemp(c->name);
    if (c->fd < 0) {
        VESK_LOG(3, "open() failed: %d\n", errno);
        return SCTRL_CLEAN_ERR_CREATE;
    }
    c->exists = true;
    // Starts at 1 so that a plug-in which reports success without setting the position to 0 is
    // noticed; the copy must begin at the start of the file.
    uint32_t pos = 1;
    int rc = io->cf_Seek != nullptr ? io->cf_Seek(io->context, 0, &pos, SEEK_SET) : -1;
    if (rc != 0 || pos != 0) {
        VESK_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", rc, errno);
        return rc != 0 ? rc : -1;
    }
    char buf[kBlock];
    uint64_t copied = 0;
    for (;;) {
        uint32_t got = 0;
        rc = io->cf_Read != nullptr ? io->cf_Read(io->context, buf, sizeof buf, &got) : -1;
        if (rc != 0) {
            VESK_LOG(3, "ioplugin->cf_Read() = %d failed: %d\n", rc, errno);
            return rc;
        }
        if (got == 0)
            break;
        fault = step_fault(SCTRL_CLEAN_STEP_COPY);
        if (fault != 0 || !write_all(c->fd, buf, got)) {
            VESK_LOG(3, "write() = %d failed: %d\n", -1, fault != 0 ? fault : errno);
            return SCTRL_CLEAN_ERR_COPY_WRITE;
        }
        copied += got;
    }
    fault = step_fault(SCTRL_CLEAN_STEP_TRUNCATE);
    // Sets the length to exactly the bytes copied, so 2500 bytes read as 1024, 1024 and 452 give a
    // copy of 2500.
    rc = fault != 0 ? (errno = fault, -1) : ftruncate(c->fd, static_cast<off_t>(copied));
    if (rc != 0) {
        VESK_LOG(3, "[SCAN] ftruncate(%d, %" PRIu64 ") = %d failed: %d\n", c->fd, copied, rc,
                 errno);
        return rc;
    }
    if (log_truncate_ok)
        VESK_LOG(5, "[SCAN] ftruncate(%d, %" PRIu64 ") ok\n", c->fd, copied);
    return 0;
}

void close_copy(CleanCopy *c) {
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
}

// Works at any stage: the descriptor is closed if still open, and the unlink is tried only when
// mkstemp made the file. Otherwise the name is still the bare template.
void remove_copy(CleanCopy *c) {
    close_copy(c);
    if (c->exists && unlink(c->name) != 0)
        VESK_LOG(3, "unlink(%s) failed: %s(%d)", c->name, strerror(errno), errno);
    c->exists = false;
}

// Gives the engine's plain -1 a code of its own; other engine codes pass through unchanged.
int engine_code(int rc) {
    return rc == -1 ? SCTRL_CLEAN_ERR_ENGINE : rc;
}

// The cleaned copy written back over the file through cf_SetSize and
// cf_Write. Once the file was resized, a failure keeps the copy: it then
// holds the only whole content.
int clean_write_back(vesk_ioplugin *io, ZRHANDLE clone, const vesk_scan_result *r) {
    CleanCopy c;
    int status = make_copy(io, &c, false);
    // The engine gets the copy by name, so this descriptor is closed first, also when make_copy()
    // failed halfway.
    close_copy(&c);
    if (status == 0) {
        int rc = ZRCleanVirus(clone, c.name, 0, 0, 0);
        if (rc != 0) {
            VESK_LOG(3, "[SCAN] %s(%s) failed: %d", "ZRCleanVirus", c.name, rc);
            status = engine_code(rc);
        }
    }
    // The size is read after the clean, since cleaning may change the length, and it becomes the
    // new size of the file.
    struct stat st {};
    if (status == 0) {
        int fault = step_fault(SCTRL_CLEAN_STEP_STAT);
        if (fault != 0 || stat(c.name, &st) != 0) {
            VESK_LOG(3, "[SCAN] %sstat(%s) failed: %d", "", c.name, fault != 0 ? fault : errno);
            status = SCTRL_CLEAN_ERR_STAT;
        }
    }
    if (status == 0) {
        int fault = step_fault(SCTRL_CLEAN_STEP_REOPEN);
        c.fd = fault != 0 ? (errno = fault, -1) : open(c.name, O_RDONLY | O_CLOEXEC);
        if (c.fd < 0) {
            VESK_LOG(3, "[SCAN] %s %d failed: %d", "ioplugin->cf_Read() =", c.fd, errno);
            status = SCTRL_CLEAN_ERR_REOPEN;
        }
    }
    bool keep = false;
    if (status == 0) {
        int rc = io->cf_SetSize != nullptr
                     ? io->cf_SetSize(io->context, static_cast<uint32_t>(st.st_size))
                     : -1;
        if (rc != 0) {
            // Nothing was written: the file is as it was.
            VESK_LOG(3, "[SCAN] %sioplugin->cf_SetSize(%d) failed: %d", "",
                     static_cast<int>(st.st_size), rc);
            status = rc;
        }
    }
    if (status == 0) {
        // From here on the file may no longer hold its own content.
        uint32_t pos = 1;
        // cf_Seek needs no NULL test here: status is 0 only if make_copy() has already used it
        // with success.
        int rc = io->cf_Seek(io->context, 0, &pos, SEEK_SET);
        if (rc != 0 || pos != 0) {
            VESK_LOG(3, "[SCAN] %s %d failed: %d", "ioplugin->cf_Seek() =", rc, errno);
            status = rc != 0 ? rc : -1;
            keep = true;
        }
    }
    if (status == 0) {
        char buf[kBlock];
        for (;;) {
            int fault = step_fault(SCTRL_CLEAN_STEP_READ_BACK);
            ssize_t n = fault != 0 ? (errno = fault, -1) : read(c.fd, buf, sizeof buf);
            // Only a real interruption is retried. A hook that keeps asking for EINTR would
            // otherwise hold this loop forever.
            if (n < 0 && errno == EINTR && fault == 0)
                continue;
            if (n < 0) {
                VESK_LOG(3, "[SCAN] %s%d", "ioplugin->cf_Read() failed: ", errno);
                status = SCTRL_CLEAN_ERR_READ_BACK;
                keep = true;
                break;
            }
            if (n == 0)
                break;
            uint32_t done = 0;
            int rc = io->cf_Write != nullptr
                         ? io->cf_Write(io->context, buf, static_cast<uint32_t>(n), &done)
                         : -1;
            // A short write is a failure even with rc 0 and then yields -1, because the file would
            // lack part of the cleaned content.
            if (rc != 0 || done != static_cast<uint32_t>(n)) {
                VESK_LOG(3, "[SCAN] %s%d/%d failed: %d", "write() ", static_cast<int>(done),
                         static_cast<int>(n), rc);
                status = rc != 0 ? rc : -1;
                keep = true;
                break;
            }
        }
    }
    if (keep) {
        close_copy(&c);
        VESK_LOG(3,
                 "[SCAN/%X] write-back of the cleaned file %s failed (%d); cleaned copy kept: %s",
                 r->scan_id, text_or_empty(r->target), status, c.name);
    } else {
        remove_copy(&c);
    }
    return status;
}

// The cleaned copy handed to the plug-in as an engine resource, which it
// puts in place of the file; the file changes only after a successful clean.
int clean_replace(vesk_ioplugin *io, ZRHANDLE clone) {
    CleanCopy c;
    int status = make_copy(io, &c, true);
    close_copy(&c);
    if (status == 0) {
        // The lock covers the engine call alone; making the copy and handing it to the plug-in run
        // outside it.
        std::lock_guard<std::mutex> g(sctrl_clean_mutex);
        int rc = ZRCleanVirus(clone, c.name, 0, 0, 0);
        if (rc != 0) {
            VESK_LOG(3, "[SCAN] ZRCleanVirus (%s) = %d failed: %s(%d)", c.name, rc, strerror(errno),
                     errno);
            status = engine_code(rc);
        }
    }
    ZRRESOURCE *res = nullptr;
    if (status == 0) {
        int rc = ZROpenResource(c.name, ZR_RTYPE_PATH, 1, 0, 0, &res);
        if (rc != 0) {
            VESK_LOG(3, "[SCAN] ZROpenResource(%s) failed.", c.name);
            status = rc;
            res = nullptr;
        }
    }
    if (status == 0) {
        int rc = io->cf_Replace != nullptr ? io->cf_Replace(io->context, res) : -1;
        if (rc != 0) {
            VESK_LOG(3, "[SCAN] ioplugin->replace() failed.");
            status = rc;
        }
    }
    // The resource is closed only after cf_Replace has used it, and before the copy behind it is
    // unlinked.
    if (res != nullptr)
        ZRCloseResource(res);
    remove_copy(&c);
    return status;
}

// The quarantine store's item recorded in the result.
void record_item(vesk_scan_result *r, const char *id, uint64_t size, int type) {
    if (size == 0)
        return;
    char *copy = strdup(id);
    if (copy == nullptr)
        return;
    free(r->quarantine_info);
    r->quarantine_info = copy;
    r->quarantine_size = static_cast<int64_t>(size);
    r->quarantine_type = type;
}

// Runs one action on the whole file. A return of 0 means done and ends the sequence in
// sctrl_engine_take_action_local(); anything else gives the second action its turn.
int perform(vesk_ioplugin *io, ZRHANDLE clone, vesk_scan_result *r, int act) {
    const char *target = text_or_empty(r->target);
    switch (act) {
    case VESK_ACTION_DENY:
        VESK_LOG(6, "[SCAN/%X] sctrl_engine_take_action_local() - Deny Access:%s ret=%d",
                 r->scan_id, target, 0);
        return 0;
    case VESK_ACTION_QUARANTINE: {
        if (io == nullptr) {
            // Not done: the second action must get its turn.
            VESK_LOG(3, "[SCAN/%X] sctrl_engine_take_action_local() iolpugin == NULL", r->scan_id);
            return SCTRL_CLEAN_ERR_CREATE;
        }
        char id[kIdLen] = "";
        uint64_t size = 0;
        int rc = quarantine_file(io, r, id, &size, QTN_TYPE_QUARANTINE);
        record_item(r, id, size, QTN_TYPE_QUARANTINE);
        VESK_LOG(6, "[SCAN/%X] sctrl_engine_take_action_local() - quarantine virus file: %s ret=%d",
                 r->scan_id, target, rc);
        return rc;
    }
    case VESK_ACTION_CLEAN: {
        int rc = SCTRL_CLEAN_ERR_CREATE;
        // Scan kind 1 has the plug-in swap in the cleaned copy, while other kinds rewrite the file
        // in place. Without a plug-in the creation error set above stands.
        if (io != nullptr)
            rc = r->scan_kind == 1 ? clean_replace(io, clone) : clean_write_back(io, clone, r);
        VESK_LOG(6, "[SCAN/%X] sctrl_engine_take_action_local() - ZRCleanVirus():%s ret=%d",
                 r->scan_id, target, rc);
        return sctrl_action_status_result(rc);
    }
    case VESK_ACTION_DELETE: {
        int rc = SCTRL_CLEAN_ERR_CREATE;
        // A NULL resource asks the plug-in to remove the file, where clean_replace() passes the
        // cleaned copy instead.
        if (io != nullptr && io->cf_Replace != nullptr)
            rc = io->cf_Replace(io->context, nullptr);
        VESK_LOG(6, "[SCAN/%X] sctrl_engine_take_action_local() - delete virus file:%s ret=%d",
                 r->scan_id, target, rc);
        return sctrl_action_status_result(rc);
    }
    case VESK_ACTION_PASS: {
        VESK_LOG(7,
                 "[SCAN/%X] bypass file: soSubmissionEnabled=%d, ombra_detection_level=%d, "
                 "target=%s",
                 r->scan_id, r->soSubmissionEnabled, r->ombra_detection_level, target);
        // A backup is made only with submission enabled, a detection level of 2 or more and a size
        // within the limit. Level 1 passes without one, and a target of 2147483648 bytes is one
        // byte too large.
        if (r->soSubmissionEnabled == 0 || r->ombra_detection_level <= 1 ||
            r->target_size > kBackupMaxSize)
            return 0;
        if (io == nullptr) {
            VESK_LOG(3,
                     "[SCAN/%X] Backup suspicious file failed - ioplugin == NULL "
                     "(ombra_detection_level=%d, target=%s)",
                     r->scan_id, r->ombra_detection_level, target);
            // A missing plug-in costs the backup but not the pass, so no second action follows. A
            // failing quarantine_file() below does return its code.
            return 0;
        }
        char id[kIdLen] = "";
        uint64_t size = 0;
        int rc = quarantine_file(io, r, id, &size, QTN_TYPE_BACKUP);
        record_item(r, id, size, QTN_TYPE_BACKUP);
        VESK_LOG(6,
                 "[SCAN/%X] Backup suspicious file done - ret=%d, quarantine_info=%s, "
                 "quarantine_size=%jd, quarantine_type=%d, ombra_detection_level=%d, target=%s",
                 r->scan_id, rc, text_or_empty(r->quarantine_info),
                 static_cast<intmax_t>(r->quarantine_size), r->quarantine_type,
                 r->ombra_detection_level, target);
        return rc;
    }
    default:
        // An unknown action counts as done, so it never leads to the second action.
        return 0;
    }
}

} // namespace

// Reduces a status to its signed low byte while keeping every failure non-zero. 5 stays 5 and 200
// (0xC8) becomes -56. 0x100 has a low byte of 0 and 0x10000 has no low 16 bits, so both become -1
// instead of looking like success.
int32_t sctrl_action_status_result(int32_t status) {
    if (status == 0)
        return 0;
    const int32_t mapped = (status & 0xffff) == 0 ? 0 : static_cast<int8_t>(status & 0xff);
    return mapped != 0 ? mapped : -1;
}

void sctrl_clean_set_step_hook(sctrl_clean_step_hook_fn hook) {
    g_step_hook.store(hook);
}

void sctrl_engine_take_action_local(vesk_ioplugin *ioplugin, ZRHANDLE clone, vesk_scan_result *r) {
    if (r == nullptr)
        return;
    VESK_LOG(7, "[SCAN/%X] sctrl_engine_take_action_local(): taking 1st action: %d", r->scan_id,
             r->act_1st);
    r->act_1st_error_code = perform(ioplugin, clone, r, r->act_1st);
    VESK_LOG(7, "[SCAN/%X] sctrl_engine_take_action_local(): 1st action result: %d", r->scan_id,
             r->act_1st_error_code);
    if (r->act_1st_error_code == 0) {
        // Clears the second code so that a value from before is not taken for the result of an
        // action that did not run.
        r->act_2nd_error_code = 0;
        return;
    }
    VESK_LOG(7, "[SCAN/%X] sctrl_engine_take_action_local(): taking 2nd action: %d", r->scan_id,
             r->act_2nd);
    r->act_2nd_error_code = perform(ioplugin, clone, r, r->act_2nd);
    VESK_LOG(7, "[SCAN/%X] sctrl_engine_take_action_local(): 2nd action result: %d", r->scan_id,
             r->act_2nd_error_code);
}

// Returns 1 when an action was run on the file and 0 when it was skipped. For a compressed file
// with a virus the counters from the callbacks decide first; in other cases the configured pair is
// used as it stands.
int sctrl_engine_action_step(vesk_ioplugin *ioplugin, ZRHANDLE clone, vesk_scan_result *r) {
    if (r == nullptr)
        return 0;
    bool take = true;
    if (r->max_layer != 0 && r->virus_in_scan == 1) {
        // The order of the tests is the priority. An error or a quarantine request among the
        // members outweighs a deny, which outweighs a full clean. With 3 viruses and 3 cleaned the
        // step is skipped as CLEAN. With 2 cleaned it is skipped as PASS if viruses in compressed
        // files were counted, and otherwise the configured actions run.
        if (r->nr_error != 0 || r->nr_action_error != 0 || r->nr_action_quarantine != 0) {
            r->act_1st = VESK_ACTION_QUARANTINE;
            r->act_2nd = VESK_ACTION_DENY;
        } else if (r->nr_action_deny != 0) {
            take = false;
            r->act_1st = VESK_ACTION_DENY;
        } else if (r->nr_virus_cleaned == r->nr_virus) {
            take = false;
            r->act_1st = VESK_ACTION_CLEAN;
        } else if (r->nr_virus_in_compressed_file != 0) {
            take = false;
            r->act_1st = VESK_ACTION_PASS;
        }
        VESK_LOG(6,
                 "[SCAN/%X] %ssctrl_engine_take_action_local(%d,%d) for compressed file "
                 "nr_error(%d), nr_action_error(%d), nr_virus(%d/%d), "
                 "nr_virus_in_compressed_file(%d), nr_action_deny(%d) nr_action_quarantine(%d)",
                 r->scan_id, take ? "" : "SKIP ", r->act_1st, r->act_2nd, r->nr_error,
                 r->nr_action_error, r->nr_virus_cleaned, r->nr_virus,
                 r->nr_virus_in_compressed_file, r->nr_action_deny, r->nr_action_quarantine);
    }
    if (!take) {
        // act_1st was set above to what the callbacks have already achieved, so the skipped step
        // is reported as a success.
        r->act_1st_error_code = 0;
        return 0;
    }
    sctrl_engine_take_action_local(ioplugin, clone, r);
    return 1;
}

// Receives the outcome of an action and chooses how the engine goes on. Layer 0 is the file
// itself, where a failure is counted and passed. Deeper layers are members, where the configured
// second action decides the fallback. The return value is 0, a stop, or a request to act at once.
int sctrl_action_callback(ZRHANDLE, ZRPFCB *pfcb, int *action) {
    vesk_scan_result *r = result_of(pfcb);
    if (r == nullptr || action == nullptr)
        return 0;
    const int status = pfcb->status;
    VESK_LOG(7, "[SCAN/%X] -->%s status=%d action=%d", r->scan_id, __func__, status, *action);
    int ret = 0;
    if (pfcb->layer == 0) {
        r->last_action_status = status;
        if (status != 0) {
            r->nr_action_error++;
            *action = ZR_ACTION_PASS;
        }
        VESK_LOG(7, "<--%s", __func__);
        return 0;
    }
    // Recorded before the branches below overwrite *action, so the virus entry shows the action
    // that really produced this status.
    sctrl_scan_set_action_result(r, 2, *action, status);
    // After one counted error the remaining members are just passed, since
    // sctrl_engine_action_step() will quarantine the whole file.
    if (r->nr_action_error != 0) {
        *action = ZR_ACTION_PASS;
    } else if (status == 0) {
        if (*action == ZR_ACTION_CLEAN || *action == ZR_ACTION_DELETE)
            r->nr_virus_cleaned++;
    } else if (r->act_2nd == VESK_ACTION_PASS) {
        *action = ZR_ACTION_PASS;
    } else if (r->act_2nd == VESK_ACTION_DENY) {
        // The member is passed to the engine, and the counter later makes
        // sctrl_engine_action_step() report the whole file as denied.
        r->nr_action_deny++;
        *action = ZR_ACTION_PASS;
    } else if (r->act_1st == VESK_ACTION_CLEAN && r->act_2nd == VESK_ACTION_QUARANTINE) {
        VESK_LOG(7,
                 "[SCAN/%X] Clean compressed file failed (%d) and break SCORRA scanning to take "
                 "2nd action to quarantine master file!",
                 r->scan_id, status);
        // This count is what makes sctrl_engine_action_step() choose quarantine for the whole file
        // after the scan has stopped.
        r->nr_action_error++;
        *action = ZR_ACTION_PASS;
        // Further members need no work once the whole file is to be quarantined.
        ret = ZR_RC_STOP_SCAN;
    } else if (*action == ZR_ACTION_DELETE) {
        // Plain assignment equals an increment here, because a non-zero count was already caught
        // by the first branch. A failed delete has no stronger fallback, so it must be tested
        // before the branch that asks for a delete.
        r->nr_action_error = 1;
        *action = ZR_ACTION_PASS;
    } else if (r->act_1st == VESK_ACTION_DELETE || r->act_2nd == VESK_ACTION_DELETE) {
        *action = ZR_ACTION_DELETE;
        // The failed action is replaced by a delete that the engine is asked to carry out
        // immediately.
        ret = ZR_CB_ACT_NOW;
    } else {
        r->nr_action_error = 1;
        *action = ZR_ACTION_PASS;
    }
    VESK_LOG(5, "[SCAN/%X] compressed layer=%d, nr_action_error(%d) action=%d", r->scan_id,
             pfcb->layer, r->nr_action_error, *action);
    VESK_LOG(7, "<--%s", __func__);
    return ret;
}

// Handles the outcome of the second action. No fallback is left, so a failure at any depth only
// raises the error counter, and the return is 0 in every case. Unlike the first callback it leaves
// *action unchanged for a failed member.
int sctrl_action2_callback(ZRHANDLE, ZRPFCB *pfcb, int *action) {
    vesk_scan_result *r = result_of(pfcb);
    if (r == nullptr || action == nullptr)
        return 0;
    const int status = pfcb->status;
    VESK_LOG(7, "[SCAN] %s%s", "-->", __func__);
    VESK_LOG(7, "[SCAN] %s status=%d action=%d", __func__, status, *action);
    if (pfcb->layer == 0) {
        if (status != 0) {
            r->nr_action_error++;
            *action = ZR_ACTION_PASS;
        }
    } else {
        sctrl_scan_set_action_result(r, 3, *action, status);
        if (status != 0)
            r->nr_action_error++;
        else if (*action == ZR_ACTION_CLEAN || *action == ZR_ACTION_DELETE)
            r->nr_virus_cleaned++;
        VESK_LOG(5, "[SCAN] %s%d, nr_error(%d) action=%d", "compressed layer=", pfcb->layer,
                 r->nr_action_error, *action);
    }
    VESK_LOG(7, "[SCAN] %s%s", "<--", __func__);
    return 0;
}

// Writes to the newest virus entry, so that entry must be appended before the callbacks report on
// it; without one the result is -1. Type 2 fills the first-action fields and any other type the
// second. Only the low byte of the action is kept.
int sctrl_scan_set_action_result(vesk_scan_result *r, int type, int action, int status) {
    if (r == nullptr || r->virus_info_tail == nullptr)
        return -1;
    vesk_scan_virus_info *v = r->virus_info_tail;
    if (type == 2) {
        v->act_1st = static_cast<uint8_t>(action & 0xff);
        v->act_1st_error_code = status;
    } else {
        v->act_2nd = static_cast<uint8_t>(action & 0xff);
        v->act_2nd_error_code = status;
    }
    VESK_LOG(6, "[SCAN/%X] sctrl_scan_set_action_result(%d(%d),%d(%d)) done", r->scan_id,
             v->act_1st, v->act_1st_error_code, v->act_2nd, v->act_2nd_error_code);
    return 0;
}

// Copies source into a new file whose name mkstemp writes into name_template, so the template must
// be writable memory. Returns 0 with the name filled in, or -1 with the partial copy removed.
int backup_file(const char *source, char *name_template) {
    if (source == nullptr || name_template == nullptr)
        return -1;
    int out = mkstemp(name_template);
    if (out < 0)
        return -1;
    int in = open(source, O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0;
    char buf[kBlock];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A read of 0 is the end of the file and a success; a negative one is a failure.
            ok = n == 0;
            break;
        }
        ok = write_all(out, buf, static_cast<size_t>(n));
    }
    if (in >= 0)
        close(in);
    // close comes first in the condition so that it runs even after a failed copy. Its own error
    // also fails the backup, as late write errors can surface there.
    ok = close(out) == 0 && ok;
    if (!ok)
        unlink(name_template);
    return ok ? 0 : -1;
}

// A NULL buffer is accepted with length 0 and gives an empty file. As in backup_file(), the
// template receives the final name and a failed file is removed.
int save_file(const void *buffer, size_t length, char *name_template) {
    if ((buffer == nullptr && length != 0) || name_template == nullptr)
        return -1;
    int out = mkstemp(name_template);
    if (out < 0)
        return -1;
    bool ok = length == 0 || write_all(out, buffer, length);
    ok = close(out) == 0 && ok;
    if (!ok)
        unlink(name_template);
    return ok ? 0 : -1;
}
