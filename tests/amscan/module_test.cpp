// The real-time scan module end to end: libvesk_amscan.so loaded by the
// module manager beside the real dispatcher, the hook and real-time-scan
// stand-ins and a scan control that answers (the probe at 0x47d000), with
// real files.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <glib.h>
#include <string.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EventDispatch.h"
#include "amscan_ioplugin.h"
#include "module_fixture.h"
#include "records_log_capture.h"
#include "vesk_am_config.h"
#include "vesk_ids.h"
#include "vesk_module.h"
#include "vesk_object_event.h"
#include "vesk_time.h"
#include "vesk_tunables.h"

namespace {

constexpr uint32_t kAmscan = VESK_MODULE_AMSCAN;

// Stands in as data_free for payloads that the caller keeps on its own stack, so releasing the
// event leaves them alone.
void NoFree(void *) {}

// SetUp puts it back to 0, so a test reads only the frees that happened since it began.
std::atomic<int> g_plugins_freed{0};
// Takes the place of a plug-in's own Free. It still calls FreeAmscanIOPlugin after counting, so a
// counted plug-in is really released.
void CountingPluginFree(vesk_ioplugin *p) {
    g_plugins_freed++;
    FreeAmscanIOPlugin(p);
}

// Counts matches that do not overlap, since the search resumes behind each hit: "ababa" holds
// "aba" once. part must not be empty, because at would then stay where it is and the loop would
// not end.
size_t Count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        n++;
    return n;
}

// Puts a line break after each captured line, so Count can search the whole log while a match
// without a line break cannot run from one line into the next.
std::string Joined(const MaskedLogCapture &log) {
    std::string all;
    for (const std::string &line : log.lines())
        all += line + "\n";
    return all;
}

// The name is relative to the working directory; id 0x47d000 reads "probe-0047d000.trace". A trace
// that does not exist yet gives an empty text, which the counters below turn into 0 rather than an
// error.
std::string TraceOf(uint32_t id) {
    char name[64];
    snprintf(name, sizeof name, "probe-%08x.trace", id);
    return g_file_test(name, G_FILE_TEST_EXISTS) ? ReadText(name) : std::string();
}

class AmscanModuleTest : public ModuleMgrTest {
  protected:
    // Starts as the agent: platform 1 and not the appliance. The old globals are saved before they
    // are overwritten. A test that needs another platform sets the globals itself, after this and
    // before Load.
    void SetUp() override {
        ModuleMgrTest::SetUp();
        saved_kvva_ = vesk_running_on_kvva;
        saved_platform_ = vesk_running_platform;
        vesk_running_on_kvva = 0;
        vesk_running_platform = 1;
        g_plugins_freed = 0;
        for (int i = 0; i < 3; i++)
            WriteText("f" + std::to_string(i) + ".txt", "clean file " + std::to_string(i) + "\n");
    }
    // The globals go back only after the base has torn down, so whatever it shuts down still sees
    // the platform values the test ran with.
    void TearDown() override {
        ModuleMgrTest::TearDown();
        vesk_running_on_kvva = saved_kvva_;
        vesk_running_platform = saved_platform_;
    }

    void Load(const std::string &args = "", const std::string &verdict = "1",
              const std::string &rtscan = "libvesk_rtscan_standin.so",
              const std::string &rtscan_args = "") {
        Describe(Module("libvesk_dispatcher.so", "0x119000") +
                 Module("libprobe_scanctrl.so", "0x47d000", "verdict=" + verdict) +
                 Module("libvesk_hook_standin.so", "0x332000") +
                 Module(rtscan.c_str(), "0x319000", rtscan_args) +
                 Module("libvesk_amscan.so", "0x500400", args));
        ASSERT_TRUE(Mm()->InitAllModules());
        ASSERT_TRUE(Mm()->StartAllModules());
    }

    std::string File(int i) { return m_dir.Path() + "/f" + std::to_string(i) + ".txt"; }

    // Sends one event to the module synchronously. data is only borrowed, so it may live on the
    // caller's stack. With keep set, the result block passes to the caller, who must free it with
    // EventDispatchResultFree.
    static int SendTo(uint32_t type, void *data, uint64_t size,
                      EventDispatchResult **keep = nullptr, uint32_t result_type = 0) {
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = kAmscan;
        ev->src_id = 0x100400;
        ev->type = type;
        ev->data = data;
        ev->data_size = size;
        ev->data_free = NoFree;
        if (result_type != 0) {
            ev->result = EventDispatchResultCreate(result_type);
            ev->result_size = sizeof(EventDispatchResult);
            ev->result_free = EventDispatchResultFree;
        }
        send_vesk_event_sync(ev);
        // Stays -1 when the event has no result or one of another type; a metrics request
        // therefore returns -1 even when it succeeded.
        int status = -1;
        if (EventDispatchResult *r =
                EventDispatchResultOf(ev, VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION))
            status = (int)r->status;
        // Clearing ev->result takes the block away from the event. Without that the release below
        // would free what the caller has just been given.
        if (keep != nullptr) {
            *keep = static_cast<EventDispatchResult *>(ev->result);
            ev->result = nullptr;
        }
        vesk_event_release(ev);
        return status;
    }

    // Fields not set here are zero. g can be a local because SendTo returns only after the
    // synchronous send and does not free the payload. As the cache test shows, each such
    // configuration also empties the cache, so a call between two accesses changes the scan count.
    static void Global(bool am, int32_t deferred = 0, int32_t cpu = 1) {
        vesk_global_config g = {};
        g.features = am ? VESK_FEATURE_AM : 0;
        g.write_deferred_scan = deferred;
        g.cpu_usage_level = cpu;
        SendTo(VESK_EVENT_DISPATCHER_GLOBAL_CONFIG, &g, sizeof g);
    }

    // Gives all hours of the week the same index, so the result does not depend on when the test
    // runs. The tests use 0 for an hour with real-time scanning and -1 for one without.
    static void Vm(int32_t hour_index = 0) {
        vesk_vm_config vm = {};
        for (auto &idx : vm.am_assignment.rts_idx)
            idx = (int8_t)hour_index;
        SendTo(VESK_EVENT_DISPATCHER_VM_CONFIG, &vm, sizeof vm);
    }

    // The defaults describe an ordinary real-time access, so a test sets the path and just the
    // field it is about. counting_plugin swaps in CountingPluginFree to make the release of the
    // plug-in visible in g_plugins_freed.
    struct FileEventFields {
        std::string path;
        std::string image = "/usr/bin/cat";
        uint32_t ext_flags = 0;
        uint8_t volume_type = 0;
        uint16_t profile = VESK_PROFILE_REALTIME;
        bool counting_plugin = false;
    };

    // A file event as the agent's hook sends it; the status answered.
    static int FileEvent(uint32_t type, const FileEventFields &s) {
        // Size and modification time come from the real file, because the cache test relies on a
        // touched file being seen as changed. The path must therefore exist.
        struct stat st;
        EXPECT_EQ(stat(s.path.c_str(), &st), 0) << s.path;
        vesk_file_common_t *fe = VESKFileCommonAlloc();
        fe->common.version = VESK_OBJECT_COMMON_VERSION;
        fe->common.ext_flags = s.ext_flags;
        fe->common.ioplugin =
            CreateAmscanIOPlugin(s.path.c_str(), s.image.c_str(), 1, 0, -1, nullptr);
        if (s.counting_plugin)
            fe->common.ioplugin->Free = CountingPluginFree;
        vesk_scan_request *r = fe->scan_request;
        r->profile_type = s.profile;
        // The request gets its own copies of the texts, since s belongs to the caller.
        r->path = strdup(s.path.c_str());
        r->real_path = strdup(s.path.c_str());
        r->size = (uint64_t)st.st_size;
        VESKTimeStatToNs(&st, nullptr, &r->mtime_ns, nullptr);
        r->volume_type = s.volume_type;
        r->process_image_path = strdup(s.image.c_str());
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = kAmscan;
        ev->type = type;
        ev->data = fe;
        ev->data_size = sizeof *fe;
        // From here the event owns fe, and with it the plug-in. The lambda captures nothing, which
        // is what lets it convert to a plain function pointer.
        ev->data_free = [](void *p) { VESKFileCommonFree(static_cast<vesk_file_common_t *>(p)); };
        ev->result = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
        ev->result_size = sizeof(EventDispatchResult);
        ev->result_free = EventDispatchResultFree;
        send_vesk_event_sync(ev);
        // Read before the release, which may free the result block through result_free.
        int status = (int)static_cast<EventDispatchResult *>(ev->result)->status;
        vesk_event_release(ev);
        return status;
    }

    static int FileEvent(uint32_t type, const std::string &path) {
        FileEventFields s;
        s.path = path;
        return FileEvent(type, s);
    }

    // Counts from the start of the trace and never goes back, so tests compare against a running
    // total or take the difference to an earlier reading.
    static size_t Scans() { return Count(TraceOf(VESK_MODULE_SCANENGINE), " scan path="); }
    static size_t Purges() { return Count(TraceOf(VESK_MODULE_HOOK), " purge count="); }

    // Polls up to 5000 times with a sleep of 1000 microseconds between, so it gives up after a
    // little over five seconds at the earliest. The check after the loop covers the last sleep.
    // done may run many times, so side effects in it are repeated.
    static bool WaitFor(const std::function<bool()> &done) {
        for (int i = 0; i < 5000; i++) {
            if (done())
                return true;
            g_usleep(1000);
        }
        return done();
    }

    int saved_kvva_ = 0;
    int saved_platform_ = 1;
};

TEST_F(AmscanModuleTest, EventTable) {
    Load();
    vesk_module_ops *ops = nullptr;
    {
        // RTLD_NOLOAD succeeds only if the library is already in the process, so this reaches the
        // copy Load brought in. dlclose gives back just the reference taken here; ops stays usable
        // because the module manager still holds the library.
        void *h = dlopen((m_lib + "libvesk_amscan.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(h, nullptr);
        auto get = reinterpret_cast<vesk_get_operations_fn>(dlsym(h, VESK_MODULE_ENTRY));
        ASSERT_NE(get, nullptr);
        ops = get();
        dlclose(h);
    }
    // Walks the table as an array of pointers to catch an empty slot. This works only while
    // vesk_module_ops consists of nothing but pointers.
    void *const *slots = reinterpret_cast<void *const *>(ops);
    for (size_t i = 0; i < sizeof(vesk_module_ops) / sizeof(void *); i++)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    EXPECT_EQ(ops->module_id(), kAmscan);

    // A second instance beside the one the manager runs, made without argument text. Calling
    // receive_event on it directly shows the return values that sending through the dispatcher
    // would hide.
    void *ctx = ops->init(nullptr);
    ASSERT_NE(ctx, nullptr);
    {
        MaskedLogCapture log(1 << 3);
        EXPECT_EQ(ops->receive_event(ctx, nullptr, nullptr, nullptr), -1);
        EXPECT_TRUE(log.contains("[AMSCAN] Receive null event"));
    }
    struct Case {
        uint32_t type;
        bool unsupported;
    };
    // None of these events has a payload or a result block. Each is still answered with 0, and
    // only the unknown type is logged as unsupported.
    const Case cases[] = {
        {0x12345678, true},
        {VESK_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK, false},
        {VESK_EVENT_DISPATCHER_RT_FILE_101, false},
        {0x500401, false},
    };
    for (const Case &c : cases) {
        MaskedLogCapture log(0xff);
        vesk_event *ev = vesk_event_alloc(0);
        ev->type = c.type;
        EXPECT_EQ(ops->receive_event(ctx, ev, nullptr, nullptr), 0) << std::hex << c.type;
        EXPECT_EQ(log.contains("[AMSCAN] Unsupported event type"), c.unsupported)
            << std::hex << c.type;
        EXPECT_EQ(ev->result, nullptr);
        vesk_event_release(ev);
    }
    // Neither the payload-free events nor the null event may have reached scan control or the
    // hook.
    EXPECT_EQ(Scans(), 0u);
    EXPECT_EQ(Purges(), 0u);
    ops->destroy(ctx);
    // Destroying no instance has to be harmless.
    ops->destroy(nullptr);
}

TEST_F(AmscanModuleTest, Arguments) {
    Load();
    void *h = dlopen((m_lib + "libvesk_amscan.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    vesk_module_ops *ops = reinterpret_cast<vesk_get_operations_fn>(dlsym(h, VESK_MODULE_ENTRY))();
    dlclose(h);
    // A row gives the argument text, the log lines init must write for it and the lines that must
    // not appear.
    struct Case {
        const char *why;
        std::string args;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    // "containerImg=" has 13 characters, so with 500 more the text is 513 long. The cut at 511
    // falls inside the padding and the queue size behind it is lost, which leaves the default of
    // 16384.
    const std::string pad(500, 'x');
    // Two rows need a trace. In the second, "broken" has no equals sign: the 3 workers before it
    // are kept, while the queue size after it is not read. In the fifth, -1 is read as an unsigned
    // 64-bit number, 18446744073709551615, and then limited to 64.
    const Case cases[] = {
        {"defaults",
         "",
         {"deferred_scan_enable=-1", "deferred_scan_workers=1", "deferred_scan_queue_size=16384",
          "_deferred_scan_pause_interval=150000", "_deferred_scan_rest_interval=10000",
          "isContainerCheckEnabled=1", "containerImg=", "containerStorage="},
         {}},
        {"a pair without = stops the parse",
         "deferred_scan_workers=3,broken,deferred_scan_queue_size=5",
         {"deferred_scan_workers=3", "deferred_scan_queue_size=16384"},
         {}},
        {"the text is cut at 511 characters",
         "containerImg=" + pad + ",deferred_scan_queue_size=9",
         {"deferred_scan_queue_size=16384"},
         {"deferred_scan_queue_size=9"}},
        {"the last container texts win",
         "containerImg=/a,containerImg=/usr/bin/myengine,containerStorage=/srv/store/",
         {"containerImg=/usr/bin/myengine", "containerStorage=/srv/store/"},
         {}},
        {"a worker count of -1 is capped",
         "deferred_scan_workers=-1",
         {"deferred_scan_workers=64", "[AMSCAN] deferred_scan_workers=18446744073709551615"},
         {}},
        {"0 workers stay allowed",
         "deferred_scan_workers=0",
         {"deferred_scan_workers=0"},
         {"using 64"}},
        {"unsigned enable reads -1",
         "deferred_scan_enable=-1,isContainerCheckEnabled=0",
         {"deferred_scan_enable=-1", "isContainerCheckEnabled=0"},
         {}},
    };
    for (const Case &c : cases) {
        // A fresh capture for each row, so a line logged for an earlier row cannot satisfy this
        // one.
        MaskedLogCapture log((1 << 4) | (1 << 5));
        void *ctx = ops->init(c.args.c_str());
        ASSERT_NE(ctx, nullptr);
        for (const std::string &line : c.lines)
            EXPECT_TRUE(log.contains(line)) << c.why << ": " << line;
        for (const std::string &line : c.absent)
            EXPECT_FALSE(log.contains(line)) << c.why << ": " << line;
        ops->destroy(ctx);
    }
}

// A file is excluded only if several conditions hold together: the check is on, the process image
// is exactly an engine image, the path begins with a storage prefix and ext_flags lacks 0x100.
// Most rows break one of them.
TEST_F(AmscanModuleTest, ContainerCheck) {
    struct Case {
        const char *why;
        const char *args;
        const char *image;
        const char *dir; // below the test folder
        uint32_t ext_flags;
        bool excluded;
    };
    // The storage prefixes are made to point into the test folder through
    // containerStorage; the built-in ones are checked by their names below.
    const Case cases[] = {
        {"podman below the storage", "", "/usr/bin/podman", "store/", 0, true},
        {"an image that only begins like dockerd", "", "/usr/bin/dockerdX", "store/", 0, false},
        {"the check off", "isContainerCheckEnabled=0", "/usr/bin/podman", "store/", 0, false},
        {"ext_flags 0x100", "", "/usr/bin/podman", "store/", 0x100, false},
        {"a longer name after the prefix still matches", "", "/usr/bin/dockerd", "storeX/", 0,
         true},
        {"outside the storage", "", "/usr/bin/podman", "other/", 0, false},
        {"an added engine image", "containerImg=/opt/eng", "/opt/eng", "store/", 0, true},
    };
    // This instance belongs to the manager and is not the one the rows use, but its Load brings up
    // scan control, whose trace Scans reads.
    Load("containerStorage=" + m_dir.Path() + "/store");
    ASSERT_EQ(Scans(), 0u);
    for (const char *d : {"store", "storeX", "other"}) {
        ASSERT_EQ(mkdir((m_dir.Path() + "/" + d).c_str(), 0755), 0);
        WriteText(std::string(d) + "/layer.bin", "layer\n");
    }
    // Each row runs its own module instance through init's arguments.
    void *h = dlopen((m_lib + "libvesk_amscan.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    vesk_module_ops *ops = reinterpret_cast<vesk_get_operations_fn>(dlsym(h, VESK_MODULE_ENTRY))();
    dlclose(h);
    for (const Case &c : cases) {
        // The comma is added only if the row has arguments of its own, as in
        // "containerImg=/opt/eng,containerStorage=<folder>/store". The storage is given without a
        // closing slash, which is why a path below "storeX" matches it too.
        std::string args = std::string(c.args) + (c.args[0] ? "," : "") +
                           "containerStorage=" + m_dir.Path() + "/store";
        void *ctx = ops->init(args.c_str());
        FileEventFields s;
        s.path = m_dir.Path() + "/" + c.dir + "layer.bin";
        s.image = c.image;
        s.ext_flags = c.ext_flags;
        vesk_file_common_t *fe = VESKFileCommonAlloc();
        fe->common.ext_flags = s.ext_flags;
        fe->common.ioplugin = CreateAmscanIOPlugin(s.path.c_str(), c.image, 1, 0, -1, nullptr);
        fe->scan_request->profile_type = VESK_PROFILE_REALTIME;
        fe->scan_request->path = strdup(s.path.c_str());
        fe->scan_request->process_image_path = strdup(c.image);
        // No dst_id is needed, because the event goes straight to this row's instance and not
        // through the dispatcher.
        vesk_event *ev = vesk_event_alloc(0);
        ev->type = VESK_EVENT_DISPATCHER_RT_FILE_8D;
        ev->data = fe;
        ev->data_free = [](void *p) { VESKFileCommonFree(static_cast<vesk_file_common_t *>(p)); };
        ev->result = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
        ev->result_size = sizeof(EventDispatchResult);
        ev->result_free = EventDispatchResultFree;
        // The trace grows over all rows, so only the difference belongs to this one.
        size_t before = Scans();
        EXPECT_EQ(ops->receive_event(ctx, ev, nullptr, nullptr), 0);
        // An excluded file is answered 2 without asking scan control. For the others, 1 is the
        // default verdict passed by Load.
        EXPECT_EQ(static_cast<EventDispatchResult *>(ev->result)->status, c.excluded ? 2u : 1u)
            << c.why;
        EXPECT_EQ(Scans() - before, c.excluded ? 0u : 1u) << c.why;
        vesk_event_release(ev);
        ops->destroy(ctx);
    }
}

TEST_F(AmscanModuleTest, CacheAnswersAnUnchangedCleanFileAndFlushesPurgeTheKernel) {
    Load();
    Global(true);
    Vm();
    const size_t purges = Purges();
    EXPECT_EQ(purges, 2u); // one for each configuration
    // The first access misses, is scanned and leaves its verdict of 1 behind; the second has the
    // same path, size and modification time and is answered from that.
    EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8D, File(0)), 1);
    EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8D, File(0)), 1);
    EXPECT_EQ(Scans(), 1u) << "the second answer comes from the cache";

    // A new modification time misses.
    struct utimbuf times = {1000000, 1000000};
    // Contents and size stay the same, so the changed time is enough to make the stored answer
    // unusable.
    ASSERT_EQ(utime(File(0).c_str(), &times), 0);
    EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_1C0, File(0)), 1);
    EXPECT_EQ(Scans(), 2u);

    // Each flush forgets the file and purges the kernel's cache once.
    struct Flush {
        const char *why;
        std::function<void()> run;
    };
    const Flush flushes[] = {
        {"pattern update", [] { SendTo(VESK_EVENT_DISPATCHER_PATTERN_UPDATE, nullptr, 0); }},
        {"global configuration", [] { Global(true); }},
        {"machine configuration", [] { Vm(); }},
    };
    size_t scans = Scans(), expected_purges = purges;
    // Each round expects one more purge, one more scan for the first access and none for the
    // second, which shows that the file is cached again. Scans and purges both go from 2 to 5 over
    // the three rounds.
    for (const Flush &f : flushes) {
        f.run();
        EXPECT_EQ(Purges(), ++expected_purges) << f.why;
        EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8D, File(0)), 1) << f.why;
        EXPECT_EQ(Scans(), ++scans) << f.why;
        EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8D, File(0)), 1) << f.why;
        EXPECT_EQ(Scans(), scans) << f.why;
    }

    // A machine configuration without a payload changes nothing.
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = kAmscan;
    ev->type = VESK_EVENT_DISPATCHER_VM_CONFIG;
    // Handed to the manager directly, because the answer of -1 is part of the check. The purge
    // count and the cached file must both survive the rejected configuration.
    EXPECT_EQ(Mm()->HandleEvent(ev, nullptr, nullptr), -1);
    vesk_event_release(ev);
    EXPECT_EQ(Purges(), expected_purges);
    EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8D, File(0)), 1);
    EXPECT_EQ(Scans(), scans);
}

TEST_F(AmscanModuleTest, TheFileAfterTheCapacityEvictsTheLeastRecentlyUsed) {
    Load();
    // Requests without a plug-in: scan control here only answers.
    auto access = [](int i) {
        vesk_file_common_t *fe = VESKFileCommonAlloc();
        fe->scan_request->profile_type = VESK_PROFILE_REALTIME;
        fe->scan_request->path = strdup(("/data/f" + std::to_string(i)).c_str());
        fe->scan_request->size = 10;
        // Size and time are the same for all requests, so only the path tells the entries apart.
        fe->scan_request->mtime_ns = 20;
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = kAmscan;
        ev->type = VESK_EVENT_DISPATCHER_RT_FILE_8D;
        ev->data = fe;
        ev->data_size = sizeof *fe;
        ev->data_free = [](void *p) { VESKFileCommonFree(static_cast<vesk_file_common_t *>(p)); };
        ev->result = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
        ev->result_size = sizeof(EventDispatchResult);
        ev->result_free = EventDispatchResultFree;
        send_vesk_event_sync(ev);
        int status = (int)static_cast<EventDispatchResult *>(ev->result)->status;
        vesk_event_release(ev);
        return status;
    };
    // Fills the cache exactly: 10000 different paths, each missing once. One path fewer and the
    // eviction below would not happen.
    for (int i = 0; i < 10000; i++)
        ASSERT_EQ(access(i), 1);
    ASSERT_EQ(Scans(), 10000u);
    EXPECT_EQ(access(0), 1); // a hit: file 0 becomes the most recently used
    EXPECT_EQ(Scans(), 10000u);
    EXPECT_EQ(access(10000), 1); // the 10001st evicts file 1
    EXPECT_EQ(Scans(), 10001u);
    // File 0 was the oldest entry until the access above refreshed it. Still being a hit proves
    // that eviction goes by last use and not by insertion; file 1 was next in line and has to be
    // scanned again.
    EXPECT_EQ(access(0), 1);
    EXPECT_EQ(Scans(), 10001u);
    EXPECT_EQ(access(1), 1);
    EXPECT_EQ(Scans(), 10002u);
}

// One combination whose answer must not come from the cache. scans is 2 when both accesses reach
// scan control and 0 when the file is never handed to it.
struct NeverCachedCase {
    const char *why;
    const char *verdict;
    uint16_t profile;
    bool appliance;
    uint8_t volume_type;
    int status;
    size_t scans; // of two accesses
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its description
// instead of its raw bytes, so it has to stay in the namespace of the struct.
void PrintTo(const NeverCachedCase &c, std::ostream *os) {
    *os << c.why;
}

class AmscanNeverCachedTest : public AmscanModuleTest,
                              public ::testing::WithParamInterface<NeverCachedCase> {};

TEST_P(AmscanNeverCachedTest, TwoAccessesAreBothScanned) {
    const NeverCachedCase &c = GetParam();
    // Set before Load, so the module comes up as the appliance or the agent from the start.
    vesk_running_on_kvva = c.appliance ? 1 : 0;
    Load("", c.verdict);
    Global(true, 1); // deferred scanning is never on the appliance
    for (int i = 0; i < 2; i++) {
        FileEventFields s;
        s.path = File(1);
        s.profile = c.profile;
        s.volume_type = c.volume_type;
        EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8D, s), c.status);
    }
    EXPECT_EQ(Scans(), c.scans);
    // A deferred event would be answered 2. Status 1, with the scan already counted on return,
    // shows that the answer waited for the scan.
    if (c.appliance) {
        // 0x11908c would be deferred on the agent; here it is scanned.
        EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8C, File(1)), c.status);
        EXPECT_EQ(Scans(), c.scans + 1);
    }
}

// Each case in its own module instance and process.
INSTANTIATE_TEST_SUITE_P(
    Statuses, AmscanNeverCachedTest,
    ::testing::Values(NeverCachedCase{"allow without a verdict", "2", VESK_PROFILE_REALTIME, false,
                                      0, 2, 2},
                      NeverCachedCase{"deny", "3", VESK_PROFILE_REALTIME, false, 0, 3, 2},
                      NeverCachedCase{"a manual scan", "1", VESK_PROFILE_MANUAL, false, 0, 1, 2},
                      NeverCachedCase{"the appliance", "1", VESK_PROFILE_REALTIME, true, 0, 1, 2},
                      NeverCachedCase{"a network directory, never scanned", "3",
                                      VESK_PROFILE_REALTIME, false, 2, 1, 0}));

TEST_F(AmscanModuleTest, DeferredAnswersAtOnceAndScansLater) {
    // Short intervals in place of the defaults of 150000 and 10000, so the worker gets to the
    // queued file quickly.
    Load("_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=0");
    Global(true, 1);
    Vm();
    // Synchronous ids are scanned at once.
    EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8D, File(0)), 1);
    EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_1C0, File(1)), 1);
    EXPECT_EQ(Scans(), 2u);
    // The option 0x00008000 is expected on the deferred scan below, so the two synchronous scans
    // must not carry it.
    std::string trace = TraceOf(VESK_MODULE_SCANENGINE);
    EXPECT_EQ(Count(trace, "option=0x00008000"), 0u);

    // The answer is 2 because no verdict exists yet. The scan follows on a worker, hence the wait
    // before the trace is read.
    EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8C, File(2)), 2);
    ASSERT_TRUE(WaitFor([] { return Scans() == 3u; }));
    trace = TraceOf(VESK_MODULE_SCANENGINE);
    // plugin=1 shows that the deferred scan still has a plug-in, although FileEvent has already
    // released its own reference to the event.
    EXPECT_NE(trace.find("scan path=" + File(2) + " real_path=" + File(2) +
                         " option=0x00008000 plugin=1"),
              std::string::npos)
        << trace;
    // The deferred verdict was cached: the next access is answered 1.
    ASSERT_TRUE(
        WaitFor([this] { return FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8D, File(2)) == 1; }));
    EXPECT_EQ(Scans(), 3u);

    // Switching deferred scanning off makes 0x11908c synchronous again.
    Global(true, 0);
    // The configuration just sent also emptied the cache, so the file cached a moment ago is
    // scanned again and the total becomes 4.
    EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8C, File(2)), 1);
    EXPECT_EQ(Scans(), 4u);
}

// Follows four events into a queue of two: one is queued, one is a duplicate, one fills the queue
// and one is dropped. All four are answered 2, so only the log and the metrics tell them apart.
TEST_F(AmscanModuleTest, DeferredDuplicatesAndReleaseUnscanned) {
    // No workers: events stay queued.
    Load("deferred_scan_workers=0,deferred_scan_queue_size=2");
    Global(true, 1);
    {
        MaskedLogCapture log(0xff);
        EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8C, File(0)), 2);
        EXPECT_TRUE(log.contains("[AMSCAN] enqueued: " + File(0)));
    }
    {
        MaskedLogCapture log(0xff);
        // Another event type for the same file still counts as a duplicate and takes no place in
        // the queue.
        EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8F, File(0)), 2);
        EXPECT_TRUE(log.contains("[AMSCAN] drop duplicated events"));
    }
    // Takes the second and last place, so the next new file finds the queue full.
    EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_1C1, File(1)), 2);
    {
        MaskedLogCapture log(0xff);
        EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_1C2, File(2)), 2);
        EXPECT_TRUE(log.contains("[AMSCAN] deferred queue is full, drop a new event"));
    }
    // Metrics: full 1, memory 0, duplicates 1, queued 2, sent 0, then two zeros.
    EventDispatchResult *keep = nullptr;
    // The result is a metrics block and not a scan action, so SendTo returns -1; the numbers
    // arrive through keep.
    EXPECT_EQ(SendTo(VESK_EVENT_DISPATCHER_GET_METRICS, nullptr, 0, &keep,
                     VESK_DISPATCH_RESULT_TYPE_METRICS),
              -1);
    ASSERT_NE(keep, nullptr);
    const EventDispatchResultMetrics *m = static_cast<EventDispatchResultMetrics *>(keep->data);
    // Traced from above: File(2) found the queue full, the second event for File(0) was the
    // duplicate, and File(0) and File(1) are queued. Nothing was sent, as there are no workers.
    // The loop compares the first five words and the last two are checked on their own.
    const uint64_t want[7] = {1, 0, 1, 2, 0, 0, 0};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(m->deferred_scan[i], want[i]) << i;
    EXPECT_EQ(m->amscan_words[0], 0u);
    EXPECT_EQ(m->amscan_words[1], 0u);
    EventDispatchResultFree(keep);

    // Switching deferred scanning off releases the queued events unscanned.
    Global(true, 0);
    // Without workers nothing was scanned before, and the release must not make up for it.
    EXPECT_EQ(Scans(), 0u);
}

TEST_F(AmscanModuleTest, MetricsOnlyIntoAMetricsBlock) {
    Load();
    EventDispatchResult *keep = nullptr;
    {
        MaskedLogCapture log(1 << 3);
        SendTo(VESK_EVENT_DISPATCHER_GET_METRICS, nullptr, 0, &keep,
               VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
        EXPECT_TRUE(log.contains(
            "[AMSCAN] Invalid result_data of VESK_EVENT_DISPATCHER_GET_METRICS event"));
    }
    ASSERT_NE(keep, nullptr);
    // A new block of the same type serves as the pattern: equal status, size and contents mean
    // that the rejected request wrote nothing into the one it was given.
    EventDispatchResult *fresh = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
    EXPECT_EQ(keep->status, fresh->status);
    EXPECT_EQ(keep->size, fresh->size);
    EXPECT_EQ(memcmp(keep->data, fresh->data, fresh->size), 0);
    EventDispatchResultFree(fresh);
    EventDispatchResultFree(keep);

    // Without a scanner the five words stay as they were, the two are 0.
    SendTo(VESK_EVENT_DISPATCHER_GET_METRICS, nullptr, 0, &keep, VESK_DISPATCH_RESULT_TYPE_METRICS);
    ASSERT_NE(keep, nullptr);
    const EventDispatchResultMetrics *m = static_cast<EventDispatchResultMetrics *>(keep->data);
    // Deferred scanning was never switched on in this test, so the words keep the zeros the block
    // was created with.
    for (uint64_t w : m->deferred_scan)
        EXPECT_EQ(w, 0u);
    EXPECT_EQ(m->amscan_words[0], 0u);
    EventDispatchResultFree(keep);
}

TEST_F(AmscanModuleTest, APeerCopyCarryingTheBorrowedPluginFreesItOnce) {
    Load("_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=0", "1",
         "libvesk_rtscan_standin.so", "keep_plugin=1");
    Global(true, 1);
    FileEventFields s;
    s.path = File(0);
    s.counting_plugin = true;
    EXPECT_EQ(FileEvent(VESK_EVENT_DISPATCHER_RT_FILE_8C, s), 2);
    // FileEvent has released its event by now, which accounts for the single free. The deferred
    // scan may run later, but it must not raise the count.
    EXPECT_EQ(g_plugins_freed.load(), 1) << "freed with the file event only";
    ASSERT_TRUE(WaitFor([] { return Scans() == 1u; }));
    EXPECT_NE(TraceOf(VESK_MODULE_RTSCAN).find("duplicate path=" + File(0) + " plugin=1"),
              std::string::npos);
    // Switches the feature off after the deferred scan, then checks again, so a second free at
    // that point would show as well.
    Global(false);
    EXPECT_EQ(g_plugins_freed.load(), 1);
}

TEST_F(AmscanModuleTest, HookStandInPublishesThroughTheDispatcher) {
    Load();
    Global(true);
    Vm(); // every hour on: the agent table is subscribed
    ASSERT_EQ(mkdir("sample", 0755), 0);
    WriteText("sample/a.txt", "a\n");
    WriteText("sample/b.txt", "b\n");
    const std::string dir = m_dir.Path() + "/sample";
    // Two passes over the same folder give each file two answers of 1, but only the first pass
    // needs scans. The event names a directory and the trace lists the files below it.
    for (int pass = 0; pass < 2; pass++) {
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = VESK_MODULE_HOOK;
        ev->type = VESK_EVENT_DISPATCHER_RT_FILE_8D;
        ev->data = strdup(dir.c_str());
        ev->data_size = dir.size() + 1;
        send_vesk_event_sync(ev);
        vesk_event_release(ev);
    }
    const std::string hook = TraceOf(VESK_MODULE_HOOK);
    EXPECT_EQ(Count(hook, "file " + dir + "/a.txt type=0x0011908d status=1"), 2u) << hook;
    EXPECT_EQ(Count(hook, "file " + dir + "/b.txt type=0x0011908d status=1"), 2u) << hook;
    EXPECT_EQ(Scans(), 2u) << "the second pass comes from the cache";

    // An hour without real-time scanning unsubscribes: nothing reaches the
    // module, and the disabled status is announced.
    Vm(-1);
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = VESK_MODULE_HOOK;
    ev->type = VESK_EVENT_DISPATCHER_RT_FILE_8D;
    ev->data = strdup((dir + "/a.txt").c_str());
    // Seven more than the folder: six characters for "/a.txt" and one for the closing zero.
    ev->data_size = dir.size() + 7;
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
    // Counted over the whole trace, so this also shows that none of the four earlier answers was a
    // 0.
    EXPECT_EQ(Count(TraceOf(VESK_MODULE_HOOK), "status=0"), 1u);
}

// Eight threads send 60 events each while another thread keeps changing the configuration. Type
// and file use the same index, so each file sees one type: File(0) 0x11908c, File(1) 0x11908d and
// File(2) 0x1191c1.
TEST_F(AmscanModuleTest, StressFileEventsWhileConfigurationsChange) {
    Load("_deferred_scan_pause_interval=1000,_deferred_scan_rest_interval=0,"
         "deferred_scan_workers=2");
    Global(true, 1);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            const uint32_t types[] = {VESK_EVENT_DISPATCHER_RT_FILE_8C,
                                      VESK_EVENT_DISPATCHER_RT_FILE_8D,
                                      VESK_EVENT_DISPATCHER_RT_FILE_1C1};
            for (int i = 0; i < 60; i++) {
                int s = FileEvent(types[(t + i) % 3], File((t + i) % 3));
                answered++;
                // Which answer comes depends on the configuration in force at that moment. 1 is a
                // verdict from a scan or the cache and 2 a deferred file; anything else is an
                // error.
                if (s != 1 && s != 2)
                    wrong++;
            }
        });
    }
    std::thread config([&] {
        for (int i = 0; !stop.load(); i++) {
            // Deferred scanning flips on each round, and a machine configuration joins in every
            // third one, so queues and cache are reset while events are under way.
            Global(true, i % 2);
            if (i % 3 == 0)
                Vm();
        }
    });
    // The senders are joined before stop is set, so the configuration keeps changing until the
    // last event has been answered.
    for (std::thread &t : threads)
        t.join();
    stop = true;
    config.join();
    EXPECT_EQ(answered.load(), 8 * 60);
    EXPECT_EQ(wrong.load(), 0);
}

// Subscriptions by platform, CPU label and the hour slot of an injected
// clock, read back from the dispatcher's own dump.
time_t FixedNow() {
    return 1700000000; // a Tuesday (UTC), whatever the local zone makes of it
}

// Hours since Sunday midnight in local time, from 0 to 167. In UTC the fixed time is Tuesday
// 22:13, so the slot is 2 * 24 + 22 = 70. The module has to arrive at the same slot for the
// subscription test to pass.
int FixedSlot() {
    time_t t = FixedNow();
    struct tm local;
    localtime_r(&t, &local);
    return local.tm_wday * 24 + local.tm_hour;
}

// Returns the module's subscriptions as "0x0011908c mode=0", in the order of the dump; callers
// sort before comparing. The old dump is removed first, so that finding the file means that this
// request wrote it.
std::vector<std::string> AmscanSubscriptions() {
    unlink("dispatcher.dmp");
    EventDispatchDump();
    for (int i = 0; i < 5000 && !g_file_test("dispatcher.dmp", G_FILE_TEST_EXISTS); i++)
        g_usleep(1000);
    // The file may appear before all its text has been written, so the writer gets a little
    // longer.
    g_usleep(2000);
    std::vector<std::string> out;
    std::string text = ReadText("dispatcher.dmp");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        // A last line without a line break is still taken, because end then falls back to the
        // length of the text.
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.find("module=0x00500400") == std::string::npos)
            continue;
        size_t mode = line.find("mode=");
        // Keeps the ten characters of the event type and "mode=" with its one digit. A line for
        // this module has to contain "mode=", since substr throws for a position past the end.
        out.push_back(line.substr(0, 10) + " " + line.substr(mode, 6));
    }
    return out;
}

// Expected in all rows of the subscription test, also with the feature off or the hour without
// scanning.
const std::vector<std::string> kControl = {
    "0x00119005 mode=0", "0x0011900d mode=0", "0x0011900e mode=0",
    "0x0011900f mode=0", "0x00119010 mode=0", "0x00119011 mode=0",
};

// Sorts the joined list, because the dump order is not part of the check. Callers sort their own
// list the same way.
std::vector<std::string> WithControl(std::vector<std::string> more) {
    more.insert(more.end(), kControl.begin(), kControl.end());
    std::sort(more.begin(), more.end());
    return more;
}

// slot_on is the state of the injected hour alone; the test gives all other hours the opposite.
// subscribed lists what is expected on top of kControl.
struct SubscriptionCase {
    const char *why;
    int platform;
    bool am;
    int32_t cpu;
    bool slot_on;
    std::vector<std::string> subscribed;
    const char *status; // the announcement traced by the dispatcher, or ""
};

void PrintTo(const SubscriptionCase &c, std::ostream *os) {
    *os << c.why;
}

class AmscanSubscriptionTest : public AmscanModuleTest,
                               public ::testing::WithParamInterface<SubscriptionCase> {};

TEST_P(AmscanSubscriptionTest, ByPlatformLabelAndHour) {
    const SubscriptionCase &c = GetParam();
    vesk_running_platform = c.platform;
    Load();
    // This handle stays open to the end of the test, because set_clock points into the library.
    void *h = dlopen((m_lib + "libvesk_amscan.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    auto set_clock = reinterpret_cast<void (*)(time_t(*)(void))>(dlsym(h, "vesk_amscan_set_clock"));
    ASSERT_NE(set_clock, nullptr);
    // Must come before the configurations, which pick the hour slot by this clock.
    set_clock(FixedNow);
    Global(c.am, 0, c.cpu);
    // Only the slot of the injected hour decides.
    vesk_vm_config vm = {};
    // With slot_on true only the injected hour gets 0 and the rest -1; with false it is the other
    // way round. A module looking at any other slot would therefore behave wrongly in both kinds
    // of row.
    for (int i = 0; i < VESK_HOURS_PER_WEEK; i++)
        vm.am_assignment.rts_idx[i] = (int8_t)(c.slot_on == (i == FixedSlot()) ? 0 : -1);
    {
        MaskedLogCapture log(0xff);
        // Sent twice on purpose: the appliance must log its registration only once, while the
        // agent announces its status for each configuration.
        SendTo(VESK_EVENT_DISPATCHER_VM_CONFIG, &vm, sizeof vm);
        SendTo(VESK_EVENT_DISPATCHER_VM_CONFIG, &vm, sizeof vm);
        if (c.platform == 2) {
            EXPECT_EQ(Count(Joined(log), "[AMSCAN] Register realtime events for KVVA 1"), 1u);
            EXPECT_EQ(Count(Joined(log), "[AMSCAN] KVVA AmscanCore::RegisterEvents() (done)"), 1u);
        }
    }
    std::vector<std::string> got = AmscanSubscriptions();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, WithControl(c.subscribed));
    const std::string dispatcher = TraceOf(VESK_MODULE_DISPATCHER);
    // The announcement follows the hour and not the feature: 0x0011918d with the hour on, even
    // when am is off, and 0x0011918e with it off. An empty status must not reach Count, so the
    // appliance row takes the other branch and expects neither.
    if (c.status[0] != '\0') {
        ASSERT_TRUE(
            WaitFor([&] { return Count(TraceOf(VESK_MODULE_DISPATCHER), c.status) == 2u; }));
    } else {
        EXPECT_EQ(Count(dispatcher, "type=0x0011918d"), 0u);
        EXPECT_EQ(Count(dispatcher, "type=0x0011918e"), 0u);
    }
    // Takes the injected clock out again while the handle still keeps the library loaded.
    set_clock(nullptr);
    dlclose(h);
}

// The agent's table for an hour with scanning under CPU level 1.
const std::vector<std::string> kAgent = {
    "0x0011908c mode=0", "0x0011908d mode=0", "0x0011908f mode=0", "0x00119101 mode=0",
    "0x001191c0 mode=0", "0x001191c1 mode=1", "0x001191c2 mode=1", "0x001191c3 mode=1",
};
// CPU level 3 leaves out 0x0011908d, 0x00119101, 0x001191c2 and 0x001191c3, and moves 0x001191c0
// from mode 0 to mode 1.
const std::vector<std::string> kEL = {
    "0x0011908c mode=0",
    "0x0011908f mode=0",
    "0x001191c0 mode=1",
    "0x001191c1 mode=1",
};

INSTANTIATE_TEST_SUITE_P(
    Tables, AmscanSubscriptionTest,
    ::testing::Values(
        SubscriptionCase{"agent, hour on", 1, true, 1, true, kAgent, "type=0x0011918d"},
        SubscriptionCase{"agent under label EL", 1, true, 3, true, kEL, "type=0x0011918d"},
        SubscriptionCase{"agent, hour off", 1, true, 1, false, {}, "type=0x0011918e"},
        SubscriptionCase{"am off: status all the same", 1, false, 1, true, {}, "type=0x0011918d"},
        SubscriptionCase{
            "appliance, once", 2, true, 1, true, {"0x00119080 mode=0", "0x00119083 mode=0"}, ""}));

TEST_F(AmscanModuleTest, AnHourTurningOffUnsubscribesTheAgentTable) {
    Load();
    Global(true);
    Vm(0);
    // No clock is injected here, since Vm gives all hours the same value. With scanning on, the 6
    // control entries and the 8 of the agent table make 14; with it off, only the control entries
    // may remain.
    EXPECT_EQ(AmscanSubscriptions().size(), kControl.size() + kAgent.size());
    Vm(-1);
    std::vector<std::string> got = AmscanSubscriptions();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, WithControl({}));
}

} // namespace
