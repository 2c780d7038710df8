/* Frames of the agent's sockets: the 68-byte request header of the command
 * socket (the same layout heads each event sent to the agent) and the 12-byte
 * reply header. Host byte order: the peer is a local process. */
#ifndef KVAM_IPC_HDR_H
#define KVAM_IPC_HDR_H

#include <stddef.h>
#include <stdint.h>

#define KVAM_VM_ID_LEN 48
#define KVAM_IS_GLOBAL_FLAG 0x80000000u

typedef char KvAm_VmId[KVAM_VM_ID_LEN];

typedef struct KvAmRqHdr {
    uint32_t version; /* not interpreted */
    uint32_t seq;     /* echoed in the reply */
    int32_t code;
    KvAm_VmId vm_id; /* NUL-terminated, at most 47 characters */
    uint32_t data_len;
    uint32_t flags; /* bit 31: is_global; not read by the server */
} KvAmRqHdr;

typedef KvAmRqHdr KvAmEvtHdr;

typedef struct KvAmRspHdr {
    uint32_t seq;
    int32_t result;
    uint32_t data_len; /* body bytes follow only when result is 0 */
} KvAmRspHdr;

#ifdef __cplusplus
static_assert(offsetof(KvAmRqHdr, version) == 0, "request version");
static_assert(offsetof(KvAmRqHdr, seq) == 4, "request seq");
static_assert(offsetof(KvAmRqHdr, code) == 8, "request code");
static_assert(offsetof(KvAmRqHdr, vm_id) == 12, "request vm_id");
static_assert(offsetof(KvAmRqHdr, data_len) == 60, "request data_len");
static_assert(offsetof(KvAmRqHdr, flags) == 64, "request flags");
static_assert(sizeof(KvAmRqHdr) == 68, "request header size");
static_assert(sizeof(KvAmEvtHdr) == 68, "event header size");
static_assert(offsetof(KvAmRspHdr, seq) == 0, "reply seq");
static_assert(offsetof(KvAmRspHdr, result) == 4, "reply result");
static_assert(offsetof(KvAmRspHdr, data_len) == 8, "reply data_len");
static_assert(sizeof(KvAmRspHdr) == 12, "reply header size");
#endif

#endif
