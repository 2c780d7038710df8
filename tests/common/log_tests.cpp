// The logging path end to end: the log call, the queue, the writer thread
// and the files it writes in a private folder.
#include "vesk_log.h"
#include "vesk_log_writer.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "log_test_support.h"
#include "text_match.h"
#include "vesk_prefix.h"

using logtest::Count;
using logtest::Lines;
using logtest::ReadFile;
using logtest::WaitFor;
using logtest::WriteFile;

namespace {

// Runs the logger in a private folder and judges it by the text it leaves in files there. SetUp
// saves the global settings and sets the log path; a test then adjusts settings, calls
// vesk_log_init, logs, and normally calls vesk_log_fini before it reads, since a separate thread
// does the writing. Tests that must look while the logger runs poll with WaitFor instead.
// SelectionTest adds the file that chooses which tags get a log of their own, and the LogCounters
// cases work on message objects without a writer.
class LogTest : public ::testing::Test {
  public:
    void SetUp() override {
        // With an empty path File would yield names in the root folder, such as /kv_am.log, so the
        // test stops before it logs.
        ASSERT_FALSE(dir_.path().empty());
        saved_mask_ = vesk_log_mask;
        saved_queue_ = vesk_log_queue_size;
        saved_mb_ = vesk_log_file_MB;
        saved_count_ = vesk_log_file_count;
        SetLogPath(dir_.path());
        vesk_log_key_init();
    }
    void TearDown() override {
        // Runs before the settings go back, so a writer left behind by a failed assertion does not
        // see them change. Most tests have already called it, so a second call in a row has to be
        // harmless.
        vesk_log_fini();
        vesk_log_mask = saved_mask_;
        vesk_log_queue_size = saved_queue_;
        vesk_log_file_MB = saved_mb_;
        vesk_log_file_count = saved_count_;
    }
    // vesk_log_fini leaves vesk_log_path null, so a test that starts the logger again must call
    // this before each start. The copy comes from strdup to match the free here, and free accepts
    // null.
    static void SetLogPath(const std::string &dir) {
        free(vesk_log_path);
        vesk_log_path = strdup(dir.c_str());
    }
    std::string MainLog() const { return ReadFile(dir_.file("kv_am.log")); }
    std::string File(const std::string &name) const { return dir_.file(name); }

    // Logs one line from a new thread carrying the tag (none when null).
    static void LogTagged(const char *tag, const std::string &text) {
        // A new thread for each line keeps the tag of one call from reaching the next. The join
        // means the log call has returned, not that the line is in the file yet.
        std::thread t([&] {
            if (tag)
                vesk_log_set_uuid(tag);
            VESK_LOG(2, "%s", text.c_str());
        });
        t.join();
    }

    // The first line holding the needle, or "".
    static std::string LineWith(const std::string &text, const std::string &needle) {
        for (const std::string &line : Lines(text))
            if (line.find(needle) != std::string::npos)
                return line;
        return "";
    }

    logtest::TempWorkDir dir_;

  private:
    int saved_mask_ = 0, saved_queue_ = 0, saved_mb_ = 0, saved_count_ = 0;
};

// A file of the given size, so the first size check finds it over 1 MiB.
void MakeBigFile(const std::string &path, const std::string &mark) {
    // The filler is 1100 * 1024 = 1126400 bytes, above the 1048576 of 1 MiB. The mark stands on
    // the first line, so a test can tell where the file went by how it begins.
    std::string body = mark + "\n" + std::string(1100 * 1024, 'x') + "\n";
    WriteFile(path, body);
}

TEST_F(LogTest, MaskGatesEachLevel) {
    struct Case {
        int mask;
        int level;
        bool written;
    };
    // The mask has one bit for each level: 31 sets bits 0 to 4, so level 4 passes and level 5 does
    // not, while 1 << 6 passes level 6.
    const Case cases[] = {
        {31, 0, true},  {31, 4, true},  {31, 5, false}, {31, 7, false},
        {255, 5, true}, {255, 7, true}, {0, 2, false},  {1 << 6, 6, true},
    };
    vesk_log_init();
    int i = 0;
    for (const Case &c : cases) {
        // Changed while the logger runs, so the mask has to take effect for the very next call.
        vesk_log_mask = c.mask;
        // The closing dash keeps case 1 from matching inside case 10 if the table grows. The loop
        // below rebuilds the same marks, so both must walk the table in the same order.
        std::string mark = "gate-case-" + std::to_string(i++) + "-";
        VESK_LOG(c.level, "%s", mark.c_str());
    }
    vesk_log_fini();
    std::string log = MainLog();
    i = 0;
    for (const Case &c : cases) {
        std::string mark = "gate-case-" + std::to_string(i++) + "-";
        EXPECT_EQ(log.find(mark) != std::string::npos, c.written)
            << "mask " << c.mask << " level " << c.level;
    }
}

TEST_F(LogTest, LineFormatOnFileAndStandardOutput) {
    vesk_log_mask = 255;
    {
        // Redirected before the logger starts and restored after it ends, so what the writer
        // prints lands in stdout.txt. Leaving the block flushes standard output, which the read
        // further down depends on.
        logtest::StdoutToFile out(File("stdout.txt"));
        vesk_log_init();
        VESK_LOG(5, "hello\r\nworld %d", 42);
        vesk_log_fini();
    }
    char ids[64];
    snprintf(ids, sizeof ids, "%X:%X", static_cast<unsigned>(getpid()),
             static_cast<unsigned>(gettid()));
    // The carriage return and the newline each become one space, hence the two between hello and
    // world. After the process and thread ids in upper-case hex come a number, then the tag and
    // the domain, both empty here.
    const std::string line_re(std::string(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}: )"
                                          R"(\[kv_am/5\] \| hello  world 42 \| )"
                                          R"(log_tests\.cpp:\d+:TestBody \| )") +
                              ids + R"(:\d+::$)");
    std::string in_file = LineWith(MainLog(), "hello");
    std::string on_stdout = LineWith(ReadFile(File("stdout.txt")), "hello");
    EXPECT_TRUE(textmatch::FullMatch(in_file, line_re)) << in_file;
    EXPECT_EQ(in_file, on_stdout);

    // The logger's own lines carry the domain "log".
    std::string own = LineWith(MainLog(), "Check log rotate kv_am ");
    EXPECT_TRUE(textmatch::Search(own, R"(:\d+::log$)")) << own;
}

// The install paths are made when logging starts, and their line is one of
// the log's, not GLib's own handler's on standard error.
TEST_F(LogTest, InstallPathsLineReachesTheLog) {
    ASSERT_EQ(vesk_prefix_set_install_root(dir_.path().c_str()), 0)
        << "each case runs in its own process";
    vesk_log_init();
    vesk_log_fini();
    // The wanted text begins at the level field and stops after the file name, so neither the time
    // nor the source line number matters.
    EXPECT_NE(MainLog().find("[kv_am/2] | [VESKPrefix] Mode -> VESK_KVA_MODE | vesk_prefix.cpp:"),
              std::string::npos);
}

TEST_F(LogTest, UuidTagRules) {
    struct Case {
        const char *tag; // nullptr: the thread never sets one
        const char *field;
        bool bug_line;
    };
    const std::string long_tag(60, 'A');
    const std::string kept(47, 'A');
    // A space or a slash makes the tag be refused quietly. An empty tag and one with a leading
    // dash bring an extra warning line, yet "-x" is still kept; dashes further in are fine. Of 60
    // characters the first 47 remain.
    const Case cases[] = {
        {nullptr, "", false},
        {"M1", "M1", false},
        {"a b", "", false},
        {"a/b", "", false},
        {"", "", true},
        {"-x", "-x", true},
        {"0000-0000-0000", "0000-0000-0000", false},
        {long_tag.c_str(), kept.c_str(), false},
    };
    vesk_log_init();
    int i = 0;
    // One thread at a time, each joined before the next, so a warning lands directly above the
    // line it belongs to.
    for (const Case &c : cases)
        LogTagged(c.tag, "tag-case-" + std::to_string(i++) + "-");
    vesk_log_fini();

    std::vector<std::string> lines = Lines(MainLog());
    i = 0;
    for (const Case &c : cases) {
        std::string mark = "tag-case-" + std::to_string(i++) + "-";
        size_t at = 0;
        // Keeps the index rather than the text, because the check below also needs the line before
        // it.
        while (at < lines.size() && lines[at].find(mark) == std::string::npos)
            ++at;
        ASSERT_LT(at, lines.size()) << mark;
        std::vector<std::string> m;
        ASSERT_TRUE(textmatch::Search(lines[at], R"(:\d+:([^:]*):$)", &m)) << lines[at];
        EXPECT_EQ(m[1], c.field) << mark;
        // Only the line directly above counts, as a warning elsewhere belongs to another case. The
        // test for at > 0 keeps the index from wrapping on the first line.
        bool bug = at > 0 && lines[at - 1].find(std::string("[kv_am/5] | >> BUG below message "
                                                            "should be fixed: (") +
                                                c.field + ")  | ") != std::string::npos;
        EXPECT_EQ(bug, c.bug_line) << mark;
    }
}

TEST_F(LogTest, TagChangeIsLoggedAtLevelFive) {
    vesk_log_mask = 255;
    vesk_log_init();
    // Of the three calls just the last is a change: the first has no earlier tag and the second
    // repeats M1. That gives the count of one, and level 5 needs the wider mask to show.
    std::thread t([] {
        vesk_log_set_uuid("M1");
        vesk_log_set_uuid("M1");
        vesk_log_set_uuid("M2");
    });
    t.join();
    vesk_log_fini();
    std::string log = MainLog();
    EXPECT_EQ(Count(log, "thread uuid change"), 1u);
    EXPECT_NE(log.find("[kv_am/5] | thread uuid change 'M1' -> 'M2' | "), std::string::npos);
}

// The writer blocks on a full pipe as standard output; producers go on and
// their surplus is dropped and counted.
TEST_F(LogTest, StalledWriterNeverBlocksProducerAndReportsDrops) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    int saved = dup(1);
    dup2(fds[1], 1);
    // Leaves descriptor 1 as the one write end, so the reader gets its end of file as soon as
    // standard output is restored.
    close(fds[1]);

    vesk_log_init();
    // Nothing reads the pipe yet, so it fills and the writer stalls. 30000 lines are far more than
    // the queue limit of 10000 shown in the report plus what the pipe holds, so some must be
    // dropped.
    for (int i = 0; i < 30000; ++i)
        VESK_LOG(2, "stall line %d", i);
    // Read once the loop is done and before the reader frees the writer, so it is the total that
    // the report and the line counts have to match.
    int dropped = g_atomic_int_get(&q_drop_len);
    EXPECT_GT(dropped, 0);

    std::string drained;
    // Must start before vesk_log_fini: the writer is stuck on the full pipe and could not finish
    // its backlog without someone draining it.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            drained.append(buf, static_cast<size_t>(n));
    });
    vesk_log_fini();
    fflush(stdout);
    // Replaces the last write end of the pipe. Until then the reader's read does not return 0, so
    // joining it earlier would hang.
    dup2(saved, 1);
    close(saved);
    reader.join();
    close(fds[0]);

    std::string log = MainLog();
    int reported = -1;
    // The log may hold several reports with a running total, so the largest is the final one.
    for (const auto &m : textmatch::Matches(log, R"(>>log queue = \d+/\d+/10000 drop:(\d+) )"))
        reported = std::max(reported, std::stoi(m.at(1)));
    EXPECT_EQ(reported, dropped);
    // Each line is either written or counted as dropped, so the two add up to 30000, in the file
    // as well as on standard output.
    EXPECT_EQ(Count(log, "stall line "), 30000u - static_cast<size_t>(dropped));
    EXPECT_EQ(Count(drained, "stall line "), 30000u - static_cast<size_t>(dropped));
}

TEST_F(LogTest, RotationShiftsTheNumberedFiles) {
    struct Case {
        std::vector<int> existing; // numbered files there before, each marked "old-N"
        std::vector<const char *> expected_lines;
        std::vector<std::pair<int, int>> moved; // file number, the old mark it holds
    };
    // With no numbered files, 03, 02 and 01 are each reported missing and the live log still
    // becomes 01. With four, the shift runs from the highest number down so no file is overwritten
    // before it has moved; old-3 replaces old-4, which is lost.
    const Case cases[] = {
        {{},
         {"acceess file %s/kv_am-03.log failed (2) No such file or directory",
          "acceess file %s/kv_am-02.log failed (2) No such file or directory",
          "acceess file %s/kv_am-01.log failed (2) No such file or directory",
          "mv %s/kv_am.log -> %s/kv_am-01.log success"},
         {{1, 0}}},
        {{1, 2, 3, 4},
         {"mv %s/kv_am-03.log -> %s/kv_am-04.log success",
          "mv %s/kv_am-02.log -> %s/kv_am-03.log success",
          "mv %s/kv_am-01.log -> %s/kv_am-02.log success",
          "mv %s/kv_am.log -> %s/kv_am-01.log success"},
         {{1, 0}, {2, 1}, {3, 2}, {4, 3}}},
    };
    for (const Case &c : cases) {
        logtest::TempWorkDir dir;
        SetLogPath(dir.path());
        vesk_log_file_MB = 1;
        // Five counts the live log too, so the numbers end at 04 and kv_am-05.log must not appear.
        vesk_log_file_count = 5;
        MakeBigFile(dir.file("kv_am.log"), "old-0");
        for (int n : c.existing) {
            char name[32];
            snprintf(name, sizeof name, "kv_am-%02d.log", n);
            WriteFile(dir.file(name), "old-" + std::to_string(n) + "\n");
        }
        vesk_log_init();
        // The first line sets off the size check and the rotation; the second is the one expected
        // in the new live file.
        VESK_LOG(2, "first line after start");
        VESK_LOG(2, "second line after start");
        vesk_log_fini();

        // The rotation lines go to the stream being rotated, now file 01.
        std::string rotated = ReadFile(dir.file("kv_am-01.log"));
        size_t pos = 0;
        for (const char *fmt : c.expected_lines) {
            char want[512];
            // Some formats have one %s and some two; printf functions ignore surplus arguments.
            snprintf(want, sizeof want, fmt, dir.path().c_str(), dir.path().c_str());
            size_t at = rotated.find(want, pos);
            ASSERT_NE(at, std::string::npos) << want;
            // The next search starts from this match, so the lines must stand in the table's order
            // and not merely exist.
            pos = at;
        }
        for (auto [number, mark] : c.moved) {
            char name[32];
            snprintf(name, sizeof name, "kv_am-%02d.log", number);
            std::string text = ReadFile(dir.file(name));
            // rfind with position 0 can match only at the start, so this asks whether the file
            // begins with the mark.
            EXPECT_EQ(text.rfind("old-" + std::to_string(mark) + "\n", 0), 0u) << name;
        }
        struct stat st;
        EXPECT_NE(stat(dir.file("kv_am-05.log").c_str(), &st), 0);
        std::string live = ReadFile(dir.file("kv_am.log"));
        EXPECT_NE(live.find("second line after start"), std::string::npos);
        // The old file held over a million bytes, so a small size shows that a new one was
        // started.
        EXPECT_LT(live.size(), 4096u);
    }
}

TEST_F(LogTest, RotationOffWithOneFile) {
    vesk_log_file_MB = 1;
    vesk_log_file_count = 1;
    MakeBigFile(File("kv_am.log"), "old-0");
    vesk_log_init();
    // The size check comes at the first line and again about a thousand lines later, so 1001 lines
    // reach it twice, which the count of 2 below relies on.
    for (int i = 0; i < 1001; ++i)
        VESK_LOG(2, "line %d", i);
    vesk_log_fini();
    std::string log = MainLog();
    EXPECT_EQ(Count(log, "[kv_am/5] | Disable log rotate because log count = 1 | "), 2u);
    struct stat st;
    EXPECT_NE(stat(File("kv_am-01.log").c_str(), &st), 0);
    // The old first line is still in place, so the big file was neither moved nor truncated.
    EXPECT_EQ(log.rfind("old-0\n", 0), 0u);
}

TEST_F(LogTest, LiveLogDeletedFromOutsideIsReopened) {
    vesk_log_init();
    VESK_LOG(2, "before delete");
    // The writer runs on its own thread, so without this wait the file might not exist yet and
    // unlink would fail.
    ASSERT_TRUE(WaitFor([&] { return MainLog().find("before delete") != std::string::npos; }));
    ASSERT_EQ(unlink(File("kv_am.log").c_str()), 0);
    // An unlinked file stays open for the writer, and lines go into it until a periodic check
    // notices. 1001 lines are enough to pass such a check, and just the last one is required,
    // since earlier ones may vanish with the old file.
    for (int i = 0; i < 1001; ++i)
        VESK_LOG(2, "after delete %d", i);
    vesk_log_fini();
    std::string log = MainLog();
    EXPECT_NE(log.find("after delete 1000"), std::string::npos);
}

// The writer looks at the selection file once a second.
class SelectionTest : public LogTest {
  public:
    void Select(const std::string &content) {
        // Counted before the rename. Were the writer to notice the new file first, its lines would
        // already be in this number and the wait for two more would run out. The logger must be
        // running, or no such line comes at all.
        int before = Count(MainLog(), "modifytime changed!");
        // Replaced whole, as an editor saves it: the writer never reads half.
        WriteFile(File("kv_am-guest.ini.new"), content);
        ASSERT_EQ(rename(File("kv_am-guest.ini.new").c_str(), File("kv_am-guest.ini").c_str()), 0);
        ASSERT_TRUE(WaitFor([&] {
            std::string log = MainLog();
            return static_cast<int>(Count(log, "modifytime changed!")) >= before + 2;
        })) << "selection not read";
    }
    bool MachineLogExists(const char *uuid) const {
        struct stat st;
        return stat(File(std::string("kv_am-guest-") + uuid + ".log").c_str(), &st) == 0;
    }
};

TEST_F(SelectionTest, SelectedMachineGetsItsOwnLog) {
    vesk_log_init();
    VESK_LOG(2, "main log line one"); // so the machine's first line is not the main's first
    Select("M1\nM2\n");
    LogTagged("M1", "for machine one");
    LogTagged("M3", "for machine three");
    // Both waits come before vesk_log_fini on purpose: they show that the machine log is made and
    // filled while the logger runs, not just when it closes.
    ASSERT_TRUE(WaitFor([&] { return MachineLogExists("M1"); }));
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(File("kv_am-guest-M1.log")).find("for machine one") != std::string::npos;
    })) << "machine log is flushed with each batch";
    vesk_log_fini();

    std::string log = MainLog();
    EXPECT_NE(log.find("[kv_am/5] | >>create log for M1 | "), std::string::npos);
    EXPECT_NE(log.find("for machine one"), std::string::npos);
    EXPECT_NE(log.find("for machine three"), std::string::npos);
    EXPECT_FALSE(MachineLogExists("M2")) << "made on its first line only";
    EXPECT_FALSE(MachineLogExists("M3"));
    std::string own = ReadFile(File("kv_am-guest-M1.log"));
    // The copy equals the main log's line to the last character, time and number included.
    EXPECT_EQ(LineWith(own, "for machine one"), LineWith(log, "for machine one"));
    // Its own first line starts its own rotation count.
    EXPECT_NE(own.find("Check log rotate kv_am-guest-M1 0/5"), std::string::npos);
}

TEST_F(SelectionTest, MachineLogRotatesOnItsOwnCount) {
    vesk_log_file_MB = 1;
    MakeBigFile(File("kv_am-guest-M1.log"), "old-machine");
    vesk_log_init();
    // Moves the main log past its first line, so a check that shared the main count would not fall
    // on the machine's first line and the big machine file would stay where it is.
    for (int i = 0; i < 5; ++i)
        VESK_LOG(2, "main only %d", i);
    Select("M1\n");
    LogTagged("M1", "first machine line");
    LogTagged("M1", "second machine line");
    vesk_log_fini();
    std::string rotated = ReadFile(File("kv_am-guest-M1-01.log"));
    EXPECT_EQ(rotated.rfind("old-machine\n", 0), 0u);
    EXPECT_NE(rotated.find("mv " + File("kv_am-guest-M1.log") + " -> " +
                           File("kv_am-guest-M1-01.log") + " success"),
              std::string::npos);
    std::string live = ReadFile(File("kv_am-guest-M1.log"));
    EXPECT_NE(live.find("second machine line"), std::string::npos);
    EXPECT_LT(live.size(), 4096u);
}

TEST_F(SelectionTest, LinesCompareWhole) {
    vesk_log_init();
    // The lines read are "M1" with a carriage return, "xM2", and "M3" after a space. None equals a
    // tag exactly, so no trimming and no partial match is allowed.
    Select("M1\r\nxM2\n M3\n");
    for (const char *tag : {"M1", "M2", "M3"})
        LogTagged(tag, std::string("tagged ") + tag);
    vesk_log_fini();
    for (const char *tag : {"M1", "M2", "M3"})
        EXPECT_FALSE(MachineLogExists(tag)) << tag;
}

TEST_F(SelectionTest, RemovedOrEmptiedSelectionStopsCopying) {
    struct Case {
        const char *name;
        std::function<void(SelectionTest &)> change;
    };
    const Case cases[] = {
        {"replaced", [](SelectionTest &t) { t.Select("M2\n"); }},
        {"emptied", [](SelectionTest &t) { t.Select(""); }},
        {"removed",
         [](SelectionTest &t) {
             // Taken before the unlink for the same reason as in Select. A removed file has no new
             // content to wait for, so one more "done | " line serves as the sign that the writer
             // has looked again.
             int before = Count(t.MainLog(), "done | ");
             unlink(t.File("kv_am-guest.ini").c_str());
             ASSERT_TRUE(
                 WaitFor([&] { return static_cast<int>(Count(t.MainLog(), "done | ")) > before; }));
         }},
    };
    for (const Case &c : cases) {
        // The cases share one folder, so the path is set again and the files of the last round go
        // first. A leftover M1 log would satisfy the wait below at once.
        SetLogPath(dir_.path());
        unlink(File("kv_am-guest.ini").c_str());
        unlink(File("kv_am-guest-M1.log").c_str());
        unlink(File("kv_am.log").c_str());
        vesk_log_init();
        Select("M1\n");
        LogTagged("M1", std::string("selected ") + c.name);
        // The selected line must be in the machine log before the selection changes, or it could
        // be judged by the new one.
        ASSERT_TRUE(WaitFor([&] { return MachineLogExists("M1"); })) << c.name;
        c.change(*this);
        LogTagged("M1", std::string("unselected ") + c.name);
        vesk_log_fini();

        std::string own = ReadFile(File("kv_am-guest-M1.log"));
        std::string log = MainLog();
        // "unselected" contains "selected", so this check has meaning only together with the next
        // one, which rules out the longer word.
        EXPECT_NE(own.find(std::string("selected ") + c.name), std::string::npos) << c.name;
        EXPECT_EQ(own.find(std::string("unselected ") + c.name), std::string::npos) << c.name;
        EXPECT_NE(log.find(std::string("unselected ") + c.name), std::string::npos) << c.name;
        EXPECT_EQ(log.find("fread("), std::string::npos) << c.name;
    }
}

TEST(LogCounters, SequenceWrapsToOne) {
    // One below the largest int: the first message takes 2147483647 and the second takes 1, so
    // zero is skipped and no number goes negative.
    g_log_new_count = 2147483646;
    _vesk_log_message *a = vesk_log_message_new(NULL, 0, "a");
    _vesk_log_message *b = vesk_log_message_new(NULL, 0, "b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->seq, 2147483647);
    EXPECT_EQ(b->seq, 1);
    EXPECT_EQ(g_log_new_count, 1);

    // The deletion counter wraps differently: from 2147483646 one deletion gives 0, without
    // showing 2147483647, and the next gives 1.
    g_log_delete_count = 2147483646;
    vesk_log_message_delete(a);
    EXPECT_EQ(g_log_delete_count, 0);
    vesk_log_message_delete(b);
    EXPECT_EQ(g_log_delete_count, 1);
}

TEST(LogCounters, MessageFieldsAreBounded) {
    std::string text(5000, 't');
    std::string domain(100, 'd');
    _vesk_log_message *m = vesk_log_message_new(domain.c_str(), 0, text.c_str());
    ASSERT_NE(m, nullptr);
    // Overlong input is cut, not refused: with the ending zero the text fills 2048 bytes and the
    // domain 48.
    EXPECT_EQ(strlen(m->text), 2047u);
    EXPECT_EQ(strlen(m->domain), 47u);
    EXPECT_EQ(m->uuid, nullptr);
    EXPECT_EQ(m->pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(m->tid, get_thread_ID());
    vesk_log_message_delete(m);
}

TEST(LogCounters, ConcurrentMessagesNeverShareASequenceNumber) {
    constexpr int kThreads = 8, kEach = 5000;
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed. The vectors are read after the joins.
    std::vector<std::vector<int>> seqs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                _vesk_log_message *m = vesk_log_message_new(NULL, 0, "x");
                seqs[t].push_back(m->seq);
                vesk_log_message_delete(m);
            }
        });
    for (auto &th : threads)
        th.join();
    std::set<int> all;
    for (auto &v : seqs)
        all.insert(v.begin(), v.end());
    // A set drops duplicates, so it reaches 8 * 5000 = 40000 only if no two messages shared a
    // number.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(LogTest, LinesAfterFiniAreDiscarded) {
    vesk_log_init();
    VESK_LOG(2, "while running");
    vesk_log_fini();
    // Taken after the end, so an equal count later shows that neither the macro nor a plain g_log
    // call even creates a message.
    int made = g_log_new_count;
    VESK_LOG(2, "after the end");
    g_log(NULL, G_LOG_LEVEL_MESSAGE, "raw after the end");
    EXPECT_EQ(g_log_new_count, made);
    std::string log = ReadFile(dir_.file("kv_am.log"));
    EXPECT_NE(log.find("while running"), std::string::npos);
    EXPECT_EQ(log.find("after the end"), std::string::npos);
    EXPECT_EQ(vesk_log_path, nullptr);
}

// Before the writer starts and after it ends a line has nowhere to go: it is
// lost like one on a full queue, and counted with those.
TEST_F(LogTest, LinesWithoutAWriterCountAsDrops) {
    // The tests compare with this starting value because neither starting nor ending the logger
    // resets the counter.
    const int before = g_atomic_int_get(&q_drop_len);
    // The handler is installed by the start; a host may call it earlier.
    vesk_log_handler(NULL, G_LOG_LEVEL_MESSAGE, "before the start", NULL);
    vesk_log_handler(NULL, G_LOG_LEVEL_MESSAGE, "before the start, again", NULL);
    EXPECT_EQ(g_atomic_int_get(&q_drop_len), before + 2);
    vesk_log_init();
    VESK_LOG(2, "while running");
    vesk_log_fini();
    EXPECT_EQ(g_atomic_int_get(&q_drop_len), before + 2);
    g_log(NULL, G_LOG_LEVEL_MESSAGE, "raw after the end");
    // Two lines before the start and one after the end make three; the line logged while running
    // adds nothing.
    EXPECT_EQ(g_atomic_int_get(&q_drop_len), before + 3);
    const std::string log = ReadFile(dir_.file("kv_am.log"));
    EXPECT_NE(log.find("while running"), std::string::npos);
    EXPECT_EQ(log.find("before the start"), std::string::npos);
}

TEST_F(LogTest, ForkedChildStartsItsOwnWriter) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer cannot start threads after a multi-threaded fork";
#endif
#ifdef __SANITIZE_ADDRESS__
    // GCC 12's AddressSanitizer allocator has no fork handlers: a child can
    // inherit its lock held by the parent's writer thread and hang on the first
    // allocation. glibc's malloc, in the plain build, is fork-safe.
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe in a multi-threaded process";
#endif
    vesk_log_init();
    VESK_LOG(2, "parent before fork");
    // Empties the stdio buffer, which fork would otherwise copy, so that parent and child could
    // both print the same text.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // fork copies only the calling thread, so the child has no writer until its own
        // vesk_log_init, and this line must not turn up in the file.
        VESK_LOG(2, "child before its start");
        vesk_log_path = strdup(dir_.path().c_str());
        vesk_log_init();
        VESK_LOG(2, "child after its start");
        vesk_log_fini();
        // Leaves without returning into the test, where the fixture's cleanup would delete the
        // folder the parent still uses. The exit code tells the parent whether vesk_log_fini
        // cleared the thread pointer.
        _exit(vesk_log_thread == NULL ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    VESK_LOG(2, "parent after fork");
    vesk_log_fini();
    std::string log = MainLog();
    char child_pid[16];
    // The process id field in upper-case hex; finding the child's id shows that it was not
    // inherited from the parent.
    snprintf(child_pid, sizeof child_pid, "| %X:", static_cast<unsigned>(pid));
    std::string child_line = LineWith(log, "child after its start");
    EXPECT_NE(child_line.find(child_pid), std::string::npos) << child_line;
    EXPECT_EQ(log.find("child before its start"), std::string::npos);
    EXPECT_NE(log.find("parent after fork"), std::string::npos);
}

TEST_F(LogTest, ManyProducersAllLinesWritten) {
    constexpr int kThreads = 16, kEach = 500;
    // Far above the 16 * 500 = 8000 lines produced, so none is dropped even if the writer falls
    // behind.
    vesk_log_queue_size = 1000000;
    vesk_log_init();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            char tag[16];
            snprintf(tag, sizeof tag, "T%d", t);
            vesk_log_set_uuid(tag);
            for (int i = 0; i < kEach; ++i)
                VESK_LOG(2, "producer %d line %d", t, i);
        });
    for (auto &th : threads)
        th.join();
    vesk_log_fini();
    std::string log = MainLog();
    EXPECT_EQ(Count(log, "producer "), static_cast<size_t>(kThreads * kEach));
    // An absolute zero, so this needs a process in which no earlier test has dropped a line.
    EXPECT_EQ(q_drop_len, 0);
    // Per thread, lines keep their order.
    for (int t = 0; t < kThreads; t += 5) {
        // Ending in " line " keeps producer 1 from matching producer 15.
        std::string prefix = "producer " + std::to_string(t) + " line ";
        int expect = 0;
        for (const std::string &line : Lines(log)) {
            size_t at = line.find(prefix);
            if (at == std::string::npos)
                continue;
            // The running number finds a swapped, missing or repeated line; stoi stops at the
            // first character after the digits.
            EXPECT_EQ(std::stoi(line.substr(at + prefix.size())), expect++);
        }
        EXPECT_EQ(expect, kEach);
    }
}

} // namespace
