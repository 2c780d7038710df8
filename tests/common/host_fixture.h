// The kv_am host in a temporary install root, for tests that run the real
// executable: the tree (library folder linked to the built modules, the
// daemon's state file, a work folder), the mapping encrypted with the
// host's own tool, and the host run to its end on a script or kept running
// on a pipe of commands. The including test defines KV_AM_BIN and TEST_KEY.
#ifndef VESK_TESTS_COMMON_HOST_FIXTURE_H
#define VESK_TESTS_COMMON_HOST_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

// A program's end as the shell reports it: the exit code, or 128 plus the
// signal that ended it.
inline int HostExitCode(int wait_status) {
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return -1;
}

// Runs a program to its end; a failure to start is a test failure and
// status -1.
inline ProgramRun SpawnProgram(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ProgramRun r;
    gchar *o = nullptr, *e = nullptr;
    int wait = 0;
    GError *err = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &o, &e,
                      &wait, &err)) {
        ADD_FAILURE() << err->message;
        r.err = err->message;
        g_error_free(err);
        return r;
    }
    r.started = true;
    r.out = o != nullptr ? o : "";
    r.err = e != nullptr ? e : "";
    g_free(o);
    g_free(e);
    r.status = HostExitCode(wait);
    return r;
}

class HostTree {
  public:
    // Makes the tree under a fresh temporary root: lib_dir linked as the
    // library folder, the daemon's state file (the monitor makes it; the
    // host is the worker) and the work folder named work_name.
    void Make(const std::string &lib_dir, const std::string &work_name = "work") {
        m_root = m_dir.Path();
        m_work = m_root + "/" + work_name;
        for (const std::string &d :
             std::vector<std::string>{"/opt/kv_agent", "/var/opt/kv_agent/am", "/" + work_name})
            ASSERT_EQ(g_mkdir_with_parents((m_root + d).c_str(), 0755), 0) << d;
        ASSERT_EQ(symlink(lib_dir.c_str(), (m_root + "/opt/kv_agent/lib").c_str()), 0);
        const std::string shm = m_root + "/var/opt/kv_agent/am/kv_am.shm";
        WriteText(shm, std::string(164, '\0'));
        ASSERT_EQ(chmod(shm.c_str(), 0600), 0);
    }

    // What the command handler reads beside the host: the agent's version
    // file and the patterns folder.
    void AddAgentFiles() {
        ASSERT_EQ(g_mkdir_with_parents((m_root + "/patterns").c_str(), 0755), 0);
        WriteText(m_root + "/var/opt/kv_agent/am/kv_agent.version", "20.0.1.5381\n");
    }

    const std::string &Root() const { return m_root; }
    const std::string &Work() const { return m_work; }
    std::string MappingPath() const { return m_work + "/feature_set_mapping.cfg"; }

    // A mapping file taken as it is (an encrypted one the build made).
    void InstallMapping(const std::string &file_text) {
        WriteText(MappingPath(), file_text);
        ASSERT_EQ(chmod(MappingPath().c_str(), 0600), 0);
    }

    // Plain mapping XML encrypted with the host's own tool.
    void EncryptMapping(const std::string &plain_xml) {
        const std::string plain = m_root + "/mapping.xml";
        WriteText(plain, plain_xml);
        ProgramRun r = SpawnProgram(
            {KV_AM_BIN, "--key", TEST_KEY, "--encrypt", plain, "--encrypt", MappingPath()});
        ASSERT_EQ(r.status, 0) << r.all();
        ASSERT_EQ(chmod(MappingPath().c_str(), 0600), 0);
    }

    // A mapping whose CORE feature loads the given module elements.
    static std::string CoreMapping(const std::string &modules) {
        return "<FeatureSetMapping><Product platform=\"1\"><Feature name=\"CORE\">" + modules +
               "</Feature></Product></FeatureSetMapping>\n";
    }
    static std::string Module(const std::string &name, const std::string &id,
                              const std::string &args = "") {
        return "<Module name=\"" + name + "\" id=\"" + id + "\"" +
               (args.empty() ? "" : " args=\"" + args + "\"") + "/>";
    }

    // The host's command line on this tree, with more options after it.
    std::vector<std::string> HostArgs(const std::vector<std::string> &more = {}) const {
        std::vector<std::string> args = {KV_AM_BIN, "--root", m_root,  "--workdir",
                                         m_work,    "--key",  TEST_KEY};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // The host run to its end on a script written beside the tree.
    ProgramRun RunScript(const std::string &script, const std::vector<std::string> &more = {}) {
        const std::string file = m_root + "/script";
        WriteText(file, script);
        std::vector<std::string> opts = {"--script", file};
        opts.insert(opts.begin(), more.begin(), more.end());
        return SpawnProgram(HostArgs(opts));
    }

    // A file of the work folder, empty when there is none.
    std::string WorkText(const std::string &name) const {
        const std::string f = m_work + "/" + name;
        return g_file_test(f.c_str(), G_FILE_TEST_EXISTS) ? ReadText(f) : std::string();
    }

  private:
    TempDir m_dir;
    std::string m_root, m_work;
};

// The host kept running with its commands on a pipe that stays open, its
// output and error in one file; killed at the end if it is still there.
class LiveHost {
  public:
    // A host that died makes a write to its pipe fail, not end the test.
    explicit LiveHost(const HostTree &tree) : m_tree(tree) { signal(SIGPIPE, SIG_IGN); }
    ~LiveHost() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_in >= 0)
            close(m_in);
    }
    LiveHost(const LiveHost &) = delete;
    LiveHost &operator=(const LiveHost &) = delete;

    // Starts the host; when socket is not empty, waits (20 s at most) for
    // that file of the work folder to appear.
    void Start(const std::vector<std::string> &more = {},
               const std::string &socket = "am_cmd_socket") {
        std::vector<std::string> args = m_tree.HostArgs(more);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int out = open(OutPath().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(out, 0);
        GError *err = nullptr;
        ASSERT_TRUE(g_spawn_async_with_pipes_and_fds(
            nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, -1, out,
            out, nullptr, nullptr, 0, &m_pid, &m_in, nullptr, nullptr, &err))
            << (err != nullptr ? err->message : "");
        close(out);
        if (socket.empty())
            return;
        const std::string path = m_tree.Work() + "/" + socket;
        for (int i = 0; i < 2000 && access(path.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access(path.c_str(), F_OK), 0) << Out();
    }

    // One or more command lines to the host.
    void Say(const std::string &lines) {
        ASSERT_EQ(write(m_in, lines.data(), lines.size()), (ssize_t)lines.size());
    }

    // The host's exit code once it has ended on its own; -1 when it is still
    // running after the given seconds.
    int Wait(int seconds) {
        for (int i = 0; i < seconds * 100; ++i) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return HostExitCode(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Asks the host to stop and waits as Wait does; a host already gone is
    // not a failure here (its end is the caller's to judge).
    int Stop(int seconds) {
        (void)!write(m_in, "stop\n", 5);
        return Wait(seconds);
    }

    GPid Pid() const { return m_pid; }
    std::string OutPath() const { return m_tree.Root() + "/host.out"; }
    std::string Out() const { return ReadText(OutPath()); }

  private:
    const HostTree &m_tree;
    GPid m_pid = -1;
    int m_in = -1;
};

// Waits (bound in seconds) until the text of file holds needle; the text
// last read.
inline std::string WaitForText(const std::string &file, const std::string &needle,
                               int seconds = 20) {
    std::string text;
    for (int i = 0; i < seconds * 100; ++i) {
        text = ReadText(file);
        if (text.find(needle) != std::string::npos)
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
}

#endif
