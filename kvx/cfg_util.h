// Small routines every parser of the compiler uses: memory, the string
// pools, instructions, attribute values, tags, registers and content
// patterns.
#ifndef KVX_CFG_UTIL_H
#define KVX_CFG_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "kvx_records.h"

struct kvx_pinfo;
using kvx_pool = std::vector<uint8_t>;

// Memory: exhaustion ends the compiler with status 1, through kvx_nomem,
// which prints the message of the innermost kvx_nomem_scope (by default
// the general one).
void *xrealloc(void *p, size_t n);
[[noreturn]] void kvx_nomem();
struct kvx_nomem_scope {
    explicit kvx_nomem_scope(const char *msg);
    ~kvx_nomem_scope();
    kvx_nomem_scope(const kvx_nomem_scope &) = delete;
    kvx_nomem_scope &operator=(const kvx_nomem_scope &) = delete;
    const char *prev;
};

// At assembly a collected array goes into a C array of the records (freed
// by kvx_config_free; none for an empty one), and the vector is emptied.
template <typename T> T *kvx_c_array(std::vector<T> &v) {
    T *out = nullptr;
    if (!v.empty()) {
        out = static_cast<T *>(xrealloc(nullptr, sizeof(T) * v.size()));
        memcpy(out, v.data(), sizeof(T) * v.size());
    }
    std::vector<T>().swap(v);
    return out;
}

int32_t addstrn(kvx_pinfo *P, const void *s, size_t n);
int32_t addstr_nt(kvx_pinfo *P, const char *s);
int32_t addpktstrn(kvx_pinfo *P, const void *s, size_t n);
void kvx_pool_init(kvx_pool *p);
// Appends one application-type record; returns its index.
int add_ctype(kvx_pinfo *P, const kvx_apptype *rec);
kvx_insn *kvx_emit(kvx_pinfo *P, uint16_t op, int32_t a, int32_t b);
enum { KVX_OP_NOP = 0x00, KVX_OP_BREAK = 0x01 };

// Attribute readers.
bool boolattr(const char *v);
int32_t intattr(const char *v); // base 0, as signed 32 bits
int32_t getFirstItemFromIdList(const char *v);
int32_t get_state(const char *v);
bool kvx_is_int(const char *v); // the whole text is one integer literal

int hn_bitarray_set_bit(uint32_t *words, unsigned bit);

// Tags, registers and content patterns.
int get_tag(kvx_pinfo *P, const char *text);
bool isreg(kvx_pinfo *P, const char *text, int *num, bool after_quote);
int getclass(int letter); // class mask, or -1

struct kvx_patpart {
    std::vector<uint8_t> classes; // class masks before the fixed string
    std::string fixed;
};
struct kvx_pattern {
    std::vector<kvx_patpart> parts; // parts[0] the pattern, then its extended parts
};
// A hex pipe at t[i] (the opening bar): appends its bytes to out and
// returns the index after the closing bar, or -1 after reporting the error.
long hexpipe(kvx_pinfo *P, const char *t, size_t len, size_t i, std::string *out);
// Decodes a content pattern. Returns 0, or -1 after reporting the error.
int parsepat(kvx_pinfo *P, const char *text, size_t len, kvx_pattern *out);

#endif
