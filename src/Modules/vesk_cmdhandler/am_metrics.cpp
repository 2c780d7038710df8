// The metrics collection of request 22. The block is an in-process memory
// image filled by the subscribers of the metrics query, so it is read in host
// byte order; every position read is one row of kBlockRows.
#include "am_metrics.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <glib.h>

#include "cmd_handler.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vesk_states.h"
#include "vesk_tunables.h"

using namespace KvaPluginAm;

namespace {

using Block = EventDispatchResultMetrics;

// How a row reads its position.
enum class Src {
    // The word reaches the setter as int64_t, so a count above INT64_MAX arrives negative; NUM
    // then narrows it again to the attribute's own type.
    kU64,        // a 64-bit word
    kLow32,      // the low 32 bits of a 64-bit word, signed
    kI32,        // a 32-bit value
    kU8,         // one byte
    kText,       // a text pointer; its setter is called only for a text
    kTextOrNone, // a text pointer; an absent text gives an empty value
    kInline,     // a text inside the block, up to its field's end or a NUL
};

using NumSetter = void (*)(CMetricsEvent &, int64_t);
using TextSetter = void (*)(CMetricsEvent &, const char *);

// One position of the block and where its value goes. Just one of num and text is set, and src
// decides which one ReadRow calls without a null test, so rows are best built with the macros
// below, which keep src, width and setter in step.
struct BlockRow {
    uint32_t pos;   // byte position
    // RowsInsideTheBlock uses this for its bounds check and kInline uses it as the text limit. The
    // other kinds copy a size fixed by src, so a width smaller than that size would let a bad row
    // pass the check.
    uint32_t width; // bytes read
    Src src;
    // Null in text rows, as text is null in number rows. Both are plain function pointers, which
    // captureless lambdas convert to, so the table can be constexpr.
    NumSetter num;
    TextSetter text;
};

// A number into an attribute of a tree member, marked present.
#define NUM(obj, attr)                                                                             \
    [](CMetricsEvent &t, int64_t v) {                                                              \
        auto &o = t.obj;                                                                           \
        o.m_##attr = static_cast<decltype(o.m_##attr)>(v);                                         \
        o.SetAttributeNull(&o.m_##attr, false);                                                    \
    }
// Folds any nonzero byte to true, so 2 and 1 read the same. A row that must keep the byte's value
// uses NUM instead, as telemetry_enabled does.
#define BOOL_(obj, attr)                                                                           \
    [](CMetricsEvent &t, int64_t v) {                                                              \
        auto &o = t.obj;                                                                           \
        o.m_##attr = v != 0;                                                                       \
        o.SetAttributeNull(&o.m_##attr, false);                                                    \
    }
// Unlike NUM, this does not mark the attribute present itself; that is left to the setter. The
// pointer it passes on can be null only for a TXT_OR_EMPTY row.
#define TEXT_(obj, setter) [](CMetricsEvent &t, const char *s) { t.obj.setter(s); }

#define AT(field) static_cast<uint32_t>(offsetof(Block, field))
// k counts 8-byte words from the start of the field, not from the start of the block. With
// im_counters at word 41, WORD(im_counters, 3) is 328 + 24 = 352, which is word 44.
#define WORD(field, k) (AT(field) + 8u * (k))
#define U64(pos, set)                                                                              \
    { pos, 8, Src::kU64, set, nullptr }
#define I32(pos, set)                                                                              \
    { pos, 4, Src::kI32, set, nullptr }
#define U8(pos, set)                                                                               \
    { pos, 1, Src::kU8, set, nullptr }
// The 8 is the size of the pointer stored in the block, not the length of the text, so this layout
// holds for 64-bit pointers.
#define TXT(pos, set)                                                                              \
    { pos, 8, Src::kText, nullptr, set }
#define TXT_OR_EMPTY(pos, set)                                                                     \
    { pos, 8, Src::kTextOrNone, nullptr, set }
// Takes a field name and not a position, because the width comes from the field's declared size.
// Resizing the field therefore moves the text limit with it.
#define INLINE(field, set)                                                                         \
    { AT(field), sizeof(Block::field), Src::kInline, nullptr, set }

// The application-control counters of the block, by word from word 1970.
#define AC(k) WORD(ac_counters, k)
// The width is 8 although 32 bits are kept, since ReadRow copies the whole word before it drops
// the upper half.
#define LOW32(pos, set)                                                                            \
    { pos, 8, Src::kLow32, set, nullptr }

// clang-format off
constexpr BlockRow kBlockRows[] = {
    // integrity monitoring: words 41-55, the engine text at word 56
    U64(WORD(im_counters, 0), NUM(m_im, evtPostClose)),
    U64(WORD(im_counters, 1), NUM(m_im, evtPostRename)),
    U64(WORD(im_counters, 2), NUM(m_im, evtPostDelete)),
    U64(WORD(im_counters, 3), NUM(m_im, evtPostCHOWN)),
    U64(WORD(im_counters, 4), NUM(m_im, evtPostCHMOD)),
    U64(WORD(im_counters, 5), NUM(m_im, evtQFullDropped)),
    U64(WORD(im_counters, 6), NUM(m_im, evtDedupDropped)),
    U64(WORD(im_counters, 7), NUM(m_im, filterExtension)),
    U64(WORD(im_counters, 8), NUM(m_im, filterFolder)),
    U64(WORD(im_counters, 9), NUM(m_im, filterExclusion)),
    U64(WORD(im_counters, 10), NUM(m_im, ctrlSendReport)),
    U64(WORD(im_counters, 11), NUM(m_im, ctrlSendReportError)),
    U64(WORD(im_counters, 12), NUM(m_im, scanSuccess)),
    U64(WORD(im_counters, 13), NUM(m_im, scanRetries)),
    U64(WORD(im_counters, 14), NUM(m_im, scanFailedDirs)),
    TXT(AT(im_engine), TEXT_(m_im, SetIMEngine)),
    // meta-inventory: the version texts, words 61-71 and 76-88
    INLINE(inventory_engine_version, TEXT_(m_catalog, SetEngineVersion)),
    U64(WORD(counters_488, 0), NUM(m_catalog, numOfCacheQuery)),
    U64(WORD(counters_488, 1), NUM(m_catalog, numOfCacheMiss)),
    U64(WORD(counters_488, 2), NUM(m_catalog, numOfCacheHit)),
    U64(WORD(counters_488, 3), NUM(m_catalog, numOfCachePartialHit)),
    U64(WORD(counters_488, 4), NUM(m_catalog, numOfCacheOutOfDate)),
    U64(WORD(counters_488, 5), NUM(m_catalog, numOfCacheNodeWipeOut)),
    U64(WORD(counters_488, 6), NUM(m_catalog, numOfFileTypeCacheHit)),
    U64(WORD(counters_488, 7), NUM(m_catalog, numOfFileTypeCacheMiss)),
    U64(WORD(counters_488, 8), NUM(m_catalog, numOfFileTypeCacheOutOfDate)),
    U64(WORD(counters_488, 9), NUM(m_catalog, numOfFileTypeCacheNodeWipeOut)),
    U64(WORD(counters_488, 10), NUM(m_catalog, numOfFileTypeHelpFuncCalled)),
    INLINE(process_table_version, TEXT_(m_catalog, SetProcessTableVersion)),
    U64(WORD(counters_608, 0), NUM(m_catalog, numOfProcessClone)),
    U64(WORD(counters_608, 1), NUM(m_catalog, numOfProcessCreate)),
    U64(WORD(counters_608, 2), NUM(m_catalog, numOfProcessNode)),
    U64(WORD(counters_608, 3), NUM(m_catalog, numOfProcessQuery)),
    U64(WORD(counters_608, 4), NUM(m_catalog, numOfProcessQueryMiss)),
    U64(WORD(counters_608, 5), NUM(m_catalog, numOfProcessMemError)),
    U64(WORD(counters_608, 6), NUM(m_catalog, numOfProcessTerminateNotRecv)),
    U64(WORD(counters_608, 7), NUM(m_catalog, numOfProcessTerminateNotFound)),
    U64(WORD(counters_608, 8), NUM(m_catalog, numOfProcessEventBypass)),
    U64(WORD(counters_608, 9), NUM(m_catalog, numOfProcessActive)),
    U64(WORD(counters_608, 10), NUM(m_catalog, numOfProcessInfoTableRebuild)),
    U64(WORD(counters_608, 11), NUM(m_catalog, numOfHelpFuncCalled)),
    U64(WORD(counters_608, 12), NUM(m_catalog, numOfWaitInHashCalculation)),
    // the sensor report (word 89) is read with its log lines, below
    // application control: words 1970-2063 (1973 is not read)
    LOW32(AC(0), NUM(m_ac, inventoryBuildStatus)),
    U64(AC(1), NUM(m_ac, inventoryScanTimeStart)),
    U64(AC(2), NUM(m_ac, inventoryScanTimeEnd)),
    U64(AC(4), NUM(m_ac, inventoryDriveVisited)),
    U64(AC(5), NUM(m_ac, inventoryAdsVisited)),
    U64(AC(6), NUM(m_ac, inventoryCloudFileVisited)),
    U64(AC(7), NUM(m_ac, inventoryFolderVisited)),
    U64(AC(8), NUM(m_ac, inventoryItemsVisited)),
    U64(AC(9), NUM(m_ac, inventoryItemsInventoried)),
    U64(AC(10), NUM(m_ac, inventoryBytesInventoried)),
    U64(AC(11), NUM(m_ac, inventoryAborted)),
    U64(AC(12), NUM(m_ac, inventoryHashError)),
    U64(AC(13), NUM(m_ac, inventoryStoreItemError)),
    U64(AC(14), NUM(m_ac, importCount)),
    U64(AC(15), NUM(m_ac, importSuccess)),
    U64(AC(16), NUM(m_ac, importFail)),
    U64(AC(17), NUM(m_ac, inventoryReportSent)),
    U64(AC(18), NUM(m_ac, inventoryReportError)),
    U64(AC(19), NUM(m_ac, eventReportSent)),
    U64(AC(20), NUM(m_ac, eventReportError)),
    U64(AC(21), NUM(m_ac, eventReportDedup)),
    U64(AC(22), NUM(m_ac, eventReportDropped)),
    U64(AC(23), NUM(m_ac, eventReportInQueue)),
    U64(AC(24), NUM(m_ac, evtPreCreateProcess)),
    U64(AC(25), NUM(m_ac, evtPreCreateProcessHandled)),
    U64(AC(26), NUM(m_ac, evtPreMmapProcess)),
    U64(AC(27), NUM(m_ac, evtPreMmapProcessHandled)),
    U64(AC(28), NUM(m_ac, evtPreCreateProcessWithCmdLine)),
    U64(AC(29), NUM(m_ac, acProcessAllowCache)),
    U64(AC(30), NUM(m_ac, acProcessAllowBuilding)),
    U64(AC(31), NUM(m_ac, acProcessAllowImportingRuleset)),
    U64(AC(32), NUM(m_ac, acProcessErrorHash)),
    U64(AC(33), NUM(m_ac, acProcessErrorSid)),
    U64(AC(34), NUM(m_ac, acProcessErrorFileInfo)),
    U64(AC(35), NUM(m_ac, acProcessErrorLongPath)),
    U64(AC(36), NUM(m_ac, acProcessAllow)),
    U64(AC(37), NUM(m_ac, acProcessBlock)),
    U64(AC(38), NUM(m_ac, acProcessAllowUnrecognizedDetectOnly)),
    U64(AC(39), NUM(m_ac, acProcessBlockUnrecognized)),
    U64(AC(40), NUM(m_ac, evtFilePreCreate)),
    U64(AC(41), NUM(m_ac, evtFilePreCreateHandled)),
    U64(AC(42), NUM(m_ac, evtFilePostClose)),
    U64(AC(43), NUM(m_ac, evtFilePostChmod)),
    U64(AC(44), NUM(m_ac, evtFileRename)),
    U64(AC(45), NUM(m_ac, evtFileCloudFileIgnore)),
    U64(AC(46), NUM(m_ac, evtFileRemoteFileIgnore)),
    U64(AC(47), NUM(m_ac, evtFileCloudFileExecution)),
    U64(AC(48), NUM(m_ac, evtFileRemoteFileExecution)),
    U64(AC(49), NUM(m_ac, evtFileNotInterestedFile)),
    U64(AC(50), NUM(m_ac, acFileAllowCache)),
    U64(AC(51), NUM(m_ac, acFileAllowBuilding)),
    U64(AC(52), NUM(m_ac, acFileAllowImportingRuleset)),
    U64(AC(53), NUM(m_ac, acFileAllow)),
    U64(AC(54), NUM(m_ac, acFileBlock)),
    U64(AC(55), NUM(m_ac, acFileUnrecognizedLockdown)),
    U64(AC(56), NUM(m_ac, acFileUnrecognizedDetectOnly)),
    U64(AC(57), NUM(m_ac, acFileDrift)),
    U64(AC(58), NUM(m_ac, acFileErrorHash)),
    U64(AC(59), NUM(m_ac, acFileProcessImgPath)),
    U64(AC(60), NUM(m_ac, acFileErrorFileInfo)),
    U64(AC(61), NUM(m_ac, evtFilePreCreateFromContainer)),
    U64(AC(62), NUM(m_ac, evtFilePostCloseFromContainer)),
    U64(AC(63), NUM(m_ac, evtFilePostChmodFromContainer)),
    U64(AC(64), NUM(m_ac, evtFilePostRenameFromContainer)),
    U64(AC(65), NUM(m_ac, evtPreCreateProcessFromContainer)),
    U64(AC(66), NUM(m_ac, evtPreMmapProcessFromContainer)),
    U64(AC(67), NUM(m_ac, ctrlInterpreterMatched)),
    U64(AC(68), NUM(m_ac, ctrlMsiInstallationMatched)),
    U64(AC(69), NUM(m_ac, ctrlNotInFixedDriveForWL)),
    U64(AC(70), NUM(m_ac, engStart)),
    U64(AC(71), NUM(m_ac, engStartError)),
    U64(AC(72), NUM(m_ac, engStop)),
    U64(AC(73), NUM(m_ac, engStopError)),
    U64(AC(74), NUM(m_ac, engStoreItem)),
    U64(AC(75), NUM(m_ac, engStoreItemError)),
    U64(AC(76), NUM(m_ac, engAppCtl)),
    U64(AC(77), NUM(m_ac, engAppCtlError)),
    U64(AC(78), NUM(m_ac, engGetInventory)),
    U64(AC(79), NUM(m_ac, engGetInventoryError)),
    U64(AC(80), NUM(m_ac, engSetRuleset)),
    U64(AC(81), NUM(m_ac, engSetRulesetError)),
    U64(AC(82), NUM(m_ac, engGetMetrics)),
    U64(AC(83), NUM(m_ac, engGetMetricsError)),
    U64(AC(84), NUM(m_ac, engSetConfig)),
    U64(AC(85), NUM(m_ac, engSetConfigError)),
    U64(AC(86), NUM(m_ac, engPurgeDb)),
    U64(AC(87), NUM(m_ac, engPurgeDbError)),
    U64(AC(88), NUM(m_ac, engFlushDbBuffer)),
    U64(AC(89), NUM(m_ac, engFlushDbBufferError)),
    U8(VESK_METRICS_AC_BYTE, BOOL_(m_ac, acScanSuccess)),
    U64(AC(91), NUM(m_ac, acScanRetries)),
    U64(AC(92), NUM(m_ac, acScanFailedDirs)),
    TXT(AT(ac_engine), TEXT_(m_ac, SetACEngine)),
    // real-time scan configuration: four bytes, then the schedule text
    U8(AT(rts_config) + 0, BOOL_(m_am.m_scanConfiguration.m_realtimeScan.m_machineLearning, quorixFileScanEnabled)),
    U8(AT(rts_config) + 1, BOOL_(m_am.m_scanConfiguration.m_realtimeScan.m_behaviorMonitor, pikaEnabled)),
    U8(AT(rts_config) + 2, BOOL_(m_am.m_scanConfiguration.m_realtimeScan.m_behaviorMonitor, pikaReportEnabled)),
    U8(AT(rts_config) + 3, BOOL_(m_am.m_scanConfiguration.m_realtimeScan, scanEnabled)),
    INLINE(rts_schedule, TEXT_(m_am.m_scanConfiguration.m_realtimeScan, SetScanSchedule)),
    // top-N texts, words 2095-2097
    TXT(AT(top10_files), TEXT_(m_platform.m_telemetry, SetTopNScannedFiles)),
    TXT(AT(topn_busy_processes), TEXT_(m_platform.m_telemetry, SetTopNBusyProcess)),
    TXT(AT(topn_dirs), TEXT_(m_platform.m_telemetry, SetTopNDirPath)),
    // on-demand scan: byte 312, then three 32-bit values
    U8(AT(outside_byte), BOOL_(m_platform.m_am.m_odsScan, mtOdsEnabled)),
    I32(AT(outside_words) + 0, NUM(m_platform.m_am.m_odsScan, numOfThreadScanCount)),
    I32(AT(outside_words) + 4, NUM(m_platform.m_am.m_odsScan, numOfQueuedTask)),
    I32(AT(outside_words) + 8, NUM(m_platform.m_am.m_odsScan, numOfBypassScan)),
    // the scan engine
    I32(AT(engine_scan_flag), NUM(m_am.m_scorra.m_scorraEngine, scanFlag)),
    I32(AT(engine_disable_reason), NUM(m_am.m_scorra.m_scorraEngine, disableReason)),
    U8(AT(telemetry_enabled), NUM(m_am.m_scorra.m_scorraEngine, telemetryEnable)),
    TXT_OR_EMPTY(AT(engine_metrics), TEXT_(m_am.m_scorra.m_scorraEngine, SetMetrics)),
    TXT_OR_EMPTY(AT(engine_telemetry), TEXT_(m_am.m_scorra.m_scorraEngine, SetTelemetry)),
};
// clang-format on

// The positions the block's own fields do not name, pinned by word.
static_assert(WORD(im_counters, 0) == 41 * 8 && AT(im_engine) == 56 * 8, "integrity words");
// The two catalog runs start at bytes 61 * 8 = 488 and 76 * 8 = 608. The inline version texts lie
// outside these runs and are placed by their own field offsets.
static_assert(WORD(counters_488, 0) == 61 * 8 && WORD(counters_608, 0) == 76 * 8, "catalog");
// The sensor pointer takes the single word just before the first provider group, so a shift of
// either one stops the build.
static_assert(AT(sensor_report) == 89 * 8 && VESK_METRICS_PROVIDER_0 == 90 * 8,
              "sensor, providers");
// AC(k) is word 1970 + k, so 41 gives 2011 and 92 gives 2062. Checking the start, a middle word
// and the last one catches a wrong base or a wrong stride.
static_assert(AC(0) == 1970 * 8 && AC(41) == 2011 * 8 && AC(92) == 2062 * 8, "ac words");
// Word 2060 is AC(90). It is read as a single byte, which is why the table steps from AC(89) to
// AC(91) with a U8 row between them. The engine text pointer follows AC(92) directly.
static_assert(VESK_METRICS_AC_BYTE == 2060 * 8 && AT(ac_engine) == 2063 * 8, "ac byte, engine");
static_assert(AT(top10_files) == 2095 * 8 && AT(engine_metrics) == 2101 * 8, "texts");
// The schedule text has no gap after it: its width ends where the top10_files pointer begins. A
// field without a NUL is therefore cut right before the pointer's bytes.
static_assert(AT(rts_schedule) + sizeof(Block::rts_schedule) == AT(top10_files), "schedule field");
static_assert(AT(engine_telemetry) + 8 == sizeof(Block), "the last word");

// Runs at compile time over kBlockRows only. The provider groups are not in that table; their
// extent is tied down by the asserts after kGroupRows.
constexpr bool RowsInsideTheBlock() {
    for (const BlockRow &r : kBlockRows)
        if (r.pos + r.width > sizeof(Block))
            return false;
    return true;
}
// ReadRow makes no bounds check at run time, so this is what keeps a mistyped position or width
// from reading past the block.
static_assert(RowsInsideTheBlock(), "every row reads inside the block");

// Reads one row from the block starting at b and hands the value to the row's setter. Values are
// taken with memcpy because b is a byte pointer and a position is only a number, so no typed
// access or alignment is assumed.
void ReadRow(CMetricsEvent &tree, const unsigned char *b, const BlockRow &r) {
    switch (r.src) {
    case Src::kU64: {
        uint64_t v;
        memcpy(&v, b + r.pos, sizeof v);
        r.num(tree, static_cast<int64_t>(v));
        break;
    }
    case Src::kLow32: {
        uint64_t v;
        memcpy(&v, b + r.pos, sizeof v);
        // The first cast drops the upper half and the second gives the rest its sign. The word
        // 0x00000001FFFFFFFF becomes 0xFFFFFFFF and then -1, where kU64 would have given
        // 8589934591.
        r.num(tree, static_cast<int32_t>(static_cast<uint32_t>(v)));
        break;
    }
    case Src::kI32: {
        int32_t v;
        memcpy(&v, b + r.pos, sizeof v);
        r.num(tree, v);
        break;
    }
    case Src::kU8:
        // The byte is unsigned, so the setter sees 0 to 255 and never a negative number.
        r.num(tree, b[r.pos]);
        break;
    case Src::kText:
    case Src::kTextOrNone: {
        const char *s;
        // This copies the pointer, not the text behind it. The text must stay alive until the
        // setter returns, which is why am_get_metrics releases its event only after the tree is
        // filled.
        memcpy(&s, b + r.pos, sizeof s);
        // A null pointer in a kText row skips the setter and leaves the attribute as it was. In a
        // kTextOrNone row the setter is called with null, so it has to accept that.
        if (s != nullptr || r.src == Src::kTextOrNone)
            r.text(tree, s);
        break;
    }
    case Src::kInline: {
        const char *field = reinterpret_cast<const char *>(b + r.pos);
        // The field may be full and hold no NUL, so strnlen stops at the width and the temporary
        // string supplies the terminator. For an 8-byte field filled with 8 characters, all 8 are
        // passed on. The temporary dies at the end of this statement, so the pointer is good only
        // during the call.
        r.text(tree, std::string(field, strnlen(field, r.width)).c_str());
        break;
    }
    }
}

// ---- event-provider groups ----

// Where the eight quadruples of a per-event item go: the block carries
// Catalog before BmEngine; the last is the item itself.
constexpr size_t kSelf = kProviderModules;
// The index is the quadruple's place in the block and the value is its slot in m_modules.
// Quadruple 4 goes to kCatalog and 5 to kBmEngine. kSelf is a marker and not a slot, and FillItem
// tests for it before indexing.
constexpr size_t kQuadrupleTarget[] = {kAm, kAc, kIm, kSensor, kCatalog, kBmEngine, kTally, kSelf};
static_assert(sizeof kQuadrupleTarget / sizeof kQuadrupleTarget[0] == 8, "eight quadruples");
// Eight quadruples of 4 words, which makes 256 bytes per item.
constexpr size_t kItemWords = 32;
// The group's own quadruple, which stands in front of its items.
constexpr size_t kGroupWords = 4;

// A view of one group with its item count turned into a run-time number, so that groups with
// arrays of different lengths can share one loop. It owns nothing and points into the tree, so it
// must not outlive it.
struct GroupRef {
    CProviderCommonMetrics *group;
    CProviderLinuxPluginMetricsEvent *items;
    size_t count;
};

// The count comes from the bound of m_items, so m_items has to be a real array; with a pointer the
// sizeof division would give a meaningless count.
template <class G> GroupRef Ref(G &g) {
    return {&g, g.m_items, sizeof g.m_items / sizeof g.m_items[0]};
}

// Pairs a group's start in the block with a function that finds its target in a given tree. A
// function is needed because the table is constant while the tree differs from call to call.
struct GroupRow {
    uint32_t pos;
    GroupRef (*get)(CMetricsEvent &);
};

#define GROUP(branch, member)                                                                      \
    [](CMetricsEvent &t) { return Ref(t.m_platform.m_eventProvider.branch.member); }

constexpr GroupRow kGroupRows[] = {
    {VESK_METRICS_PROVIDER_0, GROUP(m_sync, m_file)},
    {VESK_METRICS_PROVIDER_1, GROUP(m_sync, m_proc)},
    {VESK_METRICS_PROVIDER_2, GROUP(m_sync, m_net)},
    {VESK_METRICS_PROVIDER_3, GROUP(m_async, m_file)},
    {VESK_METRICS_PROVIDER_4, GROUP(m_async, m_proc)},
    {VESK_METRICS_PROVIDER_5, GROUP(m_async, m_net)},
};
// The first group's size must equal the distance to the second. FillGroups loops over the bound of
// m_items rather than over the event-kind constants, so the two must agree or items would be read
// from the neighbouring group.
static_assert(VESK_METRICS_PROVIDER_1 ==
                  VESK_METRICS_PROVIDER_0 + 8 * (kGroupWords + kItemWords * kFileEventKinds),
              "groups follow each other");
static_assert(VESK_METRICS_PROVIDER_5 + 8 * (kGroupWords + kItemWords * kNetEventKinds) ==
                  AT(ac_counters),
              "the last group ends where the application-control counters begin");

// Reads word k counted from byte pos, that is byte pos + 8 * k of the block. There is no bounds
// check, so callers must keep k within the group.
int64_t Word(const unsigned char *b, uint32_t pos, size_t k) {
    uint64_t v;
    memcpy(&v, b + pos + 8 * k, sizeof v);
    return static_cast<int64_t>(v);
}

// Spreads the 32 words at pos over the item and its modules. Quadruple q covers words 4q to 4q +
// 3: for q = 5, words 20 and 21 go to SetMetrics and 22 and 23 to SetOtherNsMetrics of the
// kBmEngine module.
void FillItem(CProviderLinuxPluginMetricsEvent &item, const unsigned char *b, uint32_t pos) {
    for (size_t q = 0; q < 8; ++q) {
        // Bound by reference so that the setters write into the tree and not into a copy.
        CMetricsLinuxItemPerf &to =
            kQuadrupleTarget[q] == kSelf ? item : item.m_modules[kQuadrupleTarget[q]];
        to.SetMetrics(Word(b, pos, 4 * q), Word(b, pos, 4 * q + 1));
        to.SetOtherNsMetrics(Word(b, pos, 4 * q + 2), Word(b, pos, 4 * q + 3));
    }
}

// Fills each group's own quadruple first and then its items, using the same word layout for all
// rows of kGroupRows.
void FillGroups(CMetricsEvent &tree, const unsigned char *b) {
    for (const GroupRow &row : kGroupRows) {
        GroupRef g = row.get(tree);
        g.group->SetMetrics(Word(b, row.pos, 0), Word(b, row.pos, 1));
        g.group->SetOtherNsMetrics(Word(b, row.pos, 2), Word(b, row.pos, 3));
        // Item k starts 4 + 32 * k words into the group: item 0 at byte 32, item 1 at byte 288.
        for (size_t k = 0; k < g.count; ++k)
            FillItem(g.items[k], b,
                     row.pos + static_cast<uint32_t>(8 * (kGroupWords + kItemWords * k)));
    }
}

// Kept out of kBlockRows because the presence or absence of the report is logged as well. Without
// a report the sensor branch of the tree is left untouched.
void FillSensor(CMetricsEvent &tree, const Block &block) {
    if (block.sensor_report == nullptr) {
        VESK_LOG(3, "No Sensor Metrics");
        return;
    }
    VESK_LOG(6, "Got Sensor Metrics");
    VESK_LOG(6, "sensor_metrics_data: %s", block.sensor_report);
    tree.m_sensor.SetMetricsReport(block.sensor_report);
}

// ---- the process ----

// Largest sizes any request has seen since the module was loaded.
std::atomic<int32_t> g_peakVmKb{0};
// Kept apart from the virtual size peak, so the two maxima may come from different requests.
std::atomic<int32_t> g_peakRssKb{0};

// Raises peak to v if v is larger and returns the resulting maximum, without a lock. With a peak
// of 500, a v of 700 stores and returns 700, while a v of 300 stores nothing and returns 500.
int32_t RaiseTo(std::atomic<int32_t> &peak, int32_t v) {
    int32_t seen = peak.load();
    // A failed exchange reloads seen, so the test is repeated against the newest peak. If seen is
    // 500, v is 700 and another thread stores 900 first, seen becomes 900, the loop ends and the
    // larger value survives.
    while (v > seen && !peak.compare_exchange_weak(seen, v)) {
    }
    // After a successful exchange seen still holds the old peak, so v has to be chosen here.
    return v > seen ? v : seen;
}

// The value of a "Name:  123 kB" line, at most INT32_MAX; false when it is
// missing or odd.
bool StatusValueKb(const char *text, const char *name, int32_t *out) {
    const size_t n = strlen(name);
    for (const char *line = text; line != nullptr && *line != '\0';) {
        // The name must stand at the start of a line and be followed directly by the colon, so a
        // longer name with the same beginning does not match.
        if (strncmp(line, name, n) == 0 && line[n] == ':') {
            const char *p = line + n + 1;
            while (*p == ' ' || *p == '\t')
                ++p;
            // strtoull would accept a sign and wrap "-1" to a huge number, so the first character
            // has to be a digit.
            if (*p < '0' || *p > '9')
                return false;
            char *end = nullptr;
            // strtoull sets errno on overflow but does not clear it on success, so a leftover
            // ERANGE would make a normal size read as INT32_MAX.
            errno = 0;
            unsigned long long v = strtoull(p, &end, 10);
            // The unit must be exactly " kB" at the end of the line, so "123 MB" and "123 kBx" are
            // refused. end[3] is looked at only after three characters have matched, which keeps
            // the read inside the string.
            if (strncmp(end, " kB", 3) != 0 || (end[3] != '\n' && end[3] != '\0'))
                return false;
            // A size past the attribute's range (a sanitizer's reserved
            // shadow reaches terabytes) reads as the largest it holds.
            *out = errno == ERANGE || v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
            return true;
        }
        // A last line without a newline gives null here, which ends the loop.
        line = strchr(line, '\n');
        if (line != nullptr)
            ++line;
    }
    return false;
}

// The whole of /proc/self/status (a few kilobytes); false when unreadable.
bool ReadSelfStatus(std::string &text) {
    // O_CLOEXEC keeps the descriptor from being inherited by a program started from another thread
    // in the meantime.
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    ssize_t n;
    // One read may return only part of the file, so pieces are appended until read returns 0. An
    // error gives -1 and also ends the loop; text may then hold a partial copy, and the false
    // result tells the caller not to use it.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

// Wall-clock time since the epoch, so it can jump when the system clock is set. The seconds are
// widened before the multiplication: 5 s and 20 us give 5000020.
int64_t NowUs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// ---- thread pools ----

constexpr int kEight = 8, kSixtyFour = 64, kThirtyTwo = 32, kOne = 1;

// Describes one reported pool. The pool and its statistics are pointers to members, so the table
// can be constant and be applied to whatever context exists at the time of the request.
struct PoolRow {
    size_t slot;
    bool modeOne; // filled in mode 1, else in every other mode
    // When set, the mode is not looked at and modeOne has no effect.
    bool always;
    GThreadPool *vesk_ctx::*pool;
    vesk_pool_stat vesk_ctx::*stat;
    // Pointers rather than values, because some limits are variables that must be read at the time
    // of the report. The fixed limits use the small constants above to fit the same form.
    const int *min;
    const int *max;
};

// Mode 1 reports the general, secondary and ordered pools; any other mode reports the ordered,
// process, file and common pools. Slots not reported are left as they were.
constexpr PoolRow kPoolRows[] = {
    {kSyncThreadPool, true, false, &vesk_ctx::pool_general, &vesk_ctx::stat_general, &kEight,
     &kSixtyFour},
    {kAsyncThreadPool, true, false, &vesk_ctx::pool_secondary, &vesk_ctx::stat_secondary, &kEight,
     &kThirtyTwo},
    {kSingleThreadPool, false, true, &vesk_ctx::pool_ordered, &vesk_ctx::stat_ordered, &kOne,
     &kOne},
    {kSyncProcessThreadPool, false, false, &vesk_ctx::pool_process, &vesk_ctx::stat_process,
     &vesk_sync_process_tp_cnt, &vesk_sync_process_tp_cnt},
    {kSyncFileThreadPool, false, false, &vesk_ctx::pool_file, &vesk_ctx::stat_file,
     &vesk_sync_file_tp_cnt, &vesk_sync_file_tp_cnt},
    {kAsyncCommonThreadPool, false, false, &vesk_ctx::pool_common, &vesk_ctx::stat_common,
     &vesk_async_common_tp_cnt, &vesk_async_common_tp_cnt},
};
// This compares only the number of rows with the number of slots. That no slot is used twice has
// to be kept by hand.
static_assert(sizeof kPoolRows / sizeof kPoolRows[0] == kThreadPools, "six pools");

// Stores a value and marks it present. The attribute is identified by its address, so o must be
// the object that holds member. T is deduced from both member and value, so their types must match
// exactly, which is why callers cast.
template <class T> void Put(KvaCore::XMLObject &o, T &member, T value) {
    member = value;
    o.SetAttributeNull(&member, false);
}

void FillIpcStatus(CPlatformSpecifiedIPCStatusEvent &ipc) {
    cmd_handler_ipc_info_t info;
    get_vesk_ipc_cmd_thread_info(&info);
    Put(ipc, ipc.m_numOfActiveCmdThreads, static_cast<int32_t>(info.numOfActiveCmdThreads));
    Put(ipc, ipc.m_numOfActiveCmdThreadsOverTimeout,
        static_cast<int32_t>(info.numOfActiveCmdThreadsOverTimeout));
}

} // namespace

// Copies the whole block into the tree in three passes that write separate parts of it, so their
// order does not matter. Nothing is cleared first: an attribute whose text is absent keeps its
// earlier state.
void am_metrics_fill_from_block(CMetricsEvent &tree, const Block &block) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&block);
    for (const BlockRow &row : kBlockRows)
        ReadRow(tree, b, row);
    FillSensor(tree, block);
    FillGroups(tree, b);
}

// All or nothing: if either line is missing or malformed, both outputs are 0, so a caller never
// gets one real size beside a failed one. Both pointers are written in either case and must not be
// null.
bool am_metrics_parse_status(const char *text, int32_t *vmKb, int32_t *rssKb) {
    int32_t vm = 0, rss = 0;
    bool ok =
        text != nullptr && StatusValueKb(text, "VmSize", &vm) && StatusValueKb(text, "VmRSS", &rss);
    *vmKb = ok ? vm : 0;
    *rssKb = ok ? rss : 0;
    return ok;
}

// A failed measurement arrives as 0 and cannot lower or raise a peak, since the peaks start at 0
// and only grow.
void am_metrics_raise_peaks(int32_t vmKb, int32_t rssKb, int32_t *vmPeak, int32_t *rssPeak) {
    *vmPeak = RaiseTo(g_peakVmKb, vmKb);
    *rssPeak = RaiseTo(g_peakRssKb, rssKb);
}

// Fills the process branch even when a source fails. Without a readable status the current sizes
// are 0, while the peaks still show the largest values from earlier requests.
void get_vesk_process_status_metrics(CPlatformSpecifiedProcessStatusMetricsEvent &ps) {
    const int32_t pid = static_cast<int32_t>(getpid());
    const int32_t ppid = static_cast<int32_t>(getppid());
    int32_t vm = 0, rss = 0;
    std::string status;
    if (!ReadSelfStatus(status))
        VESK_LOG(3, "[VESK_PROC_STATUS] Execute memory metrics command failed");
    else if (!am_metrics_parse_status(status.c_str(), &vm, &rss))
        VESK_LOG(3, "[VESK_PROC_STATUS] Convert memory metrics failed");
    int32_t vmPeak = 0, rssPeak = 0;
    am_metrics_raise_peaks(vm, rss, &vmPeak, &rssPeak);

    vesk_restart_reason_count_t counts = {};
    if (!VESKStates::GetInstance()->GetRestartReasonCount(counts)) {
        VESK_LOG(3, "Get restart reason count failed");
        // The failed call may have written some of the counts, so they are all put back to zero
        // before being reported.
        counts = {};
    }
    // Integer division drops the remainder, so 2047 would give 1.
    const int32_t limitKb = vesk_mem_limit / 1024;
    Put(ps, ps.m_pid, pid);
    Put(ps, ps.m_ppid, ppid);
    // These five are reported as 0 and marked present. The loop runs over addresses because Put
    // needs the attribute itself, not a copy of its value.
    for (int32_t *zero :
         {&ps.m_threads, &ps.m_heapMemAllocatedSizeInKb, &ps.m_heapMemAllocatedMaxSizeInKb,
          &ps.m_heapMemAllocatedInUsedSizeInKb, &ps.m_heapMemFreedSizeInKb})
        Put(ps, *zero, 0);
    Put(ps, ps.m_heapMemLimitSizeInKb, limitKb);
    Put(ps, ps.m_virtualMemSizeInKb, vm);
    Put(ps, ps.m_virtualMemMaxSizeInKb, vmPeak);
    Put(ps, ps.m_physicalMemSizeInKb, rss);
    Put(ps, ps.m_physicalMemMaxSizeInKb, rssPeak);
    Put(ps, ps.m_outOfMemRestartCount, static_cast<int32_t>(counts.oom));
    Put(ps, ps.m_cmdThreadHangedRestartCount, static_cast<int32_t>(counts.ipc_hang));
    Put(ps, ps.m_threadPoolModeChangedRestartCount,
        static_cast<int32_t>(counts.change_thread_pool));
    Put(ps, ps.m_fdLeaksRestartCount, static_cast<int32_t>(counts.fd_leaks));
    VESK_LOG(7, "[VESK_PROC_STATUS] %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d", 0, 0, 0, 0,
             limitKb, vm, vmPeak, rss, rssPeak, (int)counts.oom, (int)counts.ipc_hang,
             (int)counts.change_thread_pool);
}

// Without a context it returns before writing anything, so the thread-pool attributes stay as they
// were.
void am_metrics_fill_thread_pools(CPlatformSpecifiedThreadPoolEvent &tp) {
    vesk_ctx *ctx = get_vesk_ctx();
    if (ctx == nullptr)
        return;
    // Read once, so the reported mode and the choice of rows below cannot disagree if the variable
    // changes meanwhile.
    const int mode = vesk_thread_pool_mode;
    Put(tp, tp.m_maxConcurrentEventCount, static_cast<int32_t>(vesk_max_event));
    Put(tp, tp.m_concurrentEventCount, static_cast<int32_t>(g_atomic_int_get(&ctx->in_flight)));
    Put(tp, tp.m_dropEventCount, static_cast<int32_t>(g_atomic_int_get(&ctx->dropped)));
    Put(tp, tp.m_mode, static_cast<int32_t>(mode));
    for (const PoolRow &row : kPoolRows) {
        // In mode 1 a row with modeOne false is skipped; in mode 0 or 2 a row with modeOne true
        // is. The ordered pool passes in any mode.
        if (!row.always && row.modeOne != (mode == 1))
            continue;
        CPlatformSpecifiedThreadPoolObject &o = tp.m_pools[row.slot];
        const vesk_pool_stat &s = ctx->*row.stat;
        // Each counter is read whole but the two loads are independent, so a task finishing in
        // between can show in the time and not in the count.
        Put(o, o.m_totalDequeueCount, __atomic_load_n(&s.count, __ATOMIC_RELAXED));
        Put(o, o.m_totalDequeueTimeInUs, __atomic_load_n(&s.total_us, __ATOMIC_RELAXED));
        Put(o, o.m_minAllowedThreads, static_cast<int32_t>(*row.min));
        Put(o, o.m_maxAllowedThreads, static_cast<int32_t>(*row.max));
        // A pool that has not been created still gets its row, with 0 for both values taken from
        // GLib.
        GThreadPool *pool = ctx->*row.pool;
        Put(o, o.m_currentThreads,
            static_cast<int32_t>(pool != nullptr ? g_thread_pool_get_max_threads(pool) : 0));
        // GLib counts here the tasks still waiting in the queue, not those already being run.
        Put(o, o.m_unprocessedDataCount,
            static_cast<int32_t>(pool != nullptr ? g_thread_pool_unprocessed(pool) : 0));
    }
}

// Sends a synchronous metrics query and copies the answer into tree. It returns -1 when the
// command is not to be run or an allocation fails. It returns 0 otherwise, even without a valid
// result, in which case tree is unchanged; so 0 alone does not mean that metrics were filled in.
int am_get_metrics(CMetricsEvent &tree) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    VESK_LOG(6, "am_get_metrics");
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr) {
        VESK_LOG(3, "Allocate event failed");
        return -1;
    }
    EventDispatchResult *r = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_METRICS);
    if (r == nullptr) {
        VESK_LOG(3, "Can not allocate event dispatch result for VESK_DISPATCH_RESULT_TYPE_METRICS");
        // r does not exist yet, so the event is the only thing to give back.
        vesk_event_release(ev);
        return -1;
    }
    ev->dst_id = VESK_MODULE_DISPATCHER;
    ev->src_id = VESK_MODULE_CMD_HANDLER;
    ev->type = VESK_EVENT_DISPATCHER_GET_METRICS;
    // The result is handed to the event together with its free function, and from here on no path
    // frees r directly.
    ev->result = r;
    ev->result_free = EventDispatchResultFree;
    ev->result_size = sizeof *r;
    // The result is read right after this call, so the subscribers must have finished filling the
    // block before it returns.
    send_vesk_event_sync(ev);

    const auto *res = static_cast<const EventDispatchResult *>(ev->result);
    // The type is checked before data is cast to the metrics block, since the cast itself checks
    // nothing.
    if (!IsValidEventDispatchResult(res, VESK_DISPATCH_RESULT_TYPE_METRICS)) {
        vesk_event_release(ev);
        return 0;
    }
    // A reference into the event's result and not a copy, so it must not be used after the event
    // is released.
    const Block &block = *static_cast<const Block *>(res->data);
    Put(tree, tree.m_startTimeInUs, static_cast<int64_t>(vesk_started_time_us));
    Put(tree, tree.m_currentTimeInUs, NowUs());
    am_metrics_fill_from_block(tree, block);
    get_vesk_process_status_metrics(tree.m_platform.m_processStatus);
    am_metrics_fill_thread_pools(tree.m_platform.m_threadPool);
    FillIpcStatus(tree.m_platform.m_ipcStatus);
    Put(tree, tree.m_KvspState, static_cast<int64_t>(0));
    // Must stay behind the last use of block, because the block and the texts it points to are
    // read up to the end of am_metrics_fill_from_block.
    vesk_event_release(ev);
    return 0;
}
