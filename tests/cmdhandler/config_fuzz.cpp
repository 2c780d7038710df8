// libFuzzer target: arbitrary bytes as the body of request 1 and of
// request 2, parsed by the object model and, where the parse succeeds,
// converted into the framework's records (the global conversion also builds
// and writes the bulwark lists, in a folder of the run's own). Nothing is
// sent or stored.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "am_config_convert.h"
#include "vesk_event.h"

using namespace KvaPluginAm;

namespace {

const std::string &ListDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/cmdhandler-config-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        return std::string(tmpl);
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = init_vesk_ctx() != nullptr;
    if (!ready)
        abort();
    const char *text = reinterpret_cast<const char *>(data);
    {
        CAmGlobalConfig cfg;
        if (cfg.FromXML(text, size) == 0) {
            int changed = 0;
            vesk_event_free_global_config(convert_global_config(cfg, 1, &changed, ListDir()));
            std::string printed;
            cfg.PrintTo(printed, 0, false);
        }
    }
    {
        CAmVmConfig vm;
        if (vm.FromXML(text, size) == 0) {
            vesk_event_free_vm_config(convert_vm_config("vm-fuzz", vm, 1));
            for (size_t i = 0; i < vm.m_amConfigs.Count(); ++i)
                (void)normalise_am_config(vm.m_amConfigs.At(i));
        }
    }
    return 0;
}
