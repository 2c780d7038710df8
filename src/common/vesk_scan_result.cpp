/*
 * Makes, deep-copies and frees scan results, and makes and frees scan requests. Small tables of
 * member addresses name the texts and digests a result owns, and the free and the copy both loop
 * over them. Duplication copies the whole struct first, detaches the lists and config_info,
 * replaces each owned pointer with a duplicate, redirects detected_sha1, then rebuilds the three
 * lists. A failure among the owned members gives up the copy, while a failure in a list leaves
 * that list shorter.
 */
#include "vesk_scan_result.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "vesk_log.h"
#include "vesk_records_alloc.h"
#include "vesk_scan_lists.h"

using namespace vesk::records;

namespace {

// The texts a result owns outside its lists and blocks: the free and the
// copy both walk this one list.
constexpr size_t kResultOwnedTexts = 13;

// Result and Text are const together, so one table serves both the target and the source. Adding
// an owned text means adding its address and raising kResultOwnedTexts; a count above the entries
// given would leave null pointers that the loops then dereference.
template <typename Result, typename Text>
std::array<Text *, kResultOwnedTexts> result_owned_texts(Result *r) {
    return {&r->target,          &r->spare_text,     &r->real_path,          &r->mime_type,
            &r->quarantine_info, &r->file_extension, &r->process_image_path, &r->container_id,
            &r->process_chain,   &r->file_md5,       &r->file_sha1,          &r->file_sha256,
            &r->path_sha1};
}
auto owned_texts(vesk_scan_result *r) {
    return result_owned_texts<vesk_scan_result, char *>(r);
}
auto owned_texts(const vesk_scan_result *r) {
    return result_owned_texts<const vesk_scan_result, char *const>(r);
}

// Binary digests of VESK_SHA1_LEN bytes: they may hold zero bytes, so they are copied by length
// and not as texts.
constexpr size_t kResultOwnedDigests = 3;
template <typename Result, typename Digest>
std::array<Digest *, kResultOwnedDigests> result_owned_digests(Result *r) {
    return {&r->object_sha1, &r->file_sha1_bin, &r->path_sha1_bin};
}
auto owned_digests(vesk_scan_result *r) {
    return result_owned_digests<vesk_scan_result, uint8_t *>(r);
}
auto owned_digests(const vesk_scan_result *r) {
    return result_owned_digests<const vesk_scan_result, uint8_t *const>(r);
}

template <typename Block, typename Text> std::array<Text *, 4> detection_texts(Block *d) {
    return {&d->name, &d->second_name, &d->kind_name, &d->detected_sha1};
}

// Frees a node without unlinking it, so a caller walking the list must read next beforehand.
void free_object_info(vesk_scan_object_info *o) {
    free(o->object_name);
    free(o->type_name);
    free(o->extension);
    free(o);
}

void free_error_info(vesk_scan_error_info *e) {
    free(e->text);
    free(e);
}

// The node owns its detected_sha1, unlike the result, whose field of that name is borrowed.
void free_virus_node(vesk_scan_virus_info *v) {
    free(v->inner_name);
    free(v->detected_sha1);
    free(v);
}

// Each copy helper leaves its target either complete or with every owned
// member it could not make set to NULL, so a plain free of it is exact.
bool copy_owned_members(vesk_scan_result *copy, const vesk_scan_result *src) {
    auto to = owned_texts(copy);
    auto from = owned_texts(src);
    // The target still holds the source's pointers from the struct copy. After the first failure
    // ok stays false and the rest are set to NULL, because freeing the partial copy would
    // otherwise free the source's members.
    bool ok = true;
    for (size_t i = 0; i < kResultOwnedTexts; i++) {
        *to[i] = ok ? dup_text(*from[i]) : nullptr;
        ok = ok && dup_ok(*from[i], *to[i]);
    }
    auto dto = owned_digests(copy);
    auto dfrom = owned_digests(src);
    for (size_t i = 0; i < kResultOwnedDigests; i++) {
        *dto[i] = ok ? static_cast<uint8_t *>(dup_bytes(*dfrom[i], VESK_SHA1_LEN)) : nullptr;
        ok = ok && dup_ok(*dfrom[i], *dto[i]);
    }
    for (int b = 0; b < VESK_DETECTION_BLOCKS; b++) {
        auto bto = detection_texts<vesk_scan_detection, char *>(&copy->detections[b]);
        auto bfrom = detection_texts<const vesk_scan_detection, char *const>(&src->detections[b]);
        for (size_t i = 0; i < bto.size(); i++) {
            *bto[i] = ok ? dup_text(*bfrom[i]) : nullptr;
            ok = ok && dup_ok(*bfrom[i], *bto[i]);
        }
    }
    return ok;
}

// The borrowed detected_sha1 usually points into one of the source's
// detection blocks: follow it into the copy's block, never keep the source's.
void repoint_detected_sha1(vesk_scan_result *copy, const vesk_scan_result *src) {
    // Cleared first, so a pointer that matches no block ends as NULL. The match is on the address,
    // not the characters, and needs the copy's blocks to be filled already.
    copy->detected_sha1 = nullptr;
    if (src->detected_sha1 == nullptr)
        return;
    for (int b = 0; b < VESK_DETECTION_BLOCKS; b++)
        if (src->detected_sha1 == src->detections[b].detected_sha1)
            copy->detected_sha1 = copy->detections[b].detected_sha1;
}

// Rebuilds one list in the source's order; a node that cannot be made ends
// the list there, with the nodes copied so far kept.
template <typename Node, typename CopyNode>
bool copy_list(const Node *from, Node *&head, Node *&tail, int32_t &count, CopyNode copy_node) {
    // head, tail and count must start empty. The raw struct copy brings the source's owned
    // pointers into the node, so copy_node must replace them all, and it frees the node itself
    // when it fails. vesk_list_append resets the copied next. If the second of three nodes fails,
    // the list ends with one node and count 1.
    for (; from != nullptr; from = from->next) {
        Node *node = znew<Node>();
        if (node == nullptr)
            return false;
        *node = *from;
        if (!copy_node(node, from))
            return false;
        vesk_list_append(head, tail, count, node);
    }
    return true;
}

void copy_lists(vesk_scan_result *copy, const vesk_scan_result *src) {
    copy_list(src->virus_info_head, copy->virus_info_head, copy->virus_info_tail,
              copy->nr_virus_info, [](vesk_scan_virus_info *node, const vesk_scan_virus_info *v) {
                  // The raw copy may have brought an unterminated name, so its last byte is forced
                  // to NUL.
                  node->name[sizeof node->name - 1] = '\0';
                  node->inner_name = dup_text(v->inner_name);
                  node->detected_sha1 = dup_text(v->detected_sha1);
                  // Both texts are duplicated before the check, so on failure each is the node's
                  // own or NULL and free_virus_node releases nothing of the source.
                  if (dup_ok(v->inner_name, node->inner_name) &&
                      dup_ok(v->detected_sha1, node->detected_sha1))
                      return true;
                  free_virus_node(node);
                  return false;
              });
    bool objects = copy_list(
        src->object_info_head, copy->object_info_head, copy->object_info_tail, copy->nr_object_info,
        [](vesk_scan_object_info *node, const vesk_scan_object_info *o) {
            node->object_name = dup_text(o->object_name);
            node->type_name = dup_text(o->type_name);
            node->extension = dup_text(o->extension);
            if (dup_ok(o->object_name, node->object_name) &&
                dup_ok(o->type_name, node->type_name) && dup_ok(o->extension, node->extension))
                return true;
            free_object_info(node);
            return false;
        });
    // Only logged: the result is still handed out, with the nodes made so far and a count that
    // matches them.
    if (!objects)
        VESK_LOG(3, "Failed to allocate memory");
    bool errors = copy_list(src->error_info_head, copy->error_info_head, copy->error_info_tail,
                            copy->nr_error_info,
                            [](vesk_scan_error_info *node, const vesk_scan_error_info *e) {
                                node->text = dup_text(e->text);
                                if (dup_ok(e->text, node->text))
                                    return true;
                                free_error_info(node);
                                return false;
                            });
    if (!errors)
        VESK_LOG(3, "Failed to allocate memory");
}

} // namespace

extern "C" {

vesk_scan_request *vesk_event_new_scan_request(void) {
    // Zeroed, so a request freed before it is filled has only NULL members to free.
    return znew<vesk_scan_request>();
}

void vesk_event_free_scan_request(vesk_scan_request *request) {
    if (request == nullptr)
        return;
    free(request->path);
    free(request->request_text1);
    free(request->real_path);
    if (request->ioplugin != nullptr) {
        if (request->ioplugin->Free != nullptr)
            request->ioplugin->Free(request->ioplugin);
        else
            free(request->ioplugin);
    }
    free(request->process_image_path);
    // When container_id has been moved into a result, it must be NULL here, or both would free it.
    free(request->container_id);
    free(request->request_text2);
    free(request->request_text3);
    free(request);
}

vesk_scan_result *vesk_event_new_scan_result(void) {
    return znew<vesk_scan_result>();
}

vesk_scan_result *vesk_event_free_top_virus_info(vesk_scan_result *result) {
    if (result == nullptr || result->virus_info_head == nullptr)
        return result;
    vesk_scan_virus_info *top = result->virus_info_head;
    // With one node left, tail points to it too and must be cleared, or the next append would
    // write into freed memory.
    if (top == result->virus_info_tail) {
        result->virus_info_head = nullptr;
        result->virus_info_tail = nullptr;
    } else {
        result->virus_info_head = top->next;
    }
    free_virus_node(top);
    result->nr_virus_info--;
    return result;
}

vesk_scan_result *vesk_event_free_virus_info(vesk_scan_result *result) {
    if (result == nullptr)
        return nullptr;
    while (result->virus_info_head != nullptr)
        vesk_event_free_top_virus_info(result);
    return result;
}

void vesk_event_free_scan_result(vesk_scan_result *result) {
    if (result == nullptr)
        return;
    vesk_event_free_virus_info(result);
    for (vesk_scan_object_info *o = result->object_info_head; o != nullptr;) {
        vesk_scan_object_info *next = o->next;
        free_object_info(o);
        o = next;
    }
    for (vesk_scan_error_info *e = result->error_info_head; e != nullptr;) {
        vesk_scan_error_info *next = e->next;
        free_error_info(e);
        e = next;
    }
    if (result->config_info != nullptr) {
        if (result->config_info_release != nullptr)
            result->config_info_release(result->config_info);
        else
            free(result->config_info);
    }
    for (char **text : owned_texts(result))
        free(*text);
    for (uint8_t **digest : owned_digests(result))
        free(*digest);
    for (vesk_scan_detection &block : result->detections)
        for (char **text : detection_texts<vesk_scan_detection, char *>(&block))
            free(*text);
    // detected_sha1, parent_layer_names, time_info and volume_resolver are borrowed.
    free(result);
}

// Returns NULL for a NULL source as well as on allocation failure; the caller frees the copy with
// vesk_event_free_scan_result.
vesk_scan_result *vesk_event_duplicate_scan_result(const vesk_scan_result *src) {
    if (src == nullptr)
        return nullptr;
    auto *copy = znew<vesk_scan_result>();
    if (copy == nullptr) {
        VESK_LOG(3, "[AM_Event] Scan result failed to allocate.");
        return nullptr;
    }
    *copy = *src;
    // config_info is not duplicated; keeping the pointer would have both results release it.
    copy->config_info = nullptr;
    copy->config_info_release = nullptr;
    // Must come before copy_owned_members: when that fails, the free walks these lists and would
    // otherwise release the source's nodes. copy_lists also appends to what it finds here.
    copy->virus_info_head = copy->virus_info_tail = nullptr;
    copy->object_info_head = copy->object_info_tail = nullptr;
    copy->error_info_head = copy->error_info_tail = nullptr;
    copy->nr_virus_info = copy->nr_object_info = copy->nr_error_info = 0;
    // Fixed texts end inside their fields whatever the source held.
    copy->vm_uuid[sizeof copy->vm_uuid - 1] = '\0';
    copy->volume_name[sizeof copy->volume_name - 1] = '\0';
    copy->engine_version[sizeof copy->engine_version - 1] = '\0';
    copy->pattern_version[sizeof copy->pattern_version - 1] = '\0';
    if (!copy_owned_members(copy, src)) {
        VESK_LOG(3, "[AM_Event] Scan result failed to allocate.");
        copy->detected_sha1 = nullptr;
        vesk_event_free_scan_result(copy);
        return nullptr;
    }
    repoint_detected_sha1(copy, src);
    copy_lists(copy, src);
    // Borrowed members such as parent_layer_names and time_info still point to what the source
    // uses, so that must outlive the copy's use of them.
    return copy;
}

} // extern "C"
