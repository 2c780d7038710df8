// zrscan: scans files with the stand-in engine and prints one line per
// detection. Exit status 0 all clean, 1 something detected, 2 an error.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zr_engine.h"

namespace {

struct State {
    bool verbose = false;
    int detections = 0;
    bool error = false;
    int object_errors = 0;
};

void print_layers(const ZRPFCB *p) {
    for (int i = 0; i <= p->layer && i < ZR_MAX_LAYER; i++)
        printf("%s%s", i ? " > " : "", p->name[i] ? p->name[i] : "");
}

int on_file(ZRHANDLE, ZRPFCB *p, int time, int *action) {
    auto *st = static_cast<State *>(p->ctx);
    if (st->verbose) {
        printf("[callback] time=%d action=%d status=%d layer=%d type=(%d,%d) ", time, *action,
               p->status, p->layer, p->type[p->layer], p->subtype[p->layer]);
        print_layers(p);
        printf("\n");
    }
    if (time != ZR_TIME_SCANNED)
        return ZR_CB_CONTINUE;
    if (p->status > 0 && p->vinfo) {
        st->detections++;
        bool any = false;
        for (const ZRDETNODE *n = p->vinfo->list; n; n = n->next) {
            if (!n->valid)
                continue;
            any = true;
            print_layers(p);
            if (n->kind == ZR_DET_PATTERN)
                printf(": %s\n", n->name ? n->name : p->vinfo->name);
            else
                printf(": %s_%s\n", n->kind == ZR_DET_CDF ? "CDF" : "UDF", n->name ? n->name : "");
        }
        if (!any) {
            print_layers(p);
            printf(": %s\n", p->vinfo->name);
        }
    } else if (p->status < 0) {
        st->object_errors++;
        print_layers(p);
        printf(": error %d\n", p->status);
    }
    return ZR_CB_CONTINUE;
}

int on_pre(ZRHANDLE, const char *path, const char *arch, void *ctx) {
    if (static_cast<State *>(ctx)->verbose)
        printf("[pre-extract] %s in %s\n", path ? path : "", arch ? arch : "");
    return 0;
}

int on_post(ZRHANDLE, ZRRESOURCE *res, void *ctx) {
    if (static_cast<State *>(ctx)->verbose)
        printf("[post-extract] %s type=(%d,%d)\n", res->name ? res->name : "",
               res->r_Handle ? res->r_Handle->dt : -1, res->r_Handle ? res->r_Handle->sub : -1);
    return 0;
}

int usage() {
    fprintf(stderr, "usage: zrscan [-p PATTERN_DIR] [-v] FILE...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    const char *dir = ZRSCAN_DEFAULT_PATTERNS;
    State st;
    int opt;
    while ((opt = getopt(argc, argv, "p:vh")) != -1) {
        if (opt == 'p')
            dir = optarg;
        else if (opt == 'v')
            st.verbose = true;
        else
            return usage();
    }
    if (optind >= argc)
        return usage();

    ZRHANDLE h = nullptr;
    if (ZRInit(0, "VEK", nullptr, &h) != 0 || ZRSetPatternPath(h, dir) != 0) {
        fprintf(stderr, "zrscan: cannot start the engine\n");
        return 2;
    }
    // The base family is required; the others are loaded when present.
    if (ZRReadVirusPattern(h, nullptr, "mxr$vpn.", nullptr) != 0) {
        fprintf(stderr, "zrscan: no valid mxr$vpn. pattern in %s\n", dir);
        ZRQuit(h);
        return 2;
    }
    for (const char *fam : {"qjblack.", "qjwhite.", "kwoptn."})
        ZRReadVirusPattern(h, nullptr, fam, nullptr);
    ZRSetConfig(h, ZRCFG_ENABLE_MULTI_DETECTION_FLAG, 1, nullptr);
    ZRSetConfig(h, ZRCFG_GREY_FLAG, 255, nullptr);
    ZRSetScanMacroFlag(h, 1);
    ZRSetDecompressLayer(h, ZR_MAX_LAYER - 1);
    ZRSetProcessFileCallBackFunc(h, on_file);
    ZRSetPreExtractArchFunc(h, on_pre);
    ZRSetPostExtractArchFunc(h, on_post);

    for (int i = optind; i < argc; i++) {
        int before = st.detections;
        int errors = st.object_errors;
        ZRSCANDESC d{argv[i], argv[i], nullptr, ZR_RTYPE_PATH};
        int rc = ZRScanResource(h, &d, &st);
        if (rc != 0) {
            if (st.object_errors == errors)
                printf("%s: error %d\n", argv[i], rc);
            st.error = true;
        } else if (st.object_errors != errors) {
            st.error = true;
        } else if (st.detections == before) {
            printf("%s: clean\n", argv[i]);
        }
    }
    ZRQuit(h);
    if (st.error)
        return 2;
    return st.detections ? 1 : 0;
}
