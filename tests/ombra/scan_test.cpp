// Scanning through the real libombra: signatures in plain files and across
// chunk boundaries, several detections, archives layer by layer with their
// statuses, limits, the engine's member actions and the filters.

#include <openssl/evp.h>

#include <cstring>

#include "ombra_fixture.h"

using namespace zt;

namespace {

// gtest builds a new fixture for each test, so rec starts empty. It then gathers reports over all
// scans it is given, which is why tests that scan again clear it or take a fresh Recorder.
class Scan : public EngineTest {
  protected:
    Recorder rec;
};

TEST_F(Scan, FindsTheTestStringAndPassesACleanFile) {
    ASSERT_EQ(scan_path(h, put("t.com", standard_test_string()), rec), 0);
    ASSERT_EQ(rec.reports.size(), 1u);
    const Report &r = rec.reports[0];
    EXPECT_EQ(r.status, ZR_RC_VIRUS_FOUND);
    EXPECT_EQ(r.layer, 0);
    EXPECT_EQ(r.vname, "TEST_FILE.STANDIN");
    EXPECT_GE(r.layout, 28u);
    EXPECT_EQ(r.nodes, std::vector<std::string>{"TEST_FILE.STANDIN"});

    rec.reports.clear();
    ASSERT_EQ(scan_path(h, put("ok.txt", "nothing to see\n"), rec), 0);
    // A file without a hit is reported too, with status 0, so silence from the engine would fail
    // here.
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].status, 0);
    EXPECT_EQ(rec.reports[0].vname, "");
}

// The verdict must not depend on where reads split the stream.
TEST_F(Scan, SignatureSplitAcrossReadsIsFound) {
    std::string t = standard_test_string();
    // With 1, each byte arrives in a read of its own. With 7, a string at offset 5 has two bytes
    // in the first read and the rest in later ones, so a match has to be carried across reads.
    for (size_t max_read : {1u, 7u, 67u, 68u, 4096u}) {
        for (size_t at : {0u, 5u, 130u}) {
            std::string data = std::string(at, 'a') + t + std::string(50, 'b');
            MemPlugin mp(data);
            mp.max_read = max_read;
            ZRRESOURCE *res = nullptr;
            ASSERT_EQ(ZROpenResource(&mp.rec, ZR_RTYPE_IOPLUGIN, 1, 0, 0, &res), 0);
            ZRSCANDESC d{"mem", "mem", res, ZR_RTYPE_IOPLUGIN};
            // A new Recorder for each combination keeps the expected count at one.
            Recorder r;
            ASSERT_EQ(ZRScanResource(h, &d, &r), 0);
            // The test opened the resource and closes it itself after the scan. This has to happen
            // while mp is alive, as the resource reads through it.
            ZRCloseResource(res);
            ASSERT_EQ(r.detections().size(), 1u) << "read " << max_read << " at " << at;
            EXPECT_EQ(r.detections()[0]->vname, "TEST_FILE.STANDIN");
        }
    }
}

// Against a plain search over random fillers: found exactly when present.
TEST_F(Scan, AgreesWithANaiveSearchAcrossTheChunkBoundary) {
    const std::string t = standard_test_string();
    const size_t chunk = 64 * 1024;
    // The string ends one byte before the boundary, ends exactly on it, starts 40 bytes and one
    // byte before it, starts on it, and starts just after it.
    for (size_t at :
         {chunk - t.size() - 1, chunk - t.size(), chunk - 40, chunk - 1, chunk, chunk + 3}) {
        std::string data(2 * chunk, 'x');
        // The count replaced equals the length inserted, so the data stays exactly two chunks
        // long. A string that ran past the end would be cut to fit.
        data.replace(at, std::min(t.size(), data.size() - at), t.substr(0, data.size() - at));
        // The expectation comes from searching the data itself, so it would stay right for a
        // position where the string is cut.
        bool present = data.find(t) != std::string::npos;
        Recorder r;
        ASSERT_EQ(scan_path(h, put("big.bin", data), r), 0);
        EXPECT_EQ(r.detections().size(), present ? 1u : 0u) << at;
    }
}

TEST_F(Scan, SeveralDetectionsInOneObjectWithMultiDetection) {
    std::string p = put("m.bin", "a ZR-STANDIN:JOKE b ZR-STANDIN:PACKER c ZR-STANDIN:WILD__CARD");
    ASSERT_EQ(scan_path(h, p, rec), 0);
    ASSERT_EQ(rec.detections().size(), 1u);
    EXPECT_EQ(rec.detections()[0]->nodes.size(), 1u) << "one node without multi-detection";

    // The setting changes how many nodes hang on the report, not how many reports arrive: there is
    // one detection either way. The first node also gives the report its name, and the nodes
    // follow the order of the signatures in the data.
    ASSERT_EQ(ZRSetConfig(h, ZRCFG_ENABLE_MULTI_DETECTION_FLAG, 1, nullptr), 0);
    Recorder r2;
    ASSERT_EQ(scan_path(h, p, r2), 0);
    ASSERT_EQ(r2.detections().size(), 1u);
    const Report &d = *r2.detections()[0];
    EXPECT_EQ(d.vname, "JOKE_STANDIN.A");
    EXPECT_EQ(d.nodes, (std::vector<std::string>{"JOKE_STANDIN.A", "PACKER_STANDIN.A",
                                                 "TROJAN_STANDIN.WILD"}));
}

TEST_F(Scan, InfectedMemberTwoLayersDownWithLayerNames) {
    // make_zip stores members unpacked and in the order given, so the positions checked below
    // follow from these two lists.
    std::string inner = make_zip({{"dir/eicar.com", standard_test_string()}, {"ok.txt", "fine"}});
    std::string outer = make_zip({{"readme.txt", "hello"}, {"inner.zip", inner}});
    std::string p = put("outer.zip", outer);
    ASSERT_EQ(scan_path(h, p, rec), 0);
    auto det = rec.detections();
    ASSERT_EQ(det.size(), 1u);
    EXPECT_EQ(det[0]->layer, 2);
    EXPECT_EQ(det[0]->names, (std::vector<std::string>{p, "inner.zip", "dir/eicar.com"}));
    EXPECT_EQ(det[0]->types[0], 4003);
    EXPECT_EQ(det[0]->types[1], 4003);
    // Every member is reported, each container after its members.
    ASSERT_EQ(rec.reports.size(), 5u);
    // The order is readme.txt, dir/eicar.com, ok.txt, inner.zip, then the outer file, so index 3
    // is the inner archive and index 4 the scanned file at layer 0.
    EXPECT_EQ(rec.reports[3].names.back(), "inner.zip");
    EXPECT_EQ(rec.reports[4].layer, 0);
    EXPECT_EQ(rec.reports[4].status, 0);
    // Extraction callbacks run in another order than the reports: inner.zip has to be extracted
    // before its members can be, yet is reported after them.
    EXPECT_EQ(rec.post,
              (std::vector<std::string>{"readme.txt", "inner.zip", "dir/eicar.com", "ok.txt"}));
    // post_types runs parallel to post, so index 1 is inner.zip.
    EXPECT_EQ(rec.post_types[1], (std::pair<int, int>{4003, 0}));
    EXPECT_EQ(rec.pre.size(), 4u);
}

TEST_F(Scan, DeflatedMembersAreScanned) {
    std::string p = dir.file("d.zip");
    make_deflated_zip(p, "x/y.bin", std::string(10000, 'z') + standard_test_string());
    ASSERT_EQ(scan_path(h, p, rec), 0);
    ASSERT_EQ(rec.detections().size(), 1u);
    // The member name as the last one shows that the hit came from the unpacked data; a match on
    // the archive's raw bytes would end with the path of d.zip.
    EXPECT_EQ(rec.detections()[0]->names.back(), "x/y.bin");
}

// layer and status must occur together in at least one report of the scan.
struct ArchiveCase {
    const char *what;
    std::vector<ZipMember> members;
    int layer;
    int status;
};

TEST_F(Scan, ArchiveProblemsGiveTheirStatuses) {
    const ArchiveCase cases[] = {
        {"encrypted member",
         {{"ok.txt", "fine"}, {"secret.bin", "xxxx", true}},
         1,
         ZR_RC_PASSWORD_PROTECTED},
        {"bad CRC", {{"c.txt", "some data here", false, true}}, 1, ZR_RC_ZIP_CRC_ERR},
        {"unknown method",
         {{"m.bin", "packed by something else", false, false, 99}},
         1,
         ZR_RC_UNSUPPORTED_METHOD},
    };
    for (const auto &c : cases) {
        Recorder r;
        // Trouble inside an archive doesn't fail the scan call, which still returns 0; it shows in
        // the status of a report.
        ASSERT_EQ(scan_path(h, put("a.zip", make_zip(c.members)), r), 0) << c.what;
        bool seen = false;
        // Other members and the container are reported as well, so the loop looks for the pair
        // anywhere instead of at a fixed index.
        for (const auto &x : r.reports)
            seen |= x.layer == c.layer && x.status == c.status;
        EXPECT_TRUE(seen) << c.what;
    }
    // A header that promises a ZIP and then breaks off.
    std::string broken =
        make_zip({{"a.txt", "0123456789"}}).substr(0, 20) + std::string(40, '\xee');
    Recorder r;
    // The 20 bytes kept end in the middle of the packed-size field of the local header. The filler
    // then supplies the rest, for example a name length of 0xeeee, 61166 bytes in a file of 60.
    ASSERT_EQ(scan_path(h, put("b.zip", broken), r), 0);
    ASSERT_FALSE(r.reports.empty());
    EXPECT_EQ(r.reports.back().layer, 0);
    EXPECT_EQ(r.reports.back().status, ZR_RC_CORRUPT_ARCHIVE);
    // The same broken header in front of a signature does not hide it.
    Recorder hidden;
    // A container that can't be unpacked still has its own bytes matched, so the hit is expected
    // on the file itself at layer 0.
    ASSERT_EQ(scan_path(h, put("h.zip", broken + standard_test_string()), hidden), 0);
    ASSERT_EQ(hidden.detections().size(), 1u);
    EXPECT_EQ(hidden.detections()[0]->layer, 0);
    EXPECT_EQ(hidden.detections()[0]->vname, "TEST_FILE.STANDIN");
}

TEST_F(Scan, ExtractionLimits) {
    std::string zip = make_zip({{"a.txt", std::string(5000, 'a')}, {"b.txt", "b"}, {"c.txt", "c"}});
    std::string p = put("l.zip", zip);
    // set is the engine call that applies value; layer and status say where the limit must show
    // up.
    struct Limit {
        int (*set)(ZRHANDLE, int64_t);
        int64_t value;
        int layer;
        int status;
    };
    // Three members exceed a count of 2, which is reported for the archive at layer 0. The 5000
    // bytes of a.txt exceed a size of 1000, which is reported for that member at layer 1.
    const Limit limits[] = {
        {ZRSetExtractFileCountLimit, 2, 0, ZR_RC_EXTRACT_COUNT_LIMIT},
        {ZRSetExtractFileSizeLimit, 1000, 1, ZR_RC_EXTRACT_SIZE_LIMIT},
    };
    for (const auto &l : limits) {
        ZRHANDLE c = nullptr;
        // Each limit goes on a clone, so it neither adds to the next case nor stays on h for the
        // ratio check below.
        ASSERT_EQ(ZRInit(0, "VEK", h, &c), 0);
        ASSERT_EQ(l.set(c, l.value), 0);
        Recorder r;
        ASSERT_EQ(scan_path(c, p, r), 0);
        bool seen = false;
        for (const auto &x : r.reports)
            seen |= x.layer == l.layer && x.status == l.status;
        EXPECT_TRUE(seen) << l.status;
        ZRQuit(c);
    }
    // Ratio: what comes out against the size of the archive.
    std::string bomb = dir.file("bomb.zip");
    // A megabyte of zeros deflates to roughly a thousandth of its size, far beyond the ratio of 50
    // set next.
    make_deflated_zip(bomb, "zeros.bin", std::string(1 << 20, '\0'));
    ASSERT_EQ(ZRSetExtractFileRatioLimit(h, 50), 0);
    ASSERT_EQ(scan_path(h, bomb, rec), 0);
    ASSERT_GE(rec.reports.size(), 2u);
    // The member is reported before its container, so the ratio status comes first.
    EXPECT_EQ(rec.reports[0].layer, 1);
    EXPECT_EQ(rec.reports[0].status, ZR_RC_RATIO_LIMIT);
}

TEST_F(Scan, ArchivesAreOpenedOnlyWithinTheLayerSetting) {
    // Both archives store their members unpacked, so the signature stands unchanged in the bytes
    // of inner.zip and of o.zip. The layer of the hit therefore tells how deep the engine went.
    std::string inner = make_zip({{"e.com", standard_test_string()}});
    std::string p = put("o.zip", make_zip({{"inner.zip", inner}}));
    // One layer opens o.zip but not inner.zip, so the hit is on inner.zip at layer 1 and not on
    // e.com at layer 2.
    ASSERT_EQ(ZRSetDecompressLayer(h, 1), 0);
    ASSERT_EQ(scan_path(h, p, rec), 0);
    ASSERT_EQ(rec.detections().size(), 1u);
    EXPECT_EQ(rec.detections()[0]->layer, 1)
        << "inner.zip is not opened, its stored bytes are matched";
    // With extraction off not even o.zip is opened, which leaves a single report for the file
    // itself.
    ASSERT_EQ(ZRSetExtractArchiveFlag(h, 0), 0);
    Recorder r;
    ASSERT_EQ(scan_path(h, p, r), 0);
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].layer, 0);
    EXPECT_EQ(r.reports[0].status, ZR_RC_VIRUS_FOUND) << "stored bytes are matched raw";
}

TEST_F(Scan, MembersFilteredByExtensionTables) {
    std::string p = put(
        "f.zip", make_zip({{"a.exe", standard_test_string()}, {"b.txt", standard_test_string()}}));
    // With the flag at 0, members are picked by the extension table. The entry is given as TXT and
    // must still match b.txt, so case must not matter.
    ASSERT_EQ(ZRSetProcessAllFileInArcFlag(h, 0), 0);
    ASSERT_EQ(ZRAddArchProcessExtName(h, "TXT"), 0);
    ASSERT_EQ(scan_path(h, p, rec), 0);
    ASSERT_EQ(rec.detections().size(), 1u);
    EXPECT_EQ(rec.detections()[0]->names.back(), "b.txt");

    // With the flag back at 1 the table of wanted extensions no longer decides, and the exclusion
    // alone has to keep a.exe out.
    ASSERT_EQ(ZRSetProcessAllFileInArcFlag(h, 1), 0);
    ASSERT_EQ(ZRAddArchProcessExcludeExtName(h, "exe"), 0);
    Recorder r;
    ASSERT_EQ(scan_path(h, p, r), 0);
    ASSERT_EQ(r.detections().size(), 1u);
    EXPECT_EQ(r.detections()[0]->names.back(), "b.txt");
}

// Each case scripts the Recorder's answers and lists the follow-up statuses. A failed clean
// answered with 0 ends there with one status; answered with ZR_CB_ACT_NOW and action 4 it brings a
// second one, here 0 for the delete.
struct ActionCase {
    const char *what;
    std::string member;
    int action;         // left at time 1
    int return_at_act1; // answer at time 2
    int action_at_act1;
    std::vector<int> statuses; // statuses at times 2 and 3
};

TEST_F(Scan, EngineActsOnMembersAndReportsEachAction) {
    const ActionCase cases[] = {
        {"cleanable member cleaned", "ZR-STANDIN:CLEAN-BY-REMOVE", 3, 0, -1, {0}},
        {"uncleanable member", standard_test_string(), 3, 0, -1, {ZR_RC_CLEAN_FAILED}},
        {"failed clean, then delete",
         standard_test_string(),
         3,
         ZR_CB_ACT_NOW,
         4,
         {ZR_RC_CLEAN_FAILED, 0}},
        {"pass leaves it", standard_test_string(), 25, 0, -1, {}},
    };
    for (const auto &c : cases) {
        Recorder r;
        r.action_at_scan = c.action;
        r.return_at_act1 = c.return_at_act1;
        r.action_at_act1 = c.action_at_act1;
        // The archive is written anew for each case, so a clean or delete in one case can't affect
        // the next.
        ASSERT_EQ(scan_path(h, put("act.zip", make_zip({{"m.bin", c.member}})), r), 0) << c.what;
        std::vector<int> got;
        for (const auto &x : r.reports)
            if (x.time != ZR_TIME_SCANNED)
                got.push_back(x.status);
        EXPECT_EQ(got, c.statuses) << c.what;
    }
}

TEST_F(Scan, StopFromTheCallbackEndsTheScan) {
    rec.action_at_scan = 3;
    // The stop is answered at the first action report, not at the scan report, so an action has to
    // be requested above for that callback to come.
    rec.return_at_act1 = ZR_RC_STOP_SCAN;
    std::string p = put(
        "s.zip", make_zip({{"a.com", standard_test_string()}, {"b.com", standard_test_string()}}));
    EXPECT_EQ(scan_path(h, p, rec), ZR_RC_STOP_SCAN);
    EXPECT_EQ(rec.detections().size(), 1u) << "nothing is scanned after the stop";
}

TEST_F(Scan, FiltersOnEntries) {
    struct Filter {
        const char *what;
        std::string data;
        // The setup functions are lambdas without captures, which convert to this plain pointer;
        // they get the clone as their argument.
        void (*setup)(ZRHANDLE);
        const char *expected; // nullptr: nothing reported
        int status;
    };
    const Filter filters[] = {
        {"grey entry off by default", "ZR-STANDIN:GREYWARE", [](ZRHANDLE) {}, nullptr, 0},
        {"grey entry with the grey flag", "ZR-STANDIN:GREYWARE",
         [](ZRHANDLE x) { ZRSetConfig(x, ZRCFG_GREY_FLAG, 255, nullptr); }, "SPYWARE_STANDIN.GREY",
         1},
        {"macro entry off by default", "ZR-STANDIN:OFFICE-MACRO", [](ZRHANDLE) {}, nullptr, 0},
        {"macro entry with scan-macro", "ZR-STANDIN:OFFICE-MACRO",
         [](ZRHANDLE x) { ZRSetScanMacroFlag(x, 1); }, "GenericMac_W97M", 1},
        {"exception pattern suppresses", "ZR-STANDIN:EXCEPTED", [](ZRHANDLE) {}, nullptr, 0},
        {"excluded rule", "ZR-STANDIN:JOKE",
         [](ZRHANDLE x) { ZRSetConfigEx(x, ZRCFG_RULE_EXCLUSION, "JOKE_STANDIN.A", 0); }, nullptr,
         0},
        {"whole-file digest entry", "ZR-STANDIN:HASHED-FILE", [](ZRHANDLE) {}, "HASH_STANDIN.FILE",
         1},
    };
    for (const auto &f : filters) {
        ZRHANDLE c = nullptr;
        // A clone per case keeps a flag or exclusion from reaching later cases, which matters as
        // the off and on cases for one entry stand side by side.
        ASSERT_EQ(ZRInit(0, "VEK", h, &c), 0);
        f.setup(c);
        Recorder r;
        ASSERT_EQ(scan_path(c, put("f.bin", f.data), r), 0);
        // A suppressed entry still gives one report, with status 0 and no name, so a file that was
        // skipped altogether would fail here.
        ASSERT_EQ(r.reports.size(), 1u) << f.what;
        EXPECT_EQ(r.reports[0].status, f.status) << f.what;
        EXPECT_EQ(r.reports[0].vname, f.expected ? f.expected : "") << f.what;
        ZRQuit(c);
    }
}

// This test builds its own handle because it needs just the cloud pattern family, which
// default_engine does not load.
TEST(ScanCloud, CloudEntriesNeedTheCloudHandleAndTheService) {
    ZRStandin_Reset();
    ZRHANDLE h = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    ASSERT_EQ(ZRSetPatternPath(h, OMBRA_PATTERN_DIR), 0);
    ASSERT_EQ(ZRReadVirusPattern(h, nullptr, "tessel$oth.", nullptr), 0);
    attach(h);
    TempDir dir;
    std::string p = dir.file("c.bin");
    write_file(p, "ZR-STANDIN:CLOUD-QUERY");
    Recorder r1;
    ASSERT_EQ(scan_path(h, p, r1), 0);
    // No cloud handle is set yet, so the entry gives a query error instead of a detection. at()
    // throws if no report came, which gtest turns into a failed test.
    EXPECT_EQ(r1.reports.at(0).status, ZR_RC_CLOUD_QUERY_ERR);
    int token = 0;
    // The engine is given the address of token, which stays in scope until the handle is quit.
    ASSERT_EQ(ZRSetConfigEx(h, ZRCFG_TESSEL_HANDLE, &token, 0), 0);
    Recorder r2;
    ASSERT_EQ(scan_path(h, p, r2), 0);
    EXPECT_EQ(r2.reports.at(0).vname, "CLOUD_STANDIN.QUERY");
    // The handle is still set, so this error comes from the service being offline; the status is
    // the same as without a handle.
    ZRStandin_SetCloudOnline(0);
    Recorder r3;
    ASSERT_EQ(scan_path(h, p, r3), 0);
    EXPECT_EQ(r3.reports.at(0).status, ZR_RC_CLOUD_QUERY_ERR);
    ZRStandin_Reset();
    ZRQuit(h);
}

TEST_F(Scan, BulwarkEntriesMatchTheWholeObjectDigest) {
    std::string p = put("b.bin", "a file the user listed");
    // The digest is taken over the bytes read back from disk, the same ones the scan will see.
    std::string content = read_file(p);
    unsigned char sha[20];
    unsigned int sha_len = 0;
    ASSERT_EQ(EVP_Digest(content.data(), content.size(), sha, &sha_len, EVP_sha1(), nullptr), 1);
    // A 12-byte header and one 48-byte record, zeroed so that unwritten fields are 0 and the name,
    // 6 of the last 20 bytes, is followed by zeros.
    std::vector<uint8_t> list(12 + 48, 0);
    uint32_t hdr = 12, count = 1, action = 2;
    uint16_t format = 1, source = ZR_DET_CDF;
    // The header has its own size at 0, the record count at 4, the format at 8 and the source at
    // 10. Within the record the digest is at 4, the action at 24 and the name at 28.
    memcpy(&list[0], &hdr, 4);
    memcpy(&list[4], &count, 4);
    memcpy(&list[8], &format, 2);
    memcpy(&list[10], &source, 2);
    memcpy(&list[12 + 4], sha, 20);
    memcpy(&list[12 + 24], &action, 4);
    memcpy(&list[12 + 28], "MYLIST", 6);
    ASSERT_EQ(ZRLoadBulwarkList(h, static_cast<uint32_t>(list.size()), list.data()), 0);
    EXPECT_EQ(ZRStandin_LastBulwarkList(nullptr, 0), list.size());
    // One byte less than the 60 that one record needs must be refused. The list loaded before
    // stays in force, as the detection below relies on it.
    EXPECT_NE(ZRLoadBulwarkList(h, static_cast<uint32_t>(list.size() - 1), list.data()), 0)
        << "size must fit the count";

    ASSERT_EQ(scan_path(h, p, rec), 0);
    EXPECT_EQ(rec.reports.at(0).status, 0) << "lists apply only with the bulwark item";
    ASSERT_EQ(ZRSetConfig(h, ZRCFG_BULWARK_FLAG, 1, nullptr), 0);
    Recorder r;
    ASSERT_EQ(scan_path(h, p, r), 0);
    ASSERT_EQ(r.detections().size(), 1u);
    // The reported name joins a prefix for the list's source with the record's own name, and the
    // node's kind is that same source value.
    EXPECT_EQ(r.detections()[0]->vname, "CDF_MYLIST");
    EXPECT_EQ(r.detections()[0]->kinds, std::vector<int>{ZR_DET_CDF});
}

} // namespace
