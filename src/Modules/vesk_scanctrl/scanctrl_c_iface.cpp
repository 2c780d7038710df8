/*
 * Remembers library versions by soname and writes them into the matching elements of engines.xml.
 * SetScanEngineVersion only fills the shared map, while WriteEngineVersions adds the TallyUtil
 * version, loads the file, updates the elements directly below the root and saves the result. A
 * version must therefore be set before the write that is to carry it.
 */
#include "scanctrl_c_iface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <tinyxml2.h>

#include "TallyUtil.h"
#include "vesk_log.h"

namespace {

const char kEnginesFile[] = "engines.xml";

// Process-wide; callers hold the scan-control mutex.
std::map<std::string, std::string> &version_map() {
    static std::map<std::string, std::string> versions;
    return versions;
}

// Writes the document beside the file and renames it over, so that a failed
// save leaves the old file whole.
bool save_atomically(tinyxml2::XMLDocument &doc, const char *path) {
    // The temporary file shares the target's directory because rename cannot cross filesystems.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0)
        return false;
    // mkstemp creates the file for its owner alone; without this, other users could not read the
    // renamed file.
    fchmod(fd, 0644);
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    bool ok = doc.SaveFile(fp, false) == tinyxml2::XML_SUCCESS;
    // Each call stands before ok so that it still runs after an earlier failure; fclose must run
    // to release the descriptor.
    ok = fflush(fp) == 0 && ok;
    ok = fsync(fileno(fp)) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace

const char *SetScanEngineVersion(const char *version) {
    if (version != nullptr)
        version_map()["libombra.so"] = version;
    return version;
}

int WriteEngineVersions(const char *version) {
    (void)version;
    std::string tally;
    // When the query fails, the map keeps the version from an earlier call, if there is one.
    if (TallyUtil::GetInstance()->GetVersion(tally))
        version_map()["libpelto.so"] = tally;

    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLError rc = doc.LoadFile(kEnginesFile);
    if (rc != tinyxml2::XML_SUCCESS) {
        VESK_LOG(3, "Parse engines.xml failed, rc=%d", (int)rc);
        return -1;
    }
    tinyxml2::XMLElement *root = doc.FirstChildElement();
    if (root == nullptr || strcmp(root->Name(), "Engines") != 0) {
        VESK_LOG(3, "Invalid root element");
        return -1;
    }
    const auto &versions = version_map();
    for (tinyxml2::XMLElement *e = root->FirstChildElement(); e != nullptr;
         e = e->NextSiblingElement()) {
        for (const tinyxml2::XMLAttribute *a = e->FirstAttribute(); a != nullptr; a = a->Next()) {
            if (strcmp(a->Name(), "soname") != 0)
                continue;
            auto it = versions.find(a->Value());
            // With "libombra.so" mapped to "1.2", the element with that soname gets version="1.2";
            // an element with an unknown soname stays as it was.
            if (it != versions.end()) {
                e->SetAttribute("version", it->second.c_str());
                break;
            }
        }
    }
    if (!save_atomically(doc, kEnginesFile)) {
        VESK_LOG(3, "Save engines.xml failed");
        return -1;
    }
    return 0;
}
