// Logging policies: the simple policies of the presets against a hand
// table, the Field children of a LoggingPolicy, the completion at its end
// tag and the order of policies of equal priority.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include "cfg_assemble.h"
#include "cfg_parse.h"
#include "kvx_test_util.h"
#include "log_policy.h"

namespace {

// A block as "field:lo:hi", or "field:wide" for the 64-bit range 0 to all ones.
std::string block_text(const kvx_logfield &b) {
    // The wide form covers just fields 16 and 17 with the full 64-bit range; a block of any other
    // kind prints its two 32-bit words instead.
    if ((b.field == 16 || b.field == 17) && b.u.v64.lo == 0 && b.u.v64.hi == ~0ull)
        return std::to_string(b.field) + ":wide";
    // The bounds print as signed numbers, so a full 32-bit range reads as 0:-1, for instance
    // 3:0:-1 for field 3.
    return std::to_string(b.field) + ":" + std::to_string(b.u.v32.lo) + ":" +
           std::to_string(b.u.v32.hi);
}

// Stops at nfields, so comparing the result with a list checks the number and order of the blocks
// in use as well as their contents.
std::vector<std::string> blocks(const kvx_logpolicy &lp) {
    std::vector<std::string> out;
    for (int j = 0; j < lp.nfields; j++)
        out.push_back(block_text(lp.fields[j]));
    return out;
}

// What a compile with keep_going leaves: the policies (from the record once
// collected, else as the reader left them), its result and its messages.
struct Parsed {
    // Result of kvx_compile: the tests expect 0 for an accepted body and 1 for one with errors.
    int rc = 0;
    std::string err;
    std::vector<kvx_logpolicy> pols;
};

// Wraps the body in a PacketEngine section and compiles it from memory. With keep_going set, a
// faulty body comes back with rc and messages instead of ending the program, so the error cases
// can still look at the policies. The policies are copied out before the record is freed; tables
// they index into, such as the port list, do not outlive this call.
Parsed parse(const std::string &body) {
    std::string xml = "<fset>\n<PacketEngine>\n" + body + "</PacketEngine>\n</fset>\n";
    Parsed r;
    kvx_pinfo *P = test_state();
    P->keep_going = true;
    kvx_topcfg top;
    memset(&top, 0, sizeof top);
    // The BIO reads straight from the string's buffer without copying it, so xml has to stay alive
    // and unchanged until BIO_free.
    BIO *b = BIO_new_mem_buf(xml.data(), (int)xml.size());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    r.rc = kvx_compile(P, "", b, &top);
    testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    BIO_free(b);
    // A failed compile may stop before the policies are collected into top, so the reader's own
    // list is the fallback. Both paths copy, because kvx_config_free comes next.
    if (top.logpolicies)
        r.pols.assign(top.logpolicies, top.logpolicies + top.logpolicy_count);
    else
        r.pols = P->pkt.policies;
    kvx_config_free(&top);
    // The flag goes back to false so that the state is not left in keep_going mode for whoever
    // uses it after this call.
    P->keep_going = false;
    return r;
}

TEST(LogPolicies, PresetRowsAgainstHandTable) {
    // Rows 0, 4, 8 and 16 of the presets as the settings hand them over.
    struct Case {
        // The table shows how the arguments turn into blocks. A dir of 2 gives 3:2:3 and 0 gives
        // 3:0:1, a pair starting at dir, while -1 gives the whole range. A proto of 0 leaves block
        // 1 open as 1:0:-1.
        int row, prio, proto, dir;
        // Bounds of the field 6 block: 100 and 100 give 6:100:100, while 0 and -1 give the whole
        // range.
        int32_t lo, hi;
        // In these rows 0x08 brings blocks 16 and 19, and 0x1c adds 15 and 17. The values 0x01 and
        // 0x02 add no blocks but show up in the options word, as 0xD0000000 and 0xE0000000 against
        // 0xC0000000.
        int opts;
        uint64_t options;
        std::vector<std::string> blocks;
    };
    // Field 1 packs its upper bound: 50399232 is 0x03010800, which is sel 3, protocol 1 and frame
    // type 0x0800. For TCP, 50726912 is 0x03060800, the same with protocol 6.
    const Case cases[] = {
        {0,
         1,
         0,
         -1,
         0,
         -1,
         0x08,
         0xC0000000,
         {"1:0:-1", "2:0:0", "3:0:-1", "4:0:-1", "5:0:-1", "6:0:-1", "7:0:-1", "8:0:-1", "14:0:0",
          "13:0:0", "16:wide", "18:0:1", "19:0:-1"}},
        // ICMP, direction 2: the source side first, no ports, no block 18.
        {4,
         5,
         1,
         2,
         0,
         -1,
         0x08,
         0xC0000000,
         {"1:0:50399232", "2:0:0", "3:2:3", "4:0:-1", "5:0:-1", "6:0:-1", "7:0:-1", "8:0:-1",
          "14:0:0", "10:0:0", "13:0:0", "9:0:0", "16:wide", "19:0:-1"}},
        {8,
         1,
         0,
         -1,
         0,
         -1,
         0x1c,
         0xC0000000,
         {"1:0:-1", "2:0:0", "3:0:-1", "4:0:-1", "5:0:-1", "6:0:-1", "7:0:-1", "8:0:-1", "14:0:0",
          "13:0:0", "15:0:-1", "16:wide", "17:wide", "18:0:1", "19:0:-1"}},
        {16,
         10,
         0,
         -1,
         100,
         100,
         0x02,
         0xE0000000,
         {"1:0:-1", "2:0:0", "3:0:-1", "4:0:-1", "5:0:-1", "6:100:100", "7:0:-1", "8:0:-1",
          "14:0:0", "13:0:0"}},
        // TCP, direction 0: the destination side first, with ports.
        {2,
         3,
         6,
         0,
         0,
         -1,
         0x01,
         0xD0000000,
         {"1:0:50726912", "2:0:0", "3:0:1", "4:0:-1", "5:0:-1", "6:0:-1", "7:0:-1", "8:0:-1",
          "13:0:0", "9:0:0", "14:0:0", "11:0:0", "10:0:0", "12:0:0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.row));
        kvx_pinfo *P = test_state();
        // Starts from an empty policy list; without this the size check below would count policies
        // left by earlier use of the state.
        kvx_reader_reset(P, nullptr);
        buildSimpleLoggingPolicy(P, 100 + c.row, c.prio, c.proto, c.dir, c.lo, c.hi, c.opts);
        ASSERT_EQ(P->pkt.policies.size(), 1u);
        const kvx_logpolicy &lp = P->pkt.policies[0];
        EXPECT_EQ(lp.id, 100 + c.row);
        EXPECT_EQ(lp.priority, c.prio);
        EXPECT_EQ(lp.w4, -1);
        EXPECT_EQ(lp.options, c.options);
        EXPECT_EQ(blocks(lp), c.blocks);
        // Reads the packed bound of block 1 through its named parts. Rows with protocol 0 have the
        // open range there, so these values do not apply to them.
        if (c.proto) {
            EXPECT_EQ(lp.fields[0].u.proto.frametype, 0x0800);
            EXPECT_EQ(lp.fields[0].u.proto.proto, c.proto);
            EXPECT_EQ(lp.fields[0].u.proto.sel, 3);
        }
        // Unused blocks keep the whole range and no field number.
        for (int j = lp.nfields; j < 20; j++)
            EXPECT_EQ(block_text(lp.fields[j]), "0:0:-1");
        kvx_reader_reset(P, nullptr);
    }
}

TEST(LogPolicies, PresetsAndIgnorePoliciesThroughTheDocument) {
    // Rows 7 and 15 are placeholders; rows 1 and 16 build; one ignore code.
    Parsed r = parse("");
    // With no settings and no LoggingPolicy elements there must be no policies at all, which shows
    // that the three found further down come from the settings.
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.pols.empty());
    std::string settings = "<SystemSetting name=\"logRules\" value=\"0x18082\"/>\n"
                           "<SystemSetting name=\"ignoreStatus1\" value=\"-300\"/>\n";
    kvx_topcfg top;
    testing::internal::CaptureStdout();
    // Bit n of logRules selects row n: 0x18082 is 0x10000 + 0x8000 + 0x80 + 0x2, that is bits 16,
    // 15, 7 and 1. Built rows get the id 100 plus the row, hence 116 and 101, and the placeholders
    // add nothing.
    compile_doc(fset(settings + "<PacketEngine></PacketEngine>\n"), &top);
    testing::internal::GetCapturedStdout();
    std::vector<int> ids;
    for (int i = 0; i < top.logpolicy_count; i++)
        ids.push_back(top.logpolicies[i].id);
    // Priority descending: the ignore policy (100), row 16 (10), row 1 (2).
    EXPECT_EQ(ids, (std::vector<int>{201, 116, 101}));
    ASSERT_EQ(top.logpolicy_count, 3);
    const kvx_logpolicy &ign = top.logpolicies[0];
    EXPECT_EQ(ign.priority, 100);
    // The ignored status becomes a range of one value, with -300 as both ends. Field 6 sits at
    // index 5 because the first eight blocks run in field order.
    EXPECT_EQ(block_text(ign.fields[5]), "6:-300:-300");
    EXPECT_EQ(ign.nfields, 10);
    kvx_config_free(&top);
}

// Each case puts its Field elements into one policy. Block 0 is the protocol block, so a field of
// rank r lands in block r + 1, and a field without a rank takes the next block. The end tag then
// appends 18 and 19. Failing cases also check which blocks remain, since the compile carries on
// after the message.
TEST(LogPolicies, FieldChildren) {
    struct Case {
        const char *name;
        const char *fields;
        int rc;
        const char *message; // expected in the messages, or ""
        std::vector<std::string> blocks;
    };
    // Some rows pin down less obvious results. A rejected second Field of the same rank leaves the
    // first block at 6:5:5, and reversed bounds stay as given, 6:9:2. A missing or unknown name
    // yields field number 20. An ignored Field is dropped before its rank matters, so rank 40 is
    // accepted. A skipped rank leaves 0:0:0 in its block.
    const Case cases[] = {
        {"status star",
         "<Field name=\"Status\" value=\"*\"/>",
         0,
         "",
         {"1:0:0", "6:0:-1", "18:0:1", "19:0:-1"}},
        {"value and range",
         "<Field name=\"Action\" value=\"3\"/><Field name=\"Note\" from=\"2\" to=\"9\"/>",
         0,
         "",
         {"1:0:0", "4:3:3", "7:2:9", "18:0:1", "19:0:-1"}},
        {"rank places the block",
         "<Field rank=\"1\" name=\"Flags\" value=\"7\"/><Field rank=\"0\" name=\"Action\" "
         "value=\"1\"/>",
         0,
         "",
         {"1:0:0", "4:1:1", "8:7:7", "18:0:1", "19:0:-1"}},
        {"from with value leaves the block",
         "<Field rank=\"0\" name=\"Status\" value=\"5\"/><Field rank=\"0\" name=\"Status\" "
         "from=\"1\" value=\"2\"/>",
         1,
         "multiple values",
         {"1:0:0", "6:5:5", "18:0:1", "19:0:-1"}},
        {"ignored field",
         "<Field ignore=\"true\" rank=\"40\" name=\"Status\" value=\"5\"/>",
         0,
         "",
         {"1:0:0", "18:0:1", "19:0:-1"}},
        {"to below from",
         "<Field name=\"Status\" from=\"9\" to=\"2\"/>",
         1,
         "2 is smaller then 9",
         {"1:0:0", "6:9:2", "18:0:1", "19:0:-1"}},
        {"no name",
         "<Field value=\"5\"/>",
         1,
         "Missing log policy field",
         {"1:0:0", "20:0:-1", "18:0:1", "19:0:-1"}},
        {"unknown name",
         "<Field name=\"Colour\" value=\"5\"/>",
         1,
         "unknown log policy field name",
         {"1:0:0", "20:5:5", "18:0:1", "19:0:-1"}},
        {"gap before the rank",
         "<Field rank=\"2\" name=\"Status\" value=\"1\"/>",
         1,
         "Missing field of rank 0",
         {"1:0:0", "0:0:0", "0:0:0", "6:1:1", "18:0:1", "19:0:-1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed r = parse(std::string("<LoggingPolicy id=\"1\" priority=\"2\">") + c.fields +
                         "</LoggingPolicy>\n");
        EXPECT_EQ(r.rc, c.rc) << r.err;
        // An empty message is found at position 0 in any text, so for accepted cases this check
        // always passes and rc carries the verdict.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        ASSERT_EQ(r.pols.size(), 1u);
        EXPECT_EQ(blocks(r.pols[0]), c.blocks);
    }
}

// Port and address fields do not hold their values in the block. The block refers to entries in
// the packet tables: for a port field v32.lo is the index of the first entry and v32.hi the number
// of entries.
TEST(LogPolicies, PortAndAddressFieldsUseThePacketLists) {
    Parsed r = parse("<LoggingPolicy id=\"1\"><Field name=\"DestPort\" from=\"1000\"/>"
                     "<Field name=\"SourceIP\" value=\"10.0.0.1\"/></LoggingPolicy>\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(r.pols.size(), 1u);
    const kvx_logpolicy &lp = r.pols[0];
    EXPECT_EQ(lp.fields[1].field, 11);
    EXPECT_EQ(lp.fields[1].u.v32.hi, 1); // one port range
    EXPECT_EQ(lp.fields[2].field, 10);
    EXPECT_EQ(lp.fields[2].u.v16.p12, 1); // one address and mask
    // The port range itself, through a compile that keeps the packet tables.
    kvx_topcfg top;
    testing::internal::CaptureStdout();
    compile_doc(
        fset("<PacketEngine><LoggingPolicy id=\"1\"><Field name=\"DestPort\" from=\"1000\"/>"
             "</LoggingPolicy></PacketEngine>\n"),
        &top);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(top.logpolicy_count, 1);
    const kvx_logfield &f = top.logpolicies[0].fields[1];
    // The unsigned cast turns a negative index into a huge one, so this single comparison guards
    // both ends before the table is read.
    ASSERT_LT((uint32_t)f.u.v32.lo, top.pkt->ports.count);
    const auto *ports = static_cast<const kvx_portent *>(top.pkt->ports.ptr);
    EXPECT_EQ(ports[f.u.v32.lo].lo, 1000);
    // A from without a to runs up to the highest port, 65535.
    EXPECT_EQ(ports[f.u.v32.lo].hi, 65535);
    kvx_config_free(&top);
}

TEST(LogPolicies, CompletionSkipsBlock18ForIcmp) {
    Parsed r = parse(
        "<LoggingPolicy id=\"1\" protocol=\"1\"/>\n<LoggingPolicy id=\"2\" protocol=\"6\"/>\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(r.pols.size(), 2u);
    // Protocol 1 ends with blocks 1 and 19, protocol 6 with 1, 18 and 19. Neither policy states a
    // priority, so they stay in document order and can be checked by index.
    EXPECT_EQ(r.pols[0].nfields, 2);
    EXPECT_EQ(r.pols[0].fields[1].field, 19);
    EXPECT_EQ(r.pols[1].nfields, 3);
    EXPECT_EQ(block_text(r.pols[1].fields[1]), "18:0:1");
}

TEST(LogPolicies, Rank18FieldLeavesNoRoomForTheCompletion) {
    // Blocks 18 and 19 would land past the 20-block array.
    Parsed r = parse("<LoggingPolicy id=\"1\"><Field rank=\"18\" name=\"Status\" "
                     "value=\"4\"/></LoggingPolicy>\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("MAX FIELD LIMIT"), std::string::npos) << r.err;
    ASSERT_EQ(r.pols.size(), 1u);
    // Rank 18 fills block 19, the last of the 20, so the count is already 20 when the end tag is
    // reached and must not grow.
    EXPECT_EQ(r.pols[0].nfields, 20);
    EXPECT_EQ(block_text(r.pols[0].fields[19]), "6:4:4");
    EXPECT_EQ(r.pols[0].pad1, 0u);
}

// Rank 19 would need block 20, one past the last index, 19. The exit happens in the child process
// that EXPECT_EXIT starts, so the parent's top is never filled and needs no freeing. The document
// goes through compile_doc because parse sets keep_going.
TEST(LogPoliciesDeathTest, Rank19EndsTheProgram) {
    kvx_topcfg top;
    EXPECT_EXIT(
        compile_doc(
            fset("<PacketEngine><LoggingPolicy id=\"1\"><Field rank=\"19\" name=\"Status\"/>"
                 "</LoggingPolicy></PacketEngine>\n"),
            &top),
        testing::ExitedWithCode(1), "invalid rank");
}

// The sort has to be stable. Priority 9 gives 12 and 15, priority 5 gives 11, 13 and 14, and
// priority 1 gives 16, with each group in the order it was written.
TEST(LogPolicies, EqualPrioritiesKeepDocumentOrder) {
    std::string body;
    const int ids[] = {11, 12, 13, 14, 15, 16};
    const int prios[] = {5, 9, 5, 5, 9, 1};
    for (int k = 0; k < 6; k++)
        body += "<LoggingPolicy id=\"" + std::to_string(ids[k]) + "\" priority=\"" +
                std::to_string(prios[k]) + "\"/>\n";
    Parsed r = parse(body);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<int> got;
    for (const kvx_logpolicy &lp : r.pols)
        got.push_back(lp.id);
    EXPECT_EQ(got, (std::vector<int>{12, 15, 11, 13, 14, 16}));
}

} // namespace
