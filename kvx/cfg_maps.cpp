// The ordered maps of the compile state.
#include "cfg_maps.h"

#include <new>

// Turns ordered-map inserts, lookups and removals into plain return codes: an insert leaves the
// value of an existing key as it was, running out of memory becomes a code instead of an
// exception, and a lookup that misses gives -1 or null.
int smap_add(smap *m, const char *key, int v) {
    try {
        return m->m.emplace(key, v).second ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -2;
    }
}

int smap_find(const smap *m, const char *key) {
    auto it = m->m.find(std::string_view(key));
    // A stored -1 would look like a missing key, so values must be non-negative.
    return it == m->m.end() ? -1 : it->second;
}

int smap_del(smap *m, const char *key) {
    auto it = m->m.find(std::string_view(key));
    if (it == m->m.end())
        return -1;
    // Read before the erase, which invalidates the iterator.
    int v = it->second;
    m->m.erase(it);
    return v;
}

int imap_add(imap *m, int key, int v) {
    try {
        return m->m.emplace(key, v).second ? 0 : -1;
    } catch (const std::bad_alloc &) {
        // The return code equals that of a duplicate key; only this message tells them apart.
        fputs("malloc error", stderr);
        return -1;
    }
}

int imap_find(const imap *m, int key) {
    auto it = m->m.find(key);
    return it == m->m.end() ? -1 : it->second;
}

int fltmap_add(fltmap *m, int type, int num, const char *name) {
    try {
        // Numbers repeat across types: (1, 0) and (2, 0) are separate entries.
        return m->m.emplace(std::make_pair(type, num), name).second ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -2;
    }
}

const char *fltmap_find(const fltmap *m, int type, int num) {
    auto it = m->m.find(std::make_pair(type, num));
    // Points into the map's own string: later inserts don't move it, but erasing the entry leaves
    // it dangling.
    return it == m->m.end() ? nullptr : it->second.c_str();
}
