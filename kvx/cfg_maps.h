// Ordered maps of the compile state (names and numbers to indexes), with
// the return codes their callers test.
#ifndef KVX_CFG_MAPS_H
#define KVX_CFG_MAPS_H

#include <map>
#include <string>
#include <string_view>
#include <utility>

// Looked up by a plain text without building a string for it.
struct smap {
    std::map<std::string, int, std::less<>> m;
};
int smap_add(smap *m, const char *key, int v); // 0, -1 exists, -2 no memory
int smap_find(const smap *m, const char *key); // value or -1
int smap_del(smap *m, const char *key);        // removed value or -1

struct imap {
    std::map<int, int> m;
};
int imap_add(imap *m, int key, int v); // 0, or -1 (exists, or no memory)
int imap_find(const imap *m, int key); // value or -1

struct fltmap {
    std::map<std::pair<int, int>, std::string> m;
};
int fltmap_add(fltmap *m, int type, int num, const char *name); // 0, -1, -2
const char *fltmap_find(const fltmap *m, int type, int num);

#endif
