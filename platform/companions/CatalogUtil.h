// libvesk_utilCatalog stand-in: the meta-inventory utility. It reads an
// object through its I/O plug-in and gives its data type (the scan engine's
// numbering) and its MD5, SHA-1, SHA-256 and path SHA-1 digests. Every call
// returns 0 or a non-zero error code; digests are lower-case hex.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "vesk_ioplugin.h"

#define CATALOG_KIND_MD5 0x1u
#define CATALOG_KIND_SHA1 0x2u
#define CATALOG_KIND_SHA256 0x4u
#define CATALOG_KIND_FILE_TYPE 0x100u

#define CATALOG_ERR_ARGUMENT 1
#define CATALOG_ERR_READ 2
#define CATALOG_ERR_NOT_QUERIED 3
#define CATALOG_ERR_BUFFER 4
#define CATALOG_ERR_TYPE 5

struct MetaUtilQueryOption_t {
    uint32_t kinds;
    uint32_t flag; // the target flag, or the caller's constant
    void *scan_result;
    const char *name; // object path; its SHA-1 is the path digest
    uint64_t size;
    uint64_t mtime_ns;
    uint32_t reserved[2];
};

struct MetaUtilUserData_t {
    vesk_ioplugin *ioplugin;
    void *engine_handle; // for the data type; may be NULL (a private engine is used)
};

class CatalogUtil {
  public:
    CatalogUtil() = default;
    ~CatalogUtil() = default;
    int SetQueryOption(const MetaUtilQueryOption_t *option);
    int SetPrivateUserData(const MetaUtilUserData_t *data);
    int QueryMeta();
    int GetFileType(int32_t *type, int32_t *subtype);
    int GetFileMD5String(char *buf, size_t size);
    int GetFileSHA1(unsigned char *buf, size_t size);
    int GetFilePathSHA1(unsigned char *buf, size_t size);
    int GetFileSHA1String(char *buf, size_t size);
    int GetFilePathSHA1String(char *buf, size_t size);
    int GetFileSHA256String(char *buf, size_t size);

  private:
    MetaUtilQueryOption_t option_{};
    MetaUtilUserData_t data_{};
    bool have_option_ = false, have_data_ = false, queried_ = false;
    std::string md5_, sha1_, path_sha1_, sha256_; // raw digests
    int32_t type_ = -2, subtype_ = -1;
};

// Test seam: the next count calls of op ("QueryMeta", "GetFileType",
// "GetFileSHA1String", ...) return code; count -1 keeps failing.
extern "C" void catalog_standin_fail(const char *op, int code, int count);
extern "C" void catalog_standin_reset(void);
