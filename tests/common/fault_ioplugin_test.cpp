// The test plug-ins against the real one: the same answers and attribute
// bytes over the same file, and each fault doing exactly what it names.
#include "fault_ioplugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "amscan_ioplugin.h"
#include "test_support.h"

namespace {

// Deterministic content that starts 7, 138, 13. As 131 is odd, the bytes run through all 256
// values before repeating, so data shifted by anything but a multiple of 256 compares unequal.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

// The copy loop the consumers run: seek to 0, then chunks until the size
// is read. The first failing call's result, or 0; what was read in out.
int read_all(vesk_ioplugin *io, std::string &out, uint32_t chunk = 16384) {
    uint32_t size = 0, pos = 0;
    if (int rc = io->cf_GetSize(io->context, &size))
        return rc;
    // Brings the position back to the start, so the helper also works on a record that was read
    // before.
    if (int rc = io->cf_Seek(io->context, 0, &pos, SEEK_SET))
        return rc;
    std::vector<char> buf(chunk);
    out.clear();
    // Asks for a full chunk each time and relies on the plug-in to shorten the last one: 40000
    // bytes arrive as 16384, 16384 and 7232.
    while (out.size() < size) {
        uint32_t n = 0;
        if (int rc = io->cf_Read(io->context, buf.data(), chunk, &n))
            return rc;
        // Without this a plug-in that stores nothing would keep the loop running forever. The 1
        // sets this case apart from the negative codes of failing calls.
        if (n == 0)
            return 1; // ended early
        out.append(buf.data(), n);
    }
    return 0;
}

TEST(TestIoPlugin, AttributeBlocksMatchTheRealPluginByteForByte) {
    TempDir dir;
    const std::string path = dir.File("f.bin");
    WriteText(path, pattern(5000));
    // Makes the mode independent of the umask and different from the 0644 that a buffer-backed
    // plug-in would report.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    vesk_ioplugin *real = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
    ASSERT_NE(real, nullptr);
    auto fake = FaultyIoPlugin::OverFile(path, false);

    unsigned char a[176], b[176];
    // Both buffers start with the same filler, so bytes that belong to no field also have to
    // match: if just one plug-in wrote into a gap, the memcmp below would fail.
    memset(a, 0xA5, sizeof a);
    memset(b, 0xA5, sizeof b);
    uint32_t la = sizeof a, lb = sizeof b;
    ASSERT_EQ(real->GetAttrEx(real->context, 0x1001, a, &la), 0);
    ASSERT_EQ(fake->Record()->GetAttrEx(fake->Record()->context, 0x1001, b, &lb), 0);
    // 104 bytes for block 0x1000 plus 72 for block 1, exactly the room offered.
    EXPECT_EQ(la, 176u);
    EXPECT_EQ(lb, 176u);
    EXPECT_EQ(memcmp(a, b, sizeof a), 0);

    // The same answers to the size and time queries, and the same refusals.
    uint32_t s1 = 0, s2 = 0;
    uint64_t e1 = 0, e2 = 0;
    EXPECT_EQ(real->cf_GetSize(real->context, &s1),
              fake->Record()->cf_GetSize(fake->Record()->context, &s2));
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(real->GetSizeEx(real->context, &e1),
              fake->Record()->GetSizeEx(fake->Record()->context, &e2));
    EXPECT_EQ(e1, e2);
    FILETIMEDATA t1{}, t2{};
    // cf_GetAttr reads this size as input and refuses a structure that is too small.
    t1.size = t2.size = sizeof(FILETIMEDATA);
    EXPECT_EQ(real->cf_GetAttr(real->context, 1, &t1), 0);
    EXPECT_EQ(fake->Record()->cf_GetAttr(fake->Record()->context, 1, &t2), 0);
    EXPECT_EQ(memcmp(&t1, &t2, sizeof t1), 0);

    struct Refusal {
        uint32_t mask, length;
        int rc;
        uint32_t length_after;
    };
    // length_after shows that a failing call keeps the caller's length. The row with mask 0
    // succeeds: no block is requested, so the length becomes 0.
    const Refusal rows[] = {
        {0x1001, 150, -1, 150}, // block 0x1000 fits, block 1 does not
        {0x1000, 103, -1, 103},
        {0, 150, 0, 0},
        {0x1008, 150, -54, 150},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mask);
        uint32_t l1 = r.length, l2 = r.length;
        EXPECT_EQ(real->GetAttrEx(real->context, r.mask, a, &l1), r.rc);
        EXPECT_EQ(fake->Record()->GetAttrEx(fake->Record()->context, r.mask, b, &l2), r.rc);
        EXPECT_EQ(l1, r.length_after);
        EXPECT_EQ(l2, r.length_after);
    }
    EXPECT_EQ(fake->Record()->cf_GetAttr(fake->Record()->context, 2, &t2), -91);
    // Smaller than the structure, so the call is refused although the kind is supported.
    t2.size = 31;
    EXPECT_EQ(fake->Record()->cf_GetAttr(fake->Record()->context, 1, &t2), -99);
    FreeAmscanIOPlugin(real);
}

TEST(TestIoPlugin, ChosenOwnerAndModeAppearInTheStatBlock) {
    FaultyIoPlugin io("abc");
    // Setting attributes after construction works because the blocks are built anew on each call.
    io.attrs.uid = 4321;
    io.attrs.gid = 8765;
    io.attrs.mode = S_IFREG | 0600;
    io.attrs.ino = 99;
    unsigned char b[104];
    uint32_t len = sizeof b;
    ASSERT_EQ(io.Record()->GetAttrEx(io.Record()->context, 0x1000, b, &len), 0);
    uint64_t id, ino, size;
    uint32_t data_size, mode, uid, gid;
    // The offsets are written out here, not shared with the implementation, so that a changed
    // layout is noticed.
    memcpy(&id, b, 8);
    memcpy(&data_size, b + 8, 4);
    memcpy(&ino, b + 24, 8);
    memcpy(&mode, b + 32, 4);
    memcpy(&uid, b + 40, 4);
    memcpy(&gid, b + 44, 4);
    memcpy(&size, b + 56, 8);
    EXPECT_EQ(id, 0x1000u);
    EXPECT_EQ(data_size, 88u);
    EXPECT_EQ(ino, 99u);
    EXPECT_EQ(mode, static_cast<uint32_t>(S_IFREG | 0600));
    EXPECT_EQ(uid, 4321u);
    EXPECT_EQ(gid, 8765u);
    // No size was chosen, so this is the real length of "abc".
    EXPECT_EQ(size, 3u);
}

// Each fault over a buffer and over a file: the copy loop's result, the
// bytes it got and what the counters saw.
TEST(TestIoPlugin, FaultsTable) {
    const std::string data = pattern(40000); // three 16-KiB chunks
    struct Row {
        const char *name;
        std::function<void(IoFaults &)> set;
        int rc;
        size_t got;
        int reads;
    };
    // Reads includes the failing call, since calls are counted before the fault is checked: an
    // error at call 2 leaves 16384 bytes and 2 reads. With at most 1000 bytes per read, 40000
    // bytes take 40 calls. A failed size query or seek ends the loop before any read.
    const Row rows[] = {
        {"none", [](IoFaults &) {}, 0, 40000, 3},
        {"short reads", [](IoFaults &f) { f.max_read = 1000; }, 0, 40000, 40},
        {"size query fails", [](IoFaults &f) { f.getsize_rc = -1; }, -1, 0, 0},
        {"first seek fails", [](IoFaults &f) { f.seek_fail_at = 1; }, -1, 0, 0},
        {"read error at call 2", [](IoFaults &f) { f.read_fail_at = 2; }, -1, 16384, 2},
        {"read error with its own code",
         [](IoFaults &f) {
             f.read_fail_at = 1;
             f.read_rc = -5;
         },
         -5, 0, 1},
        {"0-byte read at call 3", [](IoFaults &f) { f.zero_read_at = 3; }, 1, 32768, 3},
    };
    TempDir dir;
    for (bool over_file : {false, true}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (over_file ? " (file)" : " (buffer)"));
            const std::string path = dir.File("in.bin");
            WriteText(path, data);
            // A new object for each row, so call numbers start at 1 and no fault carries over.
            std::unique_ptr<FaultyIoPlugin> io =
                over_file ? FaultyIoPlugin::OverFile(path) : std::make_unique<FaultyIoPlugin>(data);
            r.set(io->faults);
            std::string got;
            EXPECT_EQ(read_all(io->Record(), got), r.rc);
            EXPECT_EQ(got.size(), r.got);
            EXPECT_EQ(got, data.substr(0, r.got));
            IoCounters c = io->Counters();
            EXPECT_EQ(c.of(IoOp::Read), r.reads);
            // Failed and empty reads add nothing, so the counter equals what the loop collected.
            EXPECT_EQ(c.bytes_read, r.got);
        }
    }
}

TEST(TestIoPlugin, FailingReplaceAndSetSizeChangeNothing) {
    TempDir dir;
    const std::string path = dir.File("keep.bin");
    WriteText(path, "precious");
    for (bool over_file : {false, true}) {
        SCOPED_TRACE(over_file);
        std::unique_ptr<FaultyIoPlugin> io = over_file
                                                 ? FaultyIoPlugin::OverFile(path)
                                                 : std::make_unique<FaultyIoPlugin>("precious");
        // Two different codes show that each operation returns its own fault.
        io->faults.replace_rc = -1;
        io->faults.setsize_rc = -7;
        vesk_ioplugin *r = io->Record();
        // Without the fault this call would remove the file, and the set-size below would empty
        // it.
        EXPECT_EQ(r->cf_Replace(r->context, nullptr), -1);
        EXPECT_EQ(r->cf_SetSize(r->context, 0), -7);
        EXPECT_FALSE(io->Removed());
        EXPECT_EQ(io->Data(), "precious");
        // Checks the file by its name as well, which Data alone would not cover, as it reads
        // through the descriptor.
        EXPECT_EQ(ReadText(path), "precious");
        EXPECT_EQ(io->Counters().of(IoOp::Replace), 1);
        EXPECT_EQ(io->Counters().of(IoOp::SetSize), 1);
    }
}

TEST(TestIoPlugin, ReplaceWithoutResourceRemovesOnlyTheOpenedFile) {
    TempDir dir;
    const std::string path = dir.File("gone.bin");
    WriteText(path, "x");
    auto io = FaultyIoPlugin::OverFile(path);
    vesk_ioplugin *r = io->Record();
    EXPECT_EQ(r->cf_Replace(r->context, nullptr), 0);
    EXPECT_TRUE(io->Removed());
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // The object remembers the removal, so a second call reports a missing file and the size query
    // fails too.
    EXPECT_EQ(r->cf_Replace(r->context, nullptr), -2);
    uint32_t s = 0;
    EXPECT_EQ(r->cf_GetSize(r->context, &s), -1);

    // A name that now holds another file is left alone.
    WriteText(path, "first");
    auto moved = FaultyIoPlugin::OverFile(path);
    // The opened file lives on under another name, so the one written next has a different inode.
    // The plug-in compares that with its descriptor and refuses to unlink.
    ASSERT_EQ(rename(path.c_str(), dir.File("moved.bin").c_str()), 0);
    WriteText(path, "second");
    EXPECT_EQ(moved->Record()->cf_Replace(moved->Record()->context, nullptr), -1);
    EXPECT_EQ(ReadText(path), "second");

    // A buffer has no name to compare, so the removal just empties it.
    MemIoPlugin mem("y");
    EXPECT_EQ(mem.Record()->cf_Replace(mem.Record()->context, nullptr), 0);
    EXPECT_TRUE(mem.Removed());
    EXPECT_EQ(mem.Data(), "");
}

TEST(TestIoPlugin, SizesSeeksAndOptionalOperations) {
    FaultyIoPlugin big("0123456789");
    // 3221225472, above what the 32-bit query can express; the ten real bytes stay as they are.
    big.faults.reported_size = 3ull << 30;
    uint32_t s = 0;
    uint64_t e = 0;
    EXPECT_EQ(big.Record()->cf_GetSize(big.Record()->context, &s), 0);
    EXPECT_EQ(s, 2147483647u);
    EXPECT_EQ(big.Record()->GetSizeEx(big.Record()->context, &e), 0);
    EXPECT_EQ(e, 3ull << 30);

    FaultyIoPlugin bare("abc", FaultyIoPlugin::Options{false, false});
    EXPECT_EQ(bare.Record()->GetSizeEx, nullptr);
    EXPECT_EQ(bare.Record()->GetAttrEx, nullptr);
    EXPECT_EQ(bare.Record()->size, VESK_IOPLUGIN_SIZE);

    // The analyser's calls: a seek from the end, a 0-byte read.
    MemIoPlugin m("0123456789");
    vesk_ioplugin *r = m.Record();
    // n starts at 99 so that the 0 stored by the empty read can be told from a value left
    // untouched.
    uint32_t pos = 0, n = 99;
    char buf[4];
    EXPECT_EQ(r->cf_Seek(r->context, -3, &pos, SEEK_END), 0);
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(r->cf_Read(r->context, buf, 0, &n), 0);
    EXPECT_EQ(n, 0u);
    // Asks for 4 bytes at position 7 of 10, so 3 arrive. The next read, at the end, succeeds with
    // 0 bytes.
    EXPECT_EQ(r->cf_Read(r->context, buf, 4, &n), 0);
    EXPECT_EQ(std::string(buf, n), "789");
    EXPECT_EQ(r->cf_Read(r->context, buf, 4, &n), 0);
    EXPECT_EQ(n, 0u);
    // 10 - 11 is below zero; the seek after it aims at 2147483648, one more than the largest
    // position.
    EXPECT_EQ(r->cf_Seek(r->context, -11, &pos, SEEK_END), -1);
    EXPECT_EQ(r->cf_Seek(r->context, 1ll << 31, &pos, SEEK_SET), -1);

    // Writes and set-size change the buffer; Free only counts.
    EXPECT_EQ(r->cf_Seek(r->context, 0, &pos, SEEK_SET), 0);
    // Overwrites the first two digits to give "ab23456789", which the set-size then cuts to four
    // bytes.
    EXPECT_EQ(r->cf_Write(r->context, "ab", 2, &n), 0);
    EXPECT_EQ(r->cf_SetSize(r->context, 4), 0);
    EXPECT_EQ(m.Data(), "ab23");
    // Takes the record, not the context. The object stays usable, as the calls after it show.
    r->Free(r);
    EXPECT_EQ(m.Counters().of(IoOp::Free), 1);
    EXPECT_EQ(m.Data(), "ab23");
}

TEST(TestIoPlugin, HookSeesEveryCallWithItsNumber) {
    MemIoPlugin m(pattern(100));
    std::vector<std::pair<IoOp, int>> seen;
    m.hook = [&](IoOp op, int k) { seen.emplace_back(op, k); };
    std::string got;
    ASSERT_EQ(read_all(m.Record(), got, 60), 0);
    // Numbers run separately for each operation, so each starts at 1. The 100 bytes come as 60 and
    // 40; the loop then has the full size and makes no third read.
    const std::vector<std::pair<IoOp, int>> want = {
        {IoOp::GetSize, 1}, {IoOp::Seek, 1}, {IoOp::Read, 1}, {IoOp::Read, 2}};
    EXPECT_EQ(seen, want);
}

} // namespace
