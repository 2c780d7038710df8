// The module manager's test fixture: a temporary install root whose library
// folder is the built probes, a random content key and the event context.
#ifndef VESK_TESTS_COMMON_MODULE_FIXTURE_H
#define VESK_TESTS_COMMON_MODULE_FIXTURE_H

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <string>

#include "content_mgr.h"
#include "feature_mgr.h"
#include "module_mgr.h"
#include "test_support.h"
#include "vesk_event.h"
#include "vesk_prefix.h"

// Points the process's shared managers at a temporary install root and gives tests short helpers
// to drive them. SetUp sets the root, the content key and the event context; a test then calls
// Describe, which writes a feature mapping, encrypts it with that key and has the manager read it
// back. Events go in through SendSync. TearDown releases the modules while m_dir still exists,
// because fixture members are destroyed after it runs.
class ModuleMgrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string root = m_dir.Path();
        ASSERT_EQ(g_mkdir_with_parents((root + "/opt/kv_agent").c_str(), 0755), 0);
        ASSERT_EQ(symlink(PROBE_DIR, (root + "/opt/kv_agent/lib").c_str()), 0);
        // Must come before GetLibDir, which has to answer for this root.
        ASSERT_EQ(vesk_prefix_set_install_root(root.c_str()), 0);
        m_lib = VESKPrefix::GetInstance()->GetLibDir();
        unsigned char key[ContentMgr::KEY_SIZE], iv[ContentMgr::IV_SIZE];
        ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
        ASSERT_EQ(RAND_bytes(iv, sizeof iv), 1);
        ContentMgr::GetInstance()->SetContentKey(key, iv);
        ASSERT_NE(init_vesk_ctx(), nullptr);
        FeatureMgr::GetInstance()->Init(1, false);
    }
    void TearDown() override { Mm()->ReleaseAllModules(); }

    static ModuleMgr *Mm() { return ModuleMgr::GetInstance(); }

    // Loads a mapping with the given module elements under CORE, and more
    // under AV, then makes the manager's instances.
    void Describe(const std::string &core, const std::string &av = "") {
        std::string xml = "<m><p platform=\"1\"><f name=\"CORE\">" + core + "</f><f name=\"AV\">" +
                          av + "</f></p></m>";
        WriteText("plain.xml", xml);
        ASSERT_TRUE(ContentMgr::GetInstance()->EncryptFile("plain.xml", FeatureMgr::FeatureCfg));
        ASSERT_TRUE(FeatureMgr::GetInstance()->LoadFeatureSetMappingFile());
        ASSERT_TRUE(Mm()->Init());
    }

    // The strings enter the XML unescaped, so they must not hold quotes, ampersands or angle
    // brackets.
    static std::string Module(const char *name, const char *id, const std::string &args = "") {
        return std::string("<x name=\"") + name + "\" id=\"" + id + "\"" +
               (args.empty() ? "" : " args=\"" + args + "\"") + "/>";
    }

    static int SendSync(uint32_t dst, uint32_t type, int32_t *answer = nullptr) {
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = dst;
        ev->src_id = 0x100400;
        ev->type = type;
        send_vesk_event_sync(ev);
        // The answer has to be read before the release below, which may end the event's life.
        int got = ev->result != nullptr && ev->result_size == 4;
        if (got && answer != nullptr)
            *answer = *(int32_t *)ev->result;
        vesk_event_release(ev);
        return got;
    }

    TempDir m_dir;
    // Tests append file names directly, so it must end in a separator.
    std::string m_lib;
};

#endif
