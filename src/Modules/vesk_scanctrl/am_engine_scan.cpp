/*
 * Scans one file or plugin resource on a private clone of a configuration engine and turns what
 * the engine reports into a vesk_scan_result. am_engine_scanfile_local makes the clone, runs the
 * scan, settles the result code, then hashes, acts and quits the clone. The callbacks reach the
 * same result through the sctrl_scan_context passed with the scan. For a detection, the scan
 * callback fills up to three blocks (UDF, CDF, GLOBAL), and final_action picks one, records it and
 * sets the action pair applied later. The counters nr_virus, nr_pacp and nr_unscannable link the
 * two halves: the result code is chosen from them once the scan has returned.
 */
#include "am_engine_scan.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "am_engine_content.h"
#include "am_engine_settings.h"
#include "am_engine_telemetry.h"
#include "qjdt.h"
#include "sctrl_actions.h"
#include "sctrl_args.h"
#include "sctrl_hash.h"
#include "sctrl_malware_types.h"
#include "sctrl_scan_result.h"
#include "vesk_log.h"
#include "vesk_scan_lists.h"

namespace {

// Compared whole and without regard to case, and only when kOptionMacro is set. A match is
// recorded as active content and does not count as a virus.
constexpr const char *kOfficeMacros[] = {
    "GenericMac",       "GenericMac5_WM",   "GenericMac7_WM",  "GenericMac7_XM", "GenericMac8_P97M",
    "GenericMac8_W97M", "GenericMac8_X97M", "GenericMac_W97M", "GenericMac_XM",
};

// Indexed directly by the VESK_DETECTION_* block numbers, so the order here has to follow theirs.
constexpr const char *kDetectionBlockNames[VESK_DETECTION_BLOCKS] = {"UDF", "CDF", "GLOBAL"};

// Marks that no major type matched. It may be stored in a block as its type but is never used as
// an index into action_table; the actions of kTypeOther stand in for it.
constexpr int kTypeNone = 17;
constexpr int kTypeOther = 7;
constexpr int kTypeGeneric = 6;
constexpr int kTypeCve = 10;
constexpr int kTypeHeuristic = 11;
constexpr int kTypeCdf = 12;
constexpr int kTypeUdf = 13;
constexpr int kTypePredictive = 16;
constexpr int kTypeActiveContent = 8;

// Bits of vesk_scan_result.option: report office macros, record errors of inner objects, and write
// only the innermost name in layer texts.
constexpr uint32_t kOptionMacro = 0x4;
constexpr uint32_t kOptionErrors = 0x10;
constexpr uint32_t kOptionFlatLayer = 0x40;

bool has_prefix(const char *s, const char *prefix) {
    return s != nullptr && strncmp(s, prefix, strlen(prefix)) == 0;
}

// The scan callback counts the cloud failure as unscannable; the error
// callback does not.
bool unscannable(int status, bool with_cloud) {
    switch (status) {
    case ZR_RC_PASSWORD_PROTECTED:
    case ZR_RC_UNSUPPORTED_METHOD:
    case ZR_RC_CORRUPT_ARCHIVE:
    case ZR_RC_EXTRACT_SIZE_LIMIT:
    case ZR_RC_EXTRACT_COUNT_LIMIT:
    case ZR_RC_RATIO_LIMIT:
        return true;
    // The one status on which the two callers differ: passed false, it ends up in the error
    // callback's skipped count.
    case ZR_RC_CLOUD_QUERY_ERR:
        return with_cloud;
    default:
        return false;
    }
}

// The context must be the sctrl_scan_context that am_engine_scanfile_local hands to
// ZRScanResource. The result inside it may be null as well, so callers test the returned pointer
// and leave with 0.
vesk_scan_result *result_of(const ZRPFCB *pfcb) {
    if (pfcb == nullptr || pfcb->ctx == nullptr)
        return nullptr;
    return static_cast<sctrl_scan_context *>(pfcb->ctx)->result;
}

// The layer as an index into the block's 20 names and types.
int clamp_layer(int32_t layer) {
    // With 20 names, layer 25 becomes 19 and a negative layer becomes 0.
    return std::clamp<int32_t>(layer, 0, ZR_MAX_LAYER - 1);
}

const char *text_or_empty(const char *s) {
    return s != nullptr ? s : "";
}

// Appends within the capacity, always NUL-terminated.
struct Bounded {
    char *buf;
    size_t cap;
    size_t len = 0;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        // Stops when there is room for the terminator only; this also covers a capacity of 0,
        // where cap - len would leave nothing to write to.
        if (len + 1 >= cap)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, cap - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it wrote. With cap 10 and len 6, a text
        // of 8 gives 14, which is cut to 9, the index of the terminator. A negative return leaves
        // len as it was.
        if (n > 0)
            len = std::min(len + static_cast<size_t>(n), cap - 1);
    }
};

// The caller frees the text. Null means either that there was no digest or that memory ran out.
char *sha1_hex(const uint8_t *sha1) {
    if (sha1 == nullptr)
        return nullptr;
    auto *hex = static_cast<char *>(malloc(VESK_SHA1_HEX_LEN + 1));
    if (hex == nullptr)
        return nullptr;
    // Each step writes two digits and a NUL, which the next step overwrites; bytes 0x0A and 0xFF
    // give "0AFF".
    for (int i = 0; i < VESK_SHA1_LEN; i++)
        snprintf(hex + 2 * i, 3, "%02X", sha1[i]);
    return hex;
}

// Null also comes back when strdup fails, so a caller that must tell the two apart has to look at
// its own argument again.
char *dup_or_null(const char *s) {
    return s != nullptr ? strdup(s) : nullptr;
}

// The block owns its four strings. Anything that borrowed one, as final_action does with
// detected_sha1, must have let go of it before this runs. Free accepts null, so an empty block can
// be cleared too.
void clear_block(vesk_scan_detection *d) {
    free(d->name);
    free(d->second_name);
    free(d->kind_name);
    free(d->detected_sha1);
    *d = vesk_scan_detection{};
}

// The name alone marks a block as filled, which is why fill_block stores an empty string when it
// is given a null name.
bool block_holds(const vesk_scan_detection &d) {
    return d.name != nullptr;
}

// First and second action as VESK_ACTION_* values, on their way from a table or a pattern into
// act_1st and act_2nd.
struct Pair {
    uint8_t first, second;
};

// All first actions come first in the table and the second ones follow, so type 7 reads entries 7
// and VESK_MALWARE_TYPES + 7. The type must be below VESK_MALWARE_TYPES, or the first read would
// land among the second actions.
Pair table_pair(const vesk_scan_result *r, int type) {
    return {r->action_table[type], r->action_table[VESK_MALWARE_TYPES + type]};
}

// Levels count from 1 and must not exceed VESK_OMBRA_LEVELS. With four levels, level 3 reads
// entries 2 and 6; the entries from 8 on hold the CDF and UDF overrides read in walk_detections.
Pair level_pair(const vesk_scan_result *r, int level) {
    return {r->ombra_action_table[level - 1], r->ombra_action_table[VESK_OMBRA_LEVELS + level - 1]};
}

// Type and action pair of a pattern detection by its level and major type.
void global_type_and_pair(vesk_scan_result *r, const char *name, int32_t level, bool query_ok,
                          const ZRVPROP &prop, int *type, Pair *pair) {
    // The pattern's own suggestion, which counts only with active_action_enable set. A failed
    // property query suggests pass for both actions.
    const Pair suggested =
        query_ok ? Pair{static_cast<uint8_t>(prop.suggest1), static_cast<uint8_t>(prop.suggest2)}
                 : Pair{VESK_ACTION_PASS, VESK_ACTION_PASS};
    // The major field may fill its array without a terminator, so it is copied into a buffer one
    // byte longer.
    char major[sizeof prop.major + 1] = "";
    if (query_ok)
        memcpy(major, prop.major, strnlen(prop.major, sizeof prop.major));
    if (level == 0) {
        *type = kTypeNone;
        // The first table entry that is a prefix of the major type wins, so order matters wherever
        // one entry is the beginning of another.
        for (int i = 0; i < VESK_MALWARE_TYPES; i++)
            if (has_prefix(major, kSctrlMalwareTypes[i])) {
                *type = i;
                break;
            }
        // Active action prefers the pattern's suggestion to the configured table. The generic type
        // is the exception: its table pair is used as soon as its first action is defined.
        if (r->active_action_enable) {
            VESK_LOG(6, "[SCAN/%X] Global pattern: set active action!", r->scan_id);
            *pair = suggested;
            if (*type == kTypeGeneric && r->action_table[kTypeGeneric] != VESK_ACTION_UNDEFINED)
                *pair = table_pair(r, kTypeGeneric);
        } else if (*type == kTypeNone) {
            // The type stays 17 in the block while the actions are taken from "Other".
            VESK_LOG(3, "[SCAN/%X] Global pattern: error malware type = %d", r->scan_id, kTypeNone);
            *pair = table_pair(r, kTypeOther);
        } else {
            *pair = table_pair(r, *type);
        }
    } else if (level < 0) {
        *type = kTypeOther;
        *pair = r->active_action_enable ? suggested : table_pair(r, kTypeOther);
    } else if (level == 1) {
        *type = kTypeCve;
        *pair = level_pair(r, 1);
    } else if (level <= VESK_OMBRA_LEVELS) {
        *type = kTypeHeuristic;
        *pair = level_pair(r, level);
    } else {
        // The level tables end at 4: such a detection is "Other" and acts so.
        *type = kTypeOther;
        *pair = table_pair(r, kTypeOther);
    }
    // Runs after the level has been judged, so it replaces the pair but leaves the type alone. The
    // predictive pair is taken only if its first action is quarantine or pass; with any other
    // value the pair chosen above stands.
    if (has_prefix(name, "ZRX_")) {
        const uint8_t a = r->action_table[kTypePredictive];
        if (a == VESK_ACTION_QUARANTINE || a == VESK_ACTION_PASS)
            *pair = table_pair(r, kTypePredictive);
        // Assessment mode comes last so that it overrides every pair chosen before: the detection
        // is still reported, but with pass for both actions.
        if (scorrax_scan_config.load() & 0x2) {
            *pair = {VESK_ACTION_PASS, VESK_ACTION_PASS};
            VESK_LOG(6, "[SCAN/%X] scorrax assessment mode enabled. Change action to pass",
                     r->scan_id);
        }
    }
}

// Everything is copied, so the block does not depend on the engine's list staying alive. The old
// content is freed first, hence no argument may point into the block being filled.
void fill_block(vesk_scan_detection *d, const char *name, const char *second, const char *kind,
                Pair pair, int type, int32_t level, const uint8_t *sha1) {
    clear_block(d);
    d->name = dup_or_null(name != nullptr ? name : "");
    d->second_name = dup_or_null(second);
    d->kind_name = dup_or_null(kind);
    d->act_1st = pair.first;
    d->act_2nd = pair.second;
    d->malware_type = type;
    d->level = level;
    d->detected_sha1 = sha1_hex(sha1);
}

// Walks the engine's detection list into the three blocks.
void walk_detections(ZRHANDLE h, vesk_scan_result *r, const ZRVINFO *vi) {
    // The name field may have no terminator either; the extra byte supplies one.
    char vname[sizeof vi->name + 1] = "";
    memcpy(vname, vi->name, strnlen(vi->name, sizeof vi->name));
    for (const ZRDETNODE *n = vi->list; n != nullptr; n = n->next) {
        // Kinds above ZR_DET_UDF are ignored. Whatever is left and is neither CDF nor UDF is
        // treated as a pattern hit. Each kind has a single block, so a later node replaces an
        // earlier one of the same kind.
        if (n->valid == 0 || n->kind > ZR_DET_UDF)
            continue;
        if (n->kind == ZR_DET_CDF || n->kind == ZR_DET_UDF) {
            const bool cdf = n->kind == ZR_DET_CDF;
            // The overrides follow both halves of the level table: with four levels, entry 8 is
            // for CDF and entry 9 for UDF. An undefined override leaves the action carried by the
            // node itself; the second action is pass in either case.
            const uint8_t over = r->ombra_action_table[2 * VESK_OMBRA_LEVELS + (cdf ? 0 : 1)];
            Pair pair{over == VESK_ACTION_UNDEFINED ? static_cast<uint8_t>(n->action) : over,
                      VESK_ACTION_PASS};
            // Level -1 is not 0, so the aggressiveness comparison at the end of final_action does
            // not apply to custom list detections.
            fill_block(&r->detections[cdf ? VESK_DETECTION_CDF : VESK_DETECTION_UDF], vname,
                       n->second_name, cdf ? "CDF_DETECTION" : "UDF_DETECTION", pair,
                       cdf ? kTypeCdf : kTypeUdf, -1, n->sha1);
            continue;
        }
        // Several pattern hits of one object: each node names its own.
        const char *name = n->name != nullptr && *n->name ? n->name : vname;
        ZRVPROP prop;
        // Cleared because the major text is read below even when the query fails.
        memset(&prop, 0, sizeof prop);
        const bool ok = ZRGetVirusPropertyByName(h, name, ZRVPN_QUERY_MAJOR, &prop) >= 0;
        if (!ok)
            VESK_LOG(3, "[SCAN/%X] ZRGetVirusPropertyByName(ZRVPN_QUERY_MAJOR) failed.",
                     r->scan_id);
        int type = kTypeNone;
        Pair pair{VESK_ACTION_PASS, VESK_ACTION_PASS};
        global_type_and_pair(r, name, vi->level, ok, prop, &type, &pair);
        char major[sizeof prop.major + 1] = "";
        memcpy(major, prop.major, strnlen(prop.major, sizeof prop.major));
        fill_block(&r->detections[VESK_DETECTION_GLOBAL], name, n->second_name, major, pair, type,
                   vi->level, nullptr);
    }
}

// Runs before the choice is made, so the log shows the blocks that lost as well as the one that
// won.
void dump_blocks(const vesk_scan_result *r) {
    if (!VESK_LOG_ON(7))
        return;
    for (int b = 0; b < VESK_DETECTION_BLOCKS; b++) {
        const vesk_scan_detection &d = r->detections[b];
        if (!block_holds(d)) {
            VESK_LOG(7, "[SCAN/%X] %s detection event: no matched, target=%s", r->scan_id,
                     kDetectionBlockNames[b], text_or_empty(r->target));
            continue;
        }
        VESK_LOG(7,
                 "[SCAN/%X] %s detection event: virus(%s/%s) malware(%s/%d) action(%d/%d) "
                 "level=%d detectedSHA1=%s target=%s",
                 r->scan_id, kDetectionBlockNames[b], d.name, text_or_empty(d.second_name),
                 text_or_empty(d.kind_name), d.malware_type, d.act_1st, d.act_2nd, d.level,
                 text_or_empty(d.detected_sha1), text_or_empty(r->target));
    }
}

// Judges the filled blocks and reports one detection for the object. Two outcomes leave here:
// *action tells the engine what to do with an object inside a container, while the pair in the
// result is what am_engine_scanfile_local applies to the target afterwards. It returns 0 on both
// paths.
int final_action(vesk_scan_result *r, ZRPFCB *pfcb, int *action) {
    dump_blocks(r);
    const vesk_scan_detection *blocks = r->detections;
    // UDF outranks GLOBAL, and GLOBAL outranks CDF unless its first action is pass. So GLOBAL pass
    // with CDF quarantine yields CDF, while GLOBAL clean with CDF quarantine yields GLOBAL.
    int chosen = -1;
    if (block_holds(blocks[VESK_DETECTION_UDF]))
        chosen = VESK_DETECTION_UDF;
    else if (block_holds(blocks[VESK_DETECTION_GLOBAL]))
        chosen = blocks[VESK_DETECTION_GLOBAL].act_1st == VESK_ACTION_PASS &&
                         block_holds(blocks[VESK_DETECTION_CDF])
                     ? VESK_DETECTION_CDF
                     : VESK_DETECTION_GLOBAL;
    else if (block_holds(blocks[VESK_DETECTION_CDF]))
        chosen = VESK_DETECTION_CDF;
    // No block was filled, for instance because the engine's vinfo has an older layout. The object
    // counts as plain and nr_virus stays as it is.
    if (chosen < 0) {
        VESK_LOG(3, "[SCAN/%X] No virus detection event found for judging final action! Target=%s",
                 r->scan_id, text_or_empty(r->target));
        r->nr_plain_detection++;
        return 0;
    }
    const vesk_scan_detection &d = blocks[chosen];
    r->act_1st = static_cast<uint8_t>(d.act_1st);
    r->act_2nd = static_cast<uint8_t>(d.act_2nd);
    r->ombra_detection_level = d.level;
    // Borrowed from the block, not copied. It is reset to null after the virus info has been
    // added, because the next clear_block frees the string.
    r->detected_sha1 = d.detected_sha1;
    VESK_LOG(5,
             "[SCAN/%X] Final detection event (%s): virus(%s/%s) malware(%s/%d) action(%d/%d) "
             "level=%d target=%s",
             r->scan_id, kDetectionBlockNames[chosen], d.name, text_or_empty(d.second_name),
             text_or_empty(d.kind_name), d.malware_type, d.act_1st, d.act_2nd, d.level,
             text_or_empty(r->target));

    // The second name, where there is one, is the name that gets reported, and the PACP tests look
    // at it too.
    const char *reported = d.second_name != nullptr ? d.second_name : d.name;
    if (has_prefix(reported, "PACP_")) {
        // Counted beside nr_virus, so that equal totals later show that nothing but PACP names was
        // found.
        r->nr_pacp++;
        if (has_prefix(reported, "PACP_CORRUPTPE.STD")) {
            r->corrupted_pe = 1;
            VESK_LOG(7, "[SCAN/%X] Found corrupted file %s", r->scan_id, text_or_empty(r->target));
        }
    }
    char inner[SCTRL_LAYER_TEXT_MAX + 1];
    sctrl_layer_text(r, pfcb, inner, sizeof inner);
    sctrl_scan_add_virus_info(r, pfcb->layer > 0 ? inner : nullptr, reported, VESK_RESULT_DETECTION,
                              static_cast<uint32_t>(d.malware_type));
    if (d.second_name != nullptr)
        VESK_LOG(6, "[SCAN/%X] @@%s (%s) long name (%zd, %s)", r->scan_id, d.name,
                 text_or_empty(r->target), strlen(d.second_name), d.second_name);
    else
        VESK_LOG(6, "[SCAN/%X] @@virus (%s)", r->scan_id, d.name);
    r->detected_sha1 = nullptr;
    r->nr_virus++;
    r->virus_in_scan = 1;

    // Only objects inside a container get an engine action. Quarantine cannot be passed on as
    // such: quarantine/clean becomes ZR_ACTION_CLEAN and quarantine/delete becomes
    // ZR_ACTION_DELETE, while any other second action keeps the incoming value and raises
    // nr_action_quarantine. Once an action error has been counted, further objects are passed.
    if (pfcb->layer >= 1) {
        r->nr_virus_in_compressed_file++;
        int a = action != nullptr ? *action : ZR_ACTION_REPORT;
        if (r->nr_action_error != 0) {
            a = ZR_ACTION_PASS;
        } else if (r->act_1st == VESK_ACTION_QUARANTINE) {
            if (r->act_2nd == VESK_ACTION_CLEAN)
                a = ZR_ACTION_CLEAN;
            else if (r->act_2nd == VESK_ACTION_DELETE)
                a = ZR_ACTION_DELETE;
            else
                r->nr_action_quarantine++;
        } else if (r->act_1st == VESK_ACTION_CLEAN) {
            a = ZR_ACTION_CLEAN;
        } else if (r->act_1st == VESK_ACTION_DELETE || r->act_2nd == VESK_ACTION_DELETE) {
            // Delete as the second action is enough here: pass/delete deletes the inner object,
            // whereas clean/delete has already been taken by the branch above.
            a = ZR_ACTION_DELETE;
        } else if (r->act_1st == VESK_ACTION_DENY) {
            r->nr_action_deny++;
        }
        if (action != nullptr)
            *action = a;
        VESK_LOG(5, "[SCAN/%X] compressed layer= %d, nr_action_error(%d) action=%d", r->scan_id,
                 pfcb->layer, r->nr_action_error, a);
    }

    // Compares the configured level with that of the detection. With prevention level 2 and
    // detection level 3 the pair becomes pass/pass; with 3 and 3 it stays. The detection remains
    // counted, and *action, already written above, is not changed.
    if (r->ombra_detection_level != 0 && r->aggressiveness_level == 0) {
        if (r->prevention_level < r->ombra_detection_level) {
            VESK_LOG(6,
                     "[SCAN/%X] scan [%s] prevention_level(%d) < ombra_detection_level(%d), bypass",
                     r->scan_id, text_or_empty(r->target), r->prevention_level,
                     r->ombra_detection_level);
            r->act_1st = r->act_2nd = VESK_ACTION_PASS;
        }
    } else if (r->ombra_detection_level == 0) {
        // Detections of level 0 are measured against the aggressiveness level instead. If both the
        // detection level and the aggressiveness level are non-zero, neither comparison runs and
        // the pair stands.
        if (r->prevention_level < r->aggressiveness_level) {
            VESK_LOG(
                6, "[SCAN/%X] scan [%s] prevention_level(%d) < rule_detection_level(%d), bypass",
                r->scan_id, text_or_empty(r->target), r->prevention_level, r->aggressiveness_level);
            r->act_1st = r->act_2nd = VESK_ACTION_PASS;
        }
    }
    VESK_LOG(5,
             "[SCAN/%X] [Virus Found]: %s %s (%s) (%s) (ombra_detection_level=%d) (action: %d, %d)",
             r->scan_id, text_or_empty(r->target), reported, text_or_empty(pfcb->file_name),
             text_or_empty(d.kind_name), r->ombra_detection_level, r->act_1st, r->act_2nd);
    return 0;
}

// Used when each detection of a scan was a PACP one. The recorded virus infos are released and the
// code becomes skipped, which the switch in am_engine_scanfile_local sends to its default case: no
// hashes and no action.
void pacp_rule(vesk_scan_result *r) {
    r->result_code = VESK_RESULT_SKIPPED;
    r->act_1st = VESK_ACTION_PASS;
    r->act_2nd = VESK_ACTION_UNDEFINED;
    vesk_event_free_virus_info(r);
    VESK_LOG(7, "Overwrite PACP file virus_found to %d, actions to (%d/%d), target=%s",
             r->result_code, r->act_1st, r->act_2nd, text_or_empty(r->target));
}

// Without a timer this gives 0.0, so the time differences come out as 0 and callers need no test
// of their own.
double elapsed(const am_time_info *ti) {
    return ti != nullptr && ti->timer != nullptr ? g_timer_elapsed(ti->timer, nullptr) : 0.0;
}

} // namespace

// Writes the container path of an inner object as nested brackets. Layer 3 with name[1] "a.zip",
// name[2] "b.doc" and file name "c.bin" gives "(a.zip(b.doc(c.bin)))". The outermost object, at
// layer 0, gives an empty text.
char *sctrl_layer_text(const vesk_scan_result *result, const ZRPFCB *pfcb, char *buf, size_t size) {
    if (buf == nullptr || size == 0)
        return buf;
    buf[0] = '\0';
    if (pfcb == nullptr || pfcb->layer <= 0)
        return buf;
    // A larger buffer does not give a longer text. When the limit is hit the tail is lost, closing
    // brackets included.
    Bounded out{buf, std::min<size_t>(size, SCTRL_LAYER_TEXT_MAX + 1)};
    const char *file = text_or_empty(pfcb->file_name);
    if (result != nullptr && (result->option & kOptionFlatLayer)) {
        out.add("(%s)", file);
        return buf;
    }
    // Keeps name[i] inside its array for very deep objects; the names of the layers beyond are
    // left out, but the file name is still written.
    const int layer = clamp_layer(pfcb->layer);
    for (int i = 1; i < layer; i++)
        out.add("(%s", text_or_empty(pfcb->name[i]));
    out.add("(%s)", file);
    for (int i = 1; i < layer; i++)
        out.add(")");
    return buf;
}

// Sorts an object by its status: negative is an error, 0 is nothing found by the patterns, and
// positive is a detection. ZR_CB_SCAN_ERROR is returned only for errors that are not unscannable;
// every other path returns 0.
int sctrl_scan_callback(ZRHANDLE h, ZRPFCB *pfcb, int *action) {
    vesk_scan_result *r = result_of(pfcb);
    if (r == nullptr)
        return 0;
    VESK_LOG(7, "-->%s", __func__);
    VESK_LOG(7, "status=%d action=%d", pfcb->status, action != nullptr ? *action : 0);
    // The sign is tested before the cast, since a negative layer would turn into a huge unsigned
    // number and stick as the maximum.
    if (pfcb->layer > 0 && static_cast<uint32_t>(pfcb->layer) > r->max_layer)
        r->max_layer = static_cast<uint32_t>(pfcb->layer);
    const int status = pfcb->status;
    const char *file = pfcb->layer > 0 ? text_or_empty(pfcb->file_name) : "";
    if (status < 0) {
        if (pfcb->layer > 0 && (r->option & kOptionErrors)) {
            char text[SCTRL_LAYER_TEXT_MAX + 1];
            sctrl_scan_add_error_info(r, sctrl_layer_text(r, pfcb, text, sizeof text), status);
        }
        // Holds the latest failure, as each one overwrites the one before.
        r->error_code = status;
        // An unscannable object does not make the callback fail. The count alone turns the result
        // into VESK_RESULT_UNSCANNABLE, provided that the scan returns 0 and no virus was found.
        if (unscannable(status, true)) {
            r->nr_unscannable++;
            VESK_LOG(5, "[SCAN/%X] sctrl_scan_error_callback(%s(%s)) scan error = unscanable(%d)",
                     r->scan_id, text_or_empty(r->target), file, status);
            return 0;
        }
        r->nr_error++;
        VESK_LOG(3, "[SCAN/%X] sctrl_scan_callback(%s(%s)) scan error = %d", r->scan_id,
                 text_or_empty(r->target), file, status);
        VESK_LOG(3, "[SCAN] %s", "sctrl_scan_callback");
        return ZR_CB_SCAN_ERROR;
    }
    if (status == 0) {
        // Status 0 is not enough to call the object plain: a filled UDF or CDF block still goes to
        // final_action.
        if (!block_holds(r->detections[VESK_DETECTION_UDF]) &&
            !block_holds(r->detections[VESK_DETECTION_CDF])) {
            r->nr_plain_detection++;
            VESK_LOG(7, "[SCAN/%X] sctrl_scan_callback(%s(%s)) scan ok: layer(%d)", r->scan_id,
                     text_or_empty(r->target), file, pfcb->layer);
            return 0;
        }
        return final_action(r, pfcb, action);
    }
    const ZRVINFO *vi = pfcb->vinfo;
    if (vi == nullptr)
        return final_action(r, pfcb, action);
    char vname[sizeof vi->name + 1] = "";
    memcpy(vname, vi->name, strnlen(vi->name, sizeof vi->name));
    if (r->option & kOptionMacro) {
        VESK_LOG(7, "[SCAN/%X] target:%s vi_VirusName:%s", r->scan_id, text_or_empty(r->target),
                 vname);
        // A macro match returns before final_action, so nr_virus is not raised. A virus found
        // elsewhere in the same target still wins, because am_engine_scanfile_local looks at
        // nr_virus before it keeps a code that is already set.
        for (const char *macro : kOfficeMacros) {
            if (strcasecmp(vname, macro) != 0)
                continue;
            char inner[SCTRL_LAYER_TEXT_MAX + 1];
            sctrl_layer_text(r, pfcb, inner, sizeof inner);
            sctrl_scan_add_virus_info(r, pfcb->layer > 0 ? inner : nullptr, vname,
                                      VESK_RESULT_ACTIVE_CONTENT, kTypeActiveContent);
            r->result_code = VESK_RESULT_ACTIVE_CONTENT;
            VESK_LOG(5, "[SCAN/%X] sctrl_scan_callback(%s(%s)) scan ok: found office_macros",
                     r->scan_id, text_or_empty(r->target), file);
            return 0;
        }
    }
    // Emptied for each detection, so that hits of an earlier object in the same container are not
    // judged again with this one.
    for (vesk_scan_detection &d : r->detections)
        clear_block(&d);
    // The detection list is read only from this layout on; for an older vinfo the blocks stay
    // empty.
    if (vi->layout >= ZR_VINFO_LAYOUT)
        walk_detections(h, r, vi);
    return final_action(r, pfcb, action);
}

// Records an error without ever failing the scan: it returns 0 for any status. Errors that are not
// unscannable go to skipped here, not to nr_error as in the scan callback.
int sctrl_scan_error_callback(ZRHANDLE, ZRPFCB *pfcb, int *) {
    vesk_scan_result *r = result_of(pfcb);
    if (r == nullptr)
        return 0;
    const int status = pfcb->status;
    VESK_LOG(7, "[SCAN/%X] %s() status=%d", r->scan_id, __func__, status);
    if (pfcb->layer >= 1 && (r->option & kOptionErrors)) {
        char text[SCTRL_LAYER_TEXT_MAX + 1];
        sctrl_scan_add_error_info(r, sctrl_layer_text(r, pfcb, text, sizeof text), status);
    }
    r->error_code = status;
    if (unscannable(status, false)) {
        r->nr_unscannable++;
        VESK_LOG(5, "[SCAN/%d] scan error(unscanable). file: %s (%s) (%d)", r->scan_id,
                 text_or_empty(r->target), text_or_empty(pfcb->file_name), status);
    } else {
        r->skipped++;
        VESK_LOG(5, "[SCAN] %ssctrl_scan_error_callback(): scan error. file: %s (%s) (%d)", "",
                 text_or_empty(r->target), text_or_empty(pfcb->file_name), status);
    }
    return 0;
}

// Describes one object and appends it to the result's list. The returned node belongs to that
// list; null means that the limit sctrl_object_info_count was reached or memory ran out, and then
// the list is unchanged.
vesk_scan_object_info *sctrl_scan_add_object_info(vesk_scan_result *result, const char *object_name,
                                                  const char *extension, int32_t data_type,
                                                  int32_t subtype, int *mismatch) {
    if (result == nullptr || result->nr_object_info >= sctrl_object_info_count)
        return nullptr;
    auto *node = static_cast<vesk_scan_object_info *>(calloc(1, sizeof(vesk_scan_object_info)));
    if (node == nullptr)
        return nullptr;
    bool ok = true;
    if (object_name != nullptr) {
        // Two brackets and the terminator: "a.txt" needs 5 + 3 = 8 bytes for "(a.txt)".
        size_t n = strlen(object_name) + 3;
        node->object_name = static_cast<char *>(malloc(n));
        ok = node->object_name != nullptr;
        if (ok)
            snprintf(node->object_name, n, "(%s)", object_name);
    }
    // The caller's flag is both input and output, but it is written back only if there was an
    // extension to compare with. Without one the lookup gets no flag at all.
    int found_mismatch = mismatch != nullptr ? *mismatch : 0;
    const char *mime = qjdt_lookup(data_type, subtype, extension,
                                   extension != nullptr ? &found_mismatch : nullptr);
    if (extension != nullptr && mismatch != nullptr)
        *mismatch = found_mismatch;
    node->type_name = dup_or_null(mime);
    node->extension = dup_or_null(extension);
    // A null copy counts as a failure only where there was something to copy.
    ok = ok && (mime == nullptr || node->type_name != nullptr) &&
         (extension == nullptr || node->extension != nullptr);
    // The node is not linked yet, so it can be freed here without touching the list.
    if (!ok) {
        free(node->object_name);
        free(node->type_name);
        free(node->extension);
        free(node);
        return nullptr;
    }
    node->data_type_major = data_type;
    node->data_type_minor = subtype;
    node->reserved = 0;
    vesk_list_append(result->object_info_head, result->object_info_tail, result->nr_object_info,
                     node);
    return node;
}

// The record array ends at id 0, and a null list is treated as empty. Most ids are only logged;
// the password record is the one that can change the result.
int sctrl_adv_file_info_callback(ZRHANDLE, const ZRAFIREC *list, void *ctx) {
    auto *sc = static_cast<sctrl_scan_context *>(ctx);
    vesk_scan_result *r = sc != nullptr ? sc->result : nullptr;
    for (int i = 0; list != nullptr && list[i].id != 0; i++) {
        const ZRAFIREC &a = list[i];
        VESK_LOG(7, "[SCAN] (%d) FIXME - %u %u %u %u %p", i, a.id, a.size, a.flag, a.reserved,
                 a.data);
        switch (a.id) {
        case AFI_BASIC_ID:
        case AFI_PTN_ID:
        case AFI_SHA1_ID:
        case AFI_RULEMATCHED_ID:
        case AFI_CDMD_V1_ID:
            VESK_LOG(6, "[SCAN] AFI ID=%u: size=%u flag=0x%.8X", a.id, a.size, a.flag);
            break;
        case AFI_LAYER_BGN_ID:
        case AFI_LAYER_END_ID:
            VESK_LOG(7, "[SCAN] AFI ID=%u: size=%u flag=0x%.8X", a.id, a.size, a.flag);
            break;
        case AFI_PW_PROTECT_ID:
            VESK_LOG(6, "[SCAN] AFI_PW_PROTECT_ID: flag=0x%.8X %s", a.flag,
                     a.flag != 0 ? "password protected" : "not password protected");
            // Only for data type 1 with subtype 6, and only while no error is recorded. The last
            // test keeps the target from being counted twice when a callback has already noted a
            // failure.
            if (a.flag != 0 && r != nullptr && r->data_type_major == 1 && r->data_type_minor == 6 &&
                r->error_code == 0) {
                r->error_code = ZR_RC_PASSWORD_PROTECTED;
                r->nr_unscannable++;
            }
            break;
        default:
            VESK_LOG(3, "[SCAN] Unexpected AFI ID=%d", static_cast<int>(a.id));
            break;
        }
    }
    return 0;
}

// Returns 0 for a clean target, the outcome of the actions for a detected or unscannable one, and
// the engine's code for a failed scan. A missing result, an engine that fails its type check or a
// failed clone ends at once with ZR_CB_SCAN_ERROR.
int am_engine_scanfile_local(vesk_ioplugin *ioplugin, scanctrl_am_engine_t *engine, const char *,
                             vesk_scan_result *result) {
    if (result == nullptr || am_engine_check(engine) == nullptr) {
        VESK_LOG(3, "[SCAN] %s", "sctrl_enginfo_scanfile_local(): enginfo is NULL.");
        return ZR_CB_SCAN_ERROR;
    }
    // From here on this function owns the clone. The actions need it as well, so it lives until
    // the end, and any return added in between would have to quit it.
    ZRHANDLE clone = nullptr;
    if (am_engine_clone_zrc(&clone, engine) != 0) {
        VESK_LOG(3, "[SCAN] %s", "am_engine_scanfile_local");
        return ZR_CB_SCAN_ERROR;
    }
    auto *ti = static_cast<am_time_info *>(result->time_info);
    if (ti != nullptr) {
        ti->engine_scan = 0;
        ti->actions = 0;
    }
    const double t_start = elapsed(ti);

    // Lives on this stack frame; the callbacks use it while ZRScanResource runs.
    sctrl_scan_context ctx{result, ioplugin};
    // Set up for a scan by path; the plugin branch swaps in its own resource and type.
    ZRSCANDESC desc{result->target, result->target, nullptr, ZR_RTYPE_PATH};
    int rc = 0;
    if (ioplugin != nullptr) {
        ZRRESOURCE *res = nullptr;
        // If the open fails, rc stays non-zero and, with no virus counted, the result becomes
        // failed further down.
        rc = ZROpenResource(ioplugin, ZR_RTYPE_IOPLUGIN, 1, 0, 0, &res);
        if (rc != 0) {
            VESK_LOG(3, "[SCAN] %s%d",
                     "sctrl_engine_scanfile_local(): ZRScanResource() failed. error code: ", rc);
        } else {
            desc.res = res;
            desc.rtype = ZR_RTYPE_IOPLUGIN;
            // A machine's scans carry no configuration of their own: its MIME
            // lists are those of the configuration engine the scan runs on.
            const auto *own = static_cast<const scanctrl_am_config_info_t *>(result->config_info);
            // Goes before the engine scan because it may settle the result code by itself. The
            // pattern scan is then skipped, with rc still 0 from the open.
            am_engine_scan_content_with(clone, ioplugin, result,
                                        own != nullptr ? own : engine->config_info);
            if (result->result_code == VESK_RESULT_NONE)
                rc = ZRScanResource(clone, &desc, &ctx);
            ZRCloseResource(res);
        }
    } else {
        rc = ZRScanResource(clone, &desc, &ctx);
    }
    result->engine_scanned = 1;

    // Three detections of which three are PACP make the target skipped; with only two of them PACP
    // it is a normal detection.
    const bool all_pacp = result->nr_virus > 0 && result->nr_virus == (uint32_t)result->nr_pacp;
    // The order is the precedence: PACP only, then virus, then unscannable. Clean is set only if
    // nothing has chosen a code before, so one from the content check or the macro test survives.
    if (rc == 0) {
        if (all_pacp)
            pacp_rule(result);
        else if (result->nr_virus > 0)
            result->result_code = VESK_RESULT_DETECTION;
        else if (result->nr_unscannable > 0) {
            result->result_code = VESK_RESULT_UNSCANNABLE;
            sctrl_scan_add_virus_info(result, nullptr, nullptr, VESK_RESULT_UNSCANNABLE,
                                      kTypeOther);
        } else if (result->result_code == VESK_RESULT_NONE)
            result->result_code = VESK_RESULT_CLEAN;
    } else if (result->nr_virus == 0) {
        // A failed scan counts as failed only if nothing was found; otherwise the detection
        // outweighs the engine error. An error code left by a callback is kept, being more
        // specific than rc.
        result->result_code = VESK_RESULT_FAILED;
        if (result->error_code == 0)
            result->error_code = rc;
        sctrl_scan_add_virus_info(result, nullptr, nullptr, VESK_RESULT_FAILED, kTypeOther);
    } else if (all_pacp) {
        pacp_rule(result);
    } else {
        result->result_code = VESK_RESULT_DETECTION;
    }

    // Ends the scan phase; hashing and actions are timed from here.
    const double t_scanned = elapsed(ti);
    if (ti != nullptr)
        ti->engine_scan = t_scanned - t_start;
    int ret = ZR_CB_SCAN_ERROR;
    // Called before the actions, since these may delete or alter the file. A failure is logged and
    // does not stop the actions.
    auto hashes = [&]() {
        if (!result->hash_config.hashValueCalEnabled)
            return;
        int hrc = SctrlCalculateFileHashes(ioplugin, result);
        if (hrc != SCTRL_HASH_OK)
            VESK_LOG(3, "[SCAN/%X] calculate file hash failed: rc=%d, file=%s", result->scan_id,
                     hrc, text_or_empty(result->target));
    };
    // What the actions came to: the first one's result, else the second's.
    auto action_ret = [&]() {
        // Errors 5 and 0 give 0 because the second action succeeded; errors 5 and 7 give 7.
        return result->act_1st_error_code == 0 ? 0 : result->act_2nd_error_code;
    };
    switch (result->result_code) {
    case VESK_RESULT_CLEAN:
        ret = 0;
        break;
    case VESK_RESULT_DETECTION:
        hashes();
        // When the action step returns false, the scan's own code is returned in place of an
        // action result.
        ret = sctrl_engine_action_step(ioplugin, clone, result) ? action_ret() : rc;
        VESK_LOG(4, "[SCAN] %ssctrl_engine_take_action_local(%d(%d),%d(%d)) ret=%d(%d)", "",
                 result->act_1st, result->act_1st_error_code, result->act_2nd,
                 result->act_2nd_error_code, ret, result->error_code);
        break;
    case VESK_RESULT_FAILED:
        result->act_1st = result->act_2nd = VESK_ACTION_PASS;
        ret = rc;
        VESK_LOG(4, "[SCAN] %sscan error - ret=%d(%d)", "", ret, result->error_code);
        break;
    case VESK_RESULT_UNSCANNABLE:
        hashes();
        // The configured action for other files replaces whatever pair the result held, with pass
        // to fall back on.
        result->act_1st = result->action_other;
        result->act_2nd = VESK_ACTION_PASS;
        sctrl_engine_take_action_local(ioplugin, clone, result);
        ret = action_ret();
        if (result->action_other == VESK_ACTION_PASS)
            VESK_LOG(5, "[SCAN] %ssctrl_engine_take_action_local(other_action=%d(%d)) ret=%d(%d)",
                     "", result->action_other, result->act_1st_error_code, ret, result->error_code);
        else
            VESK_LOG(4, "[SCAN] %ssctrl_engine_take_action_local(other_action=%d(%d)) ret=%d(%d)",
                     "", result->action_other, result->act_1st_error_code, ret, result->error_code);
        break;
    default:
        // Reached by codes such as skipped and active content, for which no action is taken here.
        ret = ZR_CB_SCAN_ERROR;
        break;
    }
    if (ti != nullptr)
        ti->actions = elapsed(ti) - t_scanned;
    {
        // Only the quit holds the mutex. The scan and the actions run outside this lock, so
        // parallel scans do not wait for one another here.
        std::lock_guard<std::mutex> g(am_engine_mutex);
        ZRQuit(clone);
    }
    VESK_LOG(6, "am_engine_scanfile_local() << ret:%d\n", ret);
    return ret;
}
