// The preload file: an earlier compiled file, checked by the file reader
// and mapped in place, whose definitions the document builds on.
#include "cfg_preload.h"

#include "kvc.h"
#include "kvx_file.h"
#include "kvx_layout.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One mapped array of the rule tables record: its data and element count.
struct Mapped {
    const uint8_t *data;
    uint32_t count;
};

Mapped mapped(const uint8_t *rules, size_t ptr_off, size_t cnt_off) {
    int32_t n = (int32_t)kvx_get32(rules + cnt_off);
    return {kvx_getptr(rules + ptr_off), n < 0 ? 0u : (uint32_t)n};
}
#define KVX_MAPPED(rules, ptr, cnt)                                                                \
    mapped(rules, offsetof(kvx_ruletab, ptr), offsetof(kvx_ruletab, cnt))

template <typename T> std::vector<T> vector_of(const Mapped &m, kvx::Deserializer get) {
    std::vector<T> out(m.count);
    for (uint32_t i = 0; i < m.count; i++)
        get(&out[i], m.data + sizeof(T) * i, sizeof(T));
    return out;
}

// Copies the definitions of a mapped file into the reader state.
void seed(kvx_pinfo *P, const uint8_t *rules) {
    kvx_ruletab *rt = P->rt;
    Mapped ops = KVX_MAPPED(rules, insns, ninsns);
    if (ops.count > 0) {
        P->ops = vector_of<kvx_insn>(ops, kvx::des_insn);
        P->blockmark = (int)P->ops.size();
    }
    Mapped lex = KVX_MAPPED(rules, lexops, nlexops);
    P->typetab = vector_of<kvx_lexop>(lex, kvx::des_words);

    Mapped rx = KVX_MAPPED(rules, regexes, nregexes), bs = KVX_MAPPED(rules, bytesets, nbytesets),
           ss = KVX_MAPPED(rules, strs, nstrs), apps = KVX_MAPPED(rules, apprecs, napprecs);
    P->regexes = vector_of<kvx_regex>(rx, kvx::des_words);
    P->bytesets = vector_of<kvx_byteset>(bs, kvx::des_bytes);
    P->strs = vector_of<kvx_strsearch>(ss, kvx::des_words);
    P->apprecs = vector_of<kvx_apptype>(apps, kvx::des_apptype);

    Mapped pool = KVX_MAPPED(rules, strpool, strpool_len);
    if (pool.count > 0) {
        P->strpool.assign(pool.data, pool.data + pool.count);
    }
    kvx::des_words(rt->type_first_rec, rules + offsetof(kvx_ruletab, type_first_rec),
                   sizeof rt->type_first_rec);
    // The reader kept it within 1 to 256.
    P->ntypes = (int)kvx_get32(rules + offsetof(kvx_ruletab, ntypes));
}

} // namespace

void kvx_preload(kvx_pinfo *P, const char *dir) {
    std::string path = *dir ? dir : ".";
    if (path.back() != '/') // the root folder is "/" already
        path += '/';
    path += "preload.hnf";
    // Opened without blocking (a FIFO of that name), and only a regular file
    // of a size a compiled file can have is read.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
                    (uint64_t)st.st_size > KVX_MAX_FILE_SIZE)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (kvc_stdout)
            printf("can't open preload file - ignored %s\n", path.c_str());
        return;
    }
    size_t size = (size_t)st.st_size;
    // malloc gives the 8-byte alignment the reader needs.
    auto *img = size > 0 ? static_cast<uint8_t *>(malloc(size)) : nullptr;
    if (size > 0 && img == nullptr) {
        close(fd);
        return;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t k = read(fd, img + got, size - got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        got += (size_t)k;
    }
    close(fd);
    if (size == 0 || got != size) {
        if (kvc_stdout)
            fprintf(stderr, "error reading preload file - ignored\n");
        free(img);
        return;
    }
    size_t n = (size_t)size;
    auto ignore = [&](const char *fmt, uint32_t v) {
        if (kvc_stdout)
            fprintf(stderr, fmt, v);
        free(img);
    };
    // The header first, then the trailing magic; the reader checks the rest.
    if (n < KVX_HEADER_BYTES)
        return ignore("corrupted preload file - ignored\n", 0);

    kvx_file_header h = kvx_read_header(img);
    uint32_t rev = h.revision, *v = h.version;
    bool same_base = rev == KVX_REVISION && v[0] == KVX_VERSION_0 && v[1] == KVX_VERSION_1 &&
                     v[2] == KVX_VERSION_2;
    if (!same_base || v[3] != KVX_VERSION_3) {
        if (kvc_stdout)
            fprintf(stderr,
                    "revision missmatch info=%d.%d.%d.%d:rev=%d expecting=%d.%d.%d.%d:rev=%d\n",
                    (int)v[0], (int)v[1], (int)v[2], (int)v[3], (int)rev, KVX_VERSION_0,
                    KVX_VERSION_1, KVX_VERSION_2, KVX_VERSION_3, KVX_REVISION);
        if (!same_base) {
            free(img);
            return;
        }
    }
    uint32_t tail = kvx_get32(img + n - 4);
    if (tail != KVX_MAGIC)
        return ignore("bad trailing magic %x, corrupt blob\n", tail);
    if (kvx_read_filters(n, img) != 0)
        return ignore("corrupted preload file - ignored\n", 0);

    uint32_t mini = kvx_get32(img + offsetof(kvx_topcfg, mini_len));
    if (kvc_stdout)
        printf("config size %d mini size %d\n", (int)n, (int)mini);
    uint32_t mini_tail = kvx_get32(img + mini - 4); // the reader keeps mini within the image
    if (mini_tail != KVX_MAGIC) {
        if (kvc_stdout)
            fprintf(stderr, "bad trailing mini magic %x, corrupt blob\n", mini_tail);
        free(img);
        exit(1);
    }
    seed(P, kvx_getptr(img + offsetof(kvx_topcfg, rules)));
    free(img);
}
