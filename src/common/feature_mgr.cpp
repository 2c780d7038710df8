/*
 * Reads the encrypted mapping file into two maps, feature name to module ids and module id to
 * library path and arguments, and answers which modules a set of features needs. Init comes first,
 * because the load keeps only the entries of the stored platform. An argument file has an effect
 * only after the load, since arguments are added to modules already known. The second map owns its
 * module records, and queries hand out copies.
 */
#include "feature_mgr.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <tinyxml2.h>

#include "content_mgr.h"
#include "vesk_file.h"
#include "vesk_log.h"
#include "vesk_prefix.h"

// A relative name, so it is looked up in the process's working directory.
const char *FeatureMgr::FeatureCfg = "feature_set_mapping.cfg";

namespace {

// Arguments that the hook flag adds on the host platform, by library.
struct HookArgs {
    // Joined to the library directory, this must match a stored module path exactly, or the
    // arguments reach no module.
    const char *library;
    const char *args;
};
constexpr HookArgs kHookArgs[] = {
    {"libvesk_kva_rtscan.so", "rtscan_hook_enable=0"},
    {"libvesk_bmadapter.so", "bm_hook_enable=1"},
};
static_assert(sizeof kHookArgs / sizeof kHookArgs[0] == 2, "hook argument table");
constexpr const char *kNhAdapter = "libvesk_nhadapter.so";
constexpr uint32_t kPlatformHost = 1;

// A library name is a file below the library directory: never absolute,
// never climbing out of it.
bool SafeLibraryName(const char *name) {
    if (name == nullptr || *name == '\0' || *name == '/')
        return false;
    // Checks each part between slashes: a/b.so passes, a/../b.so is refused at its second part,
    // and ..b.so passes because only a part of exactly two dots climbs.
    for (const char *p = name; *p != '\0';) {
        const char *end = strchr(p, '/');
        size_t len = end != nullptr ? (size_t)(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return false;
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return true;
}

} // namespace

// A file that cannot be examined also gives false, so in the load a missing file is reported by
// the decryption step instead.
bool vesk_writable_by_others(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

FeatureMgr *FeatureMgr::GetInstance() {
    static FeatureMgr instance;
    return &instance;
}

FeatureMgr::~FeatureMgr() {
    ClearFeatureSetMap();
    ClearModuleInfoMap();
}

bool FeatureMgr::Init(uint32_t platform, bool hook) {
    m_platform = platform;
    m_hook = hook;
    return true;
}

bool FeatureMgr::LoadFeatureSetMappingFile() {
    const char *file = FeatureCfg;
    if (vesk_writable_by_others(file)) {
        VESK_LOG(2, "Refuse %s: writable by group or others", file);
        return false;
    }
    unsigned char *buf = nullptr;
    int len = 0;
    if (!ContentMgr::GetInstance()->DecryptFileToBuffer(file, &buf, &len)) {
        VESK_LOG(3, "Decrypt file %s failed", file);
        return false;
    }
    VESK_LOG(6, "Decrypt file %s successfully, xmlBufferLen=%d", file, len);
    if (buf == nullptr) {
        VESK_LOG(3, "Invalid XML buffer");
        return false;
    }

    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    // The length is passed because the decrypted buffer has no terminator. The document parses its
    // own copy, so the buffer can be freed at once.
    tinyxml2::XMLError rc = doc.Parse((const char *)buf, (size_t)len);
    free(buf);
    if (rc != tinyxml2::XML_SUCCESS) {
        VESK_LOG(3, "Parse XML buffer failed: rc=%d", (int)rc);
        return false;
    }

    const std::string libDir = VESKPrefix::GetInstance()->GetLibDir();
    const tinyxml2::XMLElement *root = doc.RootElement();
    // The levels are platform, feature and module; element names are not looked at, only
    // attributes. A missing platform number counts as 0, and a document without a root adds
    // nothing.
    for (const tinyxml2::XMLElement *plat = root != nullptr ? root->FirstChildElement() : nullptr;
         plat != nullptr; plat = plat->NextSiblingElement()) {
        uint32_t platform = (uint32_t)plat->IntAttribute("platform", 0);
        if (platform != m_platform)
            continue;
        for (const tinyxml2::XMLElement *feat = plat->FirstChildElement(); feat != nullptr;
             feat = feat->NextSiblingElement()) {
            const char *featName = feat->Attribute("name");
            if (featName == nullptr) {
                VESK_LOG(2, "product platform %d, can not find feature name", (int)platform);
                return false;
            }
            for (const tinyxml2::XMLElement *mod = feat->FirstChildElement(); mod != nullptr;
                 mod = mod->NextSiblingElement()) {
                const char *name = mod->Attribute("name");
                const char *idText = mod->Attribute("id");
                if (name == nullptr || idText == nullptr || !SafeLibraryName(name)) {
                    VESK_LOG(2, "Invalid feature attributes");
                    return false;
                }
                uint32_t id = CovertModuleID(idText);
                // The first entry for an id fixes its path and arguments; later ones only add the
                // id to their feature. Directory and name are joined as they are, so the directory
                // must end in a slash.
                if (m_moduleInfoMap.find(id) == m_moduleInfoMap.end()) {
                    const char *args = mod->Attribute("args");
                    m_moduleInfoMap[id] =
                        new VESKModuleInfo_t{id, libDir + name, args != nullptr ? args : ""};
                }
                m_featureSetMap[featName].push_back(id);
            }
        }
    }
    if (m_featureSetMap.empty()) {
        VESK_LOG(2, "No features found from the XML content");
        return false;
    }

    // Has to follow the loop, because UpdateModuleArgs changes existing records only and passes
    // over libraries the mapping did not list.
    if (m_platform == kPlatformHost && m_hook) {
        for (const HookArgs &h : kHookArgs)
            UpdateModuleArgs(libDir + h.library, h.args);
        bool daemon = VESKPrefix::GetInstance()->GetProcessName() == "kv_am";
        UpdateModuleArgs(libDir + kNhAdapter, daemon ? "nh_hook_enable=-1" : "nh_hook_enable=1");
    }
    return true;
}

// False means the file was refused; a file that cannot be opened counts as optional and gives
// true.
bool FeatureMgr::ParseArgumentFile(const char *path) {
    struct stat st;
    int fd = vesk_open_regular(path, 0, &st);
    if (fd < 0 && errno == EINVAL && path != nullptr) {
        VESK_LOG(2, "Refuse %s: not a regular file", path);
        return false;
    }
    if (fd < 0)
        return true;
    // On success the stream takes over the descriptor and fclose closes it; on failure it must be
    // closed here.
    FILE *f = fdopen(fd, "re");
    if (f == nullptr) {
        close(fd);
        return true;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        VESK_LOG(2, "Refuse %s: writable by group or others", path);
        fclose(f);
        return false;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        // Splits at the first equals sign: lib.so=a=1 gives the path lib.so and the argument a=1.
        // A line with no sign or no value is logged and skipped, and reading goes on.
        char *eq = strchr(line, '=');
        if (eq == nullptr || eq[1] == '\0') {
            VESK_LOG(4, "Parse argument line failed: \"%s\"", line);
            continue;
        }
        *eq = '\0';
        UpdateModuleArgs(line, eq + 1);
        VESK_LOG(7, "pluginName=%s, pluginArgs=%s", line, eq + 1);
    }
    free(line);
    fclose(f);
    return true;
}

// Joins with a comma: a=1 followed by b=2 becomes a=1,b=2. The map is keyed by id, so the path is
// found by a linear search that stops at the first match; an unknown path changes nothing.
void FeatureMgr::UpdateModuleArgs(const std::string &path, const std::string &args) {
    for (auto &entry : m_moduleInfoMap) {
        VESKModuleInfo_t *info = entry.second;
        if (info->path != path)
            continue;
        if (info->args.empty())
            info->args = args;
        else
            info->args += "," + args;
        return;
    }
}

uint32_t FeatureMgr::CovertModuleID(const char *text) {
    const char *s = text != nullptr ? text : "";
    char *end = nullptr;
    // strtoull does not reset errno, so an old ERANGE would look like an overflow of this text.
    errno = 0;
    unsigned long long v = strtoull(s, &end, 16);
    uint32_t id = (uint32_t)v;
    if (*end != '\0' || errno == ERANGE || v > UINT32_MAX) {
        VESK_LOG(3, "Covert plugin ID failed: moduleIDString=%s", s);
    } else {
        VESK_LOG(7, "Covert module ID from %s to %u", s, id);
    }
    return id;
}

// Adds two names to the caller's own list, so features is longer afterwards; names not in the map
// are skipped. Ids already in the vector are kept and not added twice: with CORE holding 3 and 1
// and another feature 1 and 2, an empty vector ends as 1, 2, 3.
bool FeatureMgr::GetModuleIDByActiveFeatures(std::vector<std::string> &features,
                                             std::vector<uint32_t> &ids) {
    features.push_back("CORE");
    features.push_back("TEST");
    for (const std::string &name : features) {
        auto it = m_featureSetMap.find(name);
        if (it == m_featureSetMap.end())
            continue;
        for (uint32_t id : it->second)
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return true;
}

bool FeatureMgr::GetModuleInfoByModuleID(uint32_t id, VESKModuleInfo_t &info) {
    auto it = m_moduleInfoMap.find(id);
    if (it == m_moduleInfoMap.end())
        return false;
    info = *it->second;
    return true;
}

// Appends copies without clearing the list; later argument changes do not reach them.
bool FeatureMgr::GetModuleInfoList(std::vector<VESKModuleInfo_t> &list) {
    for (const auto &entry : m_moduleInfoMap)
        list.push_back(*entry.second);
    return true;
}

void FeatureMgr::Dump() {
    DumpFeatureSetMap();
    DumpModuleInfoMap();
}

void FeatureMgr::DumpFeatureSetMap() {
    VESK_LOG(7, ">>> %s(), m_featureSetMap.size()=%lu", __func__,
             (unsigned long)m_featureSetMap.size());
    for (const auto &feat : m_featureSetMap) {
        VESK_LOG(7, "  Feature %s contains modules:", feat.first.c_str());
        for (uint32_t id : feat.second)
            VESK_LOG(7, "    Module ID: 0x%08x", id);
    }
    VESK_LOG(7, "<<< %s()", __func__);
}

void FeatureMgr::DumpModuleInfoMap() {
    VESK_LOG(7, ">>> %s(), m_ModuleInfoMap.size()=%lu", __func__,
             (unsigned long)m_moduleInfoMap.size());
    for (const auto &entry : m_moduleInfoMap)
        VESK_LOG(7, "  Module ID=0x%08x, Name=%s, Args=%s", entry.first, entry.second->path.c_str(),
                 entry.second->args.c_str());
    VESK_LOG(7, "<<< %s()", __func__);
}

void FeatureMgr::ClearFeatureSetMap() {
    VESK_LOG(7, "m_featureSetMap.size()=%lu", (unsigned long)m_featureSetMap.size());
    for (const auto &feat : m_featureSetMap)
        VESK_LOG(7, "Erasing feature %s", feat.first.c_str());
    m_featureSetMap.clear();
}

void FeatureMgr::ClearModuleInfoMap() {
    VESK_LOG(7, "m_moduleInfoMap.size()=%lu", (unsigned long)m_moduleInfoMap.size());
    for (const auto &entry : m_moduleInfoMap) {
        VESK_LOG(7, "Erasing module info key=0x%08x", entry.first);
        // The map holds raw pointers, so clearing it alone would leak the records.
        delete entry.second;
    }
    m_moduleInfoMap.clear();
}
