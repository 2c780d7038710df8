// The data-type table: the built-in rows, the "dt.ini" override, the dump
// that loading reads back, and the lookup with its extension-mismatch mark.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../common/test_support.h"
#include "qjdt.h"
#include "zr_engine.h"

namespace {

// Every test leaves the built-in table current.
class Qjdt : public ::testing::Test {
  protected:
    // The current table is kept in globals, so a table that one test loads would still be current
    // in the next. BuiltinRowsStandInOrder, for one, compares the pointer itself.
    void TearDown() override { ResetDataTypeTable(); }
    // Tests write files under bare names and also reach them through dir.File(), so both have to
    // lead to the same folder.
    TempDir dir;
};

// A row copied out of the table into strings of its own: it compares by content and stays valid
// when the table behind it is replaced.
struct Row {
    // Signed, while the table's own numbers are unsigned, so the wildcard reads -1 here and not
    // 4294967295.
    int32_t type, subtype;
    std::string mime, ext, true_ext;
    bool operator==(const Row &o) const {
        return type == o.type && subtype == o.subtype && mime == o.mime && ext == o.ext &&
               true_ext == o.true_ext;
    }
};

// gtest picks this up for its failure messages; without it a Row would be printed as raw bytes.
std::ostream &operator<<(std::ostream &os, const Row &r) {
    return os << r.type << "/" << r.subtype << " " << r.mime << " " << r.ext << " " << r.true_ext;
}

// Copies the table that the globals name at the time of the call. The count and the pointer are
// read together, so call it again after each load or reset.
std::vector<Row> Current() {
    std::vector<Row> rows;
    for (uint32_t i = 0; i < g_ulNumOfDtTable; ++i) {
        const DataTypeRow &r = DataTypeTable[i];
        rows.push_back(
            {(int32_t)r.type, (int32_t)r.subtype, r.mime_type, r.ext_list, r.true_ext_list});
    }
    return rows;
}

// Reads the built-in rows directly, past the current table, so that the result can serve as the
// expected value after a file has been loaded.
std::vector<Row> Builtin() {
    std::vector<Row> rows;
    const DataTypeRow *b = qjdt_builtin_table();
    for (uint32_t i = 0; i < QJDT_BUILTIN_ROWS; ++i)
        rows.push_back({(int32_t)b[i].type, (int32_t)b[i].subtype, b[i].mime_type, b[i].ext_list,
                        b[i].true_ext_list});
    return rows;
}

// Splits a dump at CR LF and leaves the line ends out. The last CR LF starts no extra empty line,
// and an empty text gives no lines.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
        // The expectation above does not end the loop. Without this break, npos + 2 would wrap
        // round to 1 and the search would start again from there.
        if (end == std::string::npos)
            break;
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Shared by the rows 28/1 and 1003/-1. It also names txt, which is why the lookup test expects an
// HTML file called "TXT" to pass.
const std::string kHtmlTrue =
    ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;";

// Samples rows by position. The specific pairs 28/1 (row 31) and 4003/3 (row 122) stand ahead of
// 28/-1 and 4003/-1, whose -1 matches any subtype, and the lookup test expects the specific row
// for them.
TEST_F(Qjdt, BuiltinRowsStandInOrder) {
    // Must stop the test on failure: the cases below index the rows as far as 219.
    ASSERT_EQ(g_ulNumOfDtTable, (uint32_t)QJDT_BUILTIN_ROWS);
    // Compares addresses, not contents: as long as no file is loaded, the table in use is the
    // built-in one and no copy.
    EXPECT_EQ(DataTypeTable, qjdt_builtin_table());
    const std::vector<Row> rows = Current();
    const struct {
        size_t index;
        Row row;
    } cases[] = {
        {0, {-2, -1, "unknown/unknown", "*", "*"}},
        {3, {1, -1, "application/msword", ";doc;dot;", ";doc;dot;"}},
        {8, {-1, 11, "application/octet-stream", "*", ";com;"}},
        {10, {7, -1, "application/octet-stream", "*", ";exe;com;"}},
        {13, {10, -1, "image/x-pcx", ";pcx;", ";pcx;"}},
        {31, {28, 1, "text/html", "*", kHtmlTrue}},
        {32, {28, -1, "text/plain", "*", ";txt;msg;"}},
        {54, {51, -1, "application/octet-stream", "*", "*"}},
        {122, {4003, 3, "application/x-silverlight-app", ";xap;", ";xap;"}},
        {124, {4003, -1, "application/zip", ";zip;zipx;", ";zip;zipx;"}},
        {167,
         {4045, 3, "application/vnd.openxmlformats-officedocument.presentationml.presentation",
          ";pptx;potx;ppsx;ppam;pptm;potm;ppsm;", ";pptx;potx;ppsx;ppam;pptm;potm;ppsm;"}},
        {199, {1000, -1, "application/octet-stream", "*", "*"}},
        {212, {1003, -1, "text/xml", "*", kHtmlTrue}},
        {218, {-1, 17, "application/hta", ";hta;", ";hta;"}},
        {219, {1006, -1, "font/ttf", ";dfont;otc;otf;ttc;tte;ttf;", ";dfont;otc;otf;ttc;tte;ttf;"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rows[c.index], c.row) << "row " << c.index;
    // Lists are framed by semicolons (or "*"), lower case, and no pair repeats.
    for (size_t i = 0; i < rows.size(); ++i) {
        // The frame tells a whole extension from a part of one: ";do;" does not occur in
        // ";doc;dot;", so "do" is no match for a Word file.
        for (const std::string *list : {&rows[i].ext, &rows[i].true_ext}) {
            EXPECT_TRUE(*list == "*" || (list->front() == ';' && list->back() == ';')) << i;
            for (char ch : *list)
                EXPECT_FALSE(isupper((unsigned char)ch)) << i;
        }
        // Compares each two rows once. An override line finds the row it replaces by this pair, so
        // a repeated pair would leave open which row is meant.
        for (size_t j = 0; j < i; ++j)
            EXPECT_FALSE(rows[i].type == rows[j].type && rows[i].subtype == rows[j].subtype) << i;
    }
}

// Each dumped line names a pair that the table already has, so loading replaces rows in place. The
// comparison with Builtin() would fail if even one line were appended instead.
TEST_F(Qjdt, TheDumpOfTheBuiltinTableLoadsBackToTheSameTable) {
    ASSERT_EQ(DumpDataTypeTable("./dt_qjdt.dbg"), 0);
    const std::string dump = ReadText("dt_qjdt.dbg");
    const std::vector<std::string> lines = Lines(dump);
    // The header and 220 rows. Row n therefore stands in line n + 1: lines[11] below is row 10,
    // the pair 7/-1.
    ASSERT_EQ(lines.size(), 221u);
    EXPECT_EQ(lines[0], "[DataTypeTable]");
    EXPECT_EQ(lines[1], "-2\t-1\tunknown/unknown\t*\t*");
    EXPECT_EQ(lines[11], "7\t-1\tapplication/octet-stream\t*\t;exe;com;");

    InitDataTypeTable("./dt_qjdt.dbg");
    EXPECT_NE(DataTypeTable, qjdt_builtin_table()) << "a loaded table is a heap copy";
    EXPECT_EQ(Current(), Builtin());
    // Dumped again, it is the same file.
    ASSERT_EQ(DumpDataTypeTable("./again.dbg"), 0);
    // Comparing the whole text also covers what Row does not hold, such as the header, the
    // separators and the line ends.
    EXPECT_EQ(ReadText("again.dbg"), dump);
}

// The section header is matched without regard to case, and may end in LF, in CR LF or at the end
// of the file.
TEST_F(Qjdt, AHeaderOnlyFileGivesAHeapCopyOfTheBuiltinTable) {
    for (const char *text : {"[DataTypeTable]\n", "[datatypetable]\r\n", "[DataTypeTable]"}) {
        WriteText("dt.ini", text);
        InitDataTypeTable("./dt.ini");
        EXPECT_NE(DataTypeTable, qjdt_builtin_table()) << text;
        EXPECT_EQ(Current(), Builtin()) << text;
    }
    // No file: the built-in table itself.
    InitDataTypeTable("./absent.ini");
    // The loop above left a heap copy current, so this shows that a missing file brings the
    // built-in table back and does not keep the last one.
    EXPECT_EQ(DataTypeTable, qjdt_builtin_table());
    InitDataTypeTable(nullptr);
    EXPECT_EQ(DataTypeTable, qjdt_builtin_table());
}

// One file takes the loader through every kind of line. A known pair replaces its row in place, a
// new pair is appended in file order, other sections are passed over, and the line with too few
// fields ends the loading while the rows before it stay.
TEST_F(Qjdt, OverrideReplacesAppendsAndStopsAtAShortLine) {
    LogCapture log;
    WriteText("dt.ini", "28\t1\tbefore/section\t*\t*\n" // before any header
                        "[ZraObjectTypeTable]\n"
                        "1\t-1\tobject/type\t*\t*\n" // object types: ignored
                        "\n"
                        "[DATATYPETABLE]\r\n"
                        "28\t\t\t1\ttext/x-test\t*\t;TsT;Two;\r\n" // tab runs, upper case
                        "5000\t-1\tapp/new\t;NEW;\t;New;\n"
                        "-2\t-2\tdouble/minus\t*\t*\n"
                        "4294967295\t11\tapp/com-like\t;x;\t;y;\n" // -1/11 by its unsigned value
                        "[ZraObjectTypeTable]\n"
                        "7\t-1\tobject/again\t*\t*\n"
                        "[DataTypeTable]\n"
                        "6005\t-1\timage/x-gif\t;gif;\n" // four fields: stops here
                        "2001\t-1\tnot/applied\t*\t*\n");
    InitDataTypeTable("./dt.ini");
    std::vector<Row> want = Builtin();
    // The pair 28/1 keeps its position 31. A run of tabs counts as one separator, and the list is
    // turned to lower case.
    want[31] = {28, 1, "text/x-test", "*", ";tst;two;"};
    want[8] = {-1, 11, "app/com-like", ";x;", ";y;"};
    want.push_back({5000, -1, "app/new", ";new;", ";new;"});
    want.push_back({-2, -2, "double/minus", "*", "*"});
    EXPECT_EQ(Current(), want);
    // The override of 28/1 leaves its neighbour 28/-1 alone: a pair in the file has to match
    // exactly, and -1 is no wildcard here as it is in a lookup.
    EXPECT_EQ(DataTypeTable[32].mime_type, std::string("text/plain"));
    EXPECT_TRUE(log.Has("Invalid line: '6005','-1','image/x-gif',';gif;',"));
    // Reads the stored numbers without the casts of Current(): the table holds -1 as 0xFFFFFFFF
    // and -2 as 0xFFFFFFFE.
    EXPECT_EQ(DataTypeTable[g_ulNumOfDtTable - 2].type, 5000u);
    EXPECT_EQ(DataTypeTable[g_ulNumOfDtTable - 2].subtype, 0xFFFFFFFFu);
    EXPECT_EQ(DataTypeTable[g_ulNumOfDtTable - 1].subtype, 0xFFFFFFFEu);

    ASSERT_EQ(DumpDataTypeTable("./dt_qjdt.dbg"), 0);
    const std::vector<std::string> lines = Lines(ReadText("dt_qjdt.dbg"));
    // The header, 220 built-in rows and the two appended ones. The first appended row has index
    // 220 and so stands in lines[221].
    ASSERT_EQ(lines.size(), 223u);
    EXPECT_EQ(lines[32], "28\t1\ttext/x-test\t*\t;tst;two;");
    EXPECT_EQ(lines[221], "5000\t-1\tapp/new\t;new;\t;new;");
    EXPECT_EQ(lines[222], "-2\t-2\tdouble/minus\t*\t*");

    ResetDataTypeTable();
    EXPECT_EQ(DataTypeTable, qjdt_builtin_table());
    // Pointer and count have to go back together: a count of 222 over the 220 built-in rows would
    // send a reader past the end.
    EXPECT_EQ(g_ulNumOfDtTable, (uint32_t)QJDT_BUILTIN_ROWS);
}

// Each file puts a good line before the bad one and another after it, so a loader that gives up
// altogether, one that skips the bad line and one that stops there end with different row counts.
TEST_F(Qjdt, BadLinesEndTheLoadingWithTheRowsSoFar) {
    // Has its five fields and valid numbers, so nothing but its length can make the loader stop at
    // it.
    const std::string long_line = "5001\t-1\tapp/long\t*\t;" + std::string(4100, 'a') + ";";
    const struct {
        const char *what;
        std::string bad;
    } cases[] = {
        {"one field", "5001"},
        {"type not a number", "x5\t-1\tapp/bad\t*\t*"},
        {"subtype not a number", "5\t1x\tapp/bad\t*\t*"},
        {"empty sign", "-\t1\tapp/bad\t*\t*"},
        {"longer than a line may be", long_line},
    };
    for (const auto &c : cases) {
        WriteText("dt.ini", "[DataTypeTable]\n5000\t-1\tapp/first\t*\t*\n" + c.bad +
                                "\n5002\t-1\tapp/after\t*\t*\n");
        InitDataTypeTable("./dt.ini");
        // One more than the built-in rows: 5000 was taken and 5002 was not read. The assertion
        // also guards the index in the next line, which lies just past the built-in rows.
        ASSERT_EQ(g_ulNumOfDtTable, (uint32_t)QJDT_BUILTIN_ROWS + 1) << c.what;
        EXPECT_STREQ(DataTypeTable[QJDT_BUILTIN_ROWS].mime_type, "app/first") << c.what;
    }
}

TEST_F(Qjdt, DumpRefusesWhatItCannotWriteAndLeavesNoTemporaryFile) {
    EXPECT_EQ(DumpDataTypeTable(nullptr), -1);
    EXPECT_EQ(DumpDataTypeTable("./no/such/folder/dt_qjdt.dbg"), -1);
    // A folder in the dump's place cannot be renamed over.
    ASSERT_EQ(mkdir("dt_qjdt.dbg", 0700), 0);
    // This dump fails late, at the rename, when its temporary file has already been written. That
    // is why the folder is listed afterwards.
    EXPECT_EQ(DumpDataTypeTable("./dt_qjdt.dbg"), -1);
    // g_dir_read_name leaves out "." and "..", so the folder made above should be the one name
    // found. The names belong to the GDir and are copied before it is closed.
    GDir *d = g_dir_open(".", 0, nullptr);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (const char *name = g_dir_read_name(d))
        names.emplace_back(name);
    g_dir_close(d);
    EXPECT_EQ(names, std::vector<std::string>{"dt_qjdt.dbg"});
}

// One lookup with the mark before and after it. A lookup can set the mark, clear it or leave it
// alone, and it takes both starting values to tell these apart: 7/0 with "unheard" goes 0 to 0 and
// 1 to 1, so it is left alone.
struct LookupCase {
    int32_t type, subtype;
    const char *ext; // NULL: no extension known
    int mark_before;
    const char *mime;
    int mark_after;
};

void CheckLookups(const LookupCase *cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const LookupCase &c = cases[i];
        // The lookup writes through the pointer, so it gets a copy and the case stays constant.
        int mark = c.mark_before;
        EXPECT_STREQ(qjdt_lookup(c.type, c.subtype, c.ext, &mark), c.mime)
            << c.type << "/" << c.subtype << " " << (c.ext ? c.ext : "(none)");
        EXPECT_EQ(mark, c.mark_after)
            << c.type << "/" << c.subtype << " " << (c.ext ? c.ext : "(none)");
    }
}

// For a row whose list is "*", the true extensions of the whole table are asked. If the file's own
// row names the extension the mark is cleared, if only other types name it the mark is set, and if
// no row does the mark stays. A row with a list of its own sets the mark when the extension is not
// in it.
TEST_F(Qjdt, LookupAndExtensionMismatch) {
    const LookupCase cases[] = {
        // A "*" list: the rows whose true extensions name it decide.
        {7, 0, "EXE", 1, "application/octet-stream", 0},
        {7, 0, "txt", 0, "application/octet-stream", 1},
        {7, 0, "unheard", 0, "application/octet-stream", 0},
        {7, 0, "unheard", 1, "application/octet-stream", 1},
        // ";com;" names 5/-1 first (another type), then -1/11 itself.
        {-1, 11, "com", 1, "application/octet-stream", 0},
        {28, 1, "html", 1, "text/html", 0},
        {28, 1, "TXT", 1, "text/html", 0},
        {28, 0, "txt", 1, "text/plain", 0}, // 18/-1 and 28/1 first, then 28/-1
        // A list of its own: in it, or the mark is set.
        {1, 0, "DOC", 0, "application/msword", 0},
        {1, 0, "xls", 0, "application/msword", 1},
        {1, 6, "msg", 0, "application/vnd.ms-outlook", 0},
        {1, 0, "do", 0, "application/msword", 1},
        {1, 0, "", 0, "application/msword", 1},
        {1, 0, ";doc", 0, "application/msword", 1},
        {4003, 3, "xap", 0, "application/x-silverlight-app", 0},
        {4003, 0, "xap", 0, "application/zip", 1},
        // Unknown types: the first row, no extension test.
        {9999, 0, "exe", 0, "unknown/unknown", 0},
        {9999, 0, "exe", 1, "unknown/unknown", 1},
        {-2, -2, "exe", 0, "unknown/unknown", 1}, // row -2/-1 matches any subtype
        // No extension: no test.
        {1, 0, nullptr, 0, "application/msword", 0},
        {7, 0, nullptr, 1, "application/octet-stream", 1},
    };
    CheckLookups(cases, sizeof cases / sizeof cases[0]);

    // An extension too long for the probe is in no list.
    const std::string longest(61, 'a'), too_long(62, 'a');
    // With two semicolons and the terminator, 61 letters take 64 bytes and 62 take 65; the limit
    // lies between them. Both rows do list their extension, so only its length can make 5001 a
    // mismatch.
    WriteText("dt.ini", "[DataTypeTable]\n5000\t-1\tapp/x\t;" + longest + ";\t;" + longest +
                            ";\n5001\t-1\tapp/y\t;" + too_long + ";\t*\n");
    InitDataTypeTable("./dt.ini");
    // The first case shows that a hit in a row's own list leaves a set mark as it is, where a hit
    // for a "*" row clears it. The last one is a mismatch because the loaded row 5000 now names
    // that extension as its own.
    const LookupCase loaded[] = {
        {5000, 0, longest.c_str(), 1, "app/x", 1},
        {5000, 0, longest.c_str(), 0, "app/x", 0},
        {5001, 0, too_long.c_str(), 0, "app/y", 1},
        {7, 0, longest.c_str(), 0, "application/octet-stream", 1},
    };
    CheckLookups(loaded, sizeof loaded / sizeof loaded[0]);
    // "x" is not in the list, so this lookup would set the mark if it had one: a null pointer has
    // to be accepted on that path too.
    EXPECT_STREQ(qjdt_lookup(5000, 0, "x", nullptr), "app/x");
}

// Files made by real tools and by hand, typed by the engine, looked up with
// their usual names: the engine's numbers and the table agree.
TEST_F(Qjdt, TheEnginesDataTypesFindTheirRows) {
    // a.zip and a.jar come from the same writer; the manifest entry is what sets the jar apart.
    // The doubled backslash leaves the newline escape for Python to read, as a real line break
    // would end its string literal too early.
    const char *script = "import zipfile,tarfile,gzip,bz2,io\n"
                         "with zipfile.ZipFile('a.zip','w') as z: z.writestr('a.txt','a')\n"
                         "with zipfile.ZipFile('a.jar','w') as z:\n"
                         " z.writestr('META-INF/MANIFEST.MF','Manifest-Version: 1.0\\n')\n"
                         "open('a.gz','wb').write(gzip.compress(b'words'))\n"
                         "open('a.bz2','wb').write(bz2.compress(b'words'))\n"
                         "with tarfile.open('a.tar','w',format=tarfile.USTAR_FORMAT) as t:\n"
                         " i=tarfile.TarInfo('a.txt'); i.size=1; t.addfile(i,io.BytesIO(b'a'))\n";
    WriteText("make.py", script);
    ASSERT_EQ(system("python3 make.py"), 0);
    // Python's library has no cpio writer, so this file needs bsdtar on the machine.
    ASSERT_EQ(system("echo words > w.txt && bsdtar --format cpio -cf a.cpio w.txt"), 0);
    WriteText("a.gif", "GIF89a\x01\x00\x01\x00");
    WriteText("a.pdf", "%PDF-1.7\n");
    WriteText("a.png", "\x89PNG\r\n\x1a\n");
    WriteText("a.htm", "<!DOCTYPE html><html></html>\n");
    WriteText("b.txt", "plain words\n");
    WriteText("a.rtf", "{\\rtf1\\ansi}");
    WriteText("a.exe", "MZ\x90");
    // The zero bytes are added by count, because a string built from a plain literal ends at its
    // first zero byte.
    WriteText("a.doc", std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + std::string(8, '\0'));
    WriteText("a.jpg", "\xff\xd8\xff\xe0");
    // The name "msg" for b.txt tests the second entry of ";txt;msg;" in row 28/-1. Most types come
    // with subtype 0 and so find their row through its -1.
    const struct {
        const char *file;
        int16_t type, sub;
        const char *mime;
        const char *ext; // the name under which the mark must stay clear
    } cases[] = {
        {"a.gif", 6005, 0, "image/gif", "gif"},
        {"a.jpg", 4002, 0, "image/jpeg", "jpeg"},
        {"a.pdf", 6015, 0, "application/pdf", "pdf"},
        {"a.zip", 4003, 0, "application/zip", "zip"},
        {"a.jar", 4049, 0, "application/java-archive", "jar"},
        {"a.exe", 7, 0, "application/octet-stream", "exe"},
        {"a.doc", 1, 0, "application/msword", "doc"},
        {"a.rtf", 6008, 0, "application/rtf", "rtf"},
        {"a.png", 34, 0, "image/png", "png"},
        {"a.gz", 2003, 0, "application/x-gzip", "gz"},
        {"a.tar", 20, 0, "application/x-tar", "tar"},
        {"a.cpio", 11, 0, "application/x-cpio", "cpio"},
        {"a.bz2", 121, 0, "application/x-bzip2", "bz2"},
        {"a.htm", 28, 1, "text/html", "htm"},
        {"b.txt", 28, 0, "text/plain", "msg"},
        {"make.py", 28, 0, "text/plain", "py"},
    };
    ZRHANDLE h = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    for (const auto &c : cases) {
        ZRDT dt{0, 0};
        std::string path = dir.File(c.file);
        ASSERT_EQ(ZRResourceDataType(h, &path[0], 0, 0, 0, &dt), 0) << c.file;
        EXPECT_EQ(dt.type, c.type) << c.file;
        EXPECT_EQ(dt.sub, c.sub) << c.file;
        int mark = 0;
        EXPECT_STREQ(qjdt_lookup(dt.type, dt.sub, c.ext, &mark), c.mime) << c.file;
        EXPECT_EQ(mark, 0) << c.file;
        // Renamed to an extension that names another type, the file is marked.
        qjdt_lookup(dt.type, dt.sub, "mp3", &mark);
        // For a "*" row such as 7/-1 the mark is set only if some other row names mp3 among its
        // true extensions; an extension unknown to the table would leave it at 0.
        EXPECT_EQ(mark, 1) << c.file;
    }
    // Anything else is unknown, and so is the engine's failure pair.
    WriteText("a.bin", std::string("\x01\x02\x00\x7f", 4));
    ZRDT dt{0, 0};
    std::string path = dir.File("a.bin");
    ASSERT_EQ(ZRResourceDataType(h, &path[0], 0, 0, 0, &dt), 0);
    EXPECT_STREQ(qjdt_lookup(dt.type, dt.sub, nullptr, nullptr), "unknown/unknown");
    // Row 0 has the pair -2/-1 and matches here by its wildcard, while a type like 9999 only falls
    // back to it. The name is the same, but with "exe" the first sets the mark and the second does
    // not.
    EXPECT_STREQ(qjdt_lookup(-2, -2, nullptr, nullptr), "unknown/unknown");
    ASSERT_EQ(ZRQuit(h), 0);
}

} // namespace
