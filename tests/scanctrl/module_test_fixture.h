// The real libvesk_scanctrl.so loaded by the module manager in process,
// beside the dispatcher stand-in and the real-time-scan probe, in a
// temporary install root whose working folder holds the bundled patterns.
// The test opens the library first (the manager's dlopen then shares that
// load) to reach the module's settings and seams before init runs.
#ifndef VESK_TESTS_SCANCTRL_MODULE_TEST_FIXTURE_H
#define VESK_TESTS_SCANCTRL_MODULE_TEST_FIXTURE_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "scanctrl_module.h"
#include "vesk_am_config.h"
#include "vesk_log.h"

// The captured lines, one per message.
inline std::vector<std::string> LogLines(const LogCapture &log) {
    std::vector<std::string> out;
    std::string all = log.All();
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        out.push_back(all.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

class ScanctrlModuleTest : public ModuleMgrTest {
  protected:
    void SetUp() override {
        ModuleMgrTest::SetUp();
        m_saved_mask = vesk_log_mask;
        vesk_log_mask = 0xff;
        m_so = m_lib + "/libvesk_scanctrl.so";
        m_handle = dlopen(m_so.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
        Bind();
        // No cloud module unless a test asks for it: the name leads nowhere.
        m_set_tessel_lib((m_dir.Path() + "/no-such-dir/libvesk_tessel.so").c_str());
    }

    void TearDown() override {
        if (m_started)
            Mm()->StopAllModules();
        Mm()->ReleaseAllModules();
        if (m_handle != nullptr)
            dlclose(m_handle);
        vesk_log_mask = m_saved_mask;
    }

    void Bind() {
        m_set_period = Sym<void (*)(uint32_t)>("sctrl_set_scheduler_period_ms");
        m_set_passes = Sym<void (*)(int)>("sctrl_set_stop_passes");
        m_get_state = Sym<void (*)(sctrl_module_state *)>("sctrl_module_get_state");
        m_context = Sym<sctrl_manager *(*)(void)>("sctrl_module_context");
        m_hold = Sym<int (*)(int, int)>("sctrl_module_hold");
        m_set_tessel_lib = Sym<void (*)(const char *)>("_Z29sctrl_tessel_set_library_namePKc");
    }

    template <typename F> F Sym(const char *name) {
        void *p = dlsym(m_handle, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }

    // The bundled patterns in the working folder, where the engine looks.
    static void CopyPatterns() { ASSERT_TRUE(CopyPatternFiles(VESK_PATTERN_DIR, ".")); }

    // Loads and starts the dispatcher, the real-time-scan probe and scan
    // control with args.
    void Start(const std::string &args = "", const std::string &more = "") {
        Describe(Module("libvesk_dispatcher.so", "0x119000", "role=dispatcher") +
                 Module("libprobe_rtscan.so", "0x319000") +
                 Module("libvesk_scanctrl.so", "0x47d000", args) + more);
        ASSERT_TRUE(Mm()->InitAllModules());
        ASSERT_TRUE(Mm()->StartAllModules());
        m_started = true;
        ASSERT_NE(m_context(), nullptr);
    }

    void Stop() {
        Mm()->StopAllModules();
        m_started = false;
    }

    // A synchronous event to scan control through the module manager: the
    // receive operation's return code. The event takes data over.
    static int Send(uint32_t type, void *data = nullptr, vesk_free_func data_free = nullptr) {
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = 0x47d000;
        ev->src_id = 0x119000;
        ev->type = type;
        ev->data = data;
        ev->data_free = data_free;
        ev->sync = 1;
        void *result = nullptr;
        uint64_t size = 0;
        int rc = Mm()->HandleEvent(ev, &result, &size);
        free(result);
        vesk_event_release(ev);
        return rc;
    }

    static vesk_global_config *NewGlobal() {
        vesk_global_config *g = vesk_event_new_global_config(0);
        EXPECT_NE(g, nullptr);
        return g;
    }

    static int SendGlobal(vesk_global_config *g) {
        return Send(0x11900d, g, reinterpret_cast<vesk_free_func>(vesk_event_free_global_config));
    }

    // A machine with n default scan configurations and every index -1.
    static vesk_vm_config *NewVm(const char *uuid, int n) {
        vesk_vm_config *vm = vesk_event_new_vm_config(uuid, n);
        EXPECT_NE(vm, nullptr);
        for (int i = 0; i < n; ++i) {
            vm->am_config[i] = vesk_event_new_am_config();
            vm->am_config[i]->config_id = i + 1;
        }
        return vm;
    }

    static int SendVm(vesk_vm_config *vm) {
        return Send(0x11900e, vm, reinterpret_cast<vesk_free_func>(vesk_event_free_vm_config));
    }

    // A first global configuration, which makes the first engine object.
    void Configure() {
        ASSERT_EQ(SendGlobal(NewGlobal()), 0);
        ASSERT_LT(m_context()->current_index, 8);
    }

    int WorkingObjects() { return m_context()->working_objs; }
    sctrl_obj *Current() {
        sctrl_manager *sm = m_context();
        return sm->current_index < 8 ? sm->objs[sm->current_index] : nullptr;
    }

    sctrl_module_state State() {
        sctrl_module_state s{};
        m_get_state(&s);
        return s;
    }

    // The real-time-scan probe's received event types, in order.
    static std::vector<std::string> RtscanReceived() {
        std::vector<std::string> out;
        std::string text = ReadText("probe-00319000.trace");
        size_t pos = 0;
        while ((pos = text.find("receive type=", pos)) != std::string::npos) {
            out.push_back(text.substr(pos + 13, 10));
            pos += 13;
        }
        return out;
    }

    static int Count(const std::vector<std::string> &v, const std::string &what) {
        return (int)std::count(v.begin(), v.end(), what);
    }

    LogCapture m_log;
    std::string m_so;
    void *m_handle = nullptr;
    bool m_started = false;
    int m_saved_mask = 31;
    void (*m_set_period)(uint32_t) = nullptr;
    void (*m_set_passes)(int) = nullptr;
    void (*m_get_state)(sctrl_module_state *) = nullptr;
    sctrl_manager *(*m_context)(void) = nullptr;
    int (*m_hold)(int, int) = nullptr;
    void (*m_set_tessel_lib)(const char *) = nullptr;
};

#endif
