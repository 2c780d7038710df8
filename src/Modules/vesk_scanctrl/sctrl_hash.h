/* File digests of a scan: the per-scan hash settings taken from the scan
 * configuration, and the MD5, SHA-1 (file and path) and SHA-256 digests read
 * through the scan's I/O plug-in by the meta-inventory utility. The digests
 * live in the scan result, which owns them. */
#ifndef SCTRL_HASH_H
#define SCTRL_HASH_H

#include <stdint.h>

#include "vesk_am_config.h"
#include "vesk_ioplugin.h"
#include "vesk_scan_result.h"

/* Hash kinds, for the wanted kinds (hash_config.hash_types) and the
 * calculated ones (hash_types_done). SHA-1 covers the file and the path. */
#define SCTRL_HASH_MD5 0x1u
#define SCTRL_HASH_SHA1 0x2u
#define SCTRL_HASH_SHA256 0x4u
#define SCTRL_HASH_ALL (SCTRL_HASH_MD5 | SCTRL_HASH_SHA1 | SCTRL_HASH_SHA256)

/* Switches in vesk_am_config.hash_flags. */
#define SCTRL_HASH_FLAG_ENABLED 0x80u
#define SCTRL_HASH_FLAG_MD5 0x40u
#define SCTRL_HASH_FLAG_SHA1 0x20u
#define SCTRL_HASH_FLAG_SHA256 0x10u

/* Size limit of hashed files, in MB: configured values outside
 * [MIN, MAX] fall back to the default. */
#define HASH_VALUE_FILE_MIN_SIZE_MB 64u
#define HASH_VALUE_FILE_MAX_SIZE_MB 512u
#define HASH_VALUE_FILE_DEFAULT_SIZE_MB 128u

/* Results of the calculations. */
#define SCTRL_HASH_OK 0
#define SCTRL_HASH_ERR_PARAM 1     /* null plug-in or scan result */
#define SCTRL_HASH_ERR_TOO_LARGE 2 /* target_size above the limit */
#define SCTRL_HASH_ERR_ALLOC 3     /* a digest field could not be allocated */
#define SCTRL_HASH_ERR_QUERY 4     /* the utility's query failed */
#define SCTRL_HASH_ERR_READ 5      /* reading a digest from the utility failed */

/* The utility's query option constant that goes with the translated kinds. */
#define SCTRL_HASH_QUERY_FLAG 3u

/* Fills hash_config from the configuration's switches and size limit; under
 * the FIPS mode flag MD5 is never wanted. A null argument changes nothing. */
void SctrlHashSetConfig(const vesk_am_config *config, vesk_scan_hash_config *hash_config);

/* The wanted kinds of result->hash_config. */
int SctrlCalculateFileHashes(vesk_ioplugin *ioplugin, vesk_scan_result *result);
/* SHA-1 only (file and path digests, text and binary). */
int SctrlCalculateFileSHA1Hash(vesk_ioplugin *ioplugin, vesk_scan_result *result);
/* The common worker: computes the requested kinds not yet in hash_types_done
 * through one utility object; results SCTRL_HASH_*. On a failure (3, 4, 5)
 * that had SHA-256 to compute, every digest field is released and the three
 * calculated bits are cleared; otherwise the fields stay allocated (zeroed
 * or partly filled) and hash_types_done keeps what succeeded before. */
int _SctrlCalculateFileHashes(vesk_ioplugin *ioplugin, vesk_scan_result *result, uint32_t kinds);

/* The utility's kind bits for hash kinds. */
uint32_t AMHashFlagToCatalogHashFlag(uint32_t kinds);

/* True when the result holds valid SHA-1 digests: bit SCTRL_HASH_SHA1 of
 * hash_types_done is set and both binary digests are there. The pointers
 * alone say nothing: a failed calculation leaves them zeroed. */
bool sctrl_hash_sha1_ready(const vesk_scan_result *result);

#endif
