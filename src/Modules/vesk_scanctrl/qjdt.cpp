/*
 * Maps a data type and subtype to a MIME type and judges whether a file extension fits. The
 * current table is either the constant built-in array or a heap copy of it changed by an override
 * file; DataTypeTable, g_ulNumOfDtTable and g_loaded describe it together and must change
 * together. InitDataTypeTable resets, copies the built-in rows and feeds the file line by line to
 * apply_row, while DumpDataTypeTable writes the same format. Lookups walk the table without a lock
 * and return pointers into it, so loading and resetting must not overlap with them or with the use
 * of their results.
 */
#include "qjdt.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vesk_log.h"

namespace {

// The cast keeps a -1 in the table file as 0xFFFFFFFF.
#define QJDT_ROW(type, subtype, mime, ext, true_ext)                                               \
    {(uint32_t)(type), (uint32_t)(subtype), mime, ext, true_ext},
constexpr DataTypeRow kBuiltin[] = {
#include "qjdt_table.inc"
};
#undef QJDT_ROW
// The loops over the built-in rows and the size of the heap copy rely on this count; adding a row
// to the table needs the constant changed too.
static_assert(sizeof(kBuiltin) / sizeof(kBuiltin[0]) == QJDT_BUILTIN_ROWS,
              "the built-in table has its fixed number of rows");

constexpr size_t kLineMax = 4095;
// Leaves room for an extension of 61 characters between its two semicolons.
constexpr size_t kProbeMax = 63;

// A loaded table: every text its own heap copy. NULL while built-in.
DataTypeRow *g_loaded = nullptr;

// Only the row's subtype can be the wildcard. The type must be equal, even when it is 0xFFFFFFFF.
bool row_matches(const DataTypeRow &row, uint32_t type, uint32_t subtype) {
    return row.type == type && (row.subtype == subtype || row.subtype == 0xFFFFFFFFu);
}

// The casts are valid for heap rows alone; the built-in texts are literals. The pointers are
// cleared so that a second call does nothing.
void free_row_texts(DataTypeRow &row) {
    free(const_cast<char *>(row.mime_type));
    free(const_cast<char *>(row.ext_list));
    free(const_cast<char *>(row.true_ext_list));
    row.mime_type = row.ext_list = row.true_ext_list = nullptr;
}

// The heap copy of the built-in rows, or NULL (logged).
DataTypeRow *copy_builtin() {
    auto *rows = static_cast<DataTypeRow *>(calloc(QJDT_BUILTIN_ROWS, sizeof(DataTypeRow)));
    if (rows == nullptr) {
        VESK_LOG(3, "InitDataTypeTable(): no memory for %d rows", QJDT_BUILTIN_ROWS);
        return nullptr;
    }
    for (uint32_t i = 0; i < QJDT_BUILTIN_ROWS; ++i) {
        rows[i].type = kBuiltin[i].type;
        rows[i].subtype = kBuiltin[i].subtype;
        rows[i].mime_type = strdup(kBuiltin[i].mime_type);
        rows[i].ext_list = strdup(kBuiltin[i].ext_list);
        rows[i].true_ext_list = strdup(kBuiltin[i].true_ext_list);
        if (rows[i].mime_type == nullptr || rows[i].ext_list == nullptr ||
            rows[i].true_ext_list == nullptr) {
            VESK_LOG(3, "InitDataTypeTable(): no memory for row %u", i);
            // Includes row i itself: calloc left its missing texts NULL, which free accepts.
            for (uint32_t j = 0; j <= i; ++j)
                free_row_texts(rows[j]);
            free(rows);
            return nullptr;
        }
    }
    return rows;
}

void lower(char *text) {
    for (; *text != '\0'; ++text)
        *text = (char)tolower((unsigned char)*text);
}

// An unsigned decimal kept in 32 bits, so that "-1" reads as 0xFFFFFFFF.
bool parse_number(const char *text, uint32_t *out) {
    const char *digits = text[0] == '-' ? text + 1 : text;
    if (*digits == '\0')
        return false;
    for (const char *c = digits; *c != '\0'; ++c)
        if (!isdigit((unsigned char)*c))
            return false;
    errno = 0;
    unsigned long long value = strtoull(text, nullptr, 10);
    if (errno == ERANGE)
        value = ~0ull;
    *out = (uint32_t)value;
    return true;
}

// Three texts into one row, all or none.
bool set_texts(DataTypeRow &row, const char *mime, const char *ext, const char *true_ext) {
    // The new copies are made before the old texts are freed, so a failure leaves the row as it
    // was.
    char *m = strdup(mime), *e = strdup(ext), *t = strdup(true_ext);
    if (m == nullptr || e == nullptr || t == nullptr) {
        free(m);
        free(e);
        free(t);
        return false;
    }
    free_row_texts(row);
    row.mime_type = m;
    row.ext_list = e;
    row.true_ext_list = t;
    return true;
}

enum class Section { None, Rows, ObjectTypes };

// Next goes on with the following line, Stop ends the loading and keeps what was applied so far,
// Reset ends it and drops the loaded table for the built-in one.
enum class Applied { Next, Stop, Reset };

// One line of the row section.
Applied apply_row(char *line) {
    char *fields[5] = {};
    int n = 0;
    char *save = nullptr;
    // strtok_r merges neighbouring tabs, so an empty field cannot be written: the line then has
    // too few fields and stops the loading. Fields after the fifth are ignored.
    for (char *f = strtok_r(line, "\t", &save); f != nullptr && n < 5;
         f = strtok_r(nullptr, "\t", &save))
        fields[n++] = f;
    uint32_t type = 0, subtype = 0;
    if (n < 5 || !parse_number(fields[0], &type) || !parse_number(fields[1], &subtype)) {
        VESK_LOG(5, "Invalid line: '%s','%s','%s','%s','%s'\n", fields[0], fields[1], fields[2],
                 fields[3], fields[4]);
        return Applied::Stop;
    }
    lower(fields[3]);
    lower(fields[4]);
    for (uint32_t i = 0; i < g_ulNumOfDtTable; ++i) {
        DataTypeRow &row = g_loaded[i];
        // Exact comparison and not row_matches: a line for one subtype must not overwrite the row
        // for any subtype. A changed row keeps its position, which matters because a lookup takes
        // the first match.
        if (row.type != type || row.subtype != subtype)
            continue;
        if (!set_texts(row, fields[2], fields[3], fields[4])) {
            VESK_LOG(5, "SetupDataTypeTable(): DataTypeTable[%u] = '%s','%s','%s' failed\n", i,
                     row.mime_type, row.ext_list, row.true_ext_list);
            return Applied::Reset;
        }
        return Applied::Next;
    }
    auto *grown =
        static_cast<DataTypeRow *>(realloc(g_loaded, (g_ulNumOfDtTable + 1) * sizeof(DataTypeRow)));
    if (grown == nullptr)
        return Applied::Next; // the line is skipped
    // realloc may have moved the rows, so both pointers must follow at once, before anything can
    // fail.
    g_loaded = grown;
    DataTypeTable = grown;
    DataTypeRow &row = grown[g_ulNumOfDtTable];
    // The NULL texts are needed because set_texts frees the old ones. The row is counted only once
    // complete, so the reset after a failure does not visit it.
    row = DataTypeRow{type, subtype, nullptr, nullptr, nullptr};
    if (!set_texts(row, fields[2], fields[3], fields[4])) {
        VESK_LOG(5, "SetupDataTypeTable(): DataTypeTable[%u] = '%s','%s' failed\n",
                 g_ulNumOfDtTable, fields[2], fields[3]);
        return Applied::Reset;
    }
    ++g_ulNumOfDtTable;
    return Applied::Next;
}

void load(FILE *fp) {
    Section section = Section::None;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, fp)) >= 0) {
        // Cuts LF and CRLF alike; DumpDataTypeTable writes CRLF.
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0')
            continue;
        // Longer lines than the file format allows end the loading like an
        // invalid one, rather than being read as several.
        if (strlen(line) > kLineMax) {
            VESK_LOG(5, "Invalid line: longer than %d characters\n", (int)kLineMax);
            break;
        }
        if (strcasecmp(line, "[DataTypeTable]") == 0) {
            section = Section::Rows;
            continue;
        }
        if (strcasecmp(line, "[ZraObjectTypeTable]") == 0) {
            section = Section::ObjectTypes;
            continue;
        }
        // Lines before the first section header and those of the object type section are skipped
        // unchecked, so only a bad line in the row section ends the loading.
        if (section != Section::Rows)
            continue;
        Applied applied = apply_row(line);
        if (applied == Applied::Reset)
            ResetDataTypeTable();
        if (applied != Applied::Next)
            break;
    }
    free(line);
}

// The rename reaches the disk with the folder; a failure here loses nothing.
void sync_folder_of(const char *path) {
    const char *slash = strrchr(path, '/');
    // The slash is kept, so that "/dt.ini" gives "/" and not an empty name.
    std::string folder = slash == nullptr ? "." : std::string(path, slash - path + 1);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The semicolons around the probe make it match whole entries: ";doc;" is not found in ";docx;".
// An empty probe is turned away first, since strstr would find it in any list.
bool contains(const char *list, const char *probe) {
    return probe[0] != '\0' && strstr(list, probe) != nullptr;
}

} // namespace

const DataTypeRow *DataTypeTable = kBuiltin;
uint32_t g_ulNumOfDtTable = QJDT_BUILTIN_ROWS;

const DataTypeRow *qjdt_builtin_table(void) {
    return kBuiltin;
}

// The rows must be freed while g_ulNumOfDtTable still holds the loaded count, which may be above
// the built-in one.
void ResetDataTypeTable(void) {
    if (g_loaded != nullptr) {
        for (uint32_t i = 0; i < g_ulNumOfDtTable; ++i)
            free_row_texts(g_loaded[i]);
        free(g_loaded);
        g_loaded = nullptr;
    }
    DataTypeTable = kBuiltin;
    g_ulNumOfDtTable = QJDT_BUILTIN_ROWS;
}

void InitDataTypeTable(const char *path) {
    ResetDataTypeTable();
    FILE *fp = path != nullptr ? fopen(path, "r") : nullptr;
    if (fp == nullptr)
        return;
    // The reset above has set the count to the built-in rows, which is the size of this copy. If
    // the copy fails, the built-in table stays current.
    g_loaded = copy_builtin();
    if (g_loaded != nullptr) {
        DataTypeTable = g_loaded;
        load(fp);
    }
    fclose(fp);
}

int DumpDataTypeTable(const char *path) {
    if (path == nullptr)
        return -1;
    // Written aside and renamed over, so that a reader never sees half a dump.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) {
        VESK_LOG(3, "DumpDataTypeTable(): cannot create %s: %s", tmp.c_str(), strerror(errno));
        return -1;
    }
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    // mkstemp creates the file with mode 0600.
    bool ok = fchmod(fd, 0644) == 0;
    ok = fprintf(fp, "[DataTypeTable]\r\n") > 0 && ok;
    for (uint32_t i = 0; i < g_ulNumOfDtTable && ok; ++i) {
        const DataTypeRow &row = DataTypeTable[i];
        // Signed output writes 0xFFFFFFFF as -1, which parse_number turns back into the same
        // value.
        ok = fprintf(fp, "%d\t%d\t%s\t%s\t%s\r\n", (int32_t)row.type, (int32_t)row.subtype,
                     row.mime_type, row.ext_list, row.true_ext_list) > 0;
    }
    // The call stands before "&& ok" so that it runs after an earlier failure too; fclose must run
    // in any case. fflush has to precede fsync, which sees only what has left the stdio buffer.
    ok = fflush(fp) == 0 && ok;
    ok = fsync(fd) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        VESK_LOG(3, "DumpDataTypeTable(): cannot write %s: %s", path, strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    sync_folder_of(path);
    return 0;
}

// A row with a fixed extension list sets *mismatch to 1 when the extension is not in it and
// otherwise leaves it alone. For a row with "*", the rows that claim the extension as their own
// decide.
const char *qjdt_lookup(int32_t type, int32_t subtype, const char *extension, int *mismatch) {
    const uint32_t t = (uint32_t)type, s = (uint32_t)subtype;
    const DataTypeRow *found = nullptr;
    for (uint32_t i = 0; i < g_ulNumOfDtTable && found == nullptr; ++i)
        if (row_matches(DataTypeTable[i], t, s))
            found = &DataTypeTable[i];
    if (found == nullptr)
        return g_ulNumOfDtTable > 0 ? DataTypeTable[0].mime_type : kBuiltin[0].mime_type;
    if (extension == nullptr || mismatch == nullptr)
        return found->mime_type;

    // ";ext;" in lower case; an extension too long for the probe is in no list.
    char probe[kProbeMax + 1] = "";
    size_t ext_len = strlen(extension);
    // "DOC" becomes ";doc;". At 61 characters the closing semicolon is at index 62 and the NUL at
    // 63, the last byte.
    if (ext_len + 2 <= kProbeMax) {
        probe[0] = ';';
        for (size_t i = 0; i < ext_len; ++i)
            probe[i + 1] = (char)tolower((unsigned char)extension[i]);
        probe[ext_len + 1] = ';';
        probe[ext_len + 2] = '\0';
    }
    if (strcmp(found->ext_list, "*") != 0) {
        if (!contains(found->ext_list, probe))
            *mismatch = 1;
        return found->mime_type;
    }
    // A claim by another type sets 1, but the search goes on, since a later row of the wanted type
    // may claim the extension too and clear it. If no row claims it, *mismatch keeps its value.
    for (uint32_t i = 0; i < g_ulNumOfDtTable; ++i) {
        const DataTypeRow &row = DataTypeTable[i];
        if (!contains(row.true_ext_list, probe))
            continue;
        if (row_matches(row, t, s)) {
            *mismatch = 0;
            break;
        }
        *mismatch = 1;
    }
    return found->mime_type;
}
