// The content step through the real module and the stand-in engine: real
// files scanned on request with the option word set, the machine's MIME
// lists, the engine's data type (or the file-type query's, or an injected
// failure), the re-classifier and the active-content scans; and the content
// analyser's entry points exported by the built module.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CatalogUtil.h"
#include "pipeline_fixture.h"
#include "zr_standin.h"

namespace {

constexpr uint32_t kObjectInfo = 0x1, kMime = 0x2, kActive = 0x4, kUnsuitable = 0x20,
                   kReclassify = 0x80;

struct Detection {
    std::string name;
    uint32_t result_code, malware_type;
};

// What the scan result says about the content step.
struct Outcome {
    int32_t result_code = -1;
    uint8_t engine_scanned = 0;
    int32_t major = 0, minor = 0;
    std::string mime_type; // "-" when none
    int32_t objects = 0;
    std::string object_type; // the first object info's MIME type, "-" when none
    std::vector<Detection> detections;
};

std::string Text(const char *s) {
    return s != nullptr ? s : "-";
}

class ContentModule : public PipelineTest {
  protected:
    void SetUp() override {
        PipelineTest::SetUp();
        ZRStandin_Reset();
        catalog_standin_reset();
    }
    void TearDown() override {
        ZRStandin_Reset();
        catalog_standin_reset();
        PipelineTest::TearDown();
    }

    // One on-demand scan of path with the option word; the scan result is
    // read back from the event's slot.
    static Outcome ScanWith(const std::string &path, uint32_t option) {
        vesk_scan_request *q = Request(path, VESK_PROFILE_MANUAL, 1);
        q->option = option;
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = 0x47d000;
        ev->src_id = 0x119000;
        ev->type = kScanResult;
        ev->data = q;
        ev->data_free = reinterpret_cast<vesk_free_func>(vesk_event_free_scan_request);
        ev->sync = 1;
        void *out = nullptr;
        uint64_t out_size = 0;
        Mm()->HandleEvent(ev, &out, &out_size);
        free(out);
        Outcome o;
        if (ev->result != nullptr &&
            ev->result_free == reinterpret_cast<vesk_free_func>(vesk_event_free_scan_result)) {
            const auto *s = static_cast<const vesk_scan_result *>(ev->result);
            o.result_code = s->result_code;
            o.engine_scanned = s->engine_scanned;
            o.major = s->data_type_major;
            o.minor = s->data_type_minor;
            o.mime_type = Text(s->mime_type);
            o.objects = s->nr_object_info;
            o.object_type = Text(s->object_info_head ? s->object_info_head->type_name : nullptr);
            for (const vesk_scan_virus_info *v = s->virus_info_head; v != nullptr; v = v->next)
                o.detections.push_back({v->name, v->result_code, v->malware_type});
        } else {
            ADD_FAILURE() << "no scan result for " << path;
        }
        vesk_event_release(ev);
        return o;
    }

    static std::string Utf16le(const std::string &ascii) {
        std::string out;
        for (char c : ascii) {
            out += c;
            out += '\0';
        }
        return out;
    }
};

const std::string kGif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) + "\xff\xff\xff;";
const std::string kZipHead = std::string("PK\x03\x04\x14\x00\x00\x00", 8) + "member.class";
const std::string kPdfJs = "%PDF-1.4\n1 0 obj\n<< /Type /Action /S /JavaScript /JS (app.alert(1))"
                           " >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
const std::string kPdfPlain = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n%%EOF\n";

// The MIME lists of the machine's configuration: the later check wins, and
// a present scan list that does not match excludes.
TEST_F(ContentModule, MimeListsGiveTheirResultCodes) {
    struct Case {
        const char *what;
        const char *process, *exclude, *block;
        uint32_t option;
        int32_t result_code;
        const char *pseudo; // the pseudo detection the pipeline adds
    } const cases[] = {
        {"excluded and blocked", nullptr, "text/*", "text/plain", kMime, 11,
         "QJ_BLOCKED_MIME_TYPE"},
        {"scan list not matching", "image/*", nullptr, nullptr, kMime, 10, "QJ_EXCLUDED_MIME_TYPE"},
        {"scan list matching", "text/*", nullptr, nullptr, kMime, 1, nullptr},
        {"excluded only", nullptr, "text/pl*", nullptr, kMime, 10, "QJ_EXCLUDED_MIME_TYPE"},
        {"scan list matching, excluded", "text/*", "text/plain", nullptr, kMime, 10,
         "QJ_EXCLUDED_MIME_TYPE"},
        {"lists without the MIME bit", "image/*", "text/*", "text/*", kObjectInfo | kActive, 1,
         nullptr},
    };
    StartConfigured();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The machine's configuration replaced by one with these lists.
        ASSERT_EQ(SendVm(Machine(kLocalUuid,
                                 [&](vesk_am_config *cfg) {
                                     cfg->mime_typelist_Process =
                                         c.process ? strdup(c.process) : nullptr;
                                     cfg->mime_typelist_ProcessExclude =
                                         c.exclude ? strdup(c.exclude) : nullptr;
                                     cfg->mime_typelist_ProcessBlock =
                                         c.block ? strdup(c.block) : nullptr;
                                 })),
                  0);
        Outcome o = ScanWith(MakeFile("note.txt", "A plain note, nothing more.\n"), c.option);
        EXPECT_EQ(o.result_code, c.result_code);
        EXPECT_EQ(o.mime_type, "text/plain");
        EXPECT_EQ(o.engine_scanned, 1);
        if (c.pseudo != nullptr) {
            ASSERT_EQ(o.detections.size(), 1u);
            EXPECT_EQ(o.detections[0].name, c.pseudo);
        } else {
            EXPECT_TRUE(o.detections.empty());
        }
    }
}

// Option 0x20 with an extension that does not fit the type: 13, and neither
// the MIME lists nor the active-content scan run.
TEST_F(ContentModule, UnsuitableExtensionBlocksAlone) {
    StartConfigured(
        [](vesk_am_config *cfg) { cfg->mime_typelist_ProcessBlock = strdup("image/*"); });
    struct Case {
        const char *name;
        std::string data;
        uint32_t option;
        int32_t result_code;
        const char *detection;
        uint32_t malware_type;
    } const cases[] = {
        {"gifar.jpg", kGif + kZipHead, kMime | kActive | kUnsuitable, 13,
         "QJ_BLOCK_UNSUITABLE_EXTENSION", 9},
        {"gifar.gif", kGif + kZipHead, kMime | kActive | kUnsuitable, 11, "QJ_BLOCKED_MIME_TYPE",
         0},
        {"gifar2.jpg", kGif + kZipHead, kMime | kActive, 11, "QJ_BLOCKED_MIME_TYPE", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = ScanWith(MakeFile(c.name, c.data), c.option);
        EXPECT_EQ(o.result_code, c.result_code);
        ASSERT_EQ(o.detections.size(), 1u);
        EXPECT_EQ(o.detections[0].name, c.detection);
        if (c.result_code == 13) {
            EXPECT_EQ(o.detections[0].result_code, 13u);
            EXPECT_EQ(o.detections[0].malware_type, c.malware_type);
        }
    }
}

// The active-content table by data type, each finding one detection with
// result code 12 and malware type 8, and no engine scan after it.
TEST_F(ContentModule, ActiveContentByDataType) {
    StartConfigured();
    const std::string ascii_page = "<html><body><p>plain</p></body></html>\n";
    struct Case {
        const char *name;
        std::string data;
        uint32_t option;
        const char *detection; // nullptr: none, the engine decides
        int32_t major, minor;  // the data type the step settled on
    } const cases[] = {
        {"gifar.gif", kGif + kZipHead, kActive, "QJ_ACTIVE_CONTENT_GIFAR", 6005, 0},
        {"plain.gif", kGif, kActive, nullptr, 6005, 0},
        {"script.pdf", kPdfJs, kActive, "QJ_ACTIVE_CONTENT_SCRIPT_PDF", 6015, 0},
        {"plain.pdf", kPdfPlain, kActive, nullptr, 6015, 0},
        {"lib.js", "window.x = 1;\n", kActive | kReclassify, "QJ_ACTIVE_CONTENT_JAVASCRIPT_FILE",
         -1, 1},
        {"lib2.js", "window.x = 1;\n", kActive, nullptr, 28, 0},
        {"page.html", ascii_page, kActive | kReclassify, nullptr, 28, 1},
        {"no-bits.gif", kGif + kZipHead, kMime, nullptr, 6005, 0},
        // The stand-in's (-2, -1) for UTF-16LE text without a mark, made
        // HTML by the re-classifier's sniffed reading.
        {"wide.html", Utf16le(ascii_page), kActive | kReclassify, nullptr, 28, 1},
        {"wide2.html", Utf16le(ascii_page), kActive, nullptr, -2, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = ScanWith(MakeFile(c.name, c.data), c.option);
        EXPECT_EQ(o.major, c.major);
        EXPECT_EQ(o.minor, c.minor);
        if (c.detection == nullptr) {
            EXPECT_EQ(o.result_code, 1);
            EXPECT_TRUE(o.detections.empty());
            continue;
        }
        EXPECT_EQ(o.result_code, 12);
        ASSERT_EQ(o.detections.size(), 1u);
        EXPECT_EQ(o.detections[0].name, c.detection);
        EXPECT_EQ(o.detections[0].result_code, 12u);
        EXPECT_EQ(o.detections[0].malware_type, 8u);
    }
}

// An engine that cannot tell the type leaves (-2, -2), which takes the
// last row: a PDF is then not scanned as one.
TEST_F(ContentModule, UndeterminedTypeTakesTheLastRow) {
    StartConfigured();
    ZRStandin_InjectFailure("ZRResourceDataType", -1, -1);
    Outcome o = ScanWith(MakeFile("script.pdf", kPdfJs), kMime | kActive);
    EXPECT_EQ(o.major, -2);
    EXPECT_EQ(o.minor, -2);
    EXPECT_EQ(o.mime_type, "unknown/unknown");
    EXPECT_EQ(o.result_code, 1);
    EXPECT_TRUE(o.detections.empty());
}

// filetype_cache_enable takes the pair from the file-type query; a failing
// query leaves (-2, -2) although the engine would have answered.
TEST_F(ContentModule, FileTypeQueryGivesThePair) {
    Start("filetype_cache_enable=1");
    SetMaxSize(0);
    ASSERT_EQ(SendVm(Machine(kLocalUuid, nullptr)), 0);
    Outcome o = ScanWith(MakeFile("gifar.gif", kGif + kZipHead), kMime | kActive);
    EXPECT_EQ(o.major, 6005);
    EXPECT_EQ(o.mime_type, "image/gif");
    EXPECT_EQ(o.result_code, 12);
    catalog_standin_fail("GetFileType", -1, -1);
    o = ScanWith(MakeFile("gifar2.gif", kGif + kZipHead), kMime | kActive);
    EXPECT_EQ(o.major, -2);
    EXPECT_EQ(o.minor, -2);
    EXPECT_EQ(o.mime_type, "unknown/unknown");
    EXPECT_EQ(o.result_code, 1);
}

// Object infos only with bit 0x1 or 0x2 of the result (the pipeline always
// sets 0x1); mime_type is the object info's.
TEST_F(ContentModule, ObjectInfoAndMimeType) {
    StartConfigured();
    Outcome o = ScanWith(MakeFile("rows.txt", "a;b;c\n1;2;3\n"), kReclassify);
    EXPECT_EQ(o.objects, 1);
    EXPECT_EQ(o.major, -1);
    EXPECT_EQ(o.minor, 16);
    EXPECT_EQ(o.object_type, "text/csv");
    EXPECT_EQ(o.mime_type, "text/csv");
    o = ScanWith(MakeFile("rows2.txt", "a;b;c\n1;2;3\n"), kMime);
    EXPECT_EQ(o.objects, 1);
    EXPECT_EQ(o.mime_type, "text/plain");
}

// Markup findings: they need the HTML scanner, which reports nothing yet.
// A UTF-16LE page without a byte-order mark is (-2, -1) to the stand-in,
// HTML to the re-classifier, and found by the second scan in the sniffed
// mode; an undetermined type scans only its first 1024 bytes.
TEST_F(ContentModule, DISABLED_MarkupFindings) {
    StartConfigured();
    const std::string page = "<html><script>alert(1)</script></html>";
    struct Case {
        const char *name;
        std::string data;
        uint32_t option;
        bool inject; // (-2, -2) from the engine
        const char *detection;
    } const cases[] = {
        {"page.html", page, kActive, false, "QJ_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
        {"wide.html", Utf16le(page), kActive | kReclassify, false,
         "QJ_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
        {"head.bin", page + std::string(2000, ' '), kActive, true, "QJ_ACTIVE_CONTENT_SCRIPT"},
        {"tail.bin", std::string(2000, ' ') + page, kActive, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.inject)
            ZRStandin_InjectFailure("ZRResourceDataType", -1, 1);
        Outcome o = ScanWith(MakeFile(c.name, c.data), c.option);
        if (c.detection == nullptr) {
            EXPECT_TRUE(o.detections.empty());
            continue;
        }
        EXPECT_EQ(o.result_code, 12);
        ASSERT_EQ(o.detections.size(), 1u);
        EXPECT_EQ(o.detections[0].name, c.detection);
    }
}

TEST_F(ContentModule, ModuleExportsTheAnalyser) {
    for (const char *name : {"sapscan_scan_init", "sapscan_scan_fini", "sapscan_get_encoding",
                             "sapscan_scan_text", "sapscan_scan_bin", "sapscan_scan_gifar",
                             "sapscan_scan_gifar_jar", "sapscan_scan_pdf", "sapscan_check_dtype"})
        EXPECT_NE(dlsym(m_handle, name), nullptr) << name;
    // The scan-control side of the step stays inside.
    for (const char *name : {"am_engine_scan_content", "am_engine_check_mime_type"})
        EXPECT_EQ(dlsym(m_handle, name), nullptr) << name;
}

} // namespace
