/*
 * Opens files read-only without blocking and checks the type on the descriptor, not the path, so
 * the file checked is the file read. The whole-file reader builds on that opener, and both carry
 * errno past close, which may overwrite it.
 */
#include "vesk_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int vesk_open_regular(const char *path, int flags, struct stat *st) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A FIFO opened without O_NONBLOCK waits for a writer for ever.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
    if (fd < 0)
        return -1;
    struct stat own;
    struct stat *s = st != nullptr ? st : &own;
    int err = fstat(fd, s) != 0 ? errno : (!S_ISREG(s->st_mode) ? EINVAL : 0);
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool vesk_read_regular(const char *path, size_t max, std::string &out) {
    out.clear();
    struct stat st;
    int fd = vesk_open_regular(path, 0, &st);
    if (fd < 0)
        return false;
    // Checked before the resize, so max also bounds the allocation.
    if ((unsigned long long)st.st_size > max) {
        close(fd);
        errno = EFBIG;
        return false;
    }
    out.resize((size_t)st.st_size);
    size_t got = 0;
    // One read may return less than asked; a file that shrank ends the loop early.
    while (got < out.size()) {
        ssize_t n = read(fd, &out[got], out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    int err = errno;
    close(fd);
    out.resize(got);
    errno = err;
    return true;
}
