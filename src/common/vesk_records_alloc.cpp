/*
 * Wraps the C allocator for the record code, so its blocks are released with free. zalloc and
 * dup_bytes first ask alloc_allowed, which counts down a shared allowance, and the text helpers
 * allocate through those two, so a test can make them fail as well.
 */
#include "vesk_records_alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<int> g_allocs_left{-1};

bool alloc_allowed() {
    int left = g_allocs_left.load(std::memory_order_relaxed);
    // A failed exchange reloads left, so the loop checks again; with 2 set, two requests pass and
    // the third and later ones fail.
    while (left >= 0) {
        if (left == 0)
            return false;
        if (g_allocs_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return true;
    }
    return true;
}
} // namespace

extern "C" void vesk_records_fail_alloc_after(int n) {
    g_allocs_left.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

namespace vesk::records {

void *zalloc(size_t size) {
    if (!alloc_allowed())
        return nullptr;
    // Size 0 still asks for one byte, so NULL means failure here.
    return calloc(1, size ? size : 1);
}

void *dup_bytes(const void *data, size_t size) {
    if (data == nullptr)
        return nullptr;
    if (!alloc_allowed())
        return nullptr;
    void *copy = malloc(size ? size : 1);
    if (copy != nullptr)
        memcpy(copy, data, size);
    return copy;
}

char *dup_text(const char *text) {
    if (text == nullptr)
        return nullptr;
    return static_cast<char *>(dup_bytes(text, strlen(text) + 1));
}

void free_secret(char *text) {
    if (text == nullptr)
        return;
    explicit_bzero(text, strlen(text));
    free(text);
}

char **copy_text_array(char *const *array, size_t n) {
    char **copy = static_cast<char **>(zalloc(n * sizeof(char *)));
    if (copy == nullptr)
        return nullptr;
    for (size_t i = 0; i < n; i++) {
        copy[i] = dup_text(array[i]);
        if (!dup_ok(array[i], copy[i])) {
            // Entry i is NULL here, so only the i entries before it need freeing.
            free_text_array(copy, i);
            return nullptr;
        }
    }
    return copy;
}

void free_text_array(char **array, size_t n) {
    if (array == nullptr)
        return;
    for (size_t i = 0; i < n; i++)
        free(array[i]);
    free(array);
}

} // namespace vesk::records
