// Behaviour objects and events: versions, ownership (run under LeakSanitizer
// in the sanitizer builds), tag-chain copies and the dumps.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "records_log_capture.h"
#include "vesk_object.h"
#include "vesk_object_event.h"

// Builds behaviour objects, events and config records, then checks their versions, ownership,
// copies, log output and C layout. The make_ helpers fill records with separately allocated
// members, so the matching free has something to release and a clone has something to duplicate.
// Dumps are checked by running them inside dump_lines, which turns the captured log into bare
// message lines for comparison. Double frees of plug-ins and producer data show up in two global
// counters, which a test must reset before it reads them. Many ownership checks have no assertion
// of their own: a leak or a bad free is visible in the sanitizer builds.
extern "C" size_t behaviour_c_size(int which);

namespace {

// Bit 7 switches on log level 7, the level the dumps write at. With a mask that lacks this bit,
// such as 1 << 3 further down, the same dumps produce no lines.
constexpr int kDumpMask = 1 << 7;

// Runs dump while the capture is alive, then strips each line to its message. The cut is made
// after the first "] | ", four characters long, hence body + 4: a line ending in "] | [FILEOBJ]
// md5=" becomes "[FILEOBJ] md5=". A line without that separator is kept whole, so it still shows
// up in a comparison instead of vanishing.
std::vector<std::string> dump_lines(const std::function<void()> &dump) {
    MaskedLogCapture capture(kDumpMask);
    dump();
    std::vector<std::string> out;
    for (const std::string &line : capture.lines()) {
        std::string text = without_suffix(line);
        size_t body = text.find("] | ");
        out.push_back(body == std::string::npos ? text : text.substr(body + 4));
    }
    return out;
}

// Matches part anywhere inside a line, for checks where the rest of the dump is not spelled out.
// An empty list gives false.
bool has_line(const std::vector<std::string> &lines, const std::string &part) {
    for (const std::string &l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// Gives each text its own heap copy, because the tag's free releases them one by one and a literal
// or a shared pointer would break it. The numbers derive from id, so links can be told apart: id 1
// gives action 10 and rating 100, the values the tag dump test expects. The caller links next
// itself and frees the head.
vesk_object_tag *make_tag(uint32_t id, const char *name) {
    vesk_object_tag *t = VESKObjectTagAlloc();
    t->evtID = id;
    t->evtName = strdup(name);
    t->provider = strdup("prov");
    t->cves = strdup("CVE-1");
    t->mitreTactics = strdup("TA1");
    t->mitreTechniques = strdup("T1");
    t->extraData = strdup("x");
    t->behaviorType = strdup("bt");
    t->action = id * 10;
    t->rating = id * 100;
    return t;
}

// Fills the three digests as raw byte buffers of their binary lengths, not as hex text. They are
// zeroed, which is enough for the ownership tests; the dump test for digest output builds its own
// bytes.
vesk_object_file_t *make_file(const char *path) {
    vesk_object_file_t *f = VESKObjectFileAlloc();
    f->path = strdup(path);
    f->username = strdup("root");
    f->groupname = strdup("wheel");
    f->md5 = static_cast<uint8_t *>(calloc(1, VESK_OBJECT_MD5_LEN));
    f->sha1 = static_cast<uint8_t *>(calloc(1, VESK_OBJECT_SHA1_LEN));
    f->sha256 = static_cast<uint8_t *>(calloc(1, VESK_OBJECT_SHA256_LEN));
    return f;
}

// The file made here belongs to the process from now on: freeing the process releases it too, so a
// caller must not free p->file separately.
vesk_object_process_t *make_process(const char *image) {
    vesk_object_process_t *p = VESKObjectProcessAlloc();
    p->cid = strdup("cid");
    p->cmdline = strdup("cmd -x");
    p->rusername = strdup("ru");
    p->rgroupname = strdup("rg");
    p->eusername = strdup("eu");
    p->egroupname = strdup("eg");
    p->file = make_file(image);
    return p;
}

// Walks the chain in a loop, so it can also measure the million-link chain without using stack for
// each link. A null head counts as 0.
size_t chain_length(const vesk_object_tag *t) {
    size_t n = 0;
    for (; t != nullptr; t = t->next)
        ++n;
    return n;
}

// Each table entry allocates a record, notes its version and frees it again, so one run covers
// both halves of the pair. Tags are at version 2 while the other records listed are at version 1.
// A new record type needs an entry here and a null call in the list below.
TEST(BehaviourObjects, AllocatorsSetVersionsAndFreesAcceptNull) {
    struct Case {
        const char *name;
        std::function<uint32_t()> alloc_free; // allocates, frees, gives the version
        uint32_t version;
    };
    const Case cases[] = {
        {"file",
         [] {
             auto *r = VESKObjectFileAlloc();
             // The version is copied out before the free, since the record may not be read
             // afterwards. The other entries follow the same order.
             uint32_t v = r->version;
             VESKObjectFileFree(r);
             return v;
         },
         1},
        {"process",
         [] {
             auto *r = VESKObjectProcessAlloc();
             uint32_t v = r->version;
             VESKObjectProcessFree(r);
             return v;
         },
         1},
        {"netconn",
         [] {
             auto *r = VESKObjectNetConnAlloc();
             uint32_t v = r->version;
             VESKObjectNetConnFree(r);
             return v;
         },
         1},
        {"dnsquery",
         [] {
             auto *r = VESKObjectDNSQueryAlloc();
             uint32_t v = r->version;
             VESKObjectDNSQueryFree(r);
             return v;
         },
         1},
        {"memory",
         [] {
             auto *r = VESKObjectMemoryAlloc();
             uint32_t v = r->version;
             VESKObjectMemoryFree(r);
             return v;
         },
         1},
        {"apicall",
         [] {
             auto *r = VESKObjectAPICallAlloc();
             uint32_t v = r->version;
             VESKObjectAPICallFree(r);
             return v;
         },
         1},
        {"tag",
         [] {
             auto *r = VESKObjectTagAlloc();
             uint32_t v = r->version;
             VESKObjectTagFree(r);
             return v;
         },
         2},
        {"file event",
         [] {
             auto *r = VESKFileCommonAlloc();
             // A missing scan request is turned into version 0, which can't equal the expected 1.
             // The entry therefore also proves that the allocator creates the nested scan request.
             uint32_t v = r->scan_request ? r->common.version : 0;
             VESKFileCommonFree(r);
             return v;
         },
         1},
        {"exec pre",
         [] {
             auto *r = VESKProcessExecPreAlloc();
             uint32_t v = r->common.version;
             VESKProcessExecPreFree(r);
             return v;
         },
         1},
        {"exec post",
         [] {
             auto *r = VESKProcessExecPostAlloc();
             uint32_t v = r->common.version;
             VESKProcessExecPostFree(r);
             return v;
         },
         1},
        {"clone",
         [] {
             auto *r = VESKProcessCloneAlloc();
             uint32_t v = r->common.version;
             VESKProcessCloneFree(r);
             return v;
         },
         1},
        {"mmap",
         [] {
             auto *r = VESKProcessMmapAlloc();
             uint32_t v = r->common.version;
             VESKProcessMmapFree(r);
             return v;
         },
         1},
        {"terminate",
         [] {
             auto *r = VESKProcessTerminateAlloc();
             uint32_t v = r->common.version;
             VESKProcessTerminateFree(r);
             return v;
         },
         1},
        {"process common",
         [] {
             auto *r = VESKProcessCommonAlloc();
             uint32_t v = r->common.version;
             VESKProcessCommonFree(r);
             return v;
         },
         1},
        {"suspicious",
         [] {
             auto *r = VESKProcessSuspiciousAlloc();
             uint32_t v = r->common.version;
             VESKProcessSuspiciousFree(r);
             return v;
         },
         1},
        {"network",
         [] {
             auto *r = VESKNetworkEventAlloc();
             uint32_t v = r->common.version;
             VESKNetworkEventFree(r);
             return v;
         },
         1},
        {"dns event",
         [] {
             auto *r = VESKDNSQueryEventAlloc();
             uint32_t v = r->common.version;
             VESKDNSQueryEventFree(r);
             return v;
         },
         1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.alloc_free(), c.version) << c.name;

    // These calls have nothing to compare: they pass by returning without a crash. Cleanup code
    // may therefore free a record that was never allocated.
    VESKObjectFileFree(nullptr);
    VESKObjectProcessFree(nullptr);
    VESKObjectNetConnFree(nullptr);
    VESKObjectDNSQueryFree(nullptr);
    VESKObjectMemoryFree(nullptr);
    VESKObjectAPICallFree(nullptr);
    VESKObjectTagFree(nullptr);
    VESKFileCommonFree(nullptr);
    VESKProcessExecPreFree(nullptr);
    VESKProcessExecPostFree(nullptr);
    VESKProcessCloneFree(nullptr);
    VESKProcessMmapFree(nullptr);
    VESKProcessTerminateFree(nullptr);
    VESKProcessCommonFree(nullptr);
    VESKProcessSuspiciousFree(nullptr);
    VESKNetworkEventFree(nullptr);
    VESKDNSQueryEventFree(nullptr);
    vesk_event_bm_report_free(nullptr);
    VESKObjectCommonUninit(nullptr);
    // Unlike the frees, the initialiser has a result, and it must report false when there is no
    // header to fill.
    EXPECT_FALSE(VESKObjectCommonInit(nullptr, 1));
}

// Filled records with every owned member present: LeakSanitizer names any
// member a free forgets.
TEST(BehaviourObjects, FreesReleaseEveryOwnedMember) {
    VESKObjectProcessFree(make_process("/bin/sh"));

    // Freeing the head has to release all three links along with their texts, so the test frees
    // chain once and keeps no other pointer to the later links.
    vesk_object_tag *chain = make_tag(1, "a");
    chain->next = make_tag(2, "b");
    chain->next->next = make_tag(3, "c");
    VESKObjectTagFree(chain);

    vesk_object_netconn_t *conn = VESKObjectNetConnAlloc();
    conn->localAddr = strdup("10.0.0.1");
    conn->remoteAddr = strdup("10.0.0.2");
    VESKObjectNetConnFree(conn);

    vesk_object_dnsquery_t *q = VESKObjectDNSQueryAlloc();
    q->queryPath = strdup("example.test");
    VESKObjectDNSQueryFree(q);

    vesk_object_memory_t *m = VESKObjectMemoryAlloc();
    m->file = make_file("/lib/x.so");
    VESKObjectMemoryFree(m);

    vesk_object_apicall_t *call = VESKObjectAPICallAlloc();
    call->apiName = strdup("open");
    call->rv = strdup("3");
    // The step of 2 leaves a gap after each filled slot. A free that stopped at the first empty
    // argument would release args[0] and leak args[2] and those after it.
    for (int i = 0; i < VESK_OBJECT_APICALL_ARGS; i += 2)
        call->args[i] = strdup("arg");
    VESKObjectAPICallFree(call);

    vesk_bm_report_event_t *report = vesk_event_bm_report_new();
    ASSERT_NE(report, nullptr);
    // Holds the addresses of the fields, not their values, so that the loop below can store a
    // fresh string in each field of the report.
    char **texts[] = {
        &report->policy_id,
        &report->section_id,
        &report->infected_file_path,
        &report->command_line,
        &report->target,
        &report->user_name,
        &report->group_name,
        &report->file_md5,
        &report->file_sha1,
        &report->file_sha256,
        &report->cve,
        &report->mitre,
        &report->malware_name,
        &report->extra_text[0],
        &report->extra_text[1],
        &report->extra_text[2],
        &report->obj_command_line,
        &report->obj_process_user_name,
        &report->target_md5,
        &report->target_sha1,
        &report->target_sha256,
        &report->process_chain,
    };
    // The list has 22 entries. If the record's text count changes and this list doesn't, the build
    // stops here, so a new owned text can't slip past the leak check.
    static_assert(sizeof(texts) / sizeof(texts[0]) == VESK_BM_REPORT_TEXTS, "every owned text");
    for (char **t : texts)
        *t = strdup("t");
    vesk_event_bm_report_free(report);

    // Covers an event with all its nested owners at once: two processes, a file and a tag, plus
    // producer data in the common header. No data_free is set for the data, so it has to go
    // through the plain free that matches strdup.
    vesk_process_exec_post_t *post = VESKProcessExecPostAlloc();
    post->subject = make_process("/bin/a");
    post->object = make_process("/bin/b");
    post->targetFile = make_file("/bin/c");
    post->tag = make_tag(4, "d");
    post->common.data = strdup("producer data");
    VESKProcessExecPostFree(post);
}

// Compares one link and ignores next, so callers check the chain's length and order themselves.
// Equal contents at different addresses show a deep copy. All seven texts must be present in the
// copy, which rules this helper out for a link with an absent text. A failed ASSERT leaves just
// this helper, and the calling test carries on.
void expect_same_link(const vesk_object_tag *copy, const vesk_object_tag *orig) {
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, orig);
    EXPECT_EQ(copy->version, 2u);
    EXPECT_EQ(copy->evtID, orig->evtID);
    EXPECT_EQ(copy->action, orig->action);
    EXPECT_EQ(copy->rating, orig->rating);
    // The two arrays list the fields in the same order, because the loop compares them by index. A
    // text added to one must be added at the same place in the other, and the loop's bound of 7
    // raised.
    const char *const copy_texts[] = {copy->evtName,      copy->provider,        copy->cves,
                                      copy->mitreTactics, copy->mitreTechniques, copy->extraData,
                                      copy->behaviorType};
    const char *const orig_texts[] = {orig->evtName,      orig->provider,        orig->cves,
                                      orig->mitreTactics, orig->mitreTechniques, orig->extraData,
                                      orig->behaviorType};
    for (size_t i = 0; i < 7; ++i) {
        ASSERT_NE(copy_texts[i], nullptr) << i;
        EXPECT_NE(copy_texts[i], orig_texts[i]) << i;
        EXPECT_STREQ(copy_texts[i], orig_texts[i]) << i;
    }
}

TEST(BehaviourObjects, TagCloneCopiesTheWholeChain) {
    vesk_object_tag *chain = make_tag(1, "a");
    chain->next = make_tag(2, "b");
    chain->next->next = make_tag(3, "c");
    free(chain->next->provider); // an absent text stays absent
    chain->next->provider = nullptr;

    vesk_object_tag *copy = VESKObjectTagClone(chain);
    ASSERT_EQ(chain_length(copy), 3u);
    expect_same_link(copy, chain);
    // The middle link is checked by hand, because expect_same_link would reject its null provider.
    // The text next to it shows that the rest of the link was still copied.
    EXPECT_EQ(copy->next->provider, nullptr);
    EXPECT_STREQ(copy->next->evtName, "b");
    expect_same_link(copy->next->next, chain->next->next);
    EXPECT_EQ(VESKObjectTagClone(nullptr), nullptr);
    // Copy and original are freed independently. If the clone had shared a text or a link with the
    // original, the second free would release the same memory again.
    VESKObjectTagFree(copy);
    VESKObjectTagFree(chain);
}

// Elements before the last give just their first link, and the last gives its whole chain. Here
// {T1 -> T1b, T2 -> T2b} becomes T1 -> T2 -> T2b, three links, and T1b is dropped.
TEST(BehaviourObjects, TagArrayCloneTakesFirstLinksThenTheLastChain) {
    vesk_object_tag *t1 = make_tag(1, "T1");
    t1->next = make_tag(11, "T1b");
    vesk_object_tag *t2 = make_tag(2, "T2");
    t2->next = make_tag(21, "T2b");
    vesk_object_tag *const tags[] = {t1, t2};

    vesk_object_tag *chain = VESKObjectTagArrayClone(tags, 2);
    ASSERT_EQ(chain_length(chain), 3u);
    expect_same_link(chain, t1);
    expect_same_link(chain->next, t2);
    expect_same_link(chain->next->next, t2->next);
    VESKObjectTagFree(chain);

    // One element: its whole chain.
    chain = VESKObjectTagArrayClone(tags, 1);
    // The sole element is also the last one, so nothing is cut: T1 -> T1b, two links.
    ASSERT_EQ(chain_length(chain), 2u);
    EXPECT_STREQ(chain->next->evtName, "T1b");
    VESKObjectTagFree(chain);

    // One null entry makes the whole result null, even though t1 before it is valid. A count of
    // zero or less and a null array give null as well.
    vesk_object_tag *const with_null[] = {t1, nullptr};
    EXPECT_EQ(VESKObjectTagArrayClone(tags, 0), nullptr);
    EXPECT_EQ(VESKObjectTagArrayClone(tags, -1), nullptr);
    EXPECT_EQ(VESKObjectTagArrayClone(nullptr, 2), nullptr);
    EXPECT_EQ(VESKObjectTagArrayClone(with_null, 2), nullptr); // nothing left behind (LSan)
    // The array clone took nothing over from its inputs, so both source chains are still the
    // test's to free, including T1b, which the first clone left out.
    VESKObjectTagFree(t1);
    VESKObjectTagFree(t2);
}

// A producer's chain can be very long: free and clone must not recurse.
TEST(BehaviourObjects, MillionLinkChainFreedAndClonedWithoutRecursion) {
    constexpr size_t kLinks = 1000000;
    vesk_object_tag *head = VESKObjectTagAlloc();
    // Appending at a tail pointer avoids walking the chain for each new link. The head is already
    // one link, so the loop starts at 1 and adds the remaining 999,999.
    vesk_object_tag *tail = head;
    for (size_t i = 1; i < kLinks; ++i) {
        tail->next = VESKObjectTagAlloc();
        tail = tail->next;
        tail->evtID = static_cast<uint32_t>(i);
    }
    vesk_object_tag *copy = VESKObjectTagClone(head);
    // The length is asserted before the chain is cloned again. The one-element array call after it
    // takes the whole-chain path, so both ways of cloning meet the full length.
    ASSERT_EQ(chain_length(copy), kLinks);
    vesk_object_tag *const one[] = {head};
    vesk_object_tag *array_copy = VESKObjectTagArrayClone(one, 1);
    EXPECT_EQ(chain_length(array_copy), kLinks);
    VESKObjectTagFree(array_copy);
    VESKObjectTagFree(copy);
    VESKObjectTagFree(head);
}

TEST(BehaviourObjects, FileDumpPrintsAbsentDigestsAndTextsEmpty) {
    vesk_object_file_t *f = VESKObjectFileAlloc();
    // This size doesn't fit in 32 bits, whose largest value is 4294967295. Cut to 32 bits it would
    // print as 705032704, so the expected line proves that the full 64-bit value reaches the log.
    f->size = 5000000000ull;
    std::vector<std::string> lines = dump_lines([&] { VESKObjectFileDump(f); });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[FILEOBJ] version=1, size=5000000000, flags=0x00000000, uid=0, gid=0, "
                        "username=, groupname=, ctime=0, mtime=0, path=");
    EXPECT_EQ(lines[1], "[FILEOBJ] md5=, sha1=, sha256=");

    f->md5 = static_cast<uint8_t *>(malloc(VESK_OBJECT_MD5_LEN));
    // The bytes run from 0xa0 to 0xaf, so each prints as a different pair and the expected text
    // fixes both the order and the upper-case digits. The other two digests stay absent and must
    // still print as empty.
    for (int i = 0; i < VESK_OBJECT_MD5_LEN; ++i)
        f->md5[i] = static_cast<uint8_t>(0xa0 + i);
    lines = dump_lines([&] { VESKObjectFileDump(f); });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[FILEOBJ] md5=A0A1A2A3A4A5A6A7A8A9AAABACADAEAF, sha1=, sha256=");
    // The dump hands back its argument, which lets a call be wrapped around an expression. The
    // process dump does the same, while the tag dump returns null.
    EXPECT_EQ(VESKObjectFileDump(f), f);
    VESKObjectFileFree(f);

    EXPECT_TRUE(dump_lines([] { VESKObjectFileDump(nullptr); }).empty());
}

TEST(BehaviourObjects, DumpLinesOfEachRecord) {
    vesk_object_process_t *p = VESKObjectProcessAlloc();
    // The expected line holds exactly sixteen letters, so the dump has to stop at the field's
    // size. Treating name as an ordinary C string would read on into whatever follows it.
    memset(p->name, 'n', sizeof(p->name)); // all 16 bytes, no NUL
    p->pid = 7;
    p->file = VESKObjectFileAlloc();
    // The two memory records sit on either side of 2^32. Below it, values are padded to eight
    // digits, so 0x1000 prints as 0x00001000 and 0xffffffff just fits. Above it, they widen as
    // needed: 0x7f0000001000 takes twelve digits, and the flags value 0x100000000 takes nine.
    vesk_object_memory_t *low = VESKObjectMemoryAlloc();
    low->start = 0x1000;
    low->end = 0xffffffffu;
    vesk_object_memory_t *high = VESKObjectMemoryAlloc();
    high->start = 0x7f0000001000ull;
    high->end = 0x7f0000002000ull;
    high->flags = 0x100000000ull;
    vesk_object_netconn_t *conn = VESKObjectNetConnAlloc();
    conn->localPort = 65535;
    conn->remoteAddr = strdup("1.2.3.4");
    vesk_object_dnsquery_t *q = VESKObjectDNSQueryAlloc();
    vesk_object_apicall_t *call = VESKObjectAPICallAlloc();
    // Slots 1 and 5 are filled with gaps around them. The dump must skip the empty slots yet print
    // the real index of the others, so the expected lines say args[1] and args[5], not 0 and 1.
    call->args[1] = strdup("b");
    call->args[5] = strdup("f");
    vesk_object_tag *tag = make_tag(1, "a");
    // The second link stays as the allocator left it, to show that absent texts print as empty.
    // The number in "[TagObj-1]" is the link's position in the chain; its evtID is 0.
    tag->next = VESKObjectTagAlloc();

    struct Case {
        const char *name;
        std::function<void()> dump;
        std::vector<std::string> expected;
    };
    // The lambdas hold references to the records above, so those records must outlive the loop
    // that runs the table and are freed at the end of the test.
    const Case cases[] = {
        {"process",
         [&] { EXPECT_EQ(VESKObjectProcessDump(p), p); },
         {"[PROCOBJ] version=1, pid=7, tid=0, ppid=0, sid=0, name=nnnnnnnnnnnnnnnn, cmdline=\"\", "
          "cid=",
          "[PROCOBJ] ctime=0, mtime=0, ruid=0, rgid=0, rusername=, rgroupname=, euid=0, egid=0, "
          "eusername=, egroupname=",
          "[PROCOBJ] Dump process image file start",
          "[FILEOBJ] version=1, size=0, flags=0x00000000, uid=0, gid=0, username=, groupname=, "
          "ctime=0, mtime=0, path=",
          "[FILEOBJ] md5=, sha1=, sha256=", "[PROCOBJ] Dump process image file end"}},
        {"memory below 2^32",
         [&] { VESKObjectMemoryDump(low); },
         {"[MemObject] version=1, start=0x00001000, end=0xffffffff, flags=0x00000000, type=0, "
          "mode=0",
          "[MemObject] dump memory file object start", "[MemObject] dump memory file object end"}},
        {"memory above 2^32",
         [&] { VESKObjectMemoryDump(high); },
         {"[MemObject] version=1, start=0x7f0000001000, end=0x7f0000002000, flags=0x100000000, "
          "type=0, mode=0",
          "[MemObject] dump memory file object start", "[MemObject] dump memory file object end"}},
        {"netconn",
         [&] { VESKObjectNetConnDump(conn); },
         {"[NetConnObj] version=1, family=0, protocol=0, localPort=65535, remotePort=0, "
          "localAddr=, remoteAddr=1.2.3.4"}},
        {"dnsquery", [&] { VESKObjectDNSQueryDump(q); }, {"[DNSQueryObj] version=1, queryPath="}},
        {"apicall",
         [&] { VESKObjectAPICallDump(call); },
         {"[APICallObject] version=1, apiType=0, apiId=0, hookNum=0, apiName=, rv=",
          "[APICallObject] args[1]=b", "[APICallObject] args[5]=f"}},
        {"tag chain",
         [&] { EXPECT_EQ(VESKObjectTagDump(tag), nullptr); },
         {"[TagObject] Dump tag object start",
          "[TagObj-0] version=2, evtID=1, evtName=a, provider=prov, cves=CVE-1, mitreTactics=TA1, "
          "mitreTechniques=T1, extraData=x, behaviorType=bt, action=10, rating=100",
          "[TagObj-1] version=2, evtID=0, evtName=, provider=, cves=, mitreTactics=, "
          "mitreTechniques=, extraData=, behaviorType=, action=0, rating=0",
          "[TagObject] Dump tag object end"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dump_lines(c.dump), c.expected) << c.name;

    {
        // Captures directly instead of through dump_lines, because that helper would switch level
        // 7 on. The records have just been shown to produce lines, so an empty result here is due
        // to the mask alone.
        MaskedLogCapture quiet(1 << 3); // level 7 off: nothing
        VESKObjectProcessDump(p);
        VESKObjectTagDump(tag);
        EXPECT_TRUE(quiet.lines().empty());
    }
    VESKObjectProcessFree(p);
    VESKObjectMemoryFree(low);
    VESKObjectMemoryFree(high);
    VESKObjectNetConnFree(conn);
    VESKObjectDNSQueryFree(q);
    VESKObjectAPICallFree(call);
    VESKObjectTagFree(tag);
}

// A plug-in whose Free counts its calls.
int g_plugin_frees = 0;
// Releases the record as well as counting, so the plug-in passes to whoever calls Free. A second
// call on the same record would raise the count and also free the memory twice.
void counting_free(vesk_ioplugin *record) {
    ++g_plugin_frees;
    free(record);
}
// Zeroed memory leaves the plug-in's other members null or zero. It comes from calloc because
// counting_free gives it back with free.
vesk_ioplugin *counting_plugin() {
    auto *p = static_cast<vesk_ioplugin *>(calloc(1, sizeof(vesk_ioplugin)));
    p->size = VESK_IOPLUGIN_SIZE;
    p->Free = counting_free;
    return p;
}

// The event header and its scan request point at the same plug-in, but the header is its owner.
// Releasing it through both pointers would count 2, so the expected 1 shows that the borrowed
// pointer is dropped without a free.
TEST(BehaviourEvents, FileEventFreesTheBorrowedPluginOnce) {
    g_plugin_frees = 0;
    vesk_file_common_t *event = VESKFileCommonAlloc();
    ASSERT_NE(event, nullptr);
    ASSERT_NE(event->scan_request, nullptr);
    event->common.ioplugin = counting_plugin();
    event->scan_request->ioplugin = event->common.ioplugin; // the borrow
    event->scan_request->path = strdup("/tmp/f");
    event->subject = make_process("/bin/cat");
    VESKFileCommonFree(event);
    EXPECT_EQ(g_plugin_frees, 1);

    // No borrow: the header's plug-in still goes once.
    g_plugin_frees = 0;
    event = VESKFileCommonAlloc();
    event->common.ioplugin = counting_plugin();
    VESKFileCommonFree(event);
    EXPECT_EQ(g_plugin_frees, 1);
}

int g_data_frees = 0;
// Counts and releases producer data, so a test can tell that the callback stored in data_free was
// used, and how often.
void counting_data_free(void *data) {
    ++g_data_frees;
    free(data);
}

TEST(BehaviourEvents, UninitTwiceFreesNothingTheSecondTime) {
    g_plugin_frees = 0;
    g_data_frees = 0;
    // The header lives on the stack, so uninit may release what it points to but not the header
    // itself. That also allows the same header to be filled again later in the test.
    vesk_object_common common = {};
    ASSERT_TRUE(VESKObjectCommonInit(&common, 3));
    EXPECT_EQ(common.version, 3u);
    common.data = malloc(8);
    common.data_free = counting_data_free;
    common.ioplugin = counting_plugin();
    VESKObjectCommonUninit(&common);
    // Clearing both pointers is what makes a repeated uninit harmless: the second call finds
    // nothing to release, and both counters stay at 1.
    EXPECT_EQ(common.data, nullptr);
    EXPECT_EQ(common.ioplugin, nullptr);
    VESKObjectCommonUninit(&common);
    EXPECT_EQ(g_data_frees, 1);
    EXPECT_EQ(g_plugin_frees, 1);

    // Without data_free or a plug-in Free: plain free (LSan checks).
    common.data = malloc(8);
    common.data_free = nullptr;
    // A zeroed plug-in has a null Free, so uninit must fall back to plain free here instead of
    // calling through the null pointer.
    common.ioplugin = static_cast<vesk_ioplugin *>(calloc(1, sizeof(vesk_ioplugin)));
    VESKObjectCommonUninit(&common);
    EXPECT_EQ(common.data, nullptr);
    EXPECT_EQ(common.ioplugin, nullptr);
}

// Builds an object of a kind; the frees of the event then release it.
void *make_object(int32_t kind) {
    switch (kind) {
    case VESK_OBJECT_KIND_TEXT:
    case VESK_OBJECT_KIND_TEXT_8:
    case VESK_OBJECT_KIND_TEXT_9:
        return strdup("plain text");
    case VESK_OBJECT_KIND_FILE:
        return make_file("/f");
    case VESK_OBJECT_KIND_PROCESS:
        return make_process("/p");
    case VESK_OBJECT_KIND_NETCONN: {
        vesk_object_netconn_t *c = VESKObjectNetConnAlloc();
        c->localAddr = strdup("a");
        return c;
    }
    case VESK_OBJECT_KIND_DNSQUERY: {
        vesk_object_dnsquery_t *q = VESKObjectDNSQueryAlloc();
        q->queryPath = strdup("q");
        return q;
    }
    case VESK_OBJECT_KIND_MEMORY: {
        vesk_object_memory_t *m = VESKObjectMemoryAlloc();
        m->file = make_file("/m");
        return m;
    }
    case VESK_OBJECT_KIND_APICALL: {
        vesk_object_apicall_t *a = VESKObjectAPICallAlloc();
        a->apiName = strdup("api");
        return a;
    }
    case VESK_OBJECT_KIND_TAG: {
        vesk_object_tag *t = make_tag(1, "a");
        t->next = make_tag(2, "b");
        return t;
    }
    }
    return nullptr;
}

// Runs each known kind as both source and target. The two sides get separate objects from separate
// make_object calls, since the event frees both and a shared one would be released twice.
TEST(BehaviourEvents, SuspiciousEventFreesAndDumpsObjectsByKind) {
    struct Case {
        int32_t kind;
        const char *first_dump_line; // the source object's first line
    };
    const Case cases[] = {
        {0, "plain text"},
        {1, "[FILEOBJ] version=1"},
        {2, "[PROCOBJ] version=1"},
        {3, "[NetConnObj] version=1"},
        {4, "[DNSQueryObj] version=1, queryPath=q"},
        {5, "[MemObject] version=1"},
        {6, "[APICallObject] version=1"},
        {7, "[TagObject] Dump tag object start"},
        {8, "plain text"},
        {9, "plain text"},
    };
    for (const Case &c : cases) {
        vesk_process_suspicious_t *e = VESKProcessSuspiciousAlloc();
        e->srcType = c.kind;
        e->sourceObject = make_object(c.kind);
        e->targetType = c.kind;
        e->targetObject = make_object(c.kind);
        e->owner = make_process("/owner");
        std::vector<std::string> lines = dump_lines([&] { VESKProcessSuspiciousDump(e); });
        size_t at = 0;
        // Finds the heading of the source object; the object's own first line must come right
        // after it. Asserting at + 1 covers both a missing heading and one with nothing behind it,
        // so the index used next is in range.
        while (at < lines.size() && lines[at].find("event sourceObject:") == std::string::npos)
            ++at;
        ASSERT_LT(at + 1, lines.size()) << c.kind;
        // rfind with position 0 can match just at the start of the line, which makes it a prefix
        // test. The table lists beginnings, because the fields that follow differ from kind to
        // kind.
        EXPECT_EQ(lines[at + 1].rfind(c.first_dump_line, 0), 0u) << c.kind << ": " << lines[at + 1];
        EXPECT_EQ(lines.front(), "Dump VESK process suspicious event start");
        EXPECT_EQ(lines.back(), "Dump VESK process suspicious event end");
        VESKProcessSuspiciousFree(e); // LSan: each kind released by its own free
    }

    // Kind 12 is not known: logged, and the object is left to its owner.
    char *unknown = strdup("owned elsewhere");
    vesk_process_suspicious_t *e = VESKProcessSuspiciousAlloc();
    e->srcType = 12;
    e->sourceObject = unknown;
    std::vector<std::string> lines = dump_lines([&] { VESKProcessSuspiciousDump(e); });
    EXPECT_TRUE(has_line(lines, "Unknown object type 12"));
    // dump_lines captures the log of any call, here the free. The comparison is exact, so the
    // event's empty target side must not add a line of its own.
    lines = dump_lines([&] { VESKProcessSuspiciousFree(e); });
    EXPECT_EQ(lines, std::vector<std::string>{"Unknown object type 12"});
    EXPECT_STREQ(unknown, "owned elsewhere"); // still ours (ASan: not freed)
    free(unknown);
}

TEST(BehaviourEvents, EventDumpsAreFramedAndNameTheirMembers) {
    vesk_file_common_t *file = VESKFileCommonAlloc();
    // The expected line shows 47 letters although the field has no terminator, so the dump has to
    // limit how much of the uuid it reads.
    memset(file->common.uuid, 'u', sizeof(file->common.uuid)); // no NUL
    file->common.opType = 0x2a;
    file->common.flags = 0x10;
    // 4096 and 0x1000 are the same number. Using it for both size and option shows that the first
    // prints in decimal and the second as eight hex digits.
    file->scan_request->size = 4096;
    file->scan_request->option = 0x1000;
    vesk_process_exec_pre_t *pre = VESKProcessExecPreAlloc();
    vesk_process_exec_post_t *post = VESKProcessExecPostAlloc();
    vesk_process_clone_t *clone = VESKProcessCloneAlloc();
    vesk_process_mmap_t *mmap_event = VESKProcessMmapAlloc();
    vesk_process_terminate_t *term = VESKProcessTerminateAlloc();
    vesk_network_event_t *net = VESKNetworkEventAlloc();
    // This is the one nested object in the network event, so its line must appear directly under
    // the object heading. Members left null print their heading with nothing below it.
    net->object = VESKObjectNetConnAlloc();
    vesk_dnsquery_event_t *dns = VESKDNSQueryEventAlloc();
    const std::string u47(47, 'u');

    struct Case {
        const char *name;
        std::function<void()> dump;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"file",
         [&] { VESKFileCommonDump(file); },
         {"Dump VESK file common event start",
          "[FileCommonEvt] version=1, uuid=" + u47 +
              ", opType=0x0000002a, opTime=0, flags=0x00000010",
          "[FileCommonEvt] dump scan_request: size=4096, option=0x00001000, path=",
          "Dump VESK file common event end"}},
        {"exec pre",
         [&] { VESKProcessExecPreDump(pre); },
         {"Dump VESK process pre exec event start",
          "[ProcessPreExecEvt] version=1, uuid=, opType=0x00000000, opTime=0",
          "[ProcessPreExecEvt] dump process pre exec event subject:",
          "[ProcessPreExecEvt] dump process pre exec event object:",
          "[ProcessPreExecEvt] dump process pre exec event targetFile:",
          "[ProcessPreExecEvt] dump process pre exec event tag:",
          "Dump VESK process pre exec event end"}},
        {"exec post",
         [&] { VESKProcessExecPostDump(post); },
         {"Dump VESK process post exec event start",
          "[ProcessPostExecEvt] version=1, uuid=, opType=0x00000000, opTime=0",
          "[ProcessPostExecEvt] dump process post exec event subject:",
          "[ProcessPostExecEvt] dump process post exec event object:",
          "[ProcessPostExecEvt] dump process post exec event targetFile:",
          "[ProcessPostExecEvt] dump process post exec event tag:",
          "Dump VESK process post exec event end"}},
        {"clone",
         [&] { VESKProcessCloneDump(clone); },
         {"Dump VESK process clone event start",
          "[ProcessCloneEvt] version=1, uuid=, opType=0x00000000, opTime=0",
          "[ProcessCloneEvt] dump process clone event subject:",
          "[ProcessCloneEvt] dump process clone event object:",
          "[ProcessCloneEvt] dump process clone event tag:", "Dump VESK process clone event end"}},
        {"mmap",
         [&] { VESKProcessMmapDump(mmap_event); },
         {"Dump VESK process mmap event start",
          "[ProcessMmapEvt] version=1, uuid=, opType=0x00000000, opTime=0",
          "[ProcessMmapEvt] dump process mmap event subject:",
          "[ProcessMmapEvt] dump process mmap event object:",
          "[ProcessMmapEvt] dump process mmap event tag:", "Dump VESK process mmap event end"}},
        {"terminate",
         [&] { VESKProcessTerminateDump(term); },
         {"Dump VESK process terminate event start",
          "[ProcessTerminateEvt] version=1, uuid=, opType=0x00000000, opTime=0",
          "[ProcessTerminateEvt] dump process terminate event subject:",
          "[ProcessTerminateEvt] dump process terminate event object:",
          "[ProcessTerminateEvt] dump process terminate event tag:",
          "Dump VESK process terminate event end"}},
        {"network",
         [&] { VESKNetworkEventDump(net); },
         {"Dump VESK network event start",
          "[NetworkEvt] version=1, uuid=, opType=0x00000000, opTime=0",
          "[NetworkEvt] dump network event subject:", "[NetworkEvt] dump network event object:",
          "[NetConnObj] version=1, family=0, protocol=0, localPort=0, remotePort=0, localAddr=, "
          "remoteAddr=",
          "[NetworkEvt] dump network event tag:", "Dump VESK network event end"}},
        {"dns",
         [&] { VESKDNSQueryEventDump(dns); },
         {"Dump VESK DNS query event start",
          "[NetworkEvt] version=1, uuid=, opType=0x00000000, opTime=0",
          "[NetworkEvt] dump DNS query event subject:", "[NetworkEvt] dump DNS query event object:",
          "[NetworkEvt] dump DNS query event tag:", "Dump VESK DNS query event end"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dump_lines(c.dump), c.expected) << c.name;
    // Three null dumps share one capture, so a single line from any of them fails the check. Not
    // even the start and end frame may be printed for a null event.
    EXPECT_TRUE(dump_lines([] {
                    VESKFileCommonDump(nullptr);
                    VESKProcessSuspiciousDump(nullptr);
                    VESKNetworkEventDump(nullptr);
                }).empty());

    VESKFileCommonFree(file);
    VESKProcessExecPreFree(pre);
    VESKProcessExecPostFree(post);
    VESKProcessCloneFree(clone);
    VESKProcessMmapFree(mmap_event);
    VESKProcessTerminateFree(term);
    VESKNetworkEventFree(net);
    VESKDNSQueryEventFree(dns);
}

TEST(BehaviourEvents, EngineConfigInitAndCopy) {
    EXPECT_FALSE(vesk_bm_config_init(nullptr));
    // The fields are set to stale values first, so the checks after init can't pass just because
    // the record happened to start out empty.
    vesk_bmengine_config a;
    a.switch1 = 1;
    a.word2 = 9;
    a.items["stale"] = "x";
    ASSERT_TRUE(vesk_bm_config_init(&a));
    EXPECT_EQ(a.switch1, 0);
    EXPECT_EQ(a.word2, 0u);
    EXPECT_TRUE(a.items.empty());

    a.switch2 = 1;
    a.word1 = 7;
    a.items = {{"k1", "v1"}, {"k2", "v2"}};
    // A separate snapshot is needed for the self-copy below. A copy that cleared its destination
    // before reading the source would empty the map, and comparing a.items with itself would not
    // notice.
    const std::map<std::string, std::string> kept = a.items;
    ASSERT_TRUE(vesk_bm_config_copy(&a, &a));
    EXPECT_EQ(a.items, kept);

    vesk_bmengine_config b;
    vesk_bm_config_init(&b);
    // This key must be gone afterwards: copying replaces the destination's map and doesn't merge
    // the two.
    b.items["only in b"] = "gone after the copy";
    ASSERT_TRUE(vesk_bm_config_copy(&a, &b));
    EXPECT_EQ(b.items, kept);
    EXPECT_EQ(b.switch2, 1);
    EXPECT_EQ(b.word1, 7u);
    EXPECT_FALSE(vesk_bm_config_copy(nullptr, &b));
    EXPECT_FALSE(vesk_bm_config_copy(&a, nullptr));
}

TEST(BehaviourRecords, CAndCppAgreeOnTheLayout) {
    // The order must match the case numbers in behaviour_c_size: entries 0 to 5 are sizes, 6 is
    // the offset of next and 7 the offset of file. That function returns 0 for a number it doesn't
    // know, so an entry added here alone fails the comparison. The offsets catch a member that
    // moved while the total size stayed the same.
    const size_t cpp[] = {sizeof(vesk_object_common),        sizeof(vesk_file_common_t),
                          sizeof(vesk_process_suspicious_t), sizeof(vesk_bm_report_event_t),
                          sizeof(vesk_object_process_t),     sizeof(vesk_object_tag),
                          offsetof(vesk_object_tag, next),   offsetof(vesk_object_process_t, file)};
    for (int i = 0; i < static_cast<int>(sizeof(cpp) / sizeof(cpp[0])); ++i)
        EXPECT_EQ(behaviour_c_size(i), cpp[i]) << i;
}

} // namespace
