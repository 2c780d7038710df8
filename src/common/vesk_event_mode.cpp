// Thread-pool mode: the checks the command handler uses, and the start-up
// choice between the host's setting and the persisted configuration.
#include "vesk_event.h"

#include <string.h>
#include <unistd.h>

#include <string>

#include <tinyxml2.h>

#include "vesk_file.h"
#include "vesk_log.h"

namespace {
// Relative, so it is looked up in the process's current working directory.
constexpr char kGlobalConfigFile[] = "./amgblcfg.xml";
constexpr char kGlobalConfigRoot[] = "AmGlobalConfig";
// Far above any configuration the command handler writes.
constexpr size_t kMaxGlobalConfig = 64u << 20;
} // namespace

bool vesk_thread_pool_mode_valid(int mode) {
    return mode == 0 || mode == 1 || mode == 2;
}

// Narrower than the valid check: 0 is accepted as a value but stands for no choice, so just 1 and
// 2 count as set.
bool vesk_thread_pool_mode_set(int mode) {
    return mode == 1 || mode == 2;
}

// True if applying mode would alter the current one. A host setting of 1 or 2 pins the mode, so
// every request then counts as unchanged. Otherwise, with mode 1 running, 2 gives true while 0 and
// 1 give false.
bool vesk_thread_pool_mode_changed(int mode) {
    if (vesk_thread_pool_mode_set(vesk_thread_pool_mode_ini))
        return false;
    if (!vesk_thread_pool_mode_set(mode))
        return false;
    return mode != vesk_thread_pool_mode;
}

bool vesk_event_source_mode_valid(int value) {
    return value >= -1 && value <= 2;
}

int vesk_thread_pool_mode_get_from_config(void) {
    if (access(kGlobalConfigFile, F_OK) != 0)
        return 0;
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    std::string text;
    if (!vesk_read_regular(kGlobalConfigFile, kMaxGlobalConfig, text) ||
        doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        VESK_LOG(3, "Failed to load %s", kGlobalConfigFile);
        return 0;
    }
    int mode = 0;
    const tinyxml2::XMLElement *root = doc.FirstChildElement();
    // Compares just the length of the expected name, so a longer root name with that prefix also
    // matches.
    if (root && strncmp(root->Name(), kGlobalConfigRoot, sizeof(kGlobalConfigRoot) - 1) == 0) {
        int value = 0;
        // A missing, non-integer or out-of-range attribute leaves mode at 0.
        if (root->QueryIntAttribute("threadPoolMode", &value) == tinyxml2::XML_SUCCESS &&
            vesk_thread_pool_mode_valid(value))
            mode = value;
    }
    VESK_LOG(2, "Thread pool mode from config is %d", mode);
    return mode;
}

// The host's setting wins over the file, and 1 is the fallback: host 0 with file 2 gives 2, both 0
// gives 1.
void vesk_thread_pool_mode_set_default(void) {
    int configured = vesk_thread_pool_mode_get_from_config();
    if (vesk_thread_pool_mode_set(vesk_thread_pool_mode_ini))
        vesk_thread_pool_mode = vesk_thread_pool_mode_ini;
    else if (vesk_thread_pool_mode_set(configured))
        vesk_thread_pool_mode = configured;
    else
        vesk_thread_pool_mode = 1;
}
