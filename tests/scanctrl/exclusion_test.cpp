// The exclusion check over real path texts: its seven steps in order, the
// DOS form through the volume resolver, the wildcard steps and the process
// matcher reached by a synchronous event.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../common/test_support.h"
#include "procexcl_query.h"
#include "scanctrl_am_config.h"
#include "sctrl_ids.h"
#include "vesk_delivery.h"
#include "vesk_event.h"
#include "vesk_ids.h"

namespace {

// A null list stands for one that is not configured. The default flags leave wildcards off, which
// in these tests matters to the extension list alone: the folder and file patterns below match
// without the wildcard flag.
struct Lists {
    const char *scan_dirs = nullptr;
    const char *exc_files = nullptr;
    const char *exc_dirs = nullptr;
    const char *ext_exclude = nullptr;
    const char *ext_block = nullptr;
    const char *ext_process = nullptr;
    int32_t list_flags = VESK_LIST_FLAG_ARCHIVE_EXTS;
    int8_t keep_empty = 0;
};

char *Dup(const char *s) {
    return s ? strdup(s) : nullptr;
}

// The configuration gets heap copies, never the literals, and is handed to the info object; the
// tests release only that object, with am_config_info_delete.
scanctrl_am_config_info_t *MakeInfo(const Lists &l) {
    vesk_am_config *c = vesk_event_new_am_config();
    c->scan_dir_list = Dup(l.scan_dirs);
    c->exception_file_list = Dup(l.exc_files);
    c->exception_dir_list = Dup(l.exc_dirs);
    c->extlist_ProcessExclude = Dup(l.ext_exclude);
    c->extlist_ProcessBlock = Dup(l.ext_block);
    c->extlist_Process = Dup(l.ext_process);
    c->list_flags = l.list_flags;
    c->list_allow_blank_item = l.keep_empty;
    return am_config_info_new(c);
}

struct Req {
    std::string target;
    uint16_t scan_kind = 0;
    uint16_t profile_type = 0;
};

// Runs one check with no resolver or context, so the path is judged as given. The extension found
// is copied out before the result that owns it is freed, with "(none)" standing for a null one.
int Check(const Lists &l, const Req &r, std::string *ext = nullptr) {
    scanctrl_am_config_info_t *info = MakeInfo(l);
    vesk_scan_result *res = vesk_event_new_scan_result();
    res->target = strdup(r.target.c_str());
    res->scan_kind = r.scan_kind;
    res->profile_type = r.profile_type;
    int rc = file_in_exclude_table(nullptr, info, res);
    if (ext != nullptr)
        *ext = res->file_extension ? res->file_extension : "(none)";
    vesk_event_free_scan_result(res);
    am_config_info_delete(info);
    return rc;
}

TEST(ExclusionTable, StepsAndResultCodes) {
    Lists ext_excl;
    ext_excl.ext_exclude = "txt";
    Lists ext_wild;
    ext_wild.ext_exclude = "t*";
    ext_wild.list_flags = VESK_LIST_FLAG_WILDCARD;
    Lists ext_wild_off = ext_wild; // same entry compared as a whole text
    ext_wild_off.list_flags = VESK_LIST_FLAG_ARCHIVE_EXTS;
    Lists block;
    block.ext_block = "EXE";
    Lists both;
    both.ext_exclude = "exe";
    both.ext_block = "exe";
    Lists process;
    process.ext_process = "doc,pdf";
    Lists process_blank;
    process_blank.ext_process = ",doc";
    // Keeping blanks turns ",doc" into an empty entry and "doc". The empty entry is what lists a
    // file without an extension, so Makefile gives 0 here and 5 with "doc,pdf".
    process_blank.keep_empty = 1;
    Lists dir;
    dir.exc_dirs = "/tmp";
    Lists dir_slash;
    dir_slash.exc_dirs = "/tmp/";
    Lists file;
    file.exc_files = "/etc/Shadow";
    Lists scan_dirs;
    scan_dirs.scan_dirs = "/home,/srv/";
    Lists scan_wild;
    scan_wild.scan_dirs = "*,/x*";
    Lists dir_wild;
    dir_wild.exc_dirs = "/var/*/cache/";
    Lists file_wild;
    file_wild.exc_files = "*.log";

    struct Row {
        const char *what;
        const Lists &lists;
        Req req;
        // In these rows 5 is an extension that is excluded or not on the list to scan, 6 a folder
        // that is excluded or outside the scan folders, 7 an excluded file and 9 a blocked
        // extension. 0 means that no step excluded the file.
        int rc;
    };
    // One table row appends ".txt" to this, which makes 1028 characters: the path is too long to
    // be analysed, so the excluded extension goes unnoticed and the answer is 0. The next path has
    // 1 + 1018 + 4 = 1023 characters and is still excluded with 5.
    const std::string long_path = "/" + std::string(1023, 'a'); // 1024 characters
    const std::string path_1023 = "/" + std::string(1018, 'a') + ".txt";
    // Folder entries match on whole path parts: "/tmp" covers "/tmp/a" but neither "/tmpfile" nor
    // "/tmp" itself. Scan folders are ignored only when scan kind 1 meets profile type 2 or 3, so
    // each of the two values is also tried without the other.
    const Row rows[] = {
        {"excluded ext, any case", ext_excl, {"/tmp/x.TXT"}, 5},
        {"other ext", ext_excl, {"/tmp/x.txt2"}, 0},
        {"dot in a folder only", ext_excl, {"/tmp.txt/x"}, 0},
        {"wildcard ext", ext_wild, {"/a/b.tar"}, 5},
        {"wildcard is case-sensitive", ext_wild, {"/a/b.TAR"}, 0},
        {"pattern as whole text", ext_wild_off, {"/a/b.tar"}, 0},
        {"pattern as whole text matches itself", ext_wild_off, {"/a/b.t*"}, 5},
        {"blocked ext", block, {"/a/run.exe"}, 9},
        {"exclude before block", both, {"/a/run.exe"}, 5},
        {"ext to scan listed", process, {"/a/b.PDF"}, 0},
        {"ext to scan not listed", process, {"/a/b.txt"}, 5},
        {"no ext, no empty entry", process, {"/a/Makefile"}, 5},
        {"no ext, empty entry", process_blank, {"/a/Makefile"}, 0},
        {"stream skips ext checks", ext_excl, {"/tmp/x.txt:stream"}, 0},
        {"stream skips ext to scan", process, {"/a/b.txt:s.txt"}, 0},
        {"stream skips blocked ext", block, {"/a/run.exe:zone"}, 0},
        {"dir contains child", dir, {"/tmp/a"}, 6},
        {"dir contains grandchild", dir, {"/TMP/a/b"}, 6},
        {"dir not itself", dir, {"/tmp"}, 0},
        {"dir not a sibling prefix", dir, {"/tmpfile"}, 0},
        {"dir entry with slash", dir_slash, {"/tmp/a"}, 6},
        {"dir entry with slash, not the bare dir", dir_slash, {"/tmp"}, 0},
        {"file equal, any case", file, {"/etc/shadow"}, 7},
        {"file not a prefix", file, {"/etc/shadow2"}, 0},
        {"in scan dirs", scan_dirs, {"/home/u/f"}, 0},
        {"in scan dir with slash", scan_dirs, {"/srv/f"}, 0},
        {"outside scan dirs", scan_dirs, {"/opt/f"}, 6},
        {"manual kind 1 ignores scan dirs", scan_dirs, {"/opt/f", 1, 2}, 0},
        {"scheduled kind 1 ignores scan dirs", scan_dirs, {"/opt/f", 1, 3}, 0},
        {"real-time kind 1 keeps scan dirs", scan_dirs, {"/opt/f", 1, 1}, 6},
        {"manual kind 0 keeps scan dirs", scan_dirs, {"/opt/f", 0, 2}, 6},
        {"scan dirs all wildcards", scan_wild, {"/opt/f"}, 0},
        {"folder wildcard", dir_wild, {"/var/lib/cache/f"}, 6},
        {"folder wildcard, no match", dir_wild, {"/var/lib/f"}, 0},
        {"file wildcard", file_wild, {"/var/log/sys.log"}, 7},
        {"file wildcard, no match", file_wild, {"/var/log/sys.txt"}, 0},
        {"1024-character path", ext_excl, {long_path + ".txt"}, 0},
        {"1023-character path", ext_excl, {path_1023}, 5},
    };
    // Guards the arithmetic above, so that the last row really sits on the boundary.
    ASSERT_EQ(path_1023.size(), 1023u);
    for (const Row &row : rows)
        EXPECT_EQ(Check(row.lists, row.req), row.rc) << row.what;
}

// With no lists configured every check gives 0, so only the trace and the extension tell the rows
// apart. One capture serves all rows, which works because their traces differ.
TEST(ExclusionTable, PathAnalysis) {
    LogCapture log;
    Lists none;
    std::string ext;
    struct Row {
        const char *target;
        const char *dir_trace;
        const char *ext;
    };
    // The last dot sets the extension, so "c.tar.gz" gives "gz". A colon after the file name
    // splits off a stream and the extension comes from the part before it, while the colon of a
    // drive is left in the folder. A bare name gets "\" as its folder.
    const Row rows[] = {
        {"/x", "dir:[/], file:[x], ext:[]", "(none)"},
        {"name.bin", "dir:[\\], file:[name.bin], ext:[bin]", "bin"},
        {"/a/b/c.tar.gz", "dir:[/a/b], file:[c.tar.gz], ext:[gz]", "gz"},
        {"/a/b.txt:zone.x", "dir:[/a], file:[b.txt], ext:[txt] ads:[zone.x]", "txt"},
        {"C:\\d\\f.doc", "dir:[C:\\d], file:[f.doc], ext:[doc]", "doc"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(Check(none, {row.target}, &ext), 0);
        EXPECT_EQ(ext, row.ext) << row.target;
        EXPECT_TRUE(log.Has(row.dir_trace)) << row.target;
    }
    EXPECT_TRUE(log.Has("FOUND: ADS stream"));

    EXPECT_EQ(Check(none, {"/" + std::string(1023, 'a')}), 0);
    EXPECT_TRUE(log.Has("i >= PATH_MAX"));
    vesk_scan_result *res = vesk_event_new_scan_result();
    res->target = strdup("/tmp/x.txt");
    EXPECT_EQ(file_in_exclude_table(nullptr, nullptr, res), 0);
    EXPECT_TRUE(log.Has("pam_config_info == NULL"));
    vesk_event_free_scan_result(res);
}

// The DOS form: a volume given by the resolver of the request.
struct Volume {
    int calls = 0;
    int rc = 0;
    const char *name = "C:";
    uint8_t type = 0;
};

// The context is the first argument of file_in_exclude_table. The last parameter points to two
// bytes: the volume type, then a flag set to 1 once the name is valid. On failure neither the name
// nor the bytes are touched.
int Resolver(void *context, char *volume_name, int length, uint8_t *type_then_resolved) {
    auto *v = static_cast<Volume *>(context);
    ++v->calls;
    if (v->rc != 0)
        return v->rc;
    snprintf(volume_name, (size_t)length, "%s", v->name);
    type_then_resolved[0] = v->type;
    type_then_resolved[1] = 1;
    return 0;
}

TEST(ExclusionTable, DosFormThroughTheResolver) {
    struct Row {
        const char *what;
        const char *entry_dirs;
        const char *target;
        int32_t prefix;
        uint8_t volume_type;
        int resolver_rc;
        const char *volume;
        int rc;
    };
    // Take the first row: the prefix of 7 drops "/mnt/g1", the rest is "\dir\f", and with the
    // volume "C:" in front it becomes "C:\dir\f", which lies in "C:\dir" and gives 6. The rows
    // that expect 0 each break one step of this.
    const Row rows[] = {
        {"matches", "C:\\dir", "/mnt/g1\\dir\\f", 7, 0, 0, "C:", 6},
        {"drive any case", "c:\\dir", "/mnt/g1\\dir\\f", 7, 0, 0, "C:", 6},
        {"other drive", "D:\\dir", "/mnt/g1\\dir\\f", 7, 0, 0, "C:", 0},
        {"no prefix", "C:\\dir", "/mnt/g1\\dir\\f", 0, 0, 0, "C:", 0},
        {"volume type not 0", "C:\\dir", "/mnt/g1\\dir\\f", 7, 1, 0, "C:", 0},
        {"resolver fails", "C:\\dir", "/mnt/g1\\dir\\f", 7, 0, 5, "C:", 0},
        {"prefix past the end", "C:\\dir", "/mnt/g1\\dir\\f", 400, 0, 0, "C:", 0},
        {"prefix at the end", "C:\\dir", "/mnt", 4, 0, 0, "C:", 0},
        {"rest differs", "C:\\other", "/mnt/g1\\dir\\f", 7, 0, 0, "C:", 0},
    };
    for (const Row &row : rows) {
        Lists l;
        l.exc_dirs = row.entry_dirs;
        scanctrl_am_config_info_t *info = MakeInfo(l);
        vesk_scan_result *res = vesk_event_new_scan_result();
        res->target = strdup(row.target);
        res->mount_prefix_len = row.prefix;
        // The type is varied on the result itself; the resolver goes on reporting 0.
        res->volume_type = row.volume_type;
        res->volume_resolver = Resolver;
        Volume v;
        v.rc = row.resolver_rc;
        v.name = row.volume;
        EXPECT_EQ(file_in_exclude_table(&v, info, res), row.rc) << row.what;
        vesk_event_free_scan_result(res);
        am_config_info_delete(info);
    }
}

TEST(ExclusionTable, FolderWildcardOnTheResolvedVolume) {
    // "mnt\\g1" is the mount prefix; its last two characters stand for the
    // drive, so the folder is matched as "C:\dir\sub\".
    struct Row {
        const char *pattern;
        int32_t prefix;
        int rc;
    };
    // The folder text ends in a separator and leaves out the file name, which is why "*\sub\"
    // matches without a trailing star. With a prefix of 400 no drive is put in and "g1" stays, so
    // the last pattern matches "mnt\g1\dir\sub\".
    const Row rows[] = {
        {"C:\\dir\\*", 6, 6},
        {"*\\sub\\", 6, 6},
        {"C:\\other\\*", 6, 0},
        {"*g1\\dir\\sub\\", 400, 6}, // prefix past the end: the folder as it is
    };
    for (const Row &row : rows) {
        Lists l;
        l.exc_dirs = row.pattern;
        scanctrl_am_config_info_t *info = MakeInfo(l);
        vesk_scan_result *res = vesk_event_new_scan_result();
        res->target = strdup("mnt\\g1\\dir\\sub\\f.txt");
        res->mount_prefix_len = row.prefix;
        res->volume_resolver = Resolver;
        Volume v;
        v.type = 2; // wildcard steps run for type 0 and 2
        EXPECT_EQ(file_in_exclude_table(&v, info, res), row.rc) << row.pattern;
        vesk_event_free_scan_result(res);
        am_config_info_delete(info);
    }
}

// A tiny stand-in for the process-exception matcher at 0x24b000.
struct Matcher {
    int mode = 0; // 0: answer 0, 1: answer 1, 2: no answer, 3: empty answer
    int calls = 0;
    vesk_procexcl_query seen{};
    std::string image;
};
// The registration keeps this address, so the object has static storage and is reset by assignment
// between rows.
Matcher g_matcher;

// The size is checked before the copy; a query of another size leaves the fields zero and the
// test's check of kind then fails. The answer is allocated with malloc and handed over through
// result, so it is not freed here.
int MatcherReceive(void *context, vesk_event *event, void **result, uint64_t *result_size) {
    auto *m = static_cast<Matcher *>(context);
    ++m->calls;
    EXPECT_EQ(event->type, VESK_EVENT_PROCEXCEPT_MATCH);
    EXPECT_EQ(event->src_id, (uint32_t)VESK_MODULE_SCANENGINE);
    if (event->data_size == sizeof(vesk_procexcl_query)) {
        memcpy(&m->seen, event->data, sizeof m->seen);
        m->image = m->seen.image_path ? m->seen.image_path : "";
    }
    if (m->mode == 2)
        return 0;
    auto *byte = static_cast<uint8_t *>(malloc(1));
    *byte = m->mode == 0 ? 0 : 1; // mode 3: a set byte the size does not cover
    *result = byte;
    *result_size = m->mode == 3 ? 0 : 1;
    return 0;
}

TEST(ExclusionTable, ProcessStepAsksTheMatcher) {
    // A function-local static registers once per process, so repeated runs of the test do not
    // register the receiver again.
    static bool registered =
        vesk_delivery_register(VESK_MODULE_PROCEXCEPT, MatcherReceive, &g_matcher) == 0;
    ASSERT_TRUE(registered);
    struct Row {
        int mode;
        const char *image; // nullptr: no process, the matcher is not asked
        int rc;
    };
    // Only an answer byte that is set and covered by the size excludes the file, with code 15. A
    // missing answer, a zero byte or an empty answer all leave it at 0.
    const Row rows[] = {
        {1, "/usr/bin/backup", 15}, {0, "/usr/bin/backup", 0}, {2, "/usr/bin/backup", 0},
        {3, "/usr/bin/backup", 0},  {1, nullptr, 0},
    };
    for (const Row &row : rows) {
        g_matcher = Matcher();
        g_matcher.mode = row.mode;
        // Empty lists keep the earlier steps from deciding, so the check gets as far as the
        // matcher.
        Lists none;
        scanctrl_am_config_info_t *info = MakeInfo(none);
        vesk_scan_result *res = vesk_event_new_scan_result();
        res->target = strdup("/data/f.bin");
        res->process_image_path = Dup(row.image);
        EXPECT_EQ(file_in_exclude_table(nullptr, info, res), row.rc) << row.mode;
        EXPECT_EQ(g_matcher.calls, row.image ? 1 : 0);
        if (row.image != nullptr) {
            EXPECT_EQ(g_matcher.seen.kind, 1u);
            EXPECT_EQ(g_matcher.seen.reserved, 0u);
            EXPECT_EQ(g_matcher.seen.reserved2[0], 0u);
            EXPECT_EQ(g_matcher.seen.reserved2[1], 0u);
            EXPECT_EQ(g_matcher.image, row.image);
        }
        // The image path is the result's own: still there, never freed by the event.
        if (row.image != nullptr) {
            EXPECT_STREQ(res->process_image_path, row.image);
        }
        vesk_event_free_scan_result(res);
        am_config_info_delete(info);
    }
}

TEST(ExclusionMatching, AnyPatternOfTheArray) {
    char **patterns = am_config_strsplit("*.tmp,/var/*", 0);
    EXPECT_EQ(exclusion_matching("a.tmp", patterns), 1);
    EXPECT_EQ(exclusion_matching("/var/x", patterns), 1);
    EXPECT_EQ(exclusion_matching("/usr/x", patterns), 0);
    // A null array stands for no patterns and matches nothing.
    EXPECT_EQ(exclusion_matching("/usr/x", nullptr), 0);
    am_config_strfreev(patterns);
}

} // namespace
