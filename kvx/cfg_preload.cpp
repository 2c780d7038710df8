// The preload file: an earlier compiled file, checked by the file reader
// and mapped in place, whose definitions the document builds on.
#include "cfg_preload.h"

#include "cfg_file.h"
#include "cfg_layout.h"
#include "kvc.h"

#include <cerrno>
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

Mapped mapped(const uint8_t *rules, int ptr_off, int cnt_off) {
    int32_t n = (int32_t)kvx_get32(rules + cnt_off);
    return {kvx_getptr(rules + ptr_off), n < 0 ? 0u : (uint32_t)n};
}

// Room the reader's growing arrays expect beyond the copied entries.
constexpr uint32_t kSpare = 32;

template <typename T>
T *copy_out(const Mapped &m, size_t elsize, void (*get)(T &, const uint8_t *)) {
    T *out = static_cast<T *>(xrealloc(nullptr, sizeof(T) * (m.count + kSpare)));
    memset(out, 0, sizeof(T) * (m.count + kSpare));
    for (uint32_t i = 0; i < m.count; i++)
        get(out[i], m.data + elsize * i);
    return out;
}

void get_insn(kvx_insn &i, const uint8_t *b) {
    i.op = kvx_get16(b);
    i.flags = kvx_get16(b + 2);
    i.a = (int32_t)kvx_get32(b + 4);
    i.b = (int32_t)kvx_get32(b + 8);
}
void get_lexop(kvx_lexop &l, const uint8_t *b) {
    l.op = kvx_get32(b);
    l.arg = (int32_t)kvx_get32(b + 4);
}
void get_regex(kvx_regex &r, const uint8_t *b) {
    for (int i = 0; i < 263; i++)
        r.w[i] = kvx_get32(b + 4 * i);
}
void get_byteset(kvx_byteset &s, const uint8_t *b) {
    memcpy(s.v, b, sizeof s.v);
}
void get_strsearch(kvx_strsearch &s, const uint8_t *b) {
    for (int i = 0; i < 259; i++)
        s.w[i] = (int32_t)kvx_get32(b + 4 * i);
}
void get_apptype(kvx_apptype &a, const uint8_t *b) {
    a.lowport = kvx_get32(b);
    a.highport = kvx_get32(b + 4);
    a.interfaces = (int32_t)kvx_get32(b + 8);
    a.specificip = kvx_get32(b + 12);
    a.flags = kvx_get32(b + 16);
    a.sslid = kvx_get32(b + 20);
    a.type = kvx_get16(b + 24);
    a.fwdinit = kvx_get32(b + 28);
    a.bwdinit = kvx_get32(b + 32);
}

// Copies the definitions of a mapped file into the reader state.
void seed(kvx_pinfo *P, const uint8_t *rules) {
    kvx_ruletab *rt = P->rt;
    Mapped ops = mapped(rules, 3056, 3064);
    if (ops.count > 0) {
        free(P->ops);
        P->ops = copy_out<kvx_insn>(ops, 12, get_insn);
        P->nops = (int)ops.count;
        P->capops = (int)(ops.count + kSpare);
        P->blockmark = P->nops;
    }
    Mapped lex = mapped(rules, 3040, 3048);
    free(P->typetab);
    P->typetab = copy_out<kvx_lexop>(lex, 8, get_lexop);
    P->ntypetab = (int)lex.count;
    P->captypetab = (int)(lex.count + kSpare);

    Mapped rx = mapped(rules, 3088, 3096), bs = mapped(rules, 3072, 3080),
           ss = mapped(rules, 3104, 3112), apps = mapped(rules, 1856, 1848);
    free(rt->regexes);
    rt->regexes = copy_out<kvx_regex>(rx, 1052, get_regex);
    rt->nregexes = (int32_t)rx.count;
    free(rt->bytesets);
    rt->bytesets = copy_out<kvx_byteset>(bs, 256, get_byteset);
    rt->nbytesets = (int32_t)bs.count;
    free(rt->strs);
    rt->strs = copy_out<kvx_strsearch>(ss, 1036, get_strsearch);
    rt->nstrs = (int32_t)ss.count;
    free(P->apprecs);
    P->apprecs = copy_out<kvx_apptype>(apps, 36, get_apptype);
    P->napprecs = (int)apps.count;
    P->capapprecs = (int)(apps.count + kSpare);

    Mapped pool = mapped(rules, 2928, 2936);
    if (pool.count > 0) {
        free(P->strpool.data);
        P->strpool.data = static_cast<uint8_t *>(xrealloc(nullptr, pool.count));
        memcpy(P->strpool.data, pool.data, pool.count);
        P->strpool.len = P->strpool.cap = (int32_t)pool.count;
    }
    for (int t = 0; t < (int)KVX_MAX_APPTYPES; t++)
        rt->type_first_rec[t] = kvx_get32(rules + 1864 + 4 * t);
    P->ntypes = (int)kvx_get32(rules + 1800); // the reader kept it within 1 to 256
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
    if (n < 24)
        return ignore("corrupted preload file - ignored\n", 0);

    uint32_t rev = kvx_get32(img), v[4];
    for (int i = 0; i < 4; i++)
        v[i] = kvx_get32(img + 8 + 4 * i);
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

    uint32_t mini = kvx_get32(img + 48);
    if (kvc_stdout)
        printf("config size %d mini size %d\n", (int)n, (int)mini);
    uint32_t mini_tail = kvx_get32(img + mini - 4); // the reader keeps mini within the image
    if (mini_tail != KVX_MAGIC) {
        if (kvc_stdout)
            fprintf(stderr, "bad trailing mini magic %x, corrupt blob\n", mini_tail);
        free(img);
        exit(1);
    }
    seed(P, kvx_getptr(img + 4328));
    free(img);
}
