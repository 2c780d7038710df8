// Scan request and scan result records: release, deep copy and the
// detection list helpers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records_log_capture.h"
#include "vesk_records_alloc.h"
#include "vesk_scan_lists.h"
#include "vesk_scan_result.h"

namespace {

// Checks how scan requests and scan results release what they own, and that a duplicated result
// can outlive its source. full_result assembles a result with the help of add_virus, add_object
// and add_error; the duplicate tests copy a result, compare fields and free both. Two global
// counters record callbacks, g_plugin_frees for the plug-in and g_config_releases for the
// configuration info, and a test zeroes its counter before the calls it counts. The failure test
// repeats the copy with a growing allocation budget and reads the log through MaskedLogCapture.
int g_plugin_frees = 0;

// Releases the context and the record itself, so a request that called Free and then freed the
// plug-in again would cause a double free besides the wrong count.
void counting_free(vesk_ioplugin *record) {
    g_plugin_frees++;
    free(record->context);
    free(record);
}

// The context exists only when there is a Free callback to release it. Without one the request's
// destructor has just the bare record to free, and a context would be left over as a leak.
vesk_ioplugin *fake_plugin(vesk_io_free_fn free_op) {
    auto *p = static_cast<vesk_ioplugin *>(calloc(1, sizeof(vesk_ioplugin)));
    p->size = VESK_IOPLUGIN_SIZE;
    p->context = free_op ? malloc(16) : nullptr;
    p->Free = free_op;
    return p;
}

TEST(ScanRequestRecord, FreeReleasesThePluginOnceAndNeverTheConfig) {
    struct Row {
        const char *name;
        vesk_io_free_fn free_op;
        int frees;
    };
    const Row rows[] = {{"plug-in with its own Free", counting_free, 1},
                        {"plug-in without Free", nullptr, 0}};
    for (const Row &row : rows) {
        g_plugin_frees = 0;
        vesk_am_config *config = vesk_event_new_am_config();
        vesk_scan_request *r = vesk_event_new_scan_request();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->ioplugin, nullptr);
        EXPECT_EQ(r->size, 0u);
        // The request takes over the plug-in, while config on the next line is only lent to it and
        // is freed by the test.
        r->ioplugin = fake_plugin(row.free_op);
        r->config = config;
        char **texts[] = {&r->path,         &r->request_text1,      &r->real_path,
                          &r->container_id, &r->process_image_path, &r->request_text2,
                          &r->request_text3};
        // Each field gets its own heap copy, so a text the destructor forgets shows as a leak and
        // one it frees twice as a double free.
        for (char **t : texts)
            *t = strdup("/data/file");
        vesk_event_free_scan_request(r);
        EXPECT_EQ(g_plugin_frees, row.frees) << row.name;
        // The test never sets this field, so 5 is the value vesk_event_new_am_config gave it.
        // Reading it after the request is gone also touches freed memory if the destructor
        // released the configuration.
        EXPECT_EQ(config->scanlayer_msg, 5) << row.name; // still alive and untouched
        vesk_event_free_am_config(config);
    }
    vesk_event_free_scan_request(nullptr);
}

std::string hex40(char fill) {
    return std::string(VESK_SHA1_HEX_LEN, fill);
}

// Fills the whole binary digest with one byte value, so digests made with different values can't
// be confused. The caller, or the record it is stored in, owns the buffer.
uint8_t *digest(uint8_t fill) {
    auto *d = static_cast<uint8_t *>(malloc(VESK_SHA1_LEN));
    memset(d, fill, VESK_SHA1_LEN);
    return d;
}

int g_config_releases = 0;
void release_config_info(void *info) {
    g_config_releases++;
    free(info);
}

// A NULL inner or sha1 leaves that field NULL, which gives the copy code absent texts to handle.
// vesk_list_append keeps head, tail and count in step, so nodes should not be linked in by hand.
void add_virus(vesk_scan_result *r, const char *name, const char *inner, const char *sha1) {
    auto *v = static_cast<vesk_scan_virus_info *>(calloc(1, sizeof(vesk_scan_virus_info)));
    snprintf(v->name, sizeof v->name, "%s", name);
    v->inner_name = inner ? strdup(inner) : nullptr;
    v->detected_sha1 = sha1 ? strdup(sha1) : nullptr;
    v->result_code = 2;
    vesk_list_append(r->virus_info_head, r->virus_info_tail, r->nr_virus_info, v);
}

void add_object(vesk_scan_result *r, const char *name) {
    auto *o = static_cast<vesk_scan_object_info *>(calloc(1, sizeof(vesk_scan_object_info)));
    o->object_name = strdup(name);
    o->type_name = strdup("application/zip");
    o->extension = nullptr;
    vesk_list_append(r->object_info_head, r->object_info_tail, r->nr_object_info, o);
}

void add_error(vesk_scan_result *r, const char *text, int code) {
    auto *e = static_cast<vesk_scan_error_info *>(calloc(1, sizeof(vesk_scan_error_info)));
    e->text = text ? strdup(text) : nullptr;
    e->error_code = code;
    vesk_list_append(r->error_info_head, r->error_info_tail, r->nr_error_info, e);
}

// A result with every owned part filled, as scan control leaves it after a
// scan with detections.
vesk_scan_result *full_result() {
    vesk_scan_result *r = vesk_event_new_scan_result();
    memset(r->vm_uuid, 'v', sizeof r->vm_uuid); // not terminated: the copy must end it
    r->scan_id = 0x1234;
    r->result_code = VESK_RESULT_DETECTION;
    r->target_size = 5000000000ull;
    char **texts[] = {
        &r->target,          &r->spare_text,     &r->real_path,          &r->mime_type,
        &r->quarantine_info, &r->file_extension, &r->process_image_path, &r->container_id,
        &r->process_chain,   &r->file_md5,       &r->file_sha1,          &r->file_sha256,
        &r->path_sha1};
    for (char **t : texts)
        *t = strdup("owned text");
    // Three different fill values, so a copy that mixed up the digest fields would fail the
    // comparison of path_sha1_bin.
    r->object_sha1 = digest(0x11);
    r->file_sha1_bin = digest(0x22);
    r->path_sha1_bin = digest(0x33);
    const char *kinds[] = {"UDF_DETECTION", "CDF_DETECTION", "GLOBAL"};
    for (int b = 0; b < VESK_DETECTION_BLOCKS; b++) {
        r->detections[b].name = strdup("Block.Name");
        r->detections[b].second_name = strdup("Second");
        r->detections[b].kind_name = strdup(kinds[b]);
        // The fill letter follows the index: block 0 gets forty 'A', block 1 forty 'B', block 2
        // forty 'C'. The duplicate test later expects 'B' through detected_sha1, which is the text
        // of the CDF block.
        r->detections[b].detected_sha1 = strdup(hex40(static_cast<char>('A' + b)).c_str());
        r->detections[b].level = -1;
    }
    // Points at the text owned by the block and must not be freed by itself. A duplicate can't
    // just keep this pointer, because it would dangle once the source is released.
    r->detected_sha1 = r->detections[VESK_DETECTION_CDF].detected_sha1; // borrowed
    add_virus(r, "Eicar_test_1", "inner1", hex40('B').c_str());
    // An entry without optional texts, placed between two complete ones, checks that the copy
    // carries on after NULL fields and keeps the order.
    add_virus(r, "Second_det", nullptr, nullptr);
    add_virus(r, "Third_det", "inner3", hex40('C').c_str());
    add_object(r, "(a.zip)");
    add_object(r, "(b.txt)");
    add_error(r, "read failed", -1);
    r->config_info = malloc(8);
    r->config_info_release = release_config_info;
    // Static storage, because the result keeps these pointers after the function returns. The
    // layer names are borrowed, so neither the source nor a copy may free them.
    static char layer0[] = "outer.zip";
    static char *layers[] = {layer0};
    r->parent_layer_names = layers;
    r->parent_layer_count = 1;
    return r;
}

// Follows next until NULL, independent of the stored count and tail, so both can be checked
// against what is really linked.
template <typename Node> std::vector<const Node *> nodes(const Node *head) {
    std::vector<const Node *> out;
    for (; head; head = head->next)
        out.push_back(head);
    return out;
}

enum class FreeOrder { CopyFirst, SourceFirst };
class ScanResultDuplicate : public ::testing::TestWithParam<FreeOrder> {};

// Runs once for each release order. Whichever record goes first, the other must still be complete,
// which fails if an owned pointer is shared.
TEST_P(ScanResultDuplicate, SharesNothingOwnedWithItsSource) {
    g_config_releases = 0;
    vesk_scan_result *src = full_result();
    vesk_scan_result *copy = vesk_event_duplicate_scan_result(src);
    ASSERT_NE(copy, nullptr);

    // The configuration info is not duplicated. The copy gets neither the pointer nor the
    // callback, otherwise both records would release the same block.
    EXPECT_EQ(copy->config_info, nullptr);
    EXPECT_EQ(copy->config_info_release, nullptr);
    EXPECT_EQ(copy->scan_id, 0x1234u);
    EXPECT_EQ(copy->target_size, 5000000000ull);
    // The source field was filled to its last byte with no terminator. The copy gives up that last
    // byte for the terminator, leaving 47 characters.
    EXPECT_EQ(strlen(copy->vm_uuid), 47u);
    EXPECT_STREQ(copy->target, "owned text");
    EXPECT_NE(copy->target, src->target);
    EXPECT_NE(copy->process_chain, src->process_chain);
    EXPECT_EQ(copy->parent_layer_names, src->parent_layer_names); // borrowed stays shared
    // The memcmp below would read through a NULL pointer if a digest were missing, so the test
    // stops here in that case.
    for (uint8_t *const *d : {&copy->object_sha1, &copy->file_sha1_bin, &copy->path_sha1_bin})
        ASSERT_NE(*d, nullptr);
    EXPECT_NE(copy->file_sha1_bin, src->file_sha1_bin);
    EXPECT_EQ(memcmp(copy->path_sha1_bin, src->path_sha1_bin, VESK_SHA1_LEN), 0);
    for (int b = 0; b < VESK_DETECTION_BLOCKS; b++) {
        EXPECT_STREQ(copy->detections[b].kind_name, src->detections[b].kind_name);
        EXPECT_NE(copy->detections[b].detected_sha1, src->detections[b].detected_sha1);
        EXPECT_EQ(strlen(copy->detections[b].detected_sha1), 40u);
    }
    // The borrowed digest text follows into the copy's own block.
    EXPECT_EQ(copy->detected_sha1, copy->detections[VESK_DETECTION_CDF].detected_sha1);

    auto viruses = nodes(copy->virus_info_head);
    ASSERT_EQ(viruses.size(), 3u);
    EXPECT_EQ(copy->nr_virus_info, 3);
    // The tail has to be the copy's own last node; a tail taken over from the source would make a
    // later append write into the other list.
    EXPECT_EQ(copy->virus_info_tail, viruses.back());
    EXPECT_STREQ(viruses[0]->name, "Eicar_test_1");
    EXPECT_STREQ(viruses[1]->name, "Second_det");
    EXPECT_STREQ(viruses[2]->name, "Third_det");
    // With a std::string on one side this compares the characters, whereas the next line compares
    // two addresses.
    EXPECT_EQ(viruses[0]->detected_sha1, hex40('B'));
    EXPECT_NE(viruses[0]->detected_sha1, src->virus_info_head->detected_sha1);
    EXPECT_EQ(viruses[1]->inner_name, nullptr);
    auto objects = nodes(copy->object_info_head);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(copy->nr_object_info, 2);
    EXPECT_EQ(copy->object_info_tail, objects.back());
    EXPECT_STREQ(objects[1]->object_name, "(b.txt)");
    EXPECT_NE(objects[0]->type_name, src->object_info_head->type_name);
    auto errors = nodes(copy->error_info_head);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(copy->error_info_tail, errors.back());
    EXPECT_EQ(errors[0]->error_code, -1);

    if (GetParam() == FreeOrder::SourceFirst) {
        vesk_event_free_scan_result(src);
        // Follows the borrowed pointer after the source is gone, so it must lead into the copy's
        // own CDF block.
        EXPECT_EQ(copy->detected_sha1, hex40('B')); // still readable
        vesk_event_free_scan_result(copy);
    } else {
        vesk_event_free_scan_result(copy);
        vesk_event_free_scan_result(src);
    }
    EXPECT_EQ(g_config_releases, 1); // only the source held the configuration
}

// The lambda turns the parameter into a readable suffix for the test name, where only letters,
// digits and underscores are suitable.
INSTANTIATE_TEST_SUITE_P(BothOrders, ScanResultDuplicate,
                         ::testing::Values(FreeOrder::CopyFirst, FreeOrder::SourceFirst),
                         [](const auto &info) {
                             return info.param == FreeOrder::CopyFirst ? "CopyFirst"
                                                                       : "SourceFirst";
                         });

TEST(ScanResultDuplicateFailure, EveryFailedAllocationFreesOnlyWhatTheCopyMade) {
    vesk_scan_result *src = full_result();
    // record + 13 texts + 3 digests + 12 block texts: after that a copy exists,
    // possibly with shortened lists.
    const int before_lists = 1 + 13 + 3 + 12;
    // The first 29 allocations decide whether there is a copy at all. The source's lists add 6
    // nodes and 9 texts, 15 allocations at one each, so 20 extra steps go through failures in the
    // lists and on to complete copies.
    for (int k = 0; k <= before_lists + 20; k++) {
        // Created anew in each round, so a message from an earlier k can't satisfy the check for
        // this one.
        MaskedLogCapture log(255);
        vesk_records_fail_alloc_after(k);
        vesk_scan_result *copy = vesk_event_duplicate_scan_result(src);
        // Reset before the checks, which allocate too: nodes() builds vectors, and the next round
        // must start from normal allocation.
        vesk_records_fail_alloc_after(-1);
        EXPECT_EQ(copy == nullptr, k < before_lists) << k;
        if (copy == nullptr) {
            EXPECT_TRUE(log.contains("[AM_Event] Scan result failed to allocate.")) << k;
            continue;
        }
        // A shortened list is acceptable only if its count was shortened with it; code that trusts
        // the count would otherwise run past the last node.
        EXPECT_EQ(static_cast<size_t>(copy->nr_virus_info), nodes(copy->virus_info_head).size());
        EXPECT_EQ(static_cast<size_t>(copy->nr_object_info), nodes(copy->object_info_head).size());
        EXPECT_EQ(static_cast<size_t>(copy->nr_error_info), nodes(copy->error_info_head).size());
        // back() on an empty vector is undefined, so the tail is compared only when there is a
        // node.
        if (copy->virus_info_head) {
            EXPECT_EQ(copy->virus_info_tail, nodes(copy->virus_info_head).back());
        }
        // The source has two objects and one error, so a smaller count means that a node was
        // dropped, and this must leave a message in the log.
        if (copy->nr_object_info < 2 || copy->nr_error_info < 1) {
            EXPECT_TRUE(log.contains("Failed to allocate memory")) << k;
        }
        vesk_event_free_scan_result(copy);
    }
    vesk_event_free_scan_result(src);
}

TEST(ScanResultDuplicate, FixedTextsEndInsideTheirFields) {
    vesk_scan_result *src = vesk_event_new_scan_result();
    // Adds one node with an empty name, just to have a name field that can be overwritten below.
    add_virus(src, "", nullptr, nullptr);
    // Fields a careless writer filled to the last byte.
    const struct {
        const char *name;
        size_t offset;
        size_t size;
    } rows[] = {
        {"vm_uuid", offsetof(vesk_scan_result, vm_uuid), sizeof src->vm_uuid},
        {"volume_name", offsetof(vesk_scan_result, volume_name), sizeof src->volume_name},
        {"engine_version", offsetof(vesk_scan_result, engine_version), sizeof src->engine_version},
        {"pattern_version", offsetof(vesk_scan_result, pattern_version),
         sizeof src->pattern_version},
    };
    // Writes through the byte offset, so one loop can fill fields of different sizes. The same
    // offsets find the fields in the copy.
    for (const auto &row : rows)
        memset(reinterpret_cast<char *>(src) + row.offset, 'x', row.size);
    memset(src->virus_info_head->name, 'x', sizeof src->virus_info_head->name);
    vesk_scan_result *copy = vesk_event_duplicate_scan_result(src);
    ASSERT_NE(copy, nullptr);
    for (const auto &row : rows) {
        const char *field = reinterpret_cast<const char *>(copy) + row.offset;
        // strnlen returns the full size when there is no terminator. Size minus one therefore
        // means that the last byte ends the text and that no earlier character was lost.
        EXPECT_EQ(strnlen(field, row.size), row.size - 1) << row.name;
    }
    ASSERT_NE(copy->virus_info_head, nullptr);
    EXPECT_EQ(strnlen(copy->virus_info_head->name, VESK_VIRUS_NAME_LEN), VESK_VIRUS_NAME_LEN - 1u);
    vesk_event_free_scan_result(copy);
    vesk_event_free_scan_result(src);
}

// The copy can only redirect detected_sha1 to one of its own blocks. This text belongs to none of
// them, so the field becomes NULL instead of keeping a pointer whose lifetime the copy doesn't
// control.
TEST(ScanResultDuplicate, DetectedSha1NotInABlockIsCleared) {
    vesk_scan_result *src = vesk_event_new_scan_result();
    static char outside[] = "0123456789012345678901234567890123456789";
    src->detected_sha1 = outside;
    vesk_scan_result *copy = vesk_event_duplicate_scan_result(src);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->detected_sha1, nullptr);
    EXPECT_EQ(vesk_event_duplicate_scan_result(nullptr), nullptr);
    vesk_event_free_scan_result(copy);
    vesk_event_free_scan_result(src);
}

TEST(ScanResultVirusList, FreeTopMovesTheHeadAndEmptiesAtTheEnd) {
    struct Row {
        int nodes;
        int left;
    };
    // Covers an empty list, a last node and longer lists. Removing the top of an empty list leaves
    // the count at 0 and does not make it negative.
    for (Row row : {Row{0, 0}, Row{1, 0}, Row{2, 1}, Row{3, 2}}) {
        vesk_scan_result *r = vesk_event_new_scan_result();
        std::vector<std::string> names;
        for (int i = 0; i < row.nodes; i++) {
            names.push_back("v" + std::to_string(i));
            add_virus(r, names.back().c_str(), "inner", hex40('D').c_str());
        }
        // Saved before the removal, because with two or more nodes only the head may move and the
        // tail has to stay the same node.
        vesk_scan_virus_info *old_tail = r->virus_info_tail;
        EXPECT_EQ(vesk_event_free_top_virus_info(r), r);
        EXPECT_EQ(r->nr_virus_info, row.left) << row.nodes;
        if (row.left == 0) {
            EXPECT_EQ(r->virus_info_head, nullptr);
            EXPECT_EQ(r->virus_info_tail, nullptr);
        } else {
            // With nodes v0, v1 and v2, v0 is removed and v1 becomes the head.
            EXPECT_STREQ(r->virus_info_head->name, names[1].c_str());
            EXPECT_EQ(r->virus_info_tail, old_tail);
        }
        // For the rows with no nodes left this call gets an already empty list, which it has to
        // accept as well.
        EXPECT_EQ(vesk_event_free_virus_info(r), r);
        EXPECT_EQ(r->nr_virus_info, 0);
        EXPECT_EQ(r->virus_info_head, nullptr);
        vesk_event_free_scan_result(r);
    }
    EXPECT_EQ(vesk_event_free_top_virus_info(nullptr), nullptr);
}

// With config_info_release left NULL the destructor has no callback to use and must fall back to
// free, so the info has to come from malloc.
TEST(ScanResultRecord, FreeWithoutReleaseFreesTheConfigInfoPlainly) {
    vesk_scan_result *r = vesk_event_new_scan_result();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nr_virus_info, 0);
    r->config_info = malloc(32);
    vesk_event_free_scan_result(r); // LeakSanitizer checks the info went too
    vesk_event_free_scan_result(nullptr);
}

} // namespace
