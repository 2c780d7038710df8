// Byte sources and engine resources, and the data-type queries over them.
#include "zr_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "zr_internal.h"

namespace zr {

int64_t PluginSource::read(void *buf, size_t n) {
    // The callback is optional; without it every read fails.
    if (!p_->cf_Read)
        return -1;
    uint32_t done = 0;
    // The callback counts in 32 bits, so a larger request is cut to 0x7fffffff bytes and the
    // caller sees a short read, not an error.
    uint32_t want = n > 0x7fffffffu ? 0x7fffffffu : static_cast<uint32_t>(n);
    // A count above what was asked for is treated as failure, since callers such as read_head add
    // the result to their offset in the buffer.
    if (p_->cf_Read(p_->context, buf, want, &done) < 0 || done > want)
        return -1;
    return done;
}

int64_t PluginSource::seek(int64_t off, int whence) {
    if (!p_->cf_Seek)
        return -1;
    // An end-relative seek is turned into an absolute one: with size 100 and off -10, the callback
    // is asked for 90 with SEEK_SET. A target before the start fails without calling it.
    if (whence == SEEK_END) {
        // Positions come back in 32 bits; the size query gives the end.
        uint64_t sz = 0;
        uint32_t sz32 = 0;
        // The 64-bit query wins when present, and its failure is final; the 32-bit one is used
        // only when it is absent.
        if (p_->GetSizeEx) {
            if (p_->GetSizeEx(p_->context, &sz) < 0)
                return -1;
        } else if (!p_->cf_GetSize || p_->cf_GetSize(p_->context, &sz32) < 0) {
            return -1;
        } else {
            sz = sz32;
        }
        off += static_cast<int64_t>(sz);
        whence = SEEK_SET;
        if (off < 0)
            return -1;
    }
    uint32_t pos = 0;
    if (p_->cf_Seek(p_->context, off, &pos, whence) < 0)
        return -1;
    // For absolute seeks the requested offset is returned, because pos cannot hold one beyond 32
    // bits.
    return whence == SEEK_SET ? off : pos;
}

// The source owns its descriptor, so nobody else may close it.
FdSource::~FdSource() {
    if (fd_ >= 0)
        close(fd_);
}

int64_t FdSource::read(void *buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        // A signal that interrupts the read before any data arrives is not an error, so the call
        // is repeated.
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

int64_t FdSource::seek(int64_t off, int whence) {
    return lseek(fd_, off, whence);
}

int64_t MemSource::read(void *buf, size_t n) {
    // Cannot wrap, because seek keeps pos_ within the data. With 10 bytes and pos_ at 8, a request
    // for 5 copies 2, and the next read returns 0 for the end.
    size_t left = data_.size() - pos_;
    if (n > left)
        n = left;
    memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<int64_t>(n);
}

int64_t MemSource::seek(int64_t off, int whence) {
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                                        : static_cast<int64_t>(data_.size());
    int64_t p = base + off;
    // Landing exactly on the end is allowed; a refused seek leaves pos_ as it was.
    if (p < 0 || p > static_cast<int64_t>(data_.size()))
        return -1;
    pos_ = static_cast<size_t>(p);
    return p;
}

int open_regular(const char *path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. The type is then checked on
    // the open descriptor, not the path, so the file cannot be swapped in between, and the flag is
    // cleared again for normal reads.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int fl;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (fl = fcntl(fd, F_GETFL)) < 0 ||
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<Source> open_path(const char *path) {
    if (!path)
        return nullptr;
    int fd = open_regular(path);
    if (fd < 0)
        return nullptr;
    return std::make_unique<FdSource>(fd);
}

namespace {

// Reads the first bytes for typing and rewinds.
int read_head(Source &s, ZRFD &fd) {
    if (s.seek(0, SEEK_SET) != 0)
        return -1;
    size_t got = 0;
    // Sources may return short reads, so loop until the head is full or the data ends; a small
    // object just gives a smaller head_len.
    while (got < sizeof fd.head) {
        int64_t r = s.read(fd.head + got, sizeof fd.head - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    fd.head_len = static_cast<uint32_t>(got);
    ZRDT t = classify(fd.head, got);
    fd.dt = t.type;
    fd.sub = t.sub;
    // The rewind must succeed, or the next reader would start past the head.
    return s.seek(0, SEEK_SET) == 0 ? 0 : -1;
}

std::unique_ptr<Source> source_for(void *src, uint32_t type) {
    if (!src)
        return nullptr;
    if (type == ZR_RTYPE_IOPLUGIN) {
        auto *p = static_cast<ZRIOPLUGIN *>(src);
        // A plugin whose size field is below 72 is refused before any callback is used.
        if (p->size < 72)
            return nullptr;
        return std::make_unique<PluginSource>(p);
    }
    if (type == ZR_RTYPE_PATH)
        return open_path(static_cast<const char *>(src));
    return nullptr;
}

} // namespace

} // namespace zr

using namespace zr;

extern "C" {

int ZROpenResource(void *src, uint32_t type, uint32_t, uint32_t, uint32_t, ZRRESOURCE **out) {
    int rc;
    if (!out)
        return -1;
    *out = nullptr;
    if (injected("ZROpenResource", &rc))
        return rc;
    auto s = source_for(src, type);
    if (!s)
        return -1;
    auto *priv = new (std::nothrow) ResourcePriv;
    auto *res = new (std::nothrow) ZRRESOURCE;
    // Either allocation may have failed alone; deleting the null one is harmless.
    if (!priv || !res) {
        delete priv;
        delete res;
        return -1;
    }
    priv->src = std::move(s);
    if (type == ZR_RTYPE_PATH)
        priv->name = static_cast<const char *>(src);
    if (read_head(*priv->src, priv->fd) != 0) {
        delete priv;
        delete res;
        return -1;
    }
    // name and r_Handle point into priv, so they are valid only until ZRCloseResource.
    res->name = priv->name.empty() ? nullptr : priv->name.c_str();
    res->r_Handle = &priv->fd;
    res->rtype = type;
    res->priv = priv;
    *out = res;
    return 0;
}

int ZRCloseResource(ZRRESOURCE *res) {
    if (!res)
        return -1;
    delete static_cast<ResourcePriv *>(res->priv);
    delete res;
    return 0;
}

int ZRReadResource(ZRRESOURCE *res, void *buf, uint32_t size, uint16_t *count) {
    int rc;
    if (injected("ZRReadResource", &rc))
        return rc;
    if (!res || !res->priv || !buf || !count)
        return -1;
    // The count is returned in 16 bits, so one call gives at most 65535 bytes; a caller asking for
    // 70000 must call again. A count of 0 with success means the end.
    uint32_t want = size > 0xffff ? 0xffff : size;
    int64_t r = static_cast<ResourcePriv *>(res->priv)->src->read(buf, want);
    if (r < 0)
        return -1;
    *count = static_cast<uint16_t>(r);
    return 0;
}

int64_t ZRLseekResource(ZRRESOURCE *res, int64_t offset, int whence) {
    int rc;
    if (injected("ZRLseekResource", &rc))
        return rc;
    if (!res || !res->priv)
        return -1;
    return static_cast<ResourcePriv *>(res->priv)->src->seek(offset, whence);
}

int ZRResourceDataType(ZRHANDLE h, void *src, uint32_t type, uint32_t, uint32_t, ZRDT *out) {
    int rc;
    if (!out)
        return -1;
    if (injected("ZRResourceDataType", &rc)) {
        *out = {-2, -2};
        return rc;
    }
    if (!engine_of(h))
        return -1;
    // The source lives only for this call; on failure here out is left untouched.
    auto s = source_for(src, type);
    ZRFD fd{};
    if (!s || read_head(*s, fd) != 0)
        return -1;
    *out = {fd.dt, fd.sub};
    return 0;
}

int ZRDataTypeFD(ZRHANDLE h, ZRFD *fd) {
    int rc;
    if (!fd)
        return -1;
    if (injected("ZRDataTypeFD", &rc)) {
        fd->dt = -2;
        fd->sub = -2;
        return rc;
    }
    // Typing uses only the head bytes already in fd, with no reading, so head_len must not exceed
    // the array.
    if (!engine_of(h) || fd->head_len > sizeof fd->head)
        return -1;
    ZRDT t = classify(fd->head, fd->head_len);
    fd->dt = t.type;
    fd->sub = t.sub;
    return 0;
}

} // extern "C"
