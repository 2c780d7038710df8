// A kv_agent listener in a child process beside a temporary daemon working
// folder ("work/", so that "../event_socket_*" is the agent's), and the
// frames it recorded, read back from its record file.
#ifndef CMDHANDLER_EVT_AGENT_FIXTURE_H
#define CMDHANDLER_EVT_AGENT_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_record.h"
#include "child_program.h"
#include "cmd_handler.h"
#include "kvam_evt_ipc.h"
#include "test_support.h"

// A record's attributes by name, read back with tinyxml2; its root element
// must be named root.
inline std::map<std::string, std::string> RecordAttrs(const std::string &xml, const char *root) {
    std::map<std::string, std::string> out;
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    const tinyxml2::XMLElement *e = doc.RootElement();
    if (e == nullptr)
        return out;
    EXPECT_STREQ(e->Name(), root);
    for (const tinyxml2::XMLAttribute *a = e->FirstAttribute(); a; a = a->Next())
        out[a->Name()] = a->Value();
    return out;
}

class EvtAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(m_dir.File("work").c_str(), 0755), 0);
        ASSERT_EQ(chdir(m_dir.File("work").c_str()), 0);
        kvam_evt_close_channels();
        m_savedUid = cmd_handler_agent_uid.load();
    }
    void TearDown() override {
        Stop();
        kvam_evt_close_channels();
        kvam_evt_set_io_timeout_ms(0);
        cmd_handler_agent_uid = m_savedUid;
    }
    // Starts "kv_agent listen" on the parent of the working folder; as
    // another uid when asUid is not negative.
    void StartAgent(std::vector<std::string> more, int asUid = -1) {
        std::vector<std::string> args = {KV_AGENT_BIN, "listen",   "--dir",
                                         m_dir.Path(), "--record", m_dir.File("record")};
        args.insert(args.end(), more.begin(), more.end());
        m_pid = ForkProgram(args, m_dir.File("listen.out"), asUid);
        // The listener prints its first line once both sockets exist.
        for (int i = 0;
             i < 2000 &&
             ReadText(m_dir.File("listen.out")).find("listening") == std::string::npos &&
             ReadText(m_dir.File("listen.out")).find("not listening") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    std::vector<RecordedFrame> Frames() const { return ReadRecordedFrames(m_dir.File("record")); }
    // The frames once at least n have arrived (10 s bound).
    std::vector<RecordedFrame> WaitFrames(size_t n) const {
        std::vector<RecordedFrame> f;
        for (int i = 0; i < 2000; ++i) {
            f = Frames();
            if (f.size() >= n)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return f;
    }
    std::string AgentOut() const { return ReadText(m_dir.File("listen.out")); }

    TempDir m_dir;
    pid_t m_pid = -1;
    int64_t m_savedUid = -1;
};

#endif
