// Behaviour objects: allocation, release, dumps and tag-chain copies.
#include "vesk_object.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "vesk_buffer.h"
#include "vesk_log.h"

namespace {

// Every dump line in this file goes out at this level. VESK_LOG tests bit 7 (1 << 7 = 128) of
// vesk_log_mask, so the default mask 31, which holds bits 0 to 4, prints no dumps until the host
// turns that bit on.
constexpr int kDumpLevel = 7;

// Producers may leave any text out; a dump prints it as empty.
const char *text(const char *s) {
    return s != nullptr ? s : "";
}

// Shared by all the allocators here. calloc leaves every pointer NULL, so the matching free can
// run on a record that was only partly filled. No constructor runs, so T has to stay a plain
// struct with a version member.
template <typename T> T *alloc_record(uint32_t version) {
    T *record = static_cast<T *>(calloc(1, sizeof(T)));
    if (record != nullptr)
        record->version = version;
    return record;
}

// Upper-case hexadecimal of a present digest, empty for an absent one.
struct DigestText {
    // Two characters for each byte plus the NUL, sized for the longest digest: SHA-256 needs 65
    // chars, while MD5 fills 32 characters and SHA-1 fills 40. The zero initialiser is what makes
    // an absent digest read as an empty string.
    char hex[2 * VESK_OBJECT_SHA256_LEN + 1] = {};
    // A digest carries no length of its own, so n has to match the number of bytes behind the
    // pointer.
    DigestText(const uint8_t *digest, size_t n) {
        if (digest != nullptr)
            hash_binary_to_string(digest, hex, n, 0);
    }
};

// Releases one link and its texts but not what next points to, so the caller must read next before
// this call.
void free_tag_links(vesk_object_tag *tag) {
    free(tag->evtName);
    free(tag->provider);
    free(tag->cves);
    free(tag->mitreTactics);
    free(tag->mitreTechniques);
    free(tag->extraData);
    free(tag->behaviorType);
    free(tag);
}

// strdup must not be given NULL, so an absent text stays absent. A NULL result can also mean that
// memory ran out; clone_link stores both cases alike.
char *dup_text(const char *s) {
    return s != nullptr ? strdup(s) : nullptr;
}

// One link without its chain; NULL only when the link itself is not had.
vesk_object_tag *clone_link(const vesk_object_tag *from) {
    // next is not copied below and stays NULL from the zeroed allocation, so a fresh link is
    // already a complete chain of one that VESKObjectTagFree can release.
    vesk_object_tag *to = VESKObjectTagAlloc();
    if (to == nullptr)
        return nullptr;
    to->evtID = from->evtID;
    to->action = from->action;
    to->rating = from->rating;
    to->evtName = dup_text(from->evtName);
    to->provider = dup_text(from->provider);
    to->cves = dup_text(from->cves);
    to->mitreTactics = dup_text(from->mitreTactics);
    to->mitreTechniques = dup_text(from->mitreTechniques);
    to->extraData = dup_text(from->extraData);
    to->behaviorType = dup_text(from->behaviorType);
    return to;
}

} // namespace

extern "C" {

vesk_object_file_t *VESKObjectFileAlloc(void) {
    return alloc_record<vesk_object_file_t>(VESK_OBJECT_VERSION);
}

// Texts and digests all go to free(), so a producer has to store heap copies, not literals or
// borrowed pointers. Unset members need no test because free(NULL) does nothing.
void VESKObjectFileFree(vesk_object_file_t *file) {
    if (file == nullptr)
        return;
    free(file->path);
    free(file->username);
    free(file->groupname);
    free(file->md5);
    free(file->sha1);
    free(file->sha256);
    free(file);
}

vesk_object_file_t *VESKObjectFileDump(vesk_object_file_t *file) {
    // The level is tested up front because the digest conversions below are plain code that would
    // otherwise run with nothing to print.
    if (file == nullptr || !VESK_LOG_ON(kDumpLevel))
        return file;
    VESK_LOG(kDumpLevel,
             "[FILEOBJ] version=%d, size=%" PRIu64 ", flags=0x%.08x, uid=%d, gid=%d, "
             "username=%s, groupname=%s, ctime=%" PRIu64 ", mtime=%" PRIu64 ", path=%s",
             (int)file->version, file->size, file->flags, file->uid, file->gid,
             text(file->username), text(file->groupname), file->ctime, file->mtime,
             text(file->path));
    DigestText md5(file->md5, VESK_OBJECT_MD5_LEN);
    DigestText sha1(file->sha1, VESK_OBJECT_SHA1_LEN);
    DigestText sha256(file->sha256, VESK_OBJECT_SHA256_LEN);
    VESK_LOG(kDumpLevel, "[FILEOBJ] md5=%s, sha1=%s, sha256=%s", md5.hex, sha1.hex, sha256.hex);
    return file;
}

vesk_object_process_t *VESKObjectProcessAlloc(void) {
    return alloc_record<vesk_object_process_t>(VESK_OBJECT_VERSION);
}

// name is an array inside the record and goes with it. The image file is a record with members of
// its own, so it needs VESKObjectFileFree; a bare free() would lose its texts and digests.
void VESKObjectProcessFree(vesk_object_process_t *process) {
    if (process == nullptr)
        return;
    free(process->cid);
    free(process->cmdline);
    free(process->rusername);
    free(process->rgroupname);
    free(process->eusername);
    free(process->egroupname);
    VESKObjectFileFree(process->file);
    free(process);
}

vesk_object_process_t *VESKObjectProcessDump(vesk_object_process_t *process) {
    if (process == nullptr || !VESK_LOG_ON(kDumpLevel))
        return process;
    // The precision in %.16s bounds the read of name. With a plain %s, a name of 16 characters
    // would be read on into the members behind it.
    VESK_LOG(kDumpLevel,
             "[PROCOBJ] version=%d, pid=%d, tid=%d, ppid=%d, sid=%d, name=%.16s, "
             "cmdline=\"%s\", cid=%s",
             (int)process->version, process->pid, process->tid, process->ppid, process->sid,
             process->name, text(process->cmdline), text(process->cid));
    VESK_LOG(kDumpLevel,
             "[PROCOBJ] ctime=%" PRIu64 ", mtime=%" PRIu64 ", ruid=%d, rgid=%d, rusername=%s, "
             "rgroupname=%s, euid=%d, egid=%d, eusername=%s, egroupname=%s",
             process->ctime, process->mtime, process->ruid, process->rgid, text(process->rusername),
             text(process->rgroupname), process->euid, process->egid, text(process->eusername),
             text(process->egroupname));
    VESK_LOG(kDumpLevel, "[PROCOBJ] Dump process image file start");
    VESKObjectFileDump(process->file);
    VESK_LOG(kDumpLevel, "[PROCOBJ] Dump process image file end");
    return process;
}

vesk_object_netconn_t *VESKObjectNetConnAlloc(void) {
    return alloc_record<vesk_object_netconn_t>(VESK_OBJECT_VERSION);
}

void VESKObjectNetConnFree(vesk_object_netconn_t *conn) {
    if (conn == nullptr)
        return;
    free(conn->localAddr);
    free(conn->remoteAddr);
    free(conn);
}

vesk_object_netconn_t *VESKObjectNetConnDump(vesk_object_netconn_t *conn) {
    // No level test is needed for a single line: VESK_LOG checks the mask itself before it
    // evaluates its arguments.
    if (conn == nullptr)
        return conn;
    VESK_LOG(kDumpLevel,
             "[NetConnObj] version=%d, family=%d, protocol=%d, localPort=%d, remotePort=%d, "
             "localAddr=%s, remoteAddr=%s",
             (int)conn->version, conn->family, conn->protocol, conn->localPort, conn->remotePort,
             text(conn->localAddr), text(conn->remoteAddr));
    return conn;
}

vesk_object_dnsquery_t *VESKObjectDNSQueryAlloc(void) {
    return alloc_record<vesk_object_dnsquery_t>(VESK_OBJECT_VERSION);
}

void VESKObjectDNSQueryFree(vesk_object_dnsquery_t *query) {
    if (query == nullptr)
        return;
    free(query->queryPath);
    free(query);
}

vesk_object_dnsquery_t *VESKObjectDNSQueryDump(vesk_object_dnsquery_t *query) {
    if (query == nullptr)
        return query;
    VESK_LOG(kDumpLevel, "[DNSQueryObj] version=%d, queryPath=%s", (int)query->version,
             text(query->queryPath));
    return query;
}

vesk_object_memory_t *VESKObjectMemoryAlloc(void) {
    return alloc_record<vesk_object_memory_t>(VESK_OBJECT_VERSION);
}

void VESKObjectMemoryFree(vesk_object_memory_t *memory) {
    if (memory == nullptr)
        return;
    // Only the file record is owned. start and end merely describe a region, which stays
    // untouched.
    VESKObjectFileFree(memory->file);
    free(memory);
}

vesk_object_memory_t *VESKObjectMemoryDump(vesk_object_memory_t *memory) {
    if (memory == nullptr || !VESK_LOG_ON(kDumpLevel))
        return memory;
    // Addresses are 64-bit: the same text as "0x%08x" below 2^32, whole above.
    VESK_LOG(kDumpLevel,
             "[MemObject] version=%d, start=0x%08" PRIx64 ", end=0x%08" PRIx64
             ", flags=0x%08" PRIx64 ", type=%u, mode=%u",
             (int)memory->version, memory->start, memory->end, memory->flags, memory->type,
             memory->mode);
    VESK_LOG(kDumpLevel, "[MemObject] dump memory file object start");
    VESKObjectFileDump(memory->file);
    VESK_LOG(kDumpLevel, "[MemObject] dump memory file object end");
    return memory;
}

vesk_object_apicall_t *VESKObjectAPICallAlloc(void) {
    return alloc_record<vesk_object_apicall_t>(VESK_OBJECT_VERSION);
}

void VESKObjectAPICallFree(vesk_object_apicall_t *call) {
    if (call == nullptr)
        return;
    free(call->apiName);
    free(call->rv);
    // All six slots are visited rather than stopping at the first NULL, since a gap may stand
    // before a used slot.
    for (char *arg : call->args)
        free(arg);
    free(call);
}

vesk_object_apicall_t *VESKObjectAPICallDump(vesk_object_apicall_t *call) {
    if (call == nullptr || !VESK_LOG_ON(kDumpLevel))
        return call;
    VESK_LOG(kDumpLevel,
             "[APICallObject] version=%d, apiType=%d, apiId=%d, hookNum=%d, apiName=%s, rv=%s",
             (int)call->version, call->apiType, call->apiId, call->hookNum, text(call->apiName),
             text(call->rv));
    // The slot number is printed so that gaps stay visible: with only slots 0 and 2 set, the lines
    // read args[0] and args[2].
    for (int i = 0; i < VESK_OBJECT_APICALL_ARGS; ++i)
        if (call->args[i] != nullptr)
            VESK_LOG(kDumpLevel, "[APICallObject] args[%d]=%s", i, call->args[i]);
    return call;
}

vesk_object_tag *VESKObjectTagAlloc(void) {
    return alloc_record<vesk_object_tag>(VESK_OBJECT_TAG_VERSION);
}

// Link by link: a producer's chain may be long enough to exhaust the stack
// of a recursive free.
void VESKObjectTagFree(vesk_object_tag *tag) {
    // next is saved before its link is released. The chain must end in NULL and share no link with
    // another chain, or a link would be freed twice.
    while (tag != nullptr) {
        vesk_object_tag *next = tag->next;
        free_tag_links(tag);
        tag = next;
    }
}

vesk_object_tag *VESKObjectTagDump(vesk_object_tag *tag) {
    if (tag == nullptr || !VESK_LOG_ON(kDumpLevel))
        return nullptr;
    VESK_LOG(kDumpLevel, "[TagObject] Dump tag object start");
    int i = 0;
    for (const vesk_object_tag *t = tag; t != nullptr; t = t->next, ++i)
        VESK_LOG(kDumpLevel,
                 "[TagObj-%d] version=%d, evtID=%u, evtName=%s, provider=%s, cves=%s, "
                 "mitreTactics=%s, mitreTechniques=%s, extraData=%s, behaviorType=%s, "
                 "action=%u, rating=%u",
                 i, (int)t->version, t->evtID, text(t->evtName), text(t->provider), text(t->cves),
                 text(t->mitreTactics), text(t->mitreTechniques), text(t->extraData),
                 text(t->behaviorType), t->action, t->rating);
    VESK_LOG(kDumpLevel, "[TagObject] Dump tag object end");
    return nullptr;
}

// Iterative for the same reason as the free. A link that cannot be had
// ends the copy's chain there.
vesk_object_tag *VESKObjectTagClone(const vesk_object_tag *tag) {
    if (tag == nullptr)
        return nullptr;
    vesk_object_tag *head = clone_link(tag);
    vesk_object_tag *tail = head;
    // The tail test ends the copy at the first link that fails. If the third of five fails, the
    // caller still gets a non-NULL head with two links, so a caller that needs the whole chain has
    // to compare lengths, as VESKObjectTagArrayClone does.
    for (const vesk_object_tag *t = tag->next; tail != nullptr && t != nullptr; t = t->next) {
        tail->next = clone_link(t);
        tail = tail->next;
    }
    return head;
}

// With two elements A->B and C->D the result is A'->C'->D': B is left out, because only the last
// element contributes the links behind its first one. The source chains are not changed.
vesk_object_tag *VESKObjectTagArrayClone(vesk_object_tag *const *tags, int count) {
    if (tags == nullptr || count <= 0)
        return nullptr;
    vesk_object_tag *head = nullptr;
    // link is the address of the slot that takes the next copy: head at first, then the next
    // member of the newest link. This way the first element needs no special case.
    vesk_object_tag **link = &head;
    vesk_object_tag *last = nullptr;
    for (int i = 0; i < count; ++i) {
        // On failure the copies made so far form a chain ending in NULL, so one call releases
        // them. For i = 0 head is still NULL, which the free accepts.
        if (tags[i] == nullptr || (last = clone_link(tags[i])) == nullptr) {
            VESKObjectTagFree(head);
            return nullptr;
        }
        *link = last;
        link = &last->next;
    }
    // The loop has passed, so count is at least 1 and this element is not NULL; last is the copy
    // of its first link.
    const vesk_object_tag *rest = tags[count - 1]->next;
    if (rest != nullptr) {
        last->next = VESKObjectTagClone(rest);
        // Nothing half-copied: the rest must come whole or not at all.
        size_t want = 0, got = 0;
        for (const vesk_object_tag *t = rest; t != nullptr; t = t->next)
            ++want;
        for (const vesk_object_tag *t = last->next; t != nullptr; t = t->next)
            ++got;
        // VESKObjectTagClone may return a shortened chain without saying so, and only the lengths
        // reveal it. If rest has 3 links and the copy stopped after 2, want is 3 and got is 2, and
        // the whole result is dropped.
        if (got != want) {
            VESKObjectTagFree(head);
            return nullptr;
        }
    }
    return head;
}

} // extern "C"
