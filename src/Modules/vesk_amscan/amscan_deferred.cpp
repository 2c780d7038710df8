// Deferred scanning: the unique queue's owner, its workers and their pacing.
#include "amscan_deferred.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "amscan_cache.h"
#include "amscan_ioplugin.h"
#include "vesk_log.h"
#include "vesk_time.h"

/* The pool hands its tasks to threads, possibly idle ones of another pool,
 * through GLib's futex-based locks, which ThreadSanitizer cannot see; tell
 * it where the hand-over happens. */
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define AMSCAN_HANDOVER_RELEASE(p) __tsan_release(p)
#define AMSCAN_HANDOVER_ACQUIRE(p) __tsan_acquire(p)
#else
// Both macros still evaluate their argument here, so the calls compile the same way with or
// without the sanitizer.
#define AMSCAN_HANDOVER_RELEASE(p) ((void)(p))
#define AMSCAN_HANDOVER_ACQUIRE(p) ((void)(p))
#endif

namespace {

// The two refusal bits are tested separately in SendToScan, so a request barred from its real path
// can still be opened by its path.
constexpr uint32_t kOpenRealPathRefused = 0x8;
constexpr uint32_t kOpenPathRefused = 0x1;
constexpr uint32_t kOptionKeepPlugin = 0x100;
constexpr uint32_t kOptionDeferredQueued = 0x1000;
constexpr uint32_t kOptionDeferredScan = 0x8000;

vesk_scan_request *RequestOf(vesk_event *event) {
    return event == nullptr ? nullptr : static_cast<vesk_scan_request *>(event->data);
}

const char *Text(const char *s) {
    return s != nullptr ? s : "";
}

// A record with its own Free must go through it: a plain free would leak what its context holds.
void FreePlugin(vesk_ioplugin *plugin) {
    if (plugin == nullptr)
        return;
    if (plugin->Free != nullptr)
        plugin->Free(plugin);
    else
        free(plugin);
}

} // namespace

// Push and Pop both compute this key, so a request's paths must stay unchanged while it is queued;
// otherwise Pop would not find the key and later events for that file would be turned away as
// duplicates. With real path /data/a and path /mnt/a the key is /data/a.
std::string getPath(vesk_event *event) {
    vesk_scan_request *request = RequestOf(event);
    if (request == nullptr)
        return std::string();
    if (request->real_path != nullptr)
        return request->real_path;
    return Text(request->path);
}

DeferredScan::DeferredScan(uint64_t workers, uint64_t capacity, uint64_t pause_us, uint64_t rest_us)
    : workers_(workers), capacity_(capacity), pause_us_(pause_us), rest_us_(rest_us) {
    pthread_cond_init(&sleep_cond_, nullptr);
    pthread_mutex_init(&sleep_mutex_, nullptr);
    // No thread limit, because a worker keeps its thread until it stops; tasks above a limit would
    // wait for a free one.
    pool_ = g_thread_pool_new(worker, this, -1, FALSE, nullptr);
    // The destructor does not run after a throw in the constructor, so these are destroyed by
    // hand.
    if (pool_ == nullptr) {
        pthread_cond_destroy(&sleep_cond_);
        pthread_mutex_destroy(&sleep_mutex_);
        throw std::bad_alloc();
    }
    // Each task is one worker that runs until the scanner is disabled.
    running_ = workers_;
    AMSCAN_HANDOVER_RELEASE(this);
    // The pushed 1 is a filler, as GLib takes no NULL task; the worker finds the scanner in the
    // pool's user data.
    for (uint64_t i = 0; i < workers_; i++)
        g_thread_pool_push(pool_, GINT_TO_POINTER(1), nullptr);
}

DeferredScan::~DeferredScan() {
    enable_.store(false, std::memory_order_release);
    // A worker tests the flag with this mutex held, so by now it is either waiting or will see the
    // flag cleared, and cannot miss the broadcast.
    pthread_mutex_lock(&sleep_mutex_);
    pthread_cond_broadcast(&sleep_cond_);
    pthread_mutex_unlock(&sleep_mutex_);
    // Waits for every worker: the scans in progress finish first.
    g_thread_pool_free(pool_, FALSE, TRUE);
    // The pool's own wait is invisible to the thread checkers too; the
    // workers' last word goes through the sleep mutex as well.
    pthread_mutex_lock(&sleep_mutex_);
    while (running_ > 0)
        pthread_cond_wait(&sleep_cond_, &sleep_mutex_);
    pthread_mutex_unlock(&sleep_mutex_);
    while (vesk_event *event = Dequeue())
        CleanUpScanEvent(event);
    pthread_cond_destroy(&sleep_cond_);
    pthread_mutex_destroy(&sleep_mutex_);
}

int DeferredScan::Enqueue(vesk_event *event) {
    vesk_scan_request *request = RequestOf(event);
    // Without a key the event could never be told apart from others.
    if (request == nullptr || (request->real_path == nullptr && request->path == nullptr))
        return -4;
    ScopeLock hold(&queue_lock_);
    // Size test and push share one lock, so producers cannot overshoot the capacity together.
    // Fullness is tested first: with capacity 2 and two files queued, a repeat of either returns
    // -3, not -2.
    if (queue_.size() >= capacity_) {
        queue_full_drops_.fetch_add(1, std::memory_order_relaxed);
        return -3;
    }
    int rc = queue_.Push(event);
    if (rc == -2)
        duplicate_drops_.fetch_add(1, std::memory_order_relaxed);
    else if (rc == -1)
        out_of_memory_drops_.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

vesk_event *DeferredScan::Dequeue() {
    ScopeLock hold(&queue_lock_);
    if (queue_.empty())
        return nullptr;
    // The key leaves with the event, so the same file can be queued again while its scan is still
    // running.
    return queue_.Pop();
}

bool DeferredScan::QueueEmpty() {
    // SleepFor calls this with the sleep mutex held; taking the two locks in the reverse order
    // elsewhere could deadlock.
    ScopeLock hold(&queue_lock_);
    return queue_.empty();
}

void DeferredScan::worker(gpointer, gpointer data) {
    DeferredScan *self = static_cast<DeferredScan *>(data);
    AMSCAN_HANDOVER_ACQUIRE(self);
    while (self->IsEnable()) {
        vesk_event *event = self->Dequeue();
        if (event != nullptr) {
            self->SendToScan(event);
            self->CleanUpScanEvent(event);
            self->SleepAfterProcessQueue();
        } else {
            self->SleepWithEmptyQueue();
        }
    }
    pthread_mutex_lock(&self->sleep_mutex_);
    self->running_--;
    // Broadcast, not signal: other workers sleep on the same condition and could swallow a single
    // signal meant for the destructor.
    pthread_cond_broadcast(&self->sleep_cond_);
    pthread_mutex_unlock(&self->sleep_mutex_);
}

void DeferredScan::SleepFor(uint64_t us, bool until_queued) {
    pthread_mutex_lock(&sleep_mutex_);
    struct timespec deadline;
    VESKTimeUpdateAddAbsTimeWithUs(&deadline, us);
    // Only the destructor's broadcast wakes a worker early.
    while (IsEnable() && (!until_queued || QueueEmpty())) {
        // Nonzero means the deadline passed or the wait failed; zero may be a spurious wake-up, so
        // the conditions are tested again.
        if (pthread_cond_timedwait(&sleep_cond_, &sleep_mutex_, &deadline) != 0)
            break;
    }
    pthread_mutex_unlock(&sleep_mutex_);
}

void DeferredScan::SleepWithEmptyQueue() {
    SleepFor(pause_us_, true);
}

// Rests even when more events are queued; at 10000 us this holds one worker below 100 events a
// second.
void DeferredScan::SleepAfterProcessQueue() {
    SleepFor(rest_us_, false);
}

void DeferredScan::SendToScan(vesk_event *&event) {
    vesk_scan_request *request = RequestOf(event);
    if (request == nullptr)
        return;
    if (AmscanScanCache::IsEventInScanCache(event, request->path, request->size,
                                            request->mtime_ns)) {
        VESK_LOG(7, "[AMSCAN] Skip send %s to scan due to cache hit", Text(request->path));
        return;
    }

    // The real path wins over the path, and kOptionKeepPlugin blocks only the second choice. With
    // open_flags 0x8 and option 0x100 no target is left, and a plug-in the request already carries
    // is used.
    const char *target = nullptr;
    if (request->real_path != nullptr && (request->open_flags & kOpenRealPathRefused) == 0)
        target = request->real_path;
    else if (request->path != nullptr && (request->open_flags & kOpenPathRefused) == 0 &&
             (request->option & kOptionKeepPlugin) == 0)
        target = request->path;
    if (target != nullptr) {
        // The copy may own a plug-in already: replacing it must not leak it.
        FreePlugin(request->ioplugin);
        // Stored even when NULL, which also overwrites the pointer just freed.
        request->ioplugin =
            CreateAmscanIOPlugin(target, request->process_image_path, (uint32_t)request->process_id,
                                 request->process_number2, -1, nullptr);
    }
    if (request->ioplugin == nullptr) {
        VESK_LOG(7, "[AMSCAN] Fail to create ioplugin for %s(%s)", Text(request->path),
                 Text(request->real_path));
        return;
    }

    VESK_LOG(7, "[AMSCAN] Send %s(%s) to scan", Text(request->path), Text(request->real_path));
    // Swaps the queued mark for the scan mark and keeps the other bits: 0x1100 becomes 0x8100.
    request->option = (request->option & ~kOptionDeferredQueued) | kOptionDeferredScan;
    send_vesk_event_sync(event);
    AmscanScanCache::UpdateScanCacheByEvent(event, request);
    scans_sent_.fetch_add(1, std::memory_order_relaxed);
}

void DeferredScan::CleanUpScanEvent(vesk_event *&event) {
    if (event != nullptr)
        vesk_event_release(event);
    event = nullptr;
}

int DeferredScan::GetMetrics(EventDispatchResultMetrics *metrics) {
    metrics->deferred_scan[0] = queue_full_drops_.load(std::memory_order_relaxed);
    metrics->deferred_scan[1] = out_of_memory_drops_.load(std::memory_order_relaxed);
    metrics->deferred_scan[2] = duplicate_drops_.load(std::memory_order_relaxed);
    metrics->deferred_scan[3] = queue_.size();
    metrics->deferred_scan[4] = scans_sent_.load(std::memory_order_relaxed);
    return 0;
}
