// A quarantine that overflows reaches the agent: scan control's own store
// refuses the file and sends its notice, the module manager delivers it to
// the real libvesk_cmdhandler.so, and kv_agent listen records the frame.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "module_fixture.h"
#include "quarantine_fixture.h"
#include "vesk_cmdhandler.h"
#include "vesk_event.h"

namespace {

using namespace qt;

// Fills the store almost to its limit, lets quarantine_file refuse one more file, and looks for
// the resulting notice in the agent's record. SetUp makes the sibling folders work and data and
// enters work; StartAgent forks the agent on their parent and waits until it reports that it
// listens. The modules and the agent are started before the refusal, since the test afterwards
// only polls the record file. TearDown kills the agent before it clears the store.
class QtnAlert : public ModuleMgrTest {
  protected:
    void SetUp() override {
        ModuleMgrTest::SetUp();
        ASSERT_EQ(mkdir("work", 0700), 0);
        ASSERT_EQ(mkdir("data", 0755), 0);
        ASSERT_EQ(chdir("work"), 0);
        ResetStore();
    }
    void TearDown() override {
        // The guard matters: kill with -1, the value before StartAgent or after a failed fork,
        // would signal every process this user may signal.
        if (m_agent > 0) {
            kill(m_agent, SIGKILL);
            waitpid(m_agent, nullptr, 0);
        }
        ResetStore();
        ModuleMgrTest::TearDown();
        ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    }
    // kv_agent listens on the parent of the working folder.
    void StartAgent() {
        const std::string out = m_dir.File("listen.out");
        m_agent = fork();
        if (m_agent == 0) {
            int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            dup2(fd, 1);
            execl(KV_AGENT_BIN, KV_AGENT_BIN, "listen", "--dir", m_dir.Path().c_str(), "--record",
                  m_dir.File("record").c_str(), (char *)nullptr);
            // Reached only when execl fails; _exit ends the child without running the test
            // program's exit handlers or flushing its copied buffers.
            _exit(127);
        }
        for (int i = 0; i < 2000 && ReadText(out).find("listening") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(ReadText(out).find("listening"), std::string::npos);
    }
    // The record file's lines once one holds `needle` (10 s bound).
    std::string WaitRecord(const std::string &needle) {
        std::string rec;
        for (int i = 0; i < 2000; ++i) {
            rec = ReadText(m_dir.File("record"));
            if (rec.find(needle) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return rec;
    }
    static std::string Hex(const std::string &s) {
        static const char *d = "0123456789abcdef";
        std::string out;
        // The bytes must be unsigned, or one above 0x7f could give a negative index. The character
        // | is 0x7c and comes out as 7c.
        for (unsigned char c : s) {
            out += d[c >> 4];
            out += d[c & 15];
        }
        return out;
    }
    pid_t m_agent = -1;
};

TEST_F(QtnAlert, OverflowingQuarantineReachesTheAgentAsItsText) {
    Describe(Module("libvesk_cmdhandler.so", "0x132000"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());
    StartAgent();
    // 1 MB of room, 1020 kB used by another machine's item, and a 5000-byte
    // file that no longer fits.
    vesk_global_config c = Limits(100000, 1, false);
    quarantine_set_config(&c);
    ASSERT_EQ(mkdir(QTN_GUESTS_DIR, 0700), 0);
    ASSERT_EQ(mkdir(QTN_GUESTS_DIR "/filler", 0700), 0);
    ASSERT_EQ(mkdir(QTN_GUESTS_DIR "/filler/quarantined", 0700), 0);
    Spit(QTN_GUESTS_DIR "/filler/quarantined/used.qtn", "");
    // truncate sets the size without writing data: 1020 of the 1024 kB are used, which leaves 4096
    // bytes, less than the 5000 to come.
    ASSERT_EQ(truncate(QTN_GUESTS_DIR "/filler/quarantined/used.qtn", 1020 * 1024), 0);
    // The filler was put in behind the store's back, so the usage has to be counted again before
    // the limit can apply.
    quarantine_check_usage(nullptr);
    ASSERT_EQ(quarantine_get_info().usage_kb, 1020u);
    const std::string src = m_dir.File("data/late.bin");
    Spit(src, std::string(5000, 'l'));
    PluginPtr plugin = RealPlugin(src);
    ResultPtr result = NewResult(src, "vm-full");
    char id[QTN_ID_LEN] = "x";
    uint64_t qsize = 0;
    EXPECT_EQ(quarantine_file(plugin.get(), result.get(), id, &qsize, 0), QTN_ERR_NO_ROOM);

    const std::string body = "9011|1020|1|5000|appliance quarantine limit";
    const std::string rec = WaitRecord(Hex(body));
    EXPECT_NE(rec.find("channel=am version=1 seq="), std::string::npos) << rec;
    // data_len counts the 43 raw bytes of the body, while the record shows them as 86 hex digits.
    EXPECT_NE(rec.find(" type=1 vm=vm-full flags=0x00000000 data_len=" +
                       std::to_string(body.size()) + " body=" + Hex(body)),
              std::string::npos)
        << rec << ReadText(m_dir.File("listen.out"));
    EXPECT_EQ(Slurp(src), std::string(5000, 'l'));
}

} // namespace
