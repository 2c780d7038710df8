// zrscan: scans files and folders (recursively) with the stand-in engine and
// prints one line per detection. Exit status 0 all clean, 1 something
// detected, 2 an error.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zr_engine.h"
#include "zr_standin.h"

namespace {

// One instance lives in main for the whole run. scan_file hands its address to ZRScanResource, and
// on_file gets it back as p->ctx. The counters only grow, so scan_file learns what one file added
// by comparing them before and after the scan.
struct State {
    bool verbose = false;
    int detections = 0;
    bool error = false;
    // Kept apart from error so that scan_file can tell whether on_file has already printed a line
    // for the failure.
    int object_errors = 0;
};

void print_layers(const ZRPFCB *p) {
    // layer is an inclusive index: with layer 2 the loop prints names 0, 1 and 2 joined by " > ".
    // The second bound keeps the index inside the layer arrays.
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
    // Results are counted and printed at this one time only; counting at the other times too could
    // report the same object twice.
    if (time != ZR_TIME_SCANNED)
        return ZR_CB_CONTINUE;
    if (p->status > 0 && p->vinfo) {
        // Counts one per object, however many names its list holds; main only asks whether the
        // total is zero.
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
        // An empty list, or one without a valid node, still prints a line under the overall name,
        // so no counted detection goes unseen.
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

const char kUsage[] = "usage: zrscan [-p PATTERN_DIR] [-v] [-h] FILE|FOLDER...\n"
                      "Scans each file, and each folder with everything under it, and prints one\n"
                      "line per detection (\"PATH[ > MEMBER...]: NAME\") or \"PATH: clean\".\n"
                      "  -p DIR  pattern folder (default " ZRSCAN_DEFAULT_PATTERNS ")\n"
                      "  -v      print every callback of the engine\n"
                      "  -h      print this help\n"
                      "Exit status: 0 all clean, 1 something detected, 2 an error.\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

// Reports and returns, so the remaining paths are still scanned; the flag set here makes main end
// with 2. An err of 0 leaves out the system's error text.
void fail(State &st, const std::string &path, const char *what, int err = 0) {
    if (err)
        fprintf(stderr, "zrscan: %s: %s: %s\n", path.c_str(), what, strerror(err));
    else
        fprintf(stderr, "zrscan: %s: %s\n", path.c_str(), what);
    st.error = true;
}

void scan_file(ZRHANDLE h, State &st, const std::string &path) {
    int before = st.detections;
    int errors = st.object_errors;
    ZRSCANDESC d{path.c_str(), path.c_str(), nullptr, ZR_RTYPE_PATH};
    int rc = ZRScanResource(h, &d, &st);
    if (rc != 0) {
        // If on_file has printed an error for this file, a second line is not added.
        if (st.object_errors == errors)
            printf("%s: error %d\n", path.c_str(), rc);
        st.error = true;
    } else if (st.object_errors != errors) {
        // The scan returned 0 but some object in it failed, so the file is not called clean and
        // the run counts as an error.
        st.error = true;
    } else if (st.detections == before) {
        printf("%s: clean\n", path.c_str());
    }
}

// Scans what stands at path. Named on the command line (top) a link is
// followed; inside a folder links and special files are passed over, so that
// a walk neither leaves the tree nor blocks on a FIFO.
void scan_path(ZRHANDLE h, State &st, const std::string &path, bool top) {
    struct stat sb;
    if ((top ? stat(path.c_str(), &sb) : lstat(path.c_str(), &sb)) != 0) {
        fail(st, path, errno == ENOENT ? "no such file or folder" : "cannot examine", errno);
        return;
    }
    if (S_ISDIR(sb.st_mode)) {
        DIR *dir = opendir(path.c_str());
        if (!dir) {
            fail(st, path, "cannot open folder", errno);
            return;
        }
        // Names are copied and the folder closed before recursing, so a deep tree does not hold
        // one open descriptor per level.
        std::vector<std::string> names;
        // readdir returns NULL both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        while (struct dirent *de = readdir(dir)) {
            if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
                names.push_back(de->d_name);
        }
        // Saved first because closedir may change errno.
        int err = errno;
        closedir(dir);
        // Names read before the failure are still scanned below.
        if (err)
            fail(st, path, "cannot read folder", err);
        // readdir gives no fixed order; sorting makes the output repeatable.
        std::sort(names.begin(), names.end());
        // "dir" and "dir/" both give "dir/name". An empty path has already failed in stat, so
        // back() has a character to read.
        std::string base = path.back() == '/' ? path : path + "/";
        for (const auto &n : names)
            scan_path(h, st, base + n, false);
        return;
    }
    if (!S_ISREG(sb.st_mode)) {
        if (top)
            fail(st, path, "not a regular file or folder");
        return;
    }
    if (access(path.c_str(), R_OK) != 0) {
        fail(st, path, "cannot read", errno);
        return;
    }
    scan_file(h, st, path);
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
        else if (opt == 'h') {
            fputs(kUsage, stdout);
            return 0;
        } else
            return usage();
    }
    if (optind >= argc)
        return usage();

    ZRHANDLE h = nullptr;
    // The pattern path is set only once ZRInit has succeeded, since || stops at the first failure.
    if (ZRInit(0, "VEK", nullptr, &h) != 0 || ZRSetPatternPath(h, dir) != 0) {
        fprintf(stderr, "zrscan: cannot start the engine\n");
        return 2;
    }
    // The base family is required; the others are loaded when present.
    if (ZRReadVirusPattern(h, nullptr, "mxr$vpn.", nullptr) != 0) {
        char why[512];
        if (ZRStandin_LastPatternError(why, sizeof why))
            fprintf(stderr, "zrscan: pattern file refused: %s\n", why);
        fprintf(stderr, "zrscan: no valid mxr$vpn. pattern in %s\n", dir);
        ZRQuit(h);
        return 2;
    }
    for (const char *fam : {"qjblack.", "qjwhite.", "kwoptn."})
        ZRReadVirusPattern(h, nullptr, fam, nullptr);
    ZRSetConfig(h, ZRCFG_ENABLE_MULTI_DETECTION_FLAG, 1, nullptr);
    ZRSetConfig(h, ZRCFG_GREY_FLAG, 255, nullptr);
    ZRSetScanMacroFlag(h, 1);
    // The highest layer index that print_layers can still show.
    ZRSetDecompressLayer(h, ZR_MAX_LAYER - 1);
    // Must be registered before the first scan: detections reach State only through on_file.
    ZRSetProcessFileCallBackFunc(h, on_file);
    ZRSetPreExtractArchFunc(h, on_pre);
    ZRSetPostExtractArchFunc(h, on_post);

    for (int i = optind; i < argc; i++)
        scan_path(h, st, argv[i], true);
    ZRQuit(h);
    // An error outranks detections: two detections and one unreadable file give 2, not 1.
    if (st.error)
        return 2;
    return st.detections ? 1 : 0;
}
