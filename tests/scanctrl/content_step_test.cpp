// The content step's parts over the stand-in engine and the test plug-in,
// with the analyser's text and binary scans replaced by recorders where a
// finding must be injected: the active-content table row by row, the second
// text scan in the sniffed mode, findings of at most 0, and the object info
// and MIME type by option bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "am_engine_content.h"
#include "engine_scan_fixture.h"
#include "fault_ioplugin.h"
#include "sapscan.h"

namespace {

// One recorded scanner call. Only the limit and the mode are kept, because these two are what the
// tests compare; the vector order in the recorder gives the order of the scans.
struct Call {
    uint32_t max_length, mode;
};

// What the recorders answer and saw.
struct Recorder {
    // Indexed by the scan mode, so a test can let the first scan find nothing and the second one
    // answer, as with 0 for mode 0 and 20 for mode 1.
    int text_by_mode[3] = {0, 0, 0};
    int bin = 0;
    std::vector<Call> text_calls, bin_calls;
};
// The recorders are free functions with no fixture argument, so they reach the running test's
// Recorder through this pointer. It is null outside a test, and the recorders do not check it.
Recorder *g_rec = nullptr;

int FakeText(vesk_ioplugin *, const char *, uint32_t max_length, uint32_t mode) {
    g_rec->text_calls.push_back({max_length, mode});
    // The array has three slots, so a mode above 2 answers 0 instead of reading past the end. The
    // call is recorded first and still shows up in the comparison.
    return mode <= 2 ? g_rec->text_by_mode[mode] : 0;
}

int FakeBin(vesk_ioplugin *, const char *, uint32_t max_length, uint32_t mode) {
    g_rec->bin_calls.push_back({max_length, mode});
    return g_rec->bin;
}

class ContentStep : public scantest::EngineScan {
  protected:
    // The base fixture comes first and the analyser must initialise before the recorders take its
    // place. A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        EngineScan::SetUp();
        ASSERT_EQ(sapscan_scan_init(), 0);
        // Set before the two hooks, so that no recorder can run with a null pointer.
        g_rec = &m_rec;
        am_engine_text_scanner = FakeText;
        am_engine_bin_scanner = FakeBin;
    }
    void TearDown() override {
        // The hooks are globals that outlive the fixture. The real scanners go back before g_rec
        // is cleared, since a recorder called after that would dereference null.
        am_engine_text_scanner = sapscan_scan_text;
        am_engine_bin_scanner = sapscan_scan_bin;
        g_rec = nullptr;
        sapscan_scan_fini();
        EngineScan::TearDown();
    }
    // Tests clear it by assigning a fresh Recorder, which keeps the address and so keeps g_rec
    // valid.
    Recorder m_rec;
};

// Widens ASCII by putting a zero high byte after each character: "ab" becomes 61 00 62 00. No byte
// order mark is added; a case that wants one prepends FF FE itself.
std::string Utf16le(const std::string &ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

const std::string kAsciiPage = "<html><body>page</body></html>\n";
// The explicit length of 13 (6 signature bytes and 7 after them) keeps the embedded zero bytes;
// without it the string would end after 7 bytes. With the closing semicolon it is 14 bytes long.
const std::string kGif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) + ";";
const std::string kPdfJs = "%PDF-1.4\n<< /S /JavaScript /JS (app.alert(1)) >>\n%%EOF\n";

// Each row puts a type into a fresh result, runs the step over bytes in memory and compares two
// things: which scans were made, with their limits and modes, and which single finding came out.
TEST_F(ContentStep, ActiveContentTableRowByRow) {
    struct Case {
        const char *what;
        int32_t major, minor;
        std::string data;
        int text0, text1, bin; // what the recorders answer (text by mode)
        // The modes expected, in call order. An empty list means that the text scanner must not
        // run: the JavaScript file row has both text answers set to 1 and still expects no call,
        // so its finding comes from the type.
        std::vector<uint32_t> text_modes;
        // The limits expected. The undetermined type row holds 4000 bytes and expects 1024, while
        // the JPEG row expects 0 and no cut. The PDF rows expect no binary scan although the
        // recorder would answer 1.
        std::vector<uint32_t> bin_max; // one entry per binary scan
        const char *detection;         // nullptr: none
    } const cases[] = {
        {"HTML finding", 28, 1, kAsciiPage, 1, 0, 0, {0}, {}, "QJ_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
        // No scanner reports 11 today; the name is reached by injection.
        {"finding 11", -1, 13, kAsciiPage, 11, 0, 0, {0}, {}, "QJ_ACTIVE_CONTENT_EXTERNAL_XSL"},
        {"XML without a finding", -1, 10, kAsciiPage, 0, 0, 0, {0}, {}, nullptr},
        {"UTF-16LE without a mark, second scan",
         -1,
         12,
         Utf16le(kAsciiPage),
         0,
         20,
         0,
         {0, 1},
         {},
         "QJ_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
        {"UTF-16LE with its mark, one scan",
         18,
         0,
         "\xFF\xFE" + Utf16le(kAsciiPage),
         0,
         35,
         0,
         {1},
         {},
         "QJ_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
        {"analyser out of memory", 28, 0, Utf16le(kAsciiPage), -12, -12, 0, {0, 1}, {}, nullptr},
        {"read error", 28, 0, kAsciiPage, -5, 0, 0, {0}, {}, nullptr},
        {"delimited text",
         -1,
         16,
         "a;b\n1;2\n",
         4,
         0,
         0,
         {0},
         {},
         "QJ_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
        {"JavaScript file, no scan",
         -1,
         1,
         "var a;\n",
         1,
         1,
         1,
         {},
         {},
         "QJ_ACTIVE_CONTENT_JAVASCRIPT_FILE"},
        {"undetermined type: 1024 bytes",
         -2,
         -2,
         std::string(4000, 'x'),
         0,
         0,
         5,
         {},
         {1024},
         "QJ_ACTIVE_CONTENT_SCRIPT"},
        {"not text: 1024 bytes", -1, 11, "\x01\x02", 0, 0, 0, {}, {1024}, nullptr},
        {"JPEG whole", 4002, 0, "\xff\xd8\xff", 0, 0, 3, {}, {0}, "QJ_ACTIVE_CONTENT_SCRIPT_JPEG"},
        {"GIF with a ZIP",
         6005,
         0,
         kGif + "PK\x03\x04",
         0,
         0,
         1,
         {},
         {},
         "QJ_ACTIVE_CONTENT_GIFAR"},
        {"GIF with a script", 6005, 0, kGif, 0, 0, 2, {}, {0}, "QJ_ACTIVE_CONTENT_SCRIPT_GIF"},
        {"GIF clean", 6005, 0, kGif, 0, 0, 0, {}, {0}, nullptr},
        {"JAR behind a GIF header",
         4049,
         0,
         kGif + "PK\x03\x04",
         0,
         0,
         1,
         {},
         {},
         "QJ_ACTIVE_CONTENT_GIFAR"},
        {"JAR with a script",
         4049,
         0,
         "PK\x03\x04....",
         0,
         0,
         1,
         {},
         {0},
         "QJ_ACTIVE_CONTENT_SCRIPT_GIF"},
        {"PDF with JavaScript", 6015, 0, kPdfJs, 0, 0, 1, {}, {}, "QJ_ACTIVE_CONTENT_SCRIPT_PDF"},
        {"PDF clean", 6015, 0, "%PDF-1.4\n%%EOF\n", 0, 0, 1, {}, {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Calls are appended, so without a fresh recorder the calls of earlier rows would be
        // compared again.
        m_rec = Recorder{};
        m_rec.text_by_mode[0] = c.text0;
        m_rec.text_by_mode[1] = c.text1;
        m_rec.bin = c.bin;
        MemIoPlugin io(c.data);
        // The deleter releases the result on each way out of the row, including the continue below
        // and a failed ASSERT.
        scantest::ResultPtr r(vesk_event_new_scan_result(), vesk_event_free_scan_result);
        r->data_type_major = c.major;
        r->data_type_minor = c.minor;
        // The return value is 0 in each row, even where the analyser answers -5 or -12; whether
        // something was found shows only in the result.
        EXPECT_EQ(am_engine_scan_active_content(io, r.get()), 0);
        std::vector<uint32_t> modes, maxes;
        for (const Call &k : m_rec.text_calls) {
            modes.push_back(k.mode);
            // Text scans are expected with a limit of 0 throughout; it is the binary scans whose
            // limit depends on the type.
            EXPECT_EQ(k.max_length, 0u);
        }
        for (const Call &k : m_rec.bin_calls) {
            maxes.push_back(k.max_length);
            EXPECT_EQ(k.mode, 0u);
        }
        EXPECT_EQ(modes, c.text_modes);
        EXPECT_EQ(maxes, c.bin_max);
        // Answers of 0 or less must leave no trace. With -12 the second mode is still tried,
        // giving {0, 1}, whereas -5 stops after mode 0, and both rows end with code 0 and an empty
        // list.
        if (c.detection == nullptr) {
            EXPECT_EQ(r->result_code, 0);
            EXPECT_EQ(r->virus_info_head, nullptr);
            continue;
        }
        // A finding sets 12 on the result and on its one entry, whatever positive number the
        // scanner gave: 1, 4, 11, 20 and 35 all end as 12 and can differ only in the name.
        EXPECT_EQ(r->result_code, 12);
        ASSERT_NE(r->virus_info_head, nullptr);
        EXPECT_STREQ(r->virus_info_head->name, c.detection);
        EXPECT_EQ(r->virus_info_head->result_code, 12u);
        EXPECT_EQ(r->virus_info_head->malware_type, 8u);
        EXPECT_EQ(r->virus_info_head->inner_name, nullptr);
        EXPECT_EQ(r->nr_virus_info, 1u);
    }
}

// The option bits of the whole step over the stand-in engine: object infos
// only with 0x1 or 0x2, mime_type replaced only then, the active-content
// scan with 0x4 alone, and nothing after a result code is set.
TEST_F(ContentStep, OptionBitsOfTheStep) {
    scanctrl_am_engine_t *engine = Engine();
    ASSERT_NE(engine, nullptr);
    ZRHANDLE clone = nullptr;
    // The step works on a clone, not on the engine itself. The clone belongs to the test, which
    // quits it at the end.
    ASSERT_EQ(am_engine_clone_zrc(&clone, engine), 0);
    struct Case {
        const char *what;
        uint32_t option;
        const char *ext;
        int32_t objects;
        const char *mime; // the result's mime_type afterwards
        int32_t result_code;
        // Zero in each row, because the data is a GIF and its type never leads to a text scan
        // here.
        size_t text_calls;
        int32_t major, minor;
    } const cases[] = {
        {"no bits", 0, "gif", 0, "old/type", 0, 0, 6005, 0},
        {"object info", 0x1, "gif", 1, "image/gif", 0, 0, 6005, 0},
        {"MIME check", 0x2, "gif", 1, "image/gif", 0, 0, 6005, 0},
        {"active content alone", 0x4, "gif", 0, "old/type", 12, 0, 6005, 0},
        {"unsuitable extension", 0x2 | 0x4 | 0x20, "jpg", 1, "image/gif", 13, 0, 6005, 0},
        {"mismatch without 0x20", 0x2 | 0x4, "jpg", 1, "image/gif", 12, 0, 6005, 0},
        {"re-classified", 0x1 | 0x80, "gif", 1, "image/gif", 0, 0, 6005, 0},
    };
    // The data is a GIF followed by a ZIP signature, so the active-content scan finds something
    // although the recorder answers 0. With "jpg" as extension, 0x20 turns the mismatch into 13;
    // without that bit the same mismatch passes and the scan gives 12.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemIoPlugin io(kGif + "PK\x03\x04");
        scantest::ResultPtr r(vesk_event_new_scan_result(), vesk_event_free_scan_result);
        r->option = c.option;
        // A text that differs from "image/gif", so an untouched mime_type can be told from a
        // replaced one.
        r->mime_type = strdup("old/type");
        r->file_extension = strdup(c.ext);
        m_rec = Recorder{};
        am_engine_scan_content(clone, io, r.get());
        // The type is written in each row, even with option 0, where the MIME text and the object
        // infos stay as they were.
        EXPECT_EQ(r->data_type_major, c.major);
        EXPECT_EQ(r->data_type_minor, c.minor);
        EXPECT_EQ((int32_t)r->nr_object_info, c.objects);
        EXPECT_STREQ(r->mime_type, c.mime);
        EXPECT_EQ(r->result_code, c.result_code);
        EXPECT_EQ(m_rec.text_calls.size(), c.text_calls);
        // A null next pointer shows that the active-content scan, also asked for by 0x4, added no
        // second entry once 13 was set.
        if (c.result_code == 13) {
            ASSERT_NE(r->virus_info_head, nullptr);
            EXPECT_STREQ(r->virus_info_head->name, "QJ_BLOCK_UNSUITABLE_EXTENSION");
            EXPECT_EQ(r->virus_info_head->malware_type, 9u);
            EXPECT_EQ(r->virus_info_head->next, nullptr);
        }
    }
    // The engine cannot tell: (-2, -2), the unknown type's MIME text.
    ZRStandin_InjectFailure("ZRResourceDataType", -1, 1);
    // The bytes are still a valid GIF header, so the unknown type below can only come from the
    // failed engine call.
    MemIoPlugin io(kGif);
    scantest::ResultPtr r(vesk_event_new_scan_result(), vesk_event_free_scan_result);
    r->option = 0x2;
    am_engine_scan_content(clone, io, r.get());
    EXPECT_EQ(r->data_type_major, -2);
    EXPECT_EQ(r->data_type_minor, -2);
    EXPECT_STREQ(r->mime_type, "unknown/unknown");
    ZRQuit(clone);
}

} // namespace
