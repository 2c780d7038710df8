/* Size-bounded caches in recency order shared by the modules: an LRU cache
 * with three eviction policies, a variant that reports its busiest entries
 * as JSON or as a text file, and the top-N cache of scanned files. Header
 * only: each module compiles its own instance. Users of the top-N caches
 * link cJSON. */
#ifndef VESK_LRUCACHE_H
#define VESK_LRUCACHE_H

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <glib.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "vesk_lock.h"
#include "vesk_log.h"

/* As VESK_LOG, with the function name given: the lines name the public
 * operation, not the helper that writes them. */
#define VESK_LRU_LOG(level, func, fmt, ...)                                                        \
    do {                                                                                           \
        if (VESK_LOG_ON(level))                                                                    \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[kv_am/%d] | " fmt " | %s:%d:%s", (int)(level),      \
                  ##__VA_ARGS__, __FILE_NAME__, __LINE__, (func));                                 \
    } while (0)

/* The links of a node; the list's sentinel has them too, so the list is
 * circular without a dummy key or value. */
struct VESKCacheLink {
    VESKCacheLink *next; /* towards the most recently used end */
    VESKCacheLink *prev; /* towards the least recently used end */
};

template <typename K, typename V> struct VESKCacheNode : VESKCacheLink {
    typedef void (*DumpFunc)(K &key, V &value, std::string &out);
    typedef void (*FreeFunc)(K &key, V &value);

    VESKCacheNode(const K &k, V &&v, DumpFunc dump, FreeFunc fr, uint64_t time)
        : VESKCacheLink{nullptr, nullptr}, key(k), value(std::move(v)), dumpFunc(dump),
          freeFunc(fr), count(1), lastProcessedTime(time) {}

    K key;
    V value;
    DumpFunc dumpFunc;
    FreeFunc freeFunc; /* called just before eviction or flush releases the node */
    uint64_t count;    /* AddCacheNode calls for this key */
    uint64_t lastProcessedTime;
};

/* One entry of a top-N copy. */
template <typename V> struct TopNResult {
    V value;
    uint64_t count = 0;
    uint64_t lastProcessedTimeInUs = 0;

    static bool CompFuncByCount(const TopNResult &a, const TopNResult &b) {
        return a.count > b.count;
    }
    static bool CompFuncByProcessedTime(const TopNResult &a, const TopNResult &b) {
        return a.lastProcessedTimeInUs > b.lastProcessedTimeInUs;
    }
};

/* The sentinel: next is the least recently used node, prev the most recent. */
template <typename K, typename V> struct VESKCacheNodeList : VESKCacheLink {
    typedef VESKCacheNode<K, V> Node;

    VESKCacheNodeList() : VESKCacheLink{this, this}, count(0) {}
    VESKCacheNodeList(const VESKCacheNodeList &) = delete;
    VESKCacheNodeList &operator=(const VESKCacheNodeList &) = delete;

    bool Empty() const { return next == this; }
    Node *First() const { return Empty() ? nullptr : static_cast<Node *>(next); }
    Node *Last() const { return Empty() ? nullptr : static_cast<Node *>(prev); }

    void Append(Node *n) {
        n->prev = prev;
        n->next = this;
        prev->next = n;
        prev = n;
        ++count;
    }
    void Unlink(Node *n) {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        n->next = n->prev = nullptr;
        --count;
    }
    void MoveToLast(Node *n) {
        if (prev == n)
            return;
        Unlink(n);
        Append(n);
    }

    /* The entries from the most recently used to the least, in a new array
     * that the caller releases with delete[]. Callers hold the cache's lock. */
    bool CopyList(uint32_t &n, TopNResult<V> **out) const {
        if (!out) {
            n = 0;
            return false;
        }
        *out = nullptr;
        n = 0;
        if (Empty())
            return false;
        std::unique_ptr<TopNResult<V>[]> copy(new (std::nothrow) TopNResult<V>[count]);
        if (!copy)
            return false;
        try {
            uint32_t i = 0;
            for (const VESKCacheLink *l = prev; l != this; l = l->prev, ++i) {
                const Node *node = static_cast<const Node *>(l);
                copy[i].value = node->value;
                copy[i].count = node->count;
                copy[i].lastProcessedTimeInUs = node->lastProcessedTime;
            }
        } catch (const std::bad_alloc &) {
            return false;
        }
        n = count;
        *out = copy.release();
        return true;
    }

    uint32_t count;
};

template <typename K, typename V, typename M = std::map<K, VESKCacheNode<K, V> *>>
class VESKLruCache {
  public:
    typedef VESKCacheNode<K, V> Node;
    typedef typename Node::DumpFunc DumpFunc;
    typedef typename Node::FreeFunc FreeFunc;

    VESKLruCache() : m_capacity(10000), m_cacheType(0) {}
    explicit VESKLruCache(uint32_t capacity) : m_capacity(capacity), m_cacheType(0) {}

    /* Owners flush first, so that the free callbacks run; what is still
     * listed is released here without them rather than leaked. */
    virtual ~VESKLruCache() {
        while (Node *n = m_list.First()) {
            m_list.Unlink(n);
            delete n;
        }
    }

    virtual bool IsCacheExist(K key) {
        ScopeLock lock(&m_lock);
        typename M::iterator it = m_map.find(key);
        if (it == m_map.end())
            return false;
        m_list.MoveToLast(it->second);
        return true;
    }

    virtual bool AddCacheNode(K key, V value, DumpFunc dump, FreeFunc fr, uint64_t time) {
        ScopeLock lock(&m_lock);
        typename M::iterator it = m_map.find(key);
        if (it == m_map.end()) {
            InsertLocked(key, value, dump, fr, time);
            return true;
        }
        Node *n = it->second;
        n->value = std::move(value);
        RefreshLocked(n, dump, fr, time);
        return true;
    }

    virtual bool GetCacheValue(K key, V &value) {
        ScopeLock lock(&m_lock);
        typename M::iterator it = m_map.find(key);
        if (it == m_map.end())
            return false;
        value = it->second->value;
        m_list.MoveToLast(it->second);
        return true;
    }

    virtual void FlushCache() {
        ScopeLock lock(&m_lock);
        M detached;
        detached.swap(m_map);
        while (!m_list.Empty()) {
            Node *n = ChooseVictim();
            m_list.Unlink(n);
            if (n->freeFunc)
                n->freeFunc(n->key, n->value);
            delete n;
        }
    }

    virtual void DumpCache() const {
        ScopeLock lock(&m_lock);
        if (m_list.Empty())
            return;
        VESK_LRU_LOG(7, "Dump", "[LRUCache] Dump start, size=%d", (int)m_list.count);
        std::string text;
        int i = 0;
        for (VESKCacheLink *l = m_list.prev; l != &m_list; l = l->prev) {
            Node *n = static_cast<Node *>(l);
            if (!n->dumpFunc)
                continue;
            n->dumpFunc(n->key, n->value, text);
            VESK_LRU_LOG(7, "Dump", "[NODE %d] %s", i++, text.c_str());
            text.clear();
        }
        VESK_LRU_LOG(7, "Dump", "[LRUCache] Dump end");
    }

    virtual uint32_t Size() const {
        ScopeLock lock(&m_lock);
        return m_list.count;
    }

    virtual void Resize(uint32_t capacity) {
        ScopeLock lock(&m_lock);
        m_capacity = capacity;
        AdjustLRUCache();
    }

    virtual int32_t GetCacheType() const { return (int32_t)m_cacheType; }

    /* Callers hold the lock. */
    virtual void AdjustLRUCache() {
        while (m_list.count > m_capacity)
            Evict(ChooseVictim());
    }

    /* Set by the owner after construction, before other threads use the cache. */
    void SetCacheType(uint32_t type) { m_cacheType = type; }

    VESKLruCache(const VESKLruCache &) = delete;
    VESKLruCache &operator=(const VESKLruCache &) = delete;

  protected:
    /* Of the two least recently used entries, the one the policy drops;
     * looking at two only keeps the counting policies free of list scans. */
    Node *ChooseVictim() const {
        Node *a = m_list.First();
        if (m_list.count < 2)
            return a;
        Node *b = static_cast<Node *>(a->next);
        if ((m_cacheType == 1 && b->count < a->count) ||
            (m_cacheType == 2 && b->lastProcessedTime < a->lastProcessedTime))
            return b;
        return a;
    }

    void Evict(Node *n) {
        m_list.Unlink(n);
        m_map.erase(n->key);
        if (n->freeFunc)
            n->freeFunc(n->key, n->value);
        delete n;
    }

    /* A new key: the node is made and entered in the map before it is
     * linked, so a failed allocation leaves the cache as it was. Takes the
     * operation's own copies of key and value. */
    void InsertLocked(K &key, V &value, DumpFunc dump, FreeFunc fr, uint64_t time) {
        std::unique_ptr<Node> n(new Node(key, std::move(value), dump, fr, time));
        m_map.emplace(std::move(key), n.get());
        m_list.Append(n.release());
        AdjustLRUCache();
    }

    /* A known key: no eviction runs. */
    void RefreshLocked(Node *n, DumpFunc dump, FreeFunc fr, uint64_t time) {
        n->dumpFunc = dump;
        n->freeFunc = fr;
        n->lastProcessedTime = time;
        ++n->count;
        m_list.MoveToLast(n);
    }

    VESKCacheNodeList<K, V> m_list;
    M m_map;
    uint32_t m_capacity;
    mutable LockMutex m_lock;
    uint32_t m_cacheType;
};

/* A cache that reports its busiest entries. The value type carries its
 * display name as a std::string member `name`. */
template <typename K, typename V, typename M = std::map<K, VESKCacheNode<K, V> *>>
class VESKTopNCache : public VESKLruCache<K, V, M> {
  public:
    using VESKLruCache<K, V, M>::VESKLruCache;

    /* The value's own lines of a top-N file and members of a top-N object. */
    virtual void DumpTopNMetadataToFile(FILE *, V &) {}
    virtual void GetTopNMetadataMetrics(cJSON *, V &) {}

    /* The top n entries as unformatted JSON; the caller frees the text with
     * free(). Left unchanged when no JSON array can be made. */
    void GetTopNMetrics(char *&out, uint32_t n, bool withTime) {
        cJSON *array = cJSON_CreateArray();
        if (!array)
            return;
        uint32_t entries = 0;
        TopNResult<V> *copy = SortedCopy(entries);
        for (uint32_t i = 0; i < std::min(entries, n); ++i) {
            cJSON *object = cJSON_CreateObject();
            if (!object)
                continue;
            cJSON_AddStringToObject(object, "item", copy[i].value.name.c_str());
            cJSON_AddNumberToObject(object, "count", (double)copy[i].count);
            if (withTime)
                cJSON_AddNumberToObject(object, "timeInUs", (double)copy[i].lastProcessedTimeInUs);
            GetTopNMetadataMetrics(object, copy[i].value);
            cJSON_AddItemToArray(array, object);
        }
        delete[] copy;
        out = cJSON_PrintUnformatted(array);
        cJSON_Delete(array);
    }

    /* The path comes from an event payload and the daemon runs as root: the
     * last component is not followed when it is a link, a new file gets mode
     * 0600, and only a regular file is truncated and written. */
    void DumpTopNToFile(const char *path, uint32_t n, const char *label) {
        VESK_LRU_LOG(7, "DumpTopNToFile", "[TOPN %s Cache] type=%d, size=%u", label,
                     (int)this->GetCacheType(), this->Size());
        FILE *file = OpenRegularForWriting(path);
        if (!file)
            return;
        if (this->GetCacheType() != 0) {
            uint32_t entries = 0;
            TopNResult<V> *copy = SortedCopy(entries);
            for (uint32_t i = 0; i < std::min(entries, n); ++i) {
                TopNResult<V> &e = copy[i];
                fprintf(file, "Top %u %s [%u]:\n", n, label, i + 1);
                fprintf(file, " Name                 = %s\n", e.value.name.c_str());
                fprintf(file, " Count                = %" PRIu64 "\n", e.count);
                fprintf(file, " LastScanDuration(us) = %" PRIu64 "\n", e.lastProcessedTimeInUs);
                DumpTopNMetadataToFile(file, e.value);
                VESK_LRU_LOG(7, "DumpTopNToFile",
                             "[TOP%u][%u] count=%" PRIu64 ", lastProcessedTimeInUs=%" PRIu64 ", %s",
                             n, i, e.count, e.lastProcessedTimeInUs, e.value.name.c_str());
            }
            delete[] copy;
        }
        fclose(file);
    }

  private:
    /* A copy taken under the lock, sorted outside it by the cache type's
     * order; null for type 0, an empty cache or a failed allocation. */
    TopNResult<V> *SortedCopy(uint32_t &entries) {
        entries = 0;
        const int32_t type = this->GetCacheType();
        if (type == 0)
            return nullptr;
        TopNResult<V> *copy = nullptr;
        {
            ScopeLock lock(&this->m_lock);
            if (!this->m_list.CopyList(entries, &copy))
                return nullptr;
        }
        if (type == 1)
            std::sort(copy, copy + entries, TopNResult<V>::CompFuncByCount);
        else if (type == 2)
            std::sort(copy, copy + entries, TopNResult<V>::CompFuncByProcessedTime);
        return copy;
    }

    static FILE *OpenRegularForWriting(const char *path) {
        if (!path)
            return nullptr;
        /* Non-blocking, so that a FIFO without a reader fails at once
         * instead of holding the caller. */
        int fd =
            open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0)
            return nullptr;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
            close(fd);
            return nullptr;
        }
        FILE *file = fdopen(fd, "w");
        if (!file)
            close(fd);
        return file;
    }
};

/* The value of the scanned-files cache. */
struct VESKTopNScannedFilesValue {
    std::string name; /* the file path */
    uint64_t size = 0;
    uint64_t openCount = 0;
    uint64_t closeCount = 0;

    /* The dump callback; the key is not used. */
    template <typename K>
    static void Dump(K &key, VESKTopNScannedFilesValue &value, std::string &out) {
        (void)key;
        char buf[4096];
        snprintf(buf, sizeof buf,
                 "file[%s] size[%" PRIu64 "] openCount[%" PRIu64 "] closeCount[%" PRIu64 "]",
                 value.name.c_str(), value.size, value.openCount, value.closeCount);
        out = buf;
    }
};

template <typename K, typename V, typename M = std::map<K, VESKCacheNode<K, V> *>>
class VESKTopNScannedFilesCache : public VESKTopNCache<K, V, M> {
  public:
    typedef VESKLruCache<K, V, M> Base;
    using VESKTopNCache<K, V, M>::VESKTopNCache;

    /* A known file keeps accumulating its open and close events while its
     * count counts the scans. */
    bool AddCacheNode(K key, V value, typename Base::DumpFunc dump, typename Base::FreeFunc fr,
                      uint64_t time) override {
        ScopeLock lock(&this->m_lock);
        typename M::iterator it = this->m_map.find(key);
        if (it == this->m_map.end()) {
            this->InsertLocked(key, value, dump, fr, time);
            return true;
        }
        typename Base::Node *n = it->second;
        n->value.name = std::move(value.name);
        n->value.size = value.size;
        n->value.openCount += value.openCount;
        n->value.closeCount += value.closeCount;
        this->RefreshLocked(n, dump, fr, time);
        return true;
    }

    void DumpTopNMetadataToFile(FILE *file, V &value) override {
        fprintf(file, " Size                 = %" PRIu64 "\n", value.size);
        fprintf(file, " OpenCount            = %" PRIu64 "\n", value.openCount);
        fprintf(file, " CloseCount           = %" PRIu64 "\n", value.closeCount);
    }

    void GetTopNMetadataMetrics(cJSON *object, V &value) override {
        cJSON_AddNumberToObject(object, "size", (double)value.size);
        cJSON_AddNumberToObject(object, "openCount", (double)value.openCount);
        cJSON_AddNumberToObject(object, "closeCount", (double)value.closeCount);
    }
};

#endif
