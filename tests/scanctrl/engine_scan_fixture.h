// Engine scans of real files for the scan-callback and action tests: a
// working folder with the bundled patterns and "./scorra/tmp", the engine
// manager, configuration engines made from a tweaked configuration, scan
// results set up as the scan pipeline sets them, and the signature bytes of
// the bundled entries by name.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../common/test_support.h"
#include "am_engine_manager.h"
#include "am_engine_scan.h"
#include "sctrl_args.h"
#include "sctrl_hash.h"
#include "vesk_am_config.h"
#include "vesk_scan_result.h"
#include "zr_standin.h"

namespace scantest {

inline std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteAll(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// The bytes of a bundled "sig" entry (no wildcards), read from its pattern file.
inline std::string Signature(const std::string &name) {
    std::istringstream in(ReadAll(std::string(VESK_PATTERN_DIR) + "/mxr$vpn.345"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string kind, n, level, s1, s2, flags, hex;
        f >> kind >> n >> level >> s1 >> s2 >> flags >> hex;
        if (kind != "sig" || n != name)
            continue;
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    }
    ADD_FAILURE() << "no bundled entry " << name;
    return {};
}

using ResultPtr = std::unique_ptr<vesk_scan_result, void (*)(vesk_scan_result *)>;

class EngineScan : public ::testing::Test {
  protected:
    void SetUp() override {
        ZRStandin_Reset();
        m_live = ZRStandin_LiveHandles();
        // The working folder sits one below the temporary one, so that the
        // quarantine's "../guests" stays inside it too.
        m_work = m_dir.File("work");
        ASSERT_EQ(mkdir(m_work.c_str(), 0755), 0);
        ASSERT_EQ(chdir(m_work.c_str()), 0);
        for (const char *f :
             {"mxr$vpn.345", "qjblack.201", "qjwhite.302", "kwoptn.403", "tessel$oth.345"})
            WriteAll(m_work + "/" + f, ReadAll(std::string(VESK_PATTERN_DIR) + "/" + f));
        ASSERT_EQ(mkdir("scorra", 0755), 0);
        ASSERT_EQ(mkdir("scorra/tmp", 0755), 0);
        m_manager = am_engine_manager_new(0, nullptr);
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override {
        am_engine_manager_delete(m_manager);
        for (scanctrl_am_config_info_t *i : m_infos)
            am_config_info_delete(i);
        sctrl_virus_info_count = 2147483647;
        sctrl_object_info_count = 2147483647;
        ZRStandin_Reset();
        EXPECT_EQ(ZRStandin_LiveHandles(), m_live) << "a handle left behind";
    }

    // A configuration engine of the default configuration, archives opened
    // whatever their members' extensions, changed by tweak first.
    scanctrl_am_engine_t *Engine(const std::function<void(vesk_am_config *)> &tweak = {}) {
        vesk_am_config *c = vesk_event_new_am_config();
        c->list_flags = 0;
        if (tweak)
            tweak(c);
        scanctrl_am_config_info_t *info = am_config_info_new(c);
        m_infos.push_back(info);
        scanctrl_am_engine_t *e = am_engine_new(m_manager, info);
        EXPECT_NE(e, nullptr);
        return e;
    }

    // A result as the scan pipeline makes it for target under engine's
    // configuration.
    ResultPtr Result(const std::string &target, scanctrl_am_engine_t *engine, uint32_t option = 0) {
        ResultPtr r(vesk_event_new_scan_result(), vesk_event_free_scan_result);
        const vesk_am_config *c = engine->config_info->config;
        r->target = strdup(target.c_str());
        strcpy(r->vm_uuid, "0000-0000-0000");
        r->option = option | 1;
        r->aggressiveness_level = -100;
        r->detection_word = 2;
        r->prevention_level = 1;
        r->active_action_enable = static_cast<uint8_t>(c->active_action_enable);
        r->act_1st = static_cast<uint8_t>(c->action_1st);
        r->act_2nd = static_cast<uint8_t>(c->action_2nd);
        r->action_other = static_cast<uint8_t>(c->action_other);
        r->action_generic = static_cast<uint8_t>(c->action_generic);
        memcpy(r->action_table, &c->action_table, sizeof r->action_table);
        memcpy(r->ombra_action_table, &c->ombra_action_table, sizeof r->ombra_action_table);
        r->soSubmissionEnabled = c->soSubmissionEnabled;
        SctrlHashSetConfig(c, &r->hash_config);
        struct stat st {};
        if (stat(target.c_str(), &st) == 0)
            r->target_size = static_cast<uint64_t>(st.st_size);
        return r;
    }

    std::string Put(const std::string &name, const std::string &data) {
        std::string p = m_work + "/" + name;
        WriteAll(p, data);
        return p;
    }

    // Names of the detection records, and their (result code, malware type).
    static std::vector<std::string> Names(const vesk_scan_result *r) {
        std::vector<std::string> v;
        for (const vesk_scan_virus_info *i = r->virus_info_head; i != nullptr; i = i->next)
            v.push_back(i->name);
        return v;
    }

    TempDir m_dir;
    std::string m_work;
    am_eng_info *m_manager = nullptr;
    std::vector<scanctrl_am_config_info_t *> m_infos;
    int m_live = 0;
};

} // namespace scantest
