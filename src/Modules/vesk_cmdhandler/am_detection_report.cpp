// Detection reporting: scan result and detection to CSqlAmEvent, then
// kvam_amEvent; one fresh record per detection, in list order.
#include "am_detection_report.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include <string>

#include <wx/log.h>

#include "am_event.h"
#include "kvam_evt_ipc.h"
#include "vesk_log.h"
#include "vesk_time.h"

using KvaPluginAm::CSqlAmEvent;

namespace {

constexpr int kActDeny = 0, kActQuarantine = 2, kActClean = 3, kActDelete = 4, kActBackup = 25;
constexpr int kProfileRealTime = 1, kProfileManual = 2, kProfileScheduled = 3;
constexpr int kScanKindIntegrity = 3, kProfileIntegrityIncremental = 5;
// Means that no level was set, which AggressivenessText reports as empty text. A level of 0 is
// different: it falls back to the ombra level.
constexpr int32_t kAggressivenessNotSet = -100;
constexpr size_t kAggressivenessChars = 4;

struct ActionRow {
    int action;
    int agent;
};
// Without a configuration; deny does not look at the profile.
constexpr ActionRow kNoConfigActions[] = {
    {kActDeny, 5}, {kActQuarantine, 3}, {kActClean, 4}, {kActDelete, 2}, {kActBackup, 1},
};
static_assert(sizeof kNoConfigActions / sizeof kNoConfigActions[0] == 5, "five mapped actions");

// Copies a fixed field that may be full and lack a terminator; strnlen stops at the array's end.
// Only real arrays match the parameter, so N is the true size.
template <size_t N> std::string Bounded(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The record identifies an attribute by its member's address, so member must point into rec
// itself, not to a copy.
void Present(CSqlAmEvent &rec, const void *member) {
    rec.SetAttributeNull(member, false);
}

// Assigning and marking as present go together, so a value stored this way cannot remain flagged
// as null.
template <class T, class V> void Store(CSqlAmEvent &rec, T &member, V value) {
    member = static_cast<T>(value);
    Present(rec, &member);
}

// The scan kind is tested before the profile: an integrity scan with profile 3 gives 0, while any
// other kind with profile 3 gives 2.
int ScanType(const vesk_scan_result *r) {
    if (r->scan_kind == kScanKindIntegrity)
        return r->profile_type == kProfileIntegrityIncremental ? 1 : 0;
    switch (r->profile_type) {
    case kProfileManual:
        return 1;
    case kProfileScheduled:
        return 2;
    default:
        return 0;
    }
}

bool CleanedOrDeleted(int action, int32_t result) {
    return (action == kActClean || action == kActDelete) && result == 0;
}

// A detection inside an archive whose own clean or delete succeeded: the
// record reports the detection's actions, not the file's.
bool ReportsDetectionActions(const vesk_scan_result *r, const vesk_scan_virus_info *d) {
    if (r->result_code != VESK_RESULT_DETECTION || r->max_layer == 0 || r->last_action_status != 0)
        return false;
    // The second action counts only when the first one failed. A clean with error 5 followed by a
    // delete with error 0 qualifies; a successful quarantine as first action does not.
    return CleanedOrDeleted(d->act_1st, d->act_1st_error_code) ||
           (d->act_1st_error_code != 0 && CleanedOrDeleted(d->act_2nd, d->act_2nd_error_code));
}

// The reported path: the offset only when it lies within the target path.
const char *PathPart(const vesk_scan_result *r) {
    const char *target = r->target;
    // With a target of "/mnt/a/x" and a prefix length of 6 the result is "/x"; a length equal to
    // the whole path gives an empty string. The target must not be null, which convert_am_event
    // checks first.
    if (r->volume_type == 0 && r->volume_resolved == 1 && r->mount_prefix_len >= 0 &&
        static_cast<size_t>(r->mount_prefix_len) <= strlen(target))
        return target + r->mount_prefix_len;
    return target;
}

const char *BaseName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Level -100 gives empty text, 0 gives the ombra level, and longer numbers keep their first four
// characters: 12345 becomes "1234".
std::string AggressivenessText(const vesk_scan_result *r) {
    if (r->aggressiveness_level == kAggressivenessNotSet)
        return std::string();
    int32_t level =
        r->aggressiveness_level == 0 ? r->ombra_detection_level : r->aggressiveness_level;
    std::string text = std::to_string(level);
    if (text.size() > kAggressivenessChars)
        text.resize(kAggressivenessChars);
    return text;
}

const char *OrEmpty(const char *s) {
    return s != nullptr ? s : "";
}

} // namespace

// Decodes by the current C locale and does not fail: what cannot be decoded becomes a question
// mark. It ends at len or at the first null character, whichever comes first.
std::wstring decode_locale_text(const char *text, size_t len) {
    std::wstring out;
    if (text == nullptr)
        return out;
    out.reserve(len);
    mbstate_t state;
    memset(&state, 0, sizeof state);
    size_t i = 0;
    while (i < len) {
        wchar_t wc = 0;
        size_t k = mbrtowc(&wc, text + i, len - i, &state);
        if (k == 0)
            break;
        // -1 is an invalid sequence, -2 one cut off by the end of the text. Only one byte is
        // skipped, so decoding resumes as early as possible, and the state is cleared because it
        // is not usable after an error. In a UTF-8 locale the bytes 61 FF 62 become "a?b".
        if (k == static_cast<size_t>(-1) || k == static_cast<size_t>(-2)) {
            out += L'?';
            ++i;
            memset(&state, 0, sizeof state);
            continue;
        }
        out += wc;
        i += k;
    }
    return out;
}

// Only deny depends on the profile: 5 for real-time, otherwise 1, the same code as backup. Unknown
// actions give 0, as action 1 does.
int convert_scan_action(int action, int profileType) {
    switch (action) {
    case kActDeny:
        return profileType == kProfileRealTime ? 5 : 1;
    case 1:
        return 0;
    case kActQuarantine:
        return 3;
    case kActClean:
        return 4;
    case kActDelete:
        return 2;
    case 5:
        return 6;
    case kActBackup:
        return 1;
    default:
        return 0;
    }
}

// Differs from convert_scan_action in two places: deny is 5 under every profile, and action 5 has
// no row, so it gives 0 instead of 6.
int convert_scan_action_without_config(int action) {
    for (const ActionRow &row : kNoConfigActions)
        if (row.action == action)
            return row.agent;
    return 0;
}

// Fills rec from the file's result r and the single detection d. With either one null it returns
// -1 before touching the outputs. Optional strings that are null are skipped, so their attributes
// stay as the fresh record had them.
int convert_am_event(const vesk_scan_result *r, const vesk_scan_virus_info *d, KvAm_VmId vmId,
                     CSqlAmEvent &rec) {
    if (r == nullptr || d == nullptr)
        return -1;
    static_assert(sizeof r->vm_uuid >= KVAM_VM_ID_LEN, "machine uuid holds a machine id");
    memcpy(vmId, r->vm_uuid, KVAM_VM_ID_LEN);
    vmId[KVAM_VM_ID_LEN - 1] = '\0';

    Store(rec, rec.m_amConfigId, r->config_id);
    Store(rec, rec.m_recordTime, static_cast<int64_t>(time(nullptr)) * 1000);
    rec.SetMalwareName(Bounded(d->name).c_str());

    if (r->target != nullptr) {
        // Volume name, path part and inner name are joined without separators. They are joined as
        // bytes and decoded once, so a character that cannot be decoded costs a question mark, not
        // the path.
        std::string joined = Bounded(r->volume_name);
        joined += PathPart(r);
        if (d->inner_name != nullptr)
            joined += d->inner_name;
        rec.SetInfectedFilePath(wxString(decode_locale_text(joined.data(), joined.size())));
        if (r->container_id != nullptr)
            rec.SetContainerId(r->container_id);
    }

    Store(rec, rec.m_scanType, ScanType(r));
    // Decided once, because the action fields and the quarantine fields below have to agree on
    // whose actions are reported.
    bool detectionActions = ReportsDetectionActions(r, d);
    if (detectionActions) {
        Store(rec, rec.m_scanResultAction1, d->act_1st_error_code);
        Store(rec, rec.m_scanResultAction2, d->act_2nd_error_code);
        Store(rec, rec.m_scanAction1, convert_scan_action(d->act_1st, r->profile_type));
        Store(rec, rec.m_scanAction2, convert_scan_action(d->act_2nd, r->profile_type));
    } else {
        Store(rec, rec.m_scanResultAction1, r->act_1st_error_code);
        Store(rec, rec.m_scanResultAction2, r->act_2nd_error_code);
        // A configuration id of -1 stands for no configuration and selects the table that ignores
        // the profile. Detection actions above go through the profile mapping regardless of it.
        bool noConfig = r->config_id == -1;
        Store(rec, rec.m_scanAction1,
              noConfig ? convert_scan_action_without_config(r->act_1st)
                       : convert_scan_action(r->act_1st, r->profile_type));
        Store(rec, rec.m_scanAction2,
              noConfig ? convert_scan_action_without_config(r->act_2nd)
                       : convert_scan_action(r->act_2nd, r->profile_type));
    }
    Store(rec, rec.m_errorCode, r->error_code);
    // Quarantine data belongs to the file's own actions, so it is left out when the detection's
    // actions are reported.
    if (!detectionActions && r->quarantine_info != nullptr) {
        rec.SetQuarantineFileId(r->quarantine_info);
        Store(rec, rec.m_quarantineFileSizeBytes, r->quarantine_size);
        Store(rec, rec.m_quarantineType, r->quarantine_type);
    }

    Store(rec, rec.m_virusMajorType, d->malware_type);
    Store(rec, rec.m_engineType, static_cast<int64_t>(r->AuEngineType));
    rec.SetEngineVersion(Bounded(r->engine_version).c_str());
    rec.SetPatternVersion(Bounded(r->pattern_version).c_str());
    Store(rec, rec.m_creationTime, VESKTimeNsToMs(d->ctime_ns));
    Store(rec, rec.m_modificationTime, VESKTimeNsToMs(d->mtime_ns));
    if (d->detected_sha1 != nullptr)
        rec.SetDetectedSHA1(
            wxString(decode_locale_text(d->detected_sha1, strlen(d->detected_sha1))));
    if (r->file_md5 != nullptr)
        rec.SetFileMD5(r->file_md5);
    if (r->file_sha1 != nullptr)
        rec.SetFileSHA1(r->file_sha1);
    if (r->file_sha256 != nullptr)
        rec.SetFileSHA256(r->file_sha256);
    Store(rec, rec.m_ombraDetectionLevel, r->ombra_detection_level);
    rec.SetDetectionAggressivenessLevel(AggressivenessText(r).c_str());
    Store(rec, rec.m_processPid, r->process_id);
    if (r->process_image_path != nullptr)
        rec.SetProcessImagePath(r->process_image_path);
    // Taken from the full target, so neither the inner name nor the removed mount prefix plays a
    // part here.
    if (r->target != nullptr)
        rec.SetInfectedFileBaseName(BaseName(r->target));
    Store(rec, rec.m_infectedFileSize, static_cast<int64_t>(r->target_size));
    Store(rec, rec.m_infectedFileTrueType, r->data_type_major);
    Store(rec, rec.m_infectedFileSubTrueType, r->data_type_minor);
    Store(rec, rec.m_remoteAccess, r->volume_type == VESK_VOLUME_NETWORK);
    Store(rec, rec.m_detectionTime, VESKTimeNsToMs(VESKTimeGetTimeStampNS()));
    if (r->process_chain != nullptr)
        rec.SetProcessChainInfo(r->process_chain);
    return 0;
}

// Returns 0 in every case, also without data or after a failed send: a failure is logged and the
// next detection is still tried.
int handle_am_event(vesk_event *event) {
    if (event == nullptr || event->data == nullptr)
        return 0;
    const auto *r = static_cast<const vesk_scan_result *>(event->data);
    for (const vesk_scan_virus_info *d = r->virus_info_head; d != nullptr; d = d->next) {
        const std::string name = Bounded(d->name);
        // Detections whose names start with this prefix get no record. compare copes with names
        // shorter than five characters, which simply do not match.
        if (name.compare(0, 5, "PACP_") == 0)
            continue;
        // Declared inside the loop because convert_am_event skips absent fields; a reused record
        // would carry the previous detection's values into this one.
        CSqlAmEvent rec;
        KvAm_VmId vmId;
        // The result can be ignored: -1 comes only from a null argument, and both are known to be
        // set here.
        convert_am_event(r, d, vmId, rec);
        VESK_LOG(5, "kvam_amEvent(%s,'%s',%d, %d, %s)", vmId, name.c_str(), (int)d->malware_type,
                 r->process_id, OrEmpty(r->process_image_path));
        wxLogVerbose("calling kvam_amEvent");
        int rc = kvam_amEvent(vmId, rec);
        if (rc < 0)
            VESK_LOG(5, "kvam_amEvent(%s,'%s',%d) failed: %d", vmId, name.c_str(),
                     (int)d->malware_type, rc);
    }
    return 0;
}
