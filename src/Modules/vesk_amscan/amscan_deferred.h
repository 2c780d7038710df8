// Deferred scanning: requests answered at once are queued here, each file at
// most once, and scanned later by long-running worker threads.
#ifndef AMSCAN_DEFERRED_H
#define AMSCAN_DEFERRED_H

#include <glib.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <new>
#include <set>
#include <string>

#include "EventDispatch.h"
#include "vesk_event.h"
#include "vesk_lock.h"
#include "vesk_scan_request.h"

// A first-in first-out queue whose items' keys are held in a set beside it,
// so that no key is queued twice. Not locked: the owner locks.
template <typename T, typename K, K (*F)(T)> class UniqueQueue {
  public:
    UniqueQueue() = default;
    virtual ~UniqueQueue() = default;

    // 0 queued at the back; -2 when the key is queued already; -1 when memory
    // runs out (then neither the item nor its key is held).
    virtual int Push(T item) {
        try {
            K key = F(item);
            auto placed = keys_.insert(key);
            if (!placed.second)
                return -2;
            try {
                items_.push_back(item);
            } catch (const std::bad_alloc &) {
                keys_.erase(placed.first);
                return -1;
            }
        } catch (const std::bad_alloc &) {
            return -1;
        }
        count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return 0;
    }

    // The caller checks empty() first.
    virtual T Pop() {
        T item = items_.front();
        items_.pop_front();
        auto it = keys_.find(F(item));
        if (it != keys_.end())
            keys_.erase(it);
        count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        return item;
    }

    virtual bool empty() { return count_.load(std::memory_order_relaxed) == 0; }
    // May be read without the owner's lock (metrics): a moment old then.
    virtual uint64_t size() { return count_.load(std::memory_order_relaxed); }

    bool Contains(const K &key) const { return keys_.count(key) != 0; }

  private:
    std::deque<T> items_;
    std::set<K> keys_;
    std::atomic<uint64_t> count_{0};
};

// The key of a deferred event: its request's real path, else its path.
std::string getPath(vesk_event *event);

typedef UniqueQueue<vesk_event *, std::string, getPath> DeferredQueue;

class DeferredScan {
  public:
    // Throws std::bad_alloc when the worker pool cannot be made.
    DeferredScan(uint64_t workers, uint64_t capacity, uint64_t pause_us, uint64_t rest_us);
    // Wakes the sleeping workers, waits for all of them and releases the
    // queued events unscanned.
    ~DeferredScan();

    DeferredScan(const DeferredScan &) = delete;
    DeferredScan &operator=(const DeferredScan &) = delete;

    // Takes the caller's reference on success only. 0 queued, -1 out of
    // memory, -2 duplicate, -3 full, -4 a request with neither real path
    // nor path (not counted).
    int Enqueue(vesk_event *event);
    vesk_event *Dequeue();

    static void worker(gpointer data, gpointer scanner);
    void SendToScan(vesk_event *&event);
    void CleanUpScanEvent(vesk_event *&event);
    void SleepWithEmptyQueue();
    void SleepAfterProcessQueue();

    bool IsEnable() const { return enable_.load(std::memory_order_acquire); }
    uint64_t GetUsecsWhenEmpty() const { return pause_us_; }
    uint64_t GetUsecsAfterScan() const { return rest_us_; }
    void StopDeferScan() { enable_.store(false, std::memory_order_release); }

    // The first five words of the metrics block; 0.
    int GetMetrics(EventDispatchResultMetrics *metrics);

  private:
    bool QueueEmpty();
    void SleepFor(uint64_t us, bool until_queued);

    DeferredQueue queue_;
    std::atomic<bool> enable_{true};
    GThreadPool *pool_ = nullptr;
    LockMutex queue_lock_;
    uint64_t workers_;
    uint64_t capacity_;
    uint64_t pause_us_;
    uint64_t rest_us_;
    std::atomic<uint64_t> queue_full_drops_{0};
    std::atomic<uint64_t> out_of_memory_drops_{0};
    std::atomic<uint64_t> duplicate_drops_{0};
    std::atomic<uint64_t> scans_sent_{0};
    pthread_cond_t sleep_cond_;
    pthread_mutex_t sleep_mutex_;
    uint64_t running_ = 0; // workers not yet returned, under the sleep mutex
};

#endif
