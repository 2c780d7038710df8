/* Opening the files the daemon and its managers read: without blocking on a
 * FIFO or a device, and only when the path names a regular file. */
#ifndef VESK_FILE_H
#define VESK_FILE_H

#include <sys/stat.h>

#include "vesk_defs.h"

VESK_C_BEGIN

/* Opens path read-only with O_NONBLOCK (plus flags, e.g. O_NOFOLLOW) and
 * checks with fstat that it is a regular file. The descriptor, or -1 with
 * errno set; a path that is not a regular file gives EINVAL and is closed
 * again. st, when not NULL, receives the file's status. */
VESK_EXPORT int vesk_open_regular(const char *path, int flags, struct stat *st);

VESK_C_END

#ifdef __cplusplus
#include <string>

/* Reads a whole regular file of at most max bytes into out. false with errno
 * set (EINVAL: not a regular file, EFBIG: larger than max). */
VESK_EXPORT bool vesk_read_regular(const char *path, size_t max, std::string &out);
#endif

#endif
