/*
 * Turns what the engine reports during a scan into updates of the scan result that the callback
 * context carries. sctrl_process_file is the hub: it finds the result through the block, rewrites
 * a ZIP CRC status, places the block's names below outer containers when there are some, and
 * passes it to the scan or action handler for the given time. The hooks for archive members and
 * embedded objects add object and detection records, each only when its bit in the result's option
 * is set. Without a result, nothing is recorded and 0 goes back to the engine.
 */
#include "sctrl_callbacks.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "am_engine_scan.h"
#include "am_engine_telemetry.h"
#include "scanctrl_am_config.h"
#include "sctrl_actions.h"
#include "sctrl_args.h"
#include "sctrl_malware_types.h"
#include "sctrl_scan_result.h"
#include "vesk_log.h"

namespace {

constexpr uint32_t kOptionMembers = 0x1;
constexpr uint32_t kOptionOle = 0x8;
// Longer extensions are cut to 31 characters before they are compared and recorded.
constexpr size_t kExtensionMax = 31;

const char *text_or_empty(const char *s) {
    return s != nullptr ? s : "";
}

int clamp_layer(int32_t layer) {
    // Makes an engine layer usable as an index into arrays of ZR_MAX_LAYER entries: -1 becomes 0,
    // and ZR_MAX_LAYER becomes the last index.
    return std::clamp<int32_t>(layer, 0, ZR_MAX_LAYER - 1);
}

void dump_pfcb(const vesk_scan_result *r, const ZRPFCB *p, int time, const int *action) {
    if (!VESK_LOG_ON(7))
        return;
    VESK_LOG(
        7, "[SCAN/%X] time=%d, action=%d,status[%d],Filename=[%s],CompressLayer=[%d],NewName=[%s]",
        r->scan_id, time, action != nullptr ? *action : 0, p->status, text_or_empty(p->file_name),
        p->layer, text_or_empty(p->new_name));
    VESK_LOG(7, "FilePath[%s]", text_or_empty(p->file_path));
    const int layer = clamp_layer(p->layer);
    for (int i = 0; i <= layer; i++)
        VESK_LOG(7, "=>pfcb_NameInArchive[%d]=%s,pfcb_Type[%d]=%d,pfcb_SubType[%d]=%d\n", i,
                 text_or_empty(p->name[i]), i, p->type[i], i, p->subtype[i]);
}

// The engine's block seen from the whole file when the target is itself a
// member of an outer container (parent_layer_names).
void with_parents(const vesk_scan_result *r, const ZRPFCB *in, ZRPFCB *out) {
    *out = *in;
    // With two parents and engine layer 1, the new layer is 3: name[0] is the target, name[1] and
    // name[2] are the parents, and name[3] is the engine's name[1]. The engine's name[0] is
    // dropped, as the innermost parent already stands for that object.
    const int plc = r->parent_layer_count;
    const int layer = clamp_layer(in->layer);
    const auto dt = static_cast<int16_t>(r->data_type_major);
    const auto sub = static_cast<int16_t>(r->data_type_minor);
    out->layer = plc + layer;
    out->file_path = nullptr;
    out->name[0] = r->target;
    out->type[0] = dt;
    out->subtype[0] = sub;
    // The result holds a single type pair, so the target and every parent layer get the same one.
    for (int i = 1; i <= plc; i++) {
        out->name[i] = r->parent_layer_names[i - 1];
        out->type[i] = dt;
        out->subtype[i] = sub;
    }
    for (int i = plc + 1; i < ZR_MAX_LAYER; i++) {
        const int j = i - plc;
        // Entries beyond the engine's own layer are cleared, because the struct copy above brought
        // over whatever the engine's arrays held there.
        const bool engine_layer = j >= 1 && j <= layer;
        out->name[i] = engine_layer ? in->name[j] : nullptr;
        out->type[i] = engine_layer ? in->type[j] : 0;
        out->subtype[i] = engine_layer ? in->subtype[j] : 0;
    }
    // At layer 0 the engine reports the scanned member itself, so the innermost parent's name
    // becomes the file name. The index is valid only because the caller requires at least one
    // parent.
    if (layer == 0)
        out->file_name = r->parent_layer_names[plc - 1];
}

} // namespace

int sctrl_process_file(ZRHANDLE h, ZRPFCB *pfcb, int time, int *action) {
    if (pfcb == nullptr) {
        VESK_LOG(3, "%s: pfcb NULL", __func__);
        return 0;
    }
    auto *ctx = static_cast<sctrl_scan_context *>(pfcb->ctx);
    vesk_scan_result *r = ctx != nullptr ? ctx->result : nullptr;
    if (r == nullptr) {
        VESK_LOG(3, "%s: sresult NULL", __func__);
        return 0;
    }
    dump_pfcb(r, pfcb, time, action);
    // This must come before the block is copied and before the action is read: the copy then
    // carries the changed status, and a scanned-time report goes to the scan callback instead of
    // the error callback.
    if (pfcb->status == ZR_RC_ZIP_CRC_ERR) {
        VESK_LOG(6,
                 "Filename=[%s] ZIP CRC error encountered. Changing status to ZR_RC_NO_ERROR and "
                 "setting action to -1",
                 text_or_empty(pfcb->file_name));
        if (action != nullptr)
            *action = ZR_ACTION_REPORT;
        pfcb->status = ZR_RC_NO_ERROR;
    }
    ZRPFCB copy;
    ZRPFCB *block = pfcb;
    // The sum may not pass the last array index. A deeper nesting keeps the engine's own view,
    // which leaves out the outer containers but stays within the arrays.
    if (r->parent_layer_count > 0 && r->parent_layer_names != nullptr && pfcb->layer >= 0 &&
        r->parent_layer_count + pfcb->layer <= ZR_MAX_LAYER - 1) {
        with_parents(r, pfcb, &copy);
        dump_pfcb(r, &copy, time, action);
        // The copy lives on this stack frame, so a handler may not keep the pointer after it
        // returns. Fields changed in the copy do not reach the engine's block; the action pointer
        // is still the engine's.
        block = &copy;
    }
    // A null action counts as a plain report.
    const int act = action != nullptr ? *action : ZR_ACTION_REPORT;
    switch (time) {
    case ZR_TIME_SCANNED:
        return act == ZR_ACTION_REPORT ? sctrl_scan_callback(h, block, action)
                                       : sctrl_scan_error_callback(h, block, action);
    case ZR_TIME_ACTION1:
        return sctrl_action_callback(h, block, action);
    case ZR_TIME_ACTION2:
        return sctrl_action2_callback(h, block, action);
    default:
        VESK_LOG(3, "[SCAN] %s time:%d", __func__, time);
        return 0;
    }
}

int sctrl_pre_exact_arch(ZRHANDLE, const char *path, const char *arch_name, void *ctx) {
    auto *sc = static_cast<sctrl_scan_context *>(ctx);
    const int id =
        sc != nullptr && sc->result != nullptr ? static_cast<int>(sc->result->scan_id) : 0;
    VESK_LOG(7, "[SCAN/%d] path=[%s] archivename=[%s]", id, text_or_empty(path),
             text_or_empty(arch_name));
    return 0;
}

int sctrl_post_exact_arch(ZRHANDLE h, ZRRESOURCE *res, void *ctx) {
    if (res == nullptr) {
        VESK_LOG(3, "%s: NULL Res", __func__);
        return 0;
    }
    auto *sc = static_cast<sctrl_scan_context *>(ctx);
    vesk_scan_result *r = sc != nullptr ? sc->result : nullptr;
    if (r == nullptr) {
        VESK_LOG(3, "%s: NULL sresult", __func__);
        return 0;
    }
    if (!(r->option & kOptionMembers))
        return 0;
    const char *name = text_or_empty(res->name);
    const int id = static_cast<int>(r->scan_id);
    // The pair stays -1, -1 when neither the handle nor a query supplies a type.
    int32_t dt = -1, sub = -1;
    if (res->r_Handle != nullptr) {
        // A type already set on the handle is taken first, so it remains the answer if the query
        // below fails.
        if (res->r_Handle->dt != -1) {
            dt = res->r_Handle->dt;
            sub = res->r_Handle->sub;
        }
        int rc;
        if (sctrl_filetype_cache_enable)
            rc = am_engine_catalog_filetype_query(h, sc->ioplugin, r, name, 0, &dt, &sub);
        else if ((rc = ZRDataTypeFD(h, res->r_Handle)) >= 0) {
            dt = res->r_Handle->dt;
            sub = res->r_Handle->sub;
        }
        // A failed query is only logged; the member is still recorded with the type known so far.
        // With the cache on, positive codes are logged too.
        if (rc < 0 || (sctrl_filetype_cache_enable && rc != 0))
            VESK_LOG(7, "[SCAN/%d] ZRDataTypeFD() = %d Failed: RESOURCE[%s][%d]: dt(%d,%d)", id, rc,
                     name, static_cast<int>(res->rtype), dt, sub);
    } else if (sctrl_filetype_cache_enable) {
        am_engine_catalog_filetype_query(h, sc->ioplugin, r, name, 0, &dt, &sub);
    } else {
        VESK_LOG(7, "[SCAN/%d] RESOURCE[%s(%d)]: no r_Handle", id, name,
                 static_cast<int>(res->rtype));
    }
    // The extension: after the last dot that follows every separator.
    int sep = 0, dot = 0, colon = 0;
    scanctrl_get_fname_offset(name, &sep, &dot, &colon);
    char ext[kExtensionMax + 1] = "";
    // A dot in a folder name, as in a.b/c, lies before the separator and so gives no extension.
    const bool has_ext = dot > sep && dot > colon;
    if (has_ext)
        snprintf(ext, sizeof ext, "%s", name + dot);
    // Type 5 is kept only with the extension com, in any letter case; a type 5 member named x.txt
    // is recorded as -1, 11.
    if (dt == 5 && strcasecmp(ext, "com") != 0) {
        dt = -1;
        sub = 11;
    }
    sctrl_scan_add_object_info(r, name, has_ext ? ext : nullptr, dt, sub, nullptr);
    VESK_LOG(7, "[SCAN/%d] RESOURCE[%s][%d]: dt(%d,%d)", id, name, static_cast<int>(res->rtype), dt,
             sub);
    return 0;
}

int sctrl_process_ole_embed(ZRHANDLE, ZROEI *oei, void *ctx) {
    auto *sc = static_cast<sctrl_scan_context *>(ctx);
    vesk_scan_result *r = sc != nullptr ? sc->result : nullptr;
    if (r == nullptr || !(r->option & kOptionOle))
        return 0;
    const int id = static_cast<int>(r->scan_id);
    if (oei == nullptr) {
        VESK_LOG(7, "[SCAN/%X] sctrl_process_ole_embed(%d) oei=NULL", r->scan_id, id);
        return 0;
    }
    const ZRRESOURCE *res = oei->res;
    if (res != nullptr && res->name != nullptr) {
        const size_t n = strlen(res->name);
        // The length test keeps the pointer from starting before the name. The match ignores case
        // and looks at the name alone: a.JS counts, a.jsx does not.
        if (n >= 3 && strcasecmp(res->name + n - 3, ".js") == 0) {
            r->result_code = VESK_RESULT_ACTIVE_CONTENT;
            sctrl_scan_add_virus_info(r, nullptr, "QJ_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED",
                                      VESK_RESULT_ACTIVE_CONTENT, 8);
        }
    }
    const int dt = res != nullptr && res->r_Handle != nullptr ? res->r_Handle->dt : -1;
    const int sub = res != nullptr && res->r_Handle != nullptr ? res->r_Handle->sub : -1;
    if (res != nullptr)
        VESK_LOG(7, "[SCAN/%X] sctrl_process_ole_embed(%d) Layer=[%d] RType[%d] DType[%d,%d]",
                 r->scan_id, id, oei->layer, static_cast<int>(res->rtype), dt, sub);
    else
        VESK_LOG(7, "[SCAN/%X] sctrl_process_ole_embed(%d) Layer=[%d] RType[none] DType[%d,%d]",
                 r->scan_id, id, oei->layer, dt, sub);
    return 0;
}
