#include "vesk_log.h"
#include "vesk_log_writer.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vesk_file.h"
#include "vesk_prefix.h"

extern "C" {
VESK_EXPORT int vesk_log_mask = 31;
VESK_EXPORT int vesk_log_queue_size = 10000;
VESK_EXPORT int vesk_log_file_MB = 10;
VESK_EXPORT int vesk_log_file_count = 5;
VESK_EXPORT char *vesk_log_path = NULL;
VESK_EXPORT char *vesk_watchdog_log_path = NULL;
VESK_EXPORT int vesk_log_stop = 1;
VESK_EXPORT const char *vesk_log_prinames[8] = {"DEBUG", "INFO", "NOTICE", "WARNING",
                                                "ERR",   "CRIT", "ALERT",  "EMERG"};
VESK_EXPORT const char *VESK_LOG_DOM0 = "DOM0";

VESK_EXPORT int g_log_new_count = 0;
VESK_EXPORT int g_log_delete_count = 0;
VESK_EXPORT int g_log_error_count = 0;
VESK_EXPORT int q_drop_len = 0;

VESK_EXPORT GAsyncQueue *vesk_log_queue = NULL;
VESK_EXPORT GThread *vesk_log_thread = NULL;
VESK_EXPORT uint32_t vesk_log_tid = 0;
VESK_EXPORT _vesk_log_info *vesk_am_log = NULL;
VESK_EXPORT char *uuid_contents = NULL;
VESK_EXPORT char **uuid_filter = NULL;
}

namespace {

constexpr size_t kTextMax = 2048;  // bytes, the terminating NUL included
constexpr size_t kNameMax = 48;    // uuid and domain, the NUL included
constexpr size_t kTagSize = 48;    // per-thread uuid buffer
constexpr int kRotateEvery = 1000; // lines between two size checks
// A selection lists machine uuids, 48 bytes a line at most: 64 KiB is
// over a thousand machines, and keeps a stray big file from being slurped.
constexpr off_t kSelectionMax = 64 * 1024;

pthread_key_t g_tag_key;
int g_tag_key_ready = 0;

// Producers between their stop check and their push; fini waits for zero
// before it drains, so no line slips into a queue that is going away.
int g_in_flight = 0;

// Pushed by fini to wake the writer at once instead of at its next time-out.
_vesk_log_message g_wake_marker;

// Bumps a shared counter by compare-and-swap and returns the value it got.
// A wrapping counter goes back to 0 when it lands on INT_MAX.
int counter_bump(int *counter, bool wrap) {
    for (;;) {
        int old = g_atomic_int_get(counter);
        int got = old < INT_MAX ? old + 1 : (wrap ? 1 : INT_MAX);
        int stored = (wrap && got == INT_MAX) ? 0 : got;
        if (g_atomic_int_compare_and_exchange(counter, old, stored))
            return got;
    }
}

std::string log_file_path(const char *name, int index) {
    const char *dir = vesk_log_path ? vesk_log_path : ".";
    char *p = index < 0 ? g_strdup_printf("%s/%s.log", dir, name)
                        : g_strdup_printf("%s/%s-%02d.log", dir, name, index);
    std::string out(p);
    g_free(p);
    return out;
}

// Process and thread id, asked of the kernel once per thread (each is a
// system call); a fork makes every cached pair stale.
int g_fork_generation = 0;
void forked_child() {
    g_atomic_int_inc(&g_fork_generation);
    // The writer did not come along: the child starts logging anew (its
    // lines are dropped until then). What the parent's writer held stays
    // untouched, as its locks may be held.
    vesk_log_thread = NULL;
    vesk_log_queue = NULL;
    vesk_am_log = NULL;
    vesk_log_tid = 0;
    vesk_log_stop = 1;
    g_in_flight = 0;
}

struct ProcessIds {
    int generation = -1;
    uint32_t pid = 0;
    uint32_t tid = 0;
};

const ProcessIds &process_ids() {
    static thread_local ProcessIds ids;
    static const int registered = pthread_atfork(nullptr, nullptr, forked_child);
    (void)registered;
    int generation = g_atomic_int_get(&g_fork_generation);
    if (ids.generation != generation) {
        ids.pid = static_cast<uint32_t>(getpid());
        ids.tid = static_cast<uint32_t>(gettid());
        ids.generation = generation;
    }
    return ids;
}

// Base name of the main log and of the selection file; fixed per process.
const char *vesk_log_process_name() {
    static const std::string name = VESKPrefix::GetInstance()->GetProcessName();
    return name.c_str();
}

uint32_t log_tid_get() {
    return __atomic_load_n(&vesk_log_tid, __ATOMIC_ACQUIRE);
}

bool tag_char_ok(char c) {
    return g_ascii_isalnum(c) || c == '-';
}

// The lines this file writes about itself: level 5, written at once.
#define VESK_LOG_SELF(stream, fmt, ...)                                                            \
    vesk_log_log((stream), "[kv_am/5] | " fmt " | %s:%d:%s", ##__VA_ARGS__, __FILE_NAME__,         \
                 __LINE__, __func__)

void flush_machine_log(gpointer, gpointer value, gpointer) {
    auto *info = static_cast<_vesk_log_info *>(value);
    if (info->dirty && info->file)
        fflush(info->file);
    info->dirty = 0;
}

void info_destroy(gpointer p) {
    vesk_log_info_delete(static_cast<_vesk_log_info *>(p));
}

// Opens the record's file anew and only then lets the old stream go, so
// lines never land nowhere.
void reopen(_vesk_log_info *info) {
    FILE *old = info->file;
    info->file = NULL;
    vesk_log_open(info);
    if (old)
        fclose(old);
}

// What the writer remembers of the selection file between two looks.
struct SelectionStamp {
    bool present = false;
    gint64 mtime_sec = 0;
    long mtime_nsec = 0;
    off_t size = 0;
    ino_t inode = 0;
};
SelectionStamp g_selection;

void selection_replace(char *content) {
    free(uuid_contents);
    g_strfreev(uuid_filter);
    uuid_contents = content;
    uuid_filter = content ? g_strsplit(content, "\n", -1) : NULL;
}

} // namespace

extern "C" {

uint32_t get_thread_ID(void) {
    return process_ids().tid;
}

void vesk_log_key_init(void) {
    if (g_atomic_int_get(&g_tag_key_ready))
        return;
    if (pthread_key_create(&g_tag_key, free) == 0)
        g_atomic_int_set(&g_tag_key_ready, 1);
}

void vesk_log_set_uuid(const char *uuid) {
    if (!uuid || !g_atomic_int_get(&g_tag_key_ready))
        return;
    char *buf = static_cast<char *>(pthread_getspecific(g_tag_key));
    if (!buf) {
        buf = static_cast<char *>(calloc(1, kTagSize));
        if (!buf)
            return;
        int rc = pthread_setspecific(g_tag_key, buf);
        if (rc != 0) {
            VESK_LOG(2, "pthread_setspecific(): %s", strerror(rc));
            free(buf);
            return;
        }
    }
    if (buf[0] != '\0' && strncmp(buf, uuid, kTagSize - 1) != 0)
        VESK_LOG(5, "thread uuid change '%s' -> '%s'", buf, uuid);
    g_strlcpy(buf, uuid, kTagSize);
}

const char *vesk_log_get_uuid(void) {
    if (!g_atomic_int_get(&g_tag_key_ready))
        return NULL;
    const char *buf = static_cast<const char *>(pthread_getspecific(g_tag_key));
    if (!buf)
        return NULL;
    for (const char *p = buf; *p; ++p)
        if (!tag_char_ok(*p))
            return NULL;
    return buf;
}

_vesk_log_message *vesk_log_message_new(const char *domain, int level, const char *text) {
    // One block for the record and its texts: a line costs one allocation
    // and one free, however many threads log.
    const char *tag = vesk_log_get_uuid();
    size_t dlen = domain ? strnlen(domain, kNameMax - 1) : 0;
    size_t tlen = text ? strnlen(text, kTextMax - 1) : 0;
    size_t ulen = tag ? strnlen(tag, kNameMax - 1) : 0;
    size_t need = sizeof(_vesk_log_message) + (domain ? dlen + 1 : 0) + (text ? tlen + 1 : 0) +
                  (tag ? ulen + 1 : 0);
    auto *msg = static_cast<_vesk_log_message *>(calloc(1, need));
    if (!msg) {
        counter_bump(&g_log_error_count, false);
        return NULL;
    }
    char *tail = reinterpret_cast<char *>(msg + 1);
    auto place = [&tail](const char *src, size_t len) {
        char *dst = tail;
        memcpy(dst, src, len);
        dst[len] = '\0';
        tail += len + 1;
        return dst;
    };
    if (domain)
        msg->domain = place(domain, dlen);
    if (text)
        msg->text = place(text, tlen);
    if (tag)
        msg->uuid = place(tag, ulen);
    msg->level = level;
    const ProcessIds &ids = process_ids();
    msg->pid = ids.pid;
    msg->tid = ids.tid;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    msg->time.tv_sec = ts.tv_sec;
    msg->time.tv_usec = ts.tv_nsec / 1000;
    // Stored last with release: the writer's acquire load of it on the other
    // side of the queue then sees the whole record (the queue's own lock is
    // not visible to race checkers).
    __atomic_store_n(&msg->seq, counter_bump(&g_log_new_count, true), __ATOMIC_RELEASE);
    return msg;
}

void vesk_log_message_delete(_vesk_log_message *msg) {
    free(msg);
    counter_bump(&g_log_delete_count, true);
}

void vesk_log_handler(const gchar *domain, GLogLevelFlags flags, const gchar *message, gpointer) {
    if (domain && g_ascii_strcasecmp(domain, "GLib") == 0 && log_tid_get() != 0 &&
        get_thread_ID() == log_tid_get()) {
        VESK_LOG_SELF(vesk_am_log ? vesk_am_log->file : NULL, ">> Log from log module: %s",
                      message ? message : "none");
        return;
    }
    g_atomic_int_inc(&g_in_flight);
    GAsyncQueue *queue = static_cast<GAsyncQueue *>(g_atomic_pointer_get(&vesk_log_queue));
    if (g_atomic_int_get(&vesk_log_stop) != 0 || !queue) {
        // No writer to take it: lost like a line on a full queue, and
        // counted with those.
        counter_bump(&q_drop_len, false);
        g_atomic_int_dec_and_test(&g_in_flight);
        return;
    }
    _vesk_log_message *msg = vesk_log_message_new(domain, flags, message);
    if (msg) {
        // Length and push under one lock: the producer takes it once a line.
        g_async_queue_lock(queue);
        gint len = g_async_queue_length_unlocked(queue);
        bool full = len >= 1 && len >= vesk_log_queue_size;
        if (!full)
            g_async_queue_push_unlocked(queue, msg);
        g_async_queue_unlock(queue);
        if (full) {
            counter_bump(&q_drop_len, false);
            vesk_log_message_delete(msg);
        }
    }
    g_atomic_int_dec_and_test(&g_in_flight);
}

void vesk_log_format_log(FILE *stream, const _vesk_log_message *msg, int to_stdout, FILE *second) {
    if (!msg)
        return;
    // The writer formats many lines a second: the date part changes once.
    static thread_local gint64 stamp_sec = -1;
    static thread_local char stamp[64];
    if (msg->time.tv_sec != stamp_sec) {
        time_t t = static_cast<time_t>(msg->time.tv_sec);
        struct tm tm;
        localtime_r(&t, &tm);
        if (strftime(stamp, sizeof stamp, "%F %R:%S", &tm) == 0)
            stamp[0] = '\0';
        stamp_sec = msg->time.tv_sec;
    }
    char line[kTextMax + 256];
    int n =
        snprintf(line, sizeof line - 1, "%s.%06ld: %s | %X:%X:%d:%s:%s", stamp,
                 static_cast<long>(msg->time.tv_usec), msg->text ? msg->text : "", msg->pid,
                 msg->tid, msg->seq, msg->uuid ? msg->uuid : "", msg->domain ? msg->domain : "");
    if (n < 0)
        return;
    size_t len =
        static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    for (size_t i = 0; i < len; ++i)
        if (line[i] == '\r' || line[i] == '\n')
            line[i] = ' ';
    line[len++] = '\n';
    if (stream)
        fwrite(line, 1, len, stream);
    if (to_stdout)
        fwrite(line, 1, len, stdout);
    if (second)
        fwrite(line, 1, len, second);
}

void vesk_log_log(FILE *stream, const char *fmt, ...) {
    char text[kTextMax];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    _vesk_log_message *msg = vesk_log_message_new("log", 5, text);
    if (!msg)
        return;
    vesk_log_format_log(stream, msg, 1, NULL);
    vesk_log_message_delete(msg);
}

_vesk_log_info *vesk_log_info_new(const char *process_name, const char *uuid) {
    if (!process_name)
        return NULL;
    auto *info = static_cast<_vesk_log_info *>(calloc(1, sizeof(_vesk_log_info)));
    if (!info)
        return NULL;
    if (uuid) {
        info->uuid = strdup(uuid);
        info->name = info->uuid ? g_strdup_printf("%s-guest-%s", process_name, uuid) : NULL;
    } else {
        info->name = g_strdup(process_name);
    }
    if (!info->name || (uuid && !info->uuid)) {
        vesk_log_info_delete(info);
        return NULL;
    }
    info->file_count = vesk_log_file_count;
    info->file_mb = vesk_log_file_MB;
    vesk_log_open(info);
    return info;
}

void vesk_log_info_delete(_vesk_log_info *info) {
    if (!info)
        return;
    vesk_log_close(info);
    free(info->uuid);
    g_free(info->name);
    free(info);
}

void vesk_log_open(_vesk_log_info *info) {
    if (!info || !info->name)
        return;
    std::string path = log_file_path(info->name, -1);
    info->file = fopen(path.c_str(), "a");
    if (info->file)
        fprintf(stderr, "fopen %s ok.\n", path.c_str());
    else
        fprintf(stderr, ">> ERROR fopen %s failed.\n", path.c_str());
}

void vesk_log_close(_vesk_log_info *info) {
    if (info && info->file) {
        fclose(info->file);
        info->file = NULL;
    }
}

void vesk_log_rotate(_vesk_log_info *info) {
    if (!info)
        return;
    if (!info->file) {
        fprintf(stderr, ">> ERROR Check log rotate %s %d/%d drop:%d\n", info->name,
                info->rotate_index, info->file_count, g_atomic_int_get(&q_drop_len));
        return;
    }
    VESK_LOG_SELF(info->file, "Check log rotate %s %d/%d drop:%d %d/%d/%d", info->name,
                  info->rotate_index, info->file_count, g_atomic_int_get(&q_drop_len),
                  g_atomic_int_get(&g_log_new_count), g_atomic_int_get(&g_log_delete_count),
                  g_atomic_int_get(&g_log_error_count));
    std::string live = log_file_path(info->name, -1);
    struct stat st;
    if (stat(live.c_str(), &st) != 0) {
        int err = errno;
        VESK_LOG_SELF(info->file, "vesk_log_rotate() - stat %s", live.c_str());
        // Deleted from outside: writing on would fill an inode nobody sees.
        if (err == ENOENT)
            reopen(info);
        return;
    }
    struct stat open_st;
    if (fstat(fileno(info->file), &open_st) == 0 &&
        (open_st.st_ino != st.st_ino || open_st.st_dev != st.st_dev)) {
        reopen(info);
        return;
    }
    if (st.st_size < static_cast<off_t>(info->file_mb) * 1048576)
        return;
    if (info->file_count < 2) {
        VESK_LOG_SELF(info->file, "Disable log rotate because log count = %d", vesk_log_file_count);
        return;
    }
    info->rotate_index = info->rotate_index + 1 < info->file_count - 1 ? info->rotate_index + 1
                                                                       : info->file_count - 1;
    for (int i = info->file_count - 1; i >= 1; --i) {
        std::string source = i == 1 ? live : log_file_path(info->name, i - 1);
        std::string target = log_file_path(info->name, i);
        if (access(source.c_str(), F_OK) != 0) {
            int err = errno;
            VESK_LOG_SELF(info->file, "acceess file %s failed (%d) %s", source.c_str(), err,
                          strerror(err));
            continue;
        }
        if (access(target.c_str(), F_OK) == 0 && unlink(target.c_str()) != 0) {
            int err = errno;
            VESK_LOG_SELF(info->file, "delete file %s failed (%d) %s", target.c_str(), err,
                          strerror(err));
            continue;
        }
        if (rename(source.c_str(), target.c_str()) == 0) {
            VESK_LOG_SELF(info->file, "mv %s -> %s success", source.c_str(), target.c_str());
        } else {
            int err = errno;
            VESK_LOG_SELF(info->file, "mv %s -> %s failed (%d) %s", source.c_str(), target.c_str(),
                          err, strerror(err));
        }
    }
    reopen(info);
}

void vesk_log_handle_message(_vesk_log_info *main_log, GHashTable *machine_logs,
                             const _vesk_log_message *msg) {
    if (!msg)
        return;
    FILE *main_file = main_log ? main_log->file : NULL;
    _vesk_log_info *machine = NULL;
    if (msg->uuid && !g_ascii_isalnum(msg->uuid[0])) {
        VESK_LOG_SELF(main_file, ">> BUG below message should be fixed: (%s) ", msg->uuid);
    } else if (msg->uuid && uuid_filter && machine_logs &&
               g_strv_contains(const_cast<const gchar *const *>(uuid_filter), msg->uuid)) {
        machine = static_cast<_vesk_log_info *>(g_hash_table_lookup(machine_logs, msg->uuid));
        if (!machine) {
            machine = vesk_log_info_new(vesk_log_process_name(), msg->uuid);
            if (machine) {
                VESK_LOG_SELF(main_file, ">>create log for %s", msg->uuid);
                g_hash_table_insert(machine_logs, machine->uuid, machine);
            } else {
                VESK_LOG_SELF(main_file, ">>ERROR vesk_log_info_new..., use am_log instead!");
            }
        }
    }
    vesk_log_format_log(main_file, msg, 1, machine ? machine->file : NULL);
    // Each file paces its own size check, so a busy machine log is checked
    // as often as the main log.
    if (machine) {
        machine->dirty = 1;
        machine->line_count = machine->line_count < INT_MAX ? machine->line_count + 1 : 1;
        if (machine->line_count % kRotateEvery == 1)
            vesk_log_rotate(machine);
    }
    if (main_log) {
        main_log->line_count = main_log->line_count < INT_MAX ? main_log->line_count + 1 : 1;
        if (main_log->line_count % kRotateEvery == 1)
            vesk_log_rotate(main_log);
    }
}

void vesk_log_monitor(FILE *stream) {
    std::string file = std::string(vesk_log_process_name()) + "-guest.ini";
    const char *name = file.c_str();
    struct stat st;
    if (stat(name, &st) != 0) {
        if (uuid_contents || uuid_filter) {
            gint64 old = g_selection.mtime_sec;
            selection_replace(NULL);
            g_selection = SelectionStamp();
            VESK_LOG_SELF(stream, ">> LOG: %s modifytime changed! %d -> %d done", name,
                          static_cast<int>(old), 0);
        }
        return;
    }
    // The whole stamp, not the seconds alone: two saves within one second,
    // or a file replaced by another, must not leave the old selection in force.
    if (g_selection.present && st.st_mtim.tv_sec == g_selection.mtime_sec &&
        st.st_mtim.tv_nsec == g_selection.mtime_nsec && st.st_size == g_selection.size &&
        st.st_ino == g_selection.inode)
        return;
    VESK_LOG_SELF(stream, ">> LOG: %s modifytime changed! %d -> %d", name,
                  static_cast<int>(g_selection.mtime_sec), static_cast<int>(st.st_mtim.tv_sec));
    char *content = NULL;
    // Opened without blocking: a FIFO put there since the stat must not
    // hold the writer.
    int fd = S_ISREG(st.st_mode) ? vesk_open_regular(name, 0, NULL) : -1;
    FILE *in = fd >= 0 ? fdopen(fd, "r") : NULL;
    if (fd >= 0 && !in)
        close(fd);
    if (in) {
        size_t want = static_cast<size_t>(st.st_size < kSelectionMax ? st.st_size : kSelectionMax);
        content = static_cast<char *>(malloc(want + 1));
        if (!content) {
            fclose(in);
            return;
        }
        // An empty file is an empty selection, not a failed read.
        if (want > 0) {
            size_t items = fread(content, want, 1, in);
            if (items != 1) {
                VESK_LOG_SELF(stream, ">> LOG: fread(%s) error %d", name, static_cast<int>(items));
                fclose(in);
                free(content);
                return;
            }
        }
        fclose(in);
        content[want] = '\0';
        VESK_LOG_SELF(stream, ">> LOG: %s", content);
    } else {
        content = strdup("");
        if (!content)
            return;
    }
    selection_replace(content);
    gint64 old = g_selection.mtime_sec;
    g_selection.present = true;
    g_selection.mtime_sec = st.st_mtim.tv_sec;
    g_selection.mtime_nsec = st.st_mtim.tv_nsec;
    g_selection.size = st.st_size;
    g_selection.inode = st.st_ino;
    VESK_LOG_SELF(stream, ">> LOG: %s modifytime changed! %d -> %d done", name,
                  static_cast<int>(old), static_cast<int>(st.st_mtim.tv_sec));
}

gpointer vesk_log_mainloop(gpointer) {
    __atomic_store_n(&vesk_log_tid, get_thread_ID(), __ATOMIC_RELEASE);
    vesk_am_log = vesk_log_info_new(vesk_log_process_name(), NULL);
    GHashTable *machine_logs = g_hash_table_new_full(g_str_hash, g_str_equal, NULL, info_destroy);
    fprintf(stderr, "--> %s()\n", "vesk_log_mainloop");

    GAsyncQueue *queue = static_cast<GAsyncQueue *>(g_atomic_pointer_get(&vesk_log_queue));
    std::vector<_vesk_log_message *> batch;
    gint64 last_check = 0;
    for (;;) {
        // Leave only once everything queued before the stop is written.
        if (g_atomic_int_get(&vesk_log_stop) == 1 && (!queue || g_async_queue_length(queue) <= 0))
            break;
        gint64 now = g_get_real_time() / G_USEC_PER_SEC;
        if (now > last_check) {
            vesk_log_monitor(vesk_am_log ? vesk_am_log->file : NULL);
            last_check = now;
            // Its lines must not wait in a buffer for the next batch.
            if (vesk_am_log && vesk_am_log->file)
                fflush(vesk_am_log->file);
        }
        if (!queue) {
            g_usleep(G_USEC_PER_SEC / 10);
            continue;
        }
        auto *first =
            static_cast<_vesk_log_message *>(g_async_queue_timeout_pop(queue, G_USEC_PER_SEC));
        if (!first)
            continue;
        batch.clear();
        batch.push_back(first);
        int n = g_async_queue_length(queue);
        if (n > 0) {
            g_async_queue_lock(queue);
            for (int i = 0; i < n; ++i) {
                auto *m = static_cast<_vesk_log_message *>(g_async_queue_try_pop_unlocked(queue));
                if (!m)
                    break;
                batch.push_back(m);
            }
            g_async_queue_unlock(queue);
        }
        int m = g_async_queue_length(queue);
        if (n + m >= vesk_log_queue_size / 2)
            VESK_LOG_SELF(vesk_am_log ? vesk_am_log->file : NULL,
                          ">>log queue = %d/%d/%d drop:%d %d/%d", n, m, vesk_log_queue_size,
                          g_atomic_int_get(&q_drop_len), g_atomic_int_get(&g_log_new_count),
                          g_atomic_int_get(&g_log_delete_count));
        for (_vesk_log_message *msg : batch) {
            if (msg == &g_wake_marker)
                continue;
            (void)__atomic_load_n(&msg->seq, __ATOMIC_ACQUIRE);
            vesk_log_handle_message(vesk_am_log, machine_logs, msg);
            vesk_log_message_delete(msg);
        }
        if (vesk_am_log && vesk_am_log->file)
            fflush(vesk_am_log->file);
        g_hash_table_foreach(machine_logs, flush_machine_log, NULL);
        fflush(stdout);
    }

    g_hash_table_destroy(machine_logs);
    vesk_log_info_delete(vesk_am_log);
    vesk_am_log = NULL;
    selection_replace(NULL);
    g_selection = SelectionStamp();
    fflush(stdout);
    fprintf(stderr, "<-- %s()\n", "vesk_log_mainloop");
    return NULL;
}

void vesk_log_init(void) {
    if (vesk_log_thread)
        return;
    if (!vesk_log_path)
        vesk_log_path = strdup(".");
    // The ids arm the fork handler.
    process_ids();
    g_atomic_int_set(&vesk_log_stop, 0);
    GAsyncQueue *queue = g_async_queue_new();
    if (!queue)
        fprintf(stderr, "ERROR g_async_queue_new()\n");
    g_atomic_pointer_set(&vesk_log_queue, queue);
    // The handler goes in before the install paths are made: they log when
    // they are made, and that line waits in the queue for the writer instead
    // of going to GLib's own handler. The paths are made here, in the host's
    // thread, under the host's install root.
    g_log_set_default_handler(vesk_log_handler, const_cast<char *>("kv_am"));
    vesk_log_process_name();
    GError *error = NULL;
    vesk_log_thread = g_thread_try_new("vesk_log", vesk_log_mainloop, NULL, &error);
    if (!vesk_log_thread) {
        fprintf(stderr, "g_thread_create: %s\n", error ? error->message : strerror(errno));
        exit(-1);
    }
}

void vesk_log_fini(void) {
    g_atomic_int_set(&vesk_log_stop, 1);
    if (vesk_log_thread) {
        while (g_atomic_int_get(&g_in_flight) > 0)
            g_thread_yield();
        GAsyncQueue *queue = static_cast<GAsyncQueue *>(g_atomic_pointer_get(&vesk_log_queue));
        if (queue)
            g_async_queue_push(queue, &g_wake_marker);
        g_thread_join(vesk_log_thread);
        vesk_log_thread = NULL;
        __atomic_store_n(&vesk_log_tid, 0, __ATOMIC_RELEASE);
        if (queue) {
            g_async_queue_lock(queue);
            while (void *p = g_async_queue_try_pop_unlocked(queue)) {
                if (p == &g_wake_marker)
                    continue;
                auto *msg = static_cast<_vesk_log_message *>(p);
                (void)__atomic_load_n(&msg->seq, __ATOMIC_ACQUIRE);
                vesk_log_message_delete(msg);
            }
            g_async_queue_unlock(queue);
            g_atomic_pointer_set(&vesk_log_queue, NULL);
            g_async_queue_unref(queue);
        }
    }
    free(vesk_log_path);
    vesk_log_path = NULL;
}

} // extern "C"
