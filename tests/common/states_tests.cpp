// The shared state block through a real file under a temporary install
// root: its layout, the restart reasons, the monitor and worker roles.
#include "vesk_states.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "log_capture.h"
#include "log_test_support.h"
#include "scancache_slots.h"
#include "text_match.h"
#include "vesk_log.h"
#include "vesk_prefix.h"

// Defined in a C source file, so C linkage is needed for the names to match at link time.
extern "C" size_t vesk_states_c_layout(int which);

using logtest::Lines;
using logtest::ReadFile;

namespace {

// Each case gets its own install root and works on the real state file below it. VESKStates is a
// single object per process, so TearDown has to undo the process type and the mapping.
class StatesTest : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(vesk_prefix_set_install_root(dir_.path().c_str()), 0)
            << "each case runs in its own process";
        // Only the directory is made. The state file is missing until a case writes it or a
        // monitor creates it.
        std::filesystem::create_directories(dir_.path() + "/var/opt/kv_agent/am");
        path_ = VESKPrefix::GetInstance()->GetUnixSHMPath();
        ASSERT_EQ(path_, dir_.path() + "/var/opt/kv_agent/am/kv_am.shm");
        watchdog_ = dir_.file("watchdog.log");
        // A heap copy, because TearDown releases it with free.
        vesk_watchdog_log_path = strdup(watchdog_.c_str());
    }
    void TearDown() override {
        States()->DeinitStates();
        // The type returns to plain before the path is freed, since a monitor logs to the file
        // that path names.
        States()->SetProcessType(VESKStates::PROCESS_TYPE_PLAIN);
        free(vesk_watchdog_log_path);
        vesk_watchdog_log_path = NULL;
    }
    static VESKStates *States() { return VESKStates::GetInstance(); }

    // Reads one 32-bit word through a descriptor of its own, not through the mapping, so it shows
    // what another process would see. Each kind's statistics take 36 bytes. The four areas end at
    // 144, where the restart reason is, and its four counters follow at 148 to 160.
    uint32_t Word(size_t offset) const {
        uint32_t v = 0;
        int fd = open(path_.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &v, sizeof v, static_cast<off_t>(offset)), 4) << offset;
        close(fd);
        return v;
    }
    void WriteBlock(size_t size, unsigned char fill) const {
        std::string bytes(size, static_cast<char>(fill));
        logtest::WriteFile(path_, bytes);
    }
    // -1 means that there is no such file.
    off_t FileSize() const {
        struct stat st;
        return stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
    }

    logtest::TempWorkDir dir_;
    std::string path_;
    std::string watchdog_;
};

TEST_F(StatesTest, RestartReasonTable) {
    // current and counts are the values expected in the file after the step. The counters are in
    // the order OOM, IPC hang, thread pool, FD leaks.
    struct Step {
        enum { SET, GET_AND_CLEAR } op;
        int arg;
        int result; // SET: 1 true; GET_AND_CLEAR: the reason
        uint32_t current;
        uint32_t counts[4];
    };
    // Setting 2 twice counts two IPC hangs. The first get returns 2 and clears the reason, the
    // second returns 0, and the counters stay. The unknown reasons 7 and -1 still return true, but
    // they store 0 and count nothing.
    const Step steps[] = {
        {Step::SET, 2, 1, 2, {0, 1, 0, 0}},           {Step::SET, 2, 1, 2, {0, 2, 0, 0}},
        {Step::GET_AND_CLEAR, 0, 2, 0, {0, 2, 0, 0}}, {Step::GET_AND_CLEAR, 0, 0, 0, {0, 2, 0, 0}},
        {Step::SET, 7, 1, 0, {0, 2, 0, 0}},           {Step::SET, 1, 1, 1, {1, 2, 0, 0}},
        {Step::SET, 3, 1, 3, {1, 2, 1, 0}},           {Step::SET, 4, 1, 4, {1, 2, 1, 1}},
        {Step::SET, -1, 1, 0, {1, 2, 1, 1}},          {Step::SET, 0, 1, 0, {1, 2, 1, 1}},
    };
    States()->SetProcessType(VESKStates::PROCESS_TYPE_MONITOR);
    ASSERT_TRUE(States()->InitStates());
    int i = 0;
    for (const Step &s : steps) {
        // The true or false of SetRestartReason becomes 1 or 0 here, so both operations share one
        // result column.
        int got = s.op == Step::SET ? States()->SetRestartReason(s.arg)
                                    : States()->GetAndClearRestartReason();
        EXPECT_EQ(got, s.result) << "step " << i;
        EXPECT_EQ(Word(144), s.current) << "step " << i;
        for (int r = 0; r < 4; ++r)
            EXPECT_EQ(Word(148 + 4 * r), s.counts[r]) << "step " << i << " counter " << r;
        // The same counters are read through the interface as well, which ties each named field to
        // its place in the file.
        vesk_restart_reason_count_t c{};
        ASSERT_TRUE(States()->GetRestartReasonCount(c));
        EXPECT_EQ(c.oom, s.counts[0]);
        EXPECT_EQ(c.ipc_hang, s.counts[1]);
        EXPECT_EQ(c.change_thread_pool, s.counts[2]);
        EXPECT_EQ(c.fd_leaks, s.counts[3]);
        ++i;
    }
    // The logged count is the value after the increment, so the second IPC hang reports 2.
    std::string log = ReadFile(watchdog_);
    EXPECT_NE(log.find("[kv_am-M/2] | [DAEMON] Update restart count for IPC hang, count=2 ["),
              std::string::npos);
    EXPECT_NE(log.find("Update restart count for FD leaks, count=1"), std::string::npos);
}

// Compares what the C compiler and the C++ compiler make of the same headers. A difference would
// make C code read the wrong words of the block.
TEST(StatesLayout, CSeesTheSameBlock) {
    EXPECT_EQ(vesk_states_c_layout(0), sizeof(vesk_states_block));
    EXPECT_EQ(vesk_states_c_layout(1), offsetof(vesk_states_block, restart_reason));
    EXPECT_EQ(vesk_states_c_layout(2), sizeof(vesk_restart_reason_count_t));
    EXPECT_EQ(vesk_states_c_layout(3), sizeof(scancache_stats));
}

TEST_F(StatesTest, RestartReasonNames) {
    const char *const expected[] = {"None", "OOM", "IPC hang", "Change Thread Pool", "FD leaks"};
    // The reason number is the index into the name table, so the order of the names must follow
    // the numbers.
    for (int r = 0; r < VESK_RESTART_REASONS; ++r)
        EXPECT_STREQ(vesk_restart_reason_string[r], expected[r]);
}

TEST_F(StatesTest, MonitorResetsWorkerKeeps) {
    struct Case {
        int type;
        bool zeroed;
    };
    const Case cases[] = {{VESKStates::PROCESS_TYPE_MONITOR, true},
                          {VESKStates::PROCESS_TYPE_WORKER, false}};
    for (const Case &c : cases) {
        // Every byte is 0x01, so an untouched word reads 0x01010101 and a cleared one reads 0. The
        // block is filled again for each role.
        WriteBlock(VESK_STATES_SIZE, 0x01);
        States()->SetProcessType(c.type);
        ASSERT_TRUE(States()->InitStates()) << c.type;
        const uint32_t old = 0x01010101;
        // The words checked are the current reason at 144, the last counter at 160 and the AM add
        // count at 8, so both ends of the restart part and the statistics are covered.
        EXPECT_EQ(Word(144), c.zeroed ? 0u : old) << c.type;
        EXPECT_EQ(Word(160), c.zeroed ? 0u : old) << c.type;
        EXPECT_EQ(Word(8), c.zeroed ? 0u : old) << "AM add, type " << c.type;
        // A worker hands the areas to the caches, which write their capacity.
        EXPECT_EQ(Word(36), c.zeroed ? 0u : 100000u) << "AM-S max, type " << c.type;
        States()->DeinitStates();
    }
}

TEST_F(StatesTest, ShortFileSizedByMonitorOnly) {
    struct Case {
        int type;
        bool ok;
        off_t size_after;
    };
    const Case cases[] = {{VESKStates::PROCESS_TYPE_WORKER, false, 10},
                          {VESKStates::PROCESS_TYPE_PLAIN, false, 10},
                          {VESKStates::PROCESS_TYPE_MONITOR, true, VESK_STATES_SIZE}};
    for (const Case &c : cases) {
        // Ten bytes are too short for the block. The file is rewritten in each round because the
        // monitor leaves it at full size. A worker or plain process must refuse it unchanged,
        // since reading a mapping beyond the end of the file can kill the process.
        WriteBlock(10, 0x07);
        States()->SetProcessType(c.type);
        EXPECT_EQ(States()->InitStates(), c.ok) << c.type;
        EXPECT_EQ(FileSize(), c.size_after) << c.type;
        // Also called after a failed InitStates, which has to be harmless.
        States()->DeinitStates();
    }
}

TEST_F(StatesTest, WithoutABlockEverythingFailsSoftly) {
    WriteBlock(10, 0x07);
    States()->SetProcessType(VESKStates::PROCESS_TYPE_WORKER);
    // The capture starts before InitStates, so it also holds the message about the failure.
    LogCapture capture;
    ASSERT_FALSE(States()->InitStates());
    EXPECT_TRUE(capture.Has("Init VESK states failed"));

    vesk_restart_reason_count_t c;
    // A pattern other than zero shows whether a failed read wrote anything to the caller's record.
    memset(&c, 0xAB, sizeof c);
    EXPECT_FALSE(States()->GetRestartReasonCount(c));
    EXPECT_EQ(c.oom, 0xABABABABu) << "caller's record untouched";
    EXPECT_EQ(c.fd_leaks, 0xABABABABu);
    EXPECT_FALSE(States()->SetRestartReason(1));
    // 0 is also the answer for no reason recorded, so a caller cannot tell the two apart from this
    // value.
    EXPECT_EQ(States()->GetAndClearRestartReason(), 0);
    States()->PrintStates();
    EXPECT_TRUE(capture.Has("[kv_am/3] | Invalid shared memory address ["));
    EXPECT_TRUE(capture.Has("[kv_am/3] | Can not access shared memory ["));
    // The caches must have no statistics area when there is no block, or their next count would
    // write to an invalid address.
    for (int kind = 0; kind < SCANCACHE_KINDS; ++kind)
        EXPECT_EQ(scancache_slot(kind)->stats, nullptr);
}

TEST_F(StatesTest, StateFileIsPrivateAndNeverFollowed) {
    // make puts one kind of object at the state path. It is a plain function pointer, so the
    // lambdas capture nothing and get both paths as arguments.
    struct Case {
        const char *name;
        void (*make)(const std::string &path, const std::string &dir);
        bool ok;
    };
    const Case cases[] = {
        {"missing", [](const std::string &, const std::string &) {}, true},
        {"symlink",
         [](const std::string &path, const std::string &dir) {
             logtest::WriteFile(dir + "/elsewhere", "keep me");
             ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), path.c_str()), 0);
         },
         false},
        {"fifo",
         [](const std::string &path, const std::string &) {
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         },
         false},
        {"directory",
         [](const std::string &path, const std::string &) {
             ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         },
         false},
    };
    States()->SetProcessType(VESKStates::PROCESS_TYPE_MONITOR);
    for (const Case &c : cases) {
        std::error_code ec;
        // Clears what the last row left, including a directory. A symbolic link is removed itself,
        // not its target, and the error code form keeps a missing path from throwing.
        std::filesystem::remove_all(path_, ec);
        c.make(path_, dir_.path());
        EXPECT_EQ(States()->InitStates(), c.ok) << c.name;
        States()->DeinitStates();
    }
    // The link's target has its old content, so the refused open neither cut it short nor wrote to
    // it.
    EXPECT_EQ(ReadFile(dir_.file("elsewhere")), "keep me");

    // The last row left a directory at the path. With it gone, the monitor creates the file itself
    // and its mode can be checked.
    std::filesystem::remove_all(path_);
    ASSERT_TRUE(States()->InitStates());
    struct stat st;
    // lstat does not follow links, so this describes the object at the path itself.
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, VESK_STATES_SIZE);
    std::string log = ReadFile(watchdog_);
    // This is the system's text for ELOOP, which an open that refuses links reports for the
    // symlink row.
    EXPECT_NE(log.find("Too many levels of symbolic links"), std::string::npos);
    EXPECT_NE(log.find("not a regular file"), std::string::npos);
}

TEST_F(StatesTest, StatisticsAreasDetachedBeforeUnmap) {
    States()->SetProcessType(VESKStates::PROCESS_TYPE_WORKER);
    WriteBlock(VESK_STATES_SIZE, 0);
    ASSERT_TRUE(States()->InitStates());
    for (int kind = 0; kind < SCANCACHE_KINDS; ++kind) {
        ScanCacheSlot *slot = scancache_slot(kind);
        ASSERT_NE(slot->stats, nullptr);
        // The slot's lock guards its statistics pointer and the counters behind it, so it is held
        // for the write.
        std::lock_guard<std::mutex> hold(slot->lock);
        slot->stats->add = static_cast<uint32_t>(kind + 10);
    }
    // IM is kind 3. Its area starts at 3 * 36 = 108 and add is the third word, so offset 116 holds
    // 3 + 10 = 13.
    EXPECT_EQ(Word(36 * 3 + 8), 13u) << "IM add";
    States()->DeinitStates();
    // DeinitStates has to clear these pointers before the mapping goes away. A cache that is still
    // running then stops counting and does not write to unmapped memory.
    for (int kind = 0; kind < SCANCACHE_KINDS; ++kind)
        EXPECT_EQ(scancache_slot(kind)->stats, nullptr) << kind;
    // Valid kinds are 0 to 3. A number on either side gives null and not a neighbouring slot.
    EXPECT_EQ(scancache_slot(4), nullptr);
    EXPECT_EQ(scancache_slot(-1), nullptr);
}

TEST_F(StatesTest, PrintStatesFormat) {
    States()->SetProcessType(VESKStates::PROCESS_TYPE_MONITOR);
    ASSERT_TRUE(States()->InitStates());
    // Counts OOM once, IPC hang twice and FD leaks once, and leaves the thread pool counter at 0.
    for (int r : {1, 2, 2, 4})
        States()->SetRestartReason(r);
    {
        // The statistics are written through the file, so each word can have its own value: kind *
        // 10 + field + 1. AM-RT is kind 2 and prints 21 to 29, and a mixed-up field or kind shows
        // at once.
        int fd = open(path_.c_str(), O_WRONLY);
        for (int kind = 0; kind < SCANCACHE_KINDS; ++kind)
            for (uint32_t field = 0; field < 9; ++field) {
                uint32_t v = static_cast<uint32_t>(kind * 10) + field + 1;
                ASSERT_EQ(pwrite(fd, &v, 4, kind * 36 + field * 4), 4);
            }
        close(fd);
    }
    // Only the role changes; the mapping made as monitor stays in use. A plain process logs to
    // standard output, where the lines can be caught.
    States()->SetProcessType(VESKStates::PROCESS_TYPE_PLAIN);
    {
        // The scope ends the redirection before the file is read below.
        logtest::StdoutToFile out(dir_.file("stdout.txt"));
        States()->PrintStates();
    }
    const std::vector<std::string> expected = {
        "AM:\t max=1 \tsize=2 \tadd=3 \texpire=4 \tevict=5 \tcollision=6",
        "  \t query=7 \thit=8 \tmiss=9",
        "AM-S:\t max=11 \tsize=12 \tadd=13 \texpire=14 \tevict=15 \tcollision=16",
        "  \t query=17 \thit=18 \tmiss=19",
        "AM-RT:\t max=21 \tsize=22 \tadd=23 \texpire=24 \tevict=25 \tcollision=26",
        "  \t query=27 \thit=28 \tmiss=29",
        "IM:\t max=31 \tsize=32 \tadd=33 \texpire=34 \tevict=35 \tcollision=36",
        "  \t query=37 \thit=38 \tmiss=39",
        "Restart reason (4) count:",
        "\tOut of memory: 1",
        "\tIPC command hang: 2",
        "\tChange thread pool mode: 0",
    };
    EXPECT_EQ(Lines(ReadFile(dir_.file("stdout.txt"))), expected);
}

// The role picks both target and format: a monitor appends a full line with time and [DAEMON] to
// the watchdog file, a worker goes through the ordinary log, and a plain process prints the bare
// text.
TEST_F(StatesTest, LoggerWritesByProcessType) {
    const std::string monitor_line(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}: \[kv_am-M/3\] \| \[DAEMON\] hello 5 )"
        R"(\[src\.cpp:10:fn\] \| vesk_states\.cpp:\d+:Logger \| [0-9A-F]+:[0-9A-F]+:\d+::log$)");
    States()->SetProcessType(VESKStates::PROCESS_TYPE_MONITOR);
    States()->Logger(3, 10, "fn", "src.cpp", "hello %d", 5);
    // Level 5 is above the active level, so the file must still have one line afterwards.
    States()->Logger(5, 10, "fn", "src.cpp", "gated off");
    std::vector<std::string> lines = Lines(ReadFile(watchdog_));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(textmatch::FullMatch(lines[0], monitor_line)) << lines[0];

    States()->SetProcessType(VESKStates::PROCESS_TYPE_WORKER);
    {
        LogCapture capture;
        States()->Logger(3, 10, "fn", "src.cpp", "hello %d", 5);
        States()->Logger(5, 10, "fn", "src.cpp", "gated off");
        std::vector<std::string> got = capture.Lines();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(textmatch::FullMatch(
            got[0], R"(\[kv_am/3\] \| hello 5 \[src\.cpp:10:fn\] \| vesk_states\.cpp:\d+:Logger)"))
            << got[0];
    }

    States()->SetProcessType(VESKStates::PROCESS_TYPE_PLAIN);
    {
        logtest::StdoutToFile out(dir_.file("stdout.txt"));
        // Level 7 is printed here although level 5 was dropped before: a plain process does not
        // filter by level.
        States()->Logger(7, 10, "fn", "src.cpp", "plain %s", "text");
    }
    EXPECT_EQ(ReadFile(dir_.file("stdout.txt")), "plain text\n");
    // Longer than the message buffer, so the text is cut to 1023 characters. The size of 1024 also
    // shows that the redirection replaced the earlier content of the file.
    std::string cut(3000, 'c');
    {
        logtest::StdoutToFile out(dir_.file("stdout.txt"));
        States()->Logger(7, 10, "fn", "src.cpp", "%s", cut.c_str());
    }
    EXPECT_EQ(ReadFile(dir_.file("stdout.txt")).size(), 1024u) << "1023 bytes and a newline";
}

// The daemon's two processes share one file: the worker's caches count,
// the monitor's restart records reach the worker.
TEST_F(StatesTest, MonitorAndWorkerShareOneFile) {
    States()->SetProcessType(VESKStates::PROCESS_TYPE_MONITOR);
    // The monitor goes first because it sizes and clears the file. If it came after the worker, it
    // would wipe the worker's counts.
    ASSERT_TRUE(States()->InitStates());
    // One pipe for each direction. A single byte on each puts the steps of the two processes in
    // order, with no waiting by time.
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The fork copied an object already set up as monitor, so the child changes the role and
        // calls InitStates again, which attaches the caches to the block.
        VESKStates *s = VESKStates::GetInstance();
        s->SetProcessType(VESKStates::PROCESS_TYPE_WORKER);
        if (!s->InitStates())
            _exit(2);
        ScanCacheSlot *rt = scancache_slot(SCANCACHE_AM_RT);
        {
            std::lock_guard<std::mutex> hold(rt->lock);
            rt->stats->add = 3;
            rt->stats->hit = 2;
        }
        char b = 'w';
        // The byte tells the parent that the counts are written. The read then blocks until the
        // parent has recorded its restart reason.
        if (write(to_parent[1], &b, 1) != 1 || read(to_child[0], &b, 1) != 1)
            _exit(3);
        vesk_restart_reason_count_t c{};
        // The monitor's change must be visible through the worker's existing mapping, without
        // another InitStates.
        bool ok = s->GetRestartReasonCount(c) && c.change_thread_pool == 1 && c.oom == 0;
        s->DeinitStates();
        _exit(ok ? 0 : 4);
    }
    char b;
    // Waits for the worker's counts; reading the file earlier could still show zeros.
    ASSERT_EQ(read(to_parent[0], &b, 1), 1);
    // AM-RT is kind 2, so its area starts at 2 * 36 = 72. add is word 2 at +8 and hit is word 7 at
    // +28.
    EXPECT_EQ(Word(72), 100000u) << "AM-RT max";
    EXPECT_EQ(Word(72 + 8), 3u) << "AM-RT add";
    EXPECT_EQ(Word(72 + 28), 2u) << "AM-RT hit";
    // Recorded before the byte is sent, since the child reads the counters as soon as it is
    // released.
    EXPECT_TRUE(States()->SetRestartReason(VESK_RESTART_REASON_CHANGE_THREAD_POOL));
    ASSERT_EQ(write(to_child[1], &b, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The exit code names the step that failed: 2 for InitStates, 3 for the pipes, 4 for the
    // restart counters.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
        close(fd);
}

} // namespace
