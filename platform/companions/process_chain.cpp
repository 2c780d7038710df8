// Process chain stand-in over /proc/<pid>/stat.
#include "process_chain.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Builds a JSON list of a process and its ancestors by following parent ids through /proc, nearest
// first. The mode and size set through process_chain_standin_set replace that walk with a null, an
// empty tree or a generated chain; they are atomics read separately.
std::atomic<int> g_mode{0};
std::atomic<size_t> g_size{0};
constexpr int kMaxDepth = 64;

// Name and parent of pid from its stat line: "pid (name) state ppid ...".
bool read_stat(int32_t pid, std::string &name, int32_t &ppid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    char line[1024];
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    // The name may itself hold spaces or parentheses, so it runs from the first '(' to the last
    // ')': "7 (a) b) S 1" gives name "a) b" and parent 1.
    char *open = strchr(line, '('), *close = strrchr(line, ')');
    if (!open || !close || close < open)
        return false;
    name.assign(open + 1, static_cast<size_t>(close - open - 1));
    char state;
    int parent;
    if (sscanf(close + 1, " %c %d", &state, &parent) != 2)
        return false;
    ppid = parent;
    return true;
}

cJSON *entry(int32_t pid, int32_t ppid, const std::string &name) {
    cJSON *e = cJSON_CreateObject();
    cJSON_AddNumberToObject(e, "pid", pid);
    cJSON_AddNumberToObject(e, "ppid", ppid);
    cJSON_AddStringToObject(e, "name", name.c_str());
    return e;
}

} // namespace

extern "C" cJSON *GetProcessChain(int32_t pid, uint64_t, uint64_t) {
    int mode = g_mode.load();
    if (mode == 1)
        return nullptr;
    cJSON *root = cJSON_CreateObject();
    if (!root)
        return nullptr;
    if (mode == 2)
        return root;
    cJSON *chain = cJSON_AddArrayToObject(root, "process_chain_info");
    if (mode == 3) {
        size_t want = g_size.load(), have = 2;
        for (int32_t i = 1; have < want; i++) {
            std::string name(std::min<size_t>(want - have, 200), 'p');
            // With size 500, have goes 2, 218, 434, 516, so three entries are made, the last with
            // a 66-byte name.
            have += name.size() + 16; // less than an entry adds, so the size is reached
            cJSON_AddItemToArray(chain, entry(i, i - 1, name));
        }
        return root;
    }
    std::string name;
    int32_t ppid = 0;
    if (pid <= 0 || !read_stat(pid, name, ppid)) {
        cJSON_Delete(root);
        return nullptr;
    }
    // The entry is added before its parent is read, so a parent that has exited just ends the
    // chain. The depth limit bounds the walk at 64 entries.
    for (int depth = 0; depth < kMaxDepth; depth++) {
        cJSON_AddItemToArray(chain, entry(pid, ppid, name));
        if (ppid <= 0)
            break;
        pid = ppid;
        if (!read_stat(pid, name, ppid))
            break;
    }
    return root;
}

extern "C" void process_chain_standin_set(int mode, size_t size) {
    g_mode = mode;
    g_size = size;
}
