/*
 * Works out what kind of data a scan target holds and applies the rules that depend on it.
 * am_engine_scan_content_with drives the step on one vesk_scan_result, which carries the options
 * in and the outcome back. The data type is stored first, because the object info, the MIME lists
 * and the active-content scan all depend on it. The extension and MIME rules may then set
 * result_code, and active content is looked for only while that code is still VESK_RESULT_NONE.
 * The analyser behind the sapscan calls is started by am_engine_sap_init and ended by
 * am_engine_sap_fini.
 */
#include "am_engine_content.h"

#include <stdlib.h>
#include <string.h>

#include "am_engine_scan.h"
#include "am_engine_telemetry.h"
#include "sapscan.h"
#include "sapscan_dtype.h"
#include "scanctrl_am_config.h"
#include "scanctrl_module.h"
#include "sctrl_args.h"
#include "sctrl_scan_result.h"
#include "vesk_log.h"

// The GIFAR and PDF scans are called directly, so replacing these two pointers does not reach
// those branches.
am_engine_content_scan_fn am_engine_text_scanner = sapscan_scan_text;
am_engine_content_scan_fn am_engine_bin_scanner = sapscan_scan_bin;

namespace {

constexpr uint32_t kTypeActiveContent = 8;
constexpr uint32_t kTypeBlockedFileType = 9;
constexpr uint32_t kHeadOfOther = 1024;
// The text scans' finding for an external stylesheet. No scanner reports it
// today (a remote stylesheet reports 20); the name is kept for when one does.
constexpr int kFindingExternalXsl = 11;

const char *text_or_empty(const char *s) {
    return s != nullptr ? s : "";
}

// Markup and other text by data type: what the text scan is for.
bool text_type(int32_t major, int32_t minor) {
    // Majors 18 and 28 count as text whatever the minor, while major -1 needs one of the listed
    // minors. For example (-1, 12) is text, but (-1, 1) is not and is left to the JavaScript file
    // branch of am_engine_scan_active_content.
    if (major == 18 || major == 28)
        return true;
    if (major != -1)
        return false;
    switch (minor) {
    case 10:
    case 12:
    case 13:
    case 15:
    case 16:
    case 17:
        return true;
    default:
        return false;
    }
}

// Adds the detection entry and sets result_code with it, replacing whatever code was there; the
// content step gets here only while the code is still VESK_RESULT_NONE.
void add_active_content(vesk_scan_result *r, const char *name) {
    sctrl_scan_add_virus_info(r, nullptr, name, VESK_RESULT_ACTIVE_CONTENT, kTypeActiveContent);
    r->result_code = VESK_RESULT_ACTIVE_CONTENT;
}

} // namespace

const char *am_engine_active_content_html_name(int finding) {
    return finding == kFindingExternalXsl ? "QJ_ACTIVE_CONTENT_EXTERNAL_XSL"
                                          : "QJ_ACTIVE_CONTENT_JAVASCRIPT_HTML";
}

void am_engine_sap_init(void) {
    int rc = sapscan_scan_init();
    // Scans then find nothing; the module goes on without them.
    if (rc != 0)
        VESK_LOG(3, "sapscan_scan_init() failed: %d\n", rc);
}

void am_engine_sap_fini(void) {
    sapscan_scan_fini();
}

int am_engine_check_mime_type(ZRHANDLE clone, vesk_ioplugin *ioplugin, vesk_scan_result *result) {
    result->data_type_major = -2;
    // The pair (-2, -2) stays in the result when neither source yields a type. The active-content
    // scan then matches none of its typed branches and falls through to the general binary scan.
    result->data_type_minor = -2;
    if (sctrl_filetype_cache_enable) {
        // The query writes to locals that are copied only on success, so a failed query cannot
        // leave half a type in the result.
        int32_t type = -2, subtype = -2;
        if (am_engine_catalog_filetype_query(clone, ioplugin, result, nullptr, 1, &type,
                                             &subtype) == 0) {
            result->data_type_major = type;
            result->data_type_minor = subtype;
        }
    } else {
        ZRDT dt{-2, -2};
        int rc = ZRResourceDataType(clone, ioplugin, ZR_RTYPE_IOPLUGIN, 0, 0, &dt);
        if (rc == 0) {
            result->data_type_major = dt.type;
            result->data_type_minor = dt.sub;
        } else {
            VESK_LOG(5, "ZRResourceDataType() failed: %d\n", rc);
        }
    }
    VESK_LOG(5, "am_engine_check_dtype() doing: dt_type(%d,%d) path[%s]\n", result->data_type_major,
             result->data_type_minor, text_or_empty(result->target));
    // The analyser gets pointers to the stored pair and may replace it, so this has to run after
    // the type is in place and before anyone reads it.
    if (result->option & SCTRL_OPT_RECLASSIFY)
        return sapscan_check_dtype(ioplugin, result->file_extension, &result->data_type_major,
                                   &result->data_type_minor);
    return 0;
}

int am_engine_scan_active_content(vesk_ioplugin *ioplugin, vesk_scan_result *result) {
    const int32_t major = result->data_type_major, minor = result->data_type_minor;
    const char *target = result->target;
    const char *name = nullptr;
    int found = 0;
    if (text_type(major, minor)) {
        int sniffed = 0;
        // The analyser returns the mode to try first and hands back a second one through sniffed.
        // If the first scan finds nothing and the two differ, the text is scanned again in the
        // second mode; equal modes are not scanned twice.
        int mode = sapscan_get_encoding(ioplugin, &sniffed);
        found = am_engine_text_scanner(ioplugin, target, 0, (uint32_t)mode);
        if (found <= 0 && sniffed != mode)
            found = am_engine_text_scanner(ioplugin, target, 0, (uint32_t)sniffed);
        if (found <= 0) {
            VESK_LOG(5, "am_engine_scanfile_local(): no active content in HTML\n");
        } else {
            name = am_engine_active_content_html_name(found);
            VESK_LOG(5, "am_engine_scanfile_local(): found active content in HTML = %d\n", found);
        }
    } else if (major == -1 && minor == 1) {
        // The data type alone decides here: no scanner runs and found stays 0, yet setting the
        // name is enough to record a detection.
        name = "QJ_ACTIVE_CONTENT_JAVASCRIPT_FILE";
        VESK_LOG(5, "am_engine_scanfile_local(): found javascript(.js))\n");
    } else if (major == 4002) {
        if ((found = am_engine_bin_scanner(ioplugin, target, 0, 0)) > 0) {
            name = "QJ_ACTIVE_CONTENT_SCRIPT_JPEG";
            VESK_LOG(5, "am_engine_scanfile_local(): found active content in JPEG = %d\n", found);
        }
    } else if (major == 6005) {
        // GIFAR is tried before the script scan, here and for 4049, and the first hit gives the
        // name. A file that would match both is therefore reported as GIFAR.
        if ((found = sapscan_scan_gifar(ioplugin, target, 0, 0)) > 0) {
            name = "QJ_ACTIVE_CONTENT_GIFAR";
            VESK_LOG(5, "am_engine_scanfile_local(): found active content gifar in GIF = %d\n",
                     found);
        } else if ((found = am_engine_bin_scanner(ioplugin, target, 0, 0)) > 0) {
            name = "QJ_ACTIVE_CONTENT_SCRIPT_GIF";
            VESK_LOG(5, "am_engine_scanfile_local(): found active content in GIF = %d\n", found);
        }
    } else if (major == 4049) {
        if ((found = sapscan_scan_gifar_jar(ioplugin, target, 0)) > 0) {
            name = "QJ_ACTIVE_CONTENT_GIFAR";
            VESK_LOG(5, "am_engine_scanfile_local(): found active content gifar in JAR = %d\n",
                     found);
        } else if ((found = am_engine_bin_scanner(ioplugin, target, 0, 0)) > 0) {
            name = "QJ_ACTIVE_CONTENT_SCRIPT_GIF";
            VESK_LOG(5, "am_engine_scanfile_local(): found active content in JAR = %d\n", found);
        }
    } else if (major == 6015) {
        if ((found = sapscan_scan_pdf(ioplugin, target, 0, 0)) > 0) {
            name = "QJ_ACTIVE_CONTENT_SCRIPT_PDF";
            VESK_LOG(5, "am_engine_scanfile_local(): found active content in PDF\n");
        }
    } else if ((found = am_engine_bin_scanner(ioplugin, target, kHeadOfOther, 0)) > 0) {
        // Types without a branch of their own end up here, and their scan gets a max_length of
        // 1024 where the other binary scans pass 0.
        name = "QJ_ACTIVE_CONTENT_SCRIPT";
        VESK_LOG(5, "am_engine_scan_active_content(): found active content = %d\n", found);
    }
    // Results of at most 0, the analyser's own failures among them (it has
    // logged them), are no finding.
    if (name != nullptr)
        add_active_content(result, name);
    return 0;
}

void am_engine_scan_content(ZRHANDLE clone, vesk_ioplugin *ioplugin, vesk_scan_result *result) {
    // Tested here too, because config_info is read from the result before the called function can
    // make its own test.
    if (result == nullptr)
        return;
    am_engine_scan_content_with(
        clone, ioplugin, result,
        static_cast<const scanctrl_am_config_info_t *>(result->config_info));
}

void am_engine_scan_content_with(ZRHANDLE clone, vesk_ioplugin *ioplugin, vesk_scan_result *result,
                                 const scanctrl_am_config_info_t *config_info) {
    if (result == nullptr || ioplugin == nullptr)
        return;
    // The return value is dropped: what the later steps need is the type pair left in the result,
    // so it is read only after this call.
    am_engine_check_mime_type(clone, ioplugin, result);
    const int32_t major = result->data_type_major, minor = result->data_type_minor;
    vesk_scan_object_info *info = nullptr;
    // The MIME check includes adding the object info. With both option bits set, this branch adds
    // it once and the SCTRL_OPT_OBJECT_INFO branch is skipped.
    if (result->option & SCTRL_OPT_MIME_CHECK) {
        int mismatch = 0;
        info = sctrl_scan_add_object_info(result, nullptr, result->file_extension, major, minor,
                                          &mismatch);
        const char *mime = info != nullptr ? info->type_name : nullptr;
        // A configuration that fails its check counts as none, which skips the MIME lists but not
        // the extension rule.
        const scanctrl_am_config_info_t *ci =
            am_config_info_check(config_info) ? config_info : nullptr;
        // The extension rule comes before the MIME lists: once it applies, they are not consulted.
        // Unlike a list match, it also adds a detection entry.
        if (mismatch && (result->option & SCTRL_OPT_BLOCK_UNSUITABLE_EXT)) {
            sctrl_scan_add_virus_info(result, nullptr, "QJ_BLOCK_UNSUITABLE_EXTENSION",
                                      VESK_RESULT_BLOCKED_UNSUITABLE_EXT, kTypeBlockedFileType);
            result->result_code = VESK_RESULT_BLOCKED_UNSUITABLE_EXT;
        } else if (mime != nullptr && ci != nullptr) {
            int code = 0;
            // Later tests override earlier ones, so blocking wins over exclusion. A type that is
            // missing from the Process list but present in ProcessBlock ends as
            // VESK_RESULT_BLOCKED_MIME. Without a Process list, no type is excluded for being
            // absent from it.
            if (ci->mime_typelist_Process != nullptr &&
                !scanctrl_mime_type_matching(mime, ci->mime_typelist_Process))
                code = VESK_RESULT_EXCLUDED_MIME;
            if (scanctrl_mime_type_matching(mime, ci->mime_typelist_ProcessExclude))
                code = VESK_RESULT_EXCLUDED_MIME;
            if (scanctrl_mime_type_matching(mime, ci->mime_typelist_ProcessBlock))
                code = VESK_RESULT_BLOCKED_MIME;
            if (code != 0)
                result->result_code = code;
        }
        if (mime != nullptr)
            VESK_LOG(5, "am_engine_scanfile_local() - dt_type(%d,%d),mime_type(%s),mismatch(%d)\n",
                     major, minor, mime, mismatch);
        else
            VESK_LOG(5, "am_engine_scanfile_local() - dt_type(%d,%d),mismatch(%d)\n", major, minor,
                     mismatch);
    } else if (result->option & SCTRL_OPT_OBJECT_INFO) {
        int mismatch = 0;
        info = sctrl_scan_add_object_info(result, nullptr, result->file_extension, major, minor,
                                          &mismatch);
        VESK_LOG(5, "am_engine_scanfile_local() - dt_type(%d,%d),mime_mismatch(%d)\n", major, minor,
                 mismatch);
    }
    // The result keeps its own heap copy of the type name. The old string is freed only once the
    // copy exists, so a failed strdup leaves the previous mime_type in place.
    if (info != nullptr && info->type_name != nullptr) {
        char *copy = strdup(info->type_name);
        if (copy != nullptr) {
            if (result->mime_type != nullptr) {
                VESK_LOG(5,
                         "am_engine_scanfile_local() - releasing mime_type(%s) which was "
                         "allocated previously\n",
                         result->mime_type);
                free(result->mime_type);
            }
            result->mime_type = copy;
        }
    }
    // A target already blocked or excluded above is not scanned further, which also keeps its code
    // from being overwritten with VESK_RESULT_ACTIVE_CONTENT.
    if (result->result_code == VESK_RESULT_NONE && (result->option & SCTRL_OPT_ACTIVE_CONTENT))
        am_engine_scan_active_content(ioplugin, result);
}
