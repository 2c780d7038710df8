// What the quarantine tests share: a working folder "work" inside a fresh
// temporary folder, so that "../guests" belongs to the test alone; the
// store's limits, counters, seams and the stand-ins reset around each test;
// files to quarantine and a look at what the store holds.
#ifndef VESK_TESTS_SCANCTRL_QUARANTINE_FIXTURE_H
#define VESK_TESTS_SCANCTRL_QUARANTINE_FIXTURE_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CatalogUtil.h"
#include "amscan_ioplugin.h"
#include "quarantine.h"
#include "siftstore.h"
#include "test_support.h"
#include "vesk_scan_result.h"
#include "zr_standin.h"

namespace qt {

inline std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline void Spit(const std::string &path, const std::string &data, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

// Names in a folder, sorted; none when it is missing.
inline std::vector<std::string> List(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string ItemsDir(const std::string &uuid = QTN_LOCAL_UUID) {
    return std::string(QTN_GUESTS_DIR "/") + uuid + "/" QTN_ITEMS_DIR;
}

inline std::string Content(size_t n, unsigned seed = 1) {
    std::mt19937 r(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(r());
    return s;
}

// The content a ".qtn" decodes to, through the engine's own restore.
inline std::string Decoded(const std::string &qtn) {
    char dir[] = "/tmp/vesk-qtn-decode-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return "<no folder>";
    std::string out = std::string(dir) + "/f";
    std::string data = ZRRestoreFile(qtn.c_str(), out.c_str()) == 0 ? Slurp(out) : "<undecodable>";
    unlink(out.c_str());
    rmdir(dir);
    return data;
}

struct ResultDeleter {
    void operator()(vesk_scan_result *r) const { vesk_event_free_scan_result(r); }
};
using ResultPtr = std::unique_ptr<vesk_scan_result, ResultDeleter>;

inline ResultPtr NewResult(const std::string &target, const std::string &uuid = QTN_LOCAL_UUID,
                           bool detection = true) {
    ResultPtr r(vesk_event_new_scan_result());
    snprintf(r->vm_uuid, sizeof r->vm_uuid, "%s", uuid.c_str());
    r->target = strdup(target.c_str());
    r->target_size = 0;
    r->scan_id = 0x51;
    r->ombra_detection_level = 2;
    if (detection) {
        auto *v = static_cast<vesk_scan_virus_info *>(calloc(1, sizeof(vesk_scan_virus_info)));
        snprintf(v->name, sizeof v->name, "%s", "Eicar_test_1");
        r->virus_info_head = r->virus_info_tail = v;
        r->nr_virus_info = 1;
    }
    return r;
}

struct PluginDeleter {
    void operator()(vesk_ioplugin *p) const { FreeAmscanIOPlugin(p); }
};
using PluginPtr = std::unique_ptr<vesk_ioplugin, PluginDeleter>;

inline PluginPtr RealPlugin(const std::string &path) {
    return PluginPtr(CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr));
}

inline vesk_global_config Limits(int32_t file_b, int32_t space_mb, bool purge) {
    vesk_global_config c{};
    c.max_quarantined_file_size_b = file_b;
    c.max_quarantined_space_mb = space_mb;
    c.max_guest_quarantined_space_mb = space_mb;
    c.enable_auto_purge_quarantined_folder = purge ? 1 : 0;
    return c;
}

// Brings the store's process-wide state back to its start.
inline void ResetStore() {
    ZRStandin_Reset();
    siftstore_standin_reset();
    siftstore_standin_set_time(0);
    catalog_standin_reset();
    quarantine_set_name_generator(nullptr);
    quarantine_set_step_hook(nullptr);
    vesk_global_config c = Limits(100000, 10, false);
    quarantine_set_config(&c);
    quarantine_reset_status();
    quarantine_reset_status();
}

class QtnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir("work", 0700), 0);
        ASSERT_EQ(mkdir("data", 0755), 0);
        ASSERT_EQ(chdir("work"), 0);
        ResetStore();
        // A recount over an empty store brings the usage to 0.
        ASSERT_EQ(mkdir(QTN_GUESTS_DIR, 0700), 0);
        quarantine_check_usage(nullptr);
        ASSERT_EQ(rmdir(QTN_GUESTS_DIR), 0);
        ASSERT_EQ(quarantine_get_info().usage_kb, 0u);
    }
    void TearDown() override {
        ResetStore();
        ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    }

    // A file to quarantine under the test's "data" folder (absolute path).
    std::string Source(const std::string &name, const std::string &content, mode_t mode = 0640) {
        std::string path = m_dir.File("data/" + name);
        Spit(path, content, mode);
        return path;
    }

    // The one item of a machine: its id ("" when there is none or more).
    static std::string OnlyItem(const std::string &uuid = QTN_LOCAL_UUID) {
        std::vector<std::string> names = List(ItemsDir(uuid));
        if (names.size() != 1 || names[0].size() < 5 ||
            names[0].compare(names[0].size() - 4, 4, ".qtn") != 0)
            return "";
        return names[0].substr(0, names[0].size() - 4);
    }

    TempDir m_dir;
};

} // namespace qt

#endif
