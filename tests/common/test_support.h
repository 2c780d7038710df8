// Helpers shared by the module-loading tests: a log capture on the GLib
// handler and a temporary working directory per test.
#ifndef VESK_TESTS_COMMON_TEST_SUPPORT_H
#define VESK_TESTS_COMMON_TEST_SUPPORT_H

#include <glib.h>
#include <glib/gstdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "vesk_log.h"

// Collects every message of the NULL domain while alive.
class LogCapture {
  public:
    LogCapture() {
        m_saved = vesk_log_mask;
        vesk_log_mask = 0xff;
        m_id = g_log_set_handler(NULL, (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL),
                                 &LogCapture::Handler, this);
    }
    ~LogCapture() {
        g_log_remove_handler(NULL, m_id);
        vesk_log_mask = m_saved;
    }
    bool Has(const std::string &needle) const {
        std::lock_guard<std::mutex> g(m_mutex);
        for (const auto &l : m_lines)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
    std::string All() const {
        std::lock_guard<std::mutex> g(m_mutex);
        std::string s;
        for (const auto &l : m_lines)
            s += l + "\n";
        return s;
    }

  private:
    static void Handler(const gchar *, GLogLevelFlags, const gchar *msg, gpointer self) {
        auto *c = static_cast<LogCapture *>(self);
        std::lock_guard<std::mutex> g(c->m_mutex);
        c->m_lines.emplace_back(msg);
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    guint m_id = 0;
    int m_saved = 0;
};

// Whether a process of another uid can connect to an open socket in dir.
// Some sandboxes keep /tmp out of reach of other users whatever the folder's
// own mode; tests of a peer's uid skip there instead of failing on the path.
inline bool OtherUidReaches(const std::string &dir, uid_t uid) {
    std::string path = dir + "/.uid-probe";
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    bool ok = bind(s, (struct sockaddr *)&a, sizeof a) == 0 && chmod(path.c_str(), 0666) == 0 &&
              listen(s, 1) == 0;
    if (ok) {
        pid_t pid = fork();
        if (pid == 0) {
            int c = socket(AF_UNIX, SOCK_STREAM, 0);
            _exit(setuid(uid) == 0 && c >= 0 && connect(c, (struct sockaddr *)&a, sizeof a) == 0
                      ? 0
                      : 1);
        }
        int status = 0;
        ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
    }
    close(s);
    unlink(path.c_str());
    return ok;
}

// A fresh temporary folder, made the working directory, removed afterwards.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/vesk-test-XXXXXX";
        m_path = g_mkdtemp(tmpl);
        m_old = g_get_current_dir();
        if (chdir(m_path.c_str()) != 0)
            abort();
    }
    ~TempDir() {
        if (chdir(m_old) != 0)
            abort();
        g_free(m_old);
        std::string cmd = "rm -rf '" + m_path + "'";
        if (system(cmd.c_str()) != 0)
            abort();
    }
    const std::string &Path() const { return m_path; }
    std::string File(const std::string &name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
    char *m_old = nullptr;
};
// A program run to its end: its exit status (-1 when it did not exit or
// could not start, with the reason in err), standard output and error.
struct ProgramRun {
    int status = -1;
    bool started = false;
    std::string out, err;
    std::string all() const { return out + err; }
};

inline ProgramRun RunProgram(const std::vector<std::string> &args, const char *cwd = nullptr) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ProgramRun r;
    gchar *out = nullptr, *err = nullptr;
    gint wait = 0;
    GError *e = nullptr;
    if (!g_spawn_sync(cwd, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                      &wait, &e)) {
        r.err = e->message;
        g_error_free(e);
        return r;
    }
    r.started = true;
    r.out = out;
    r.err = err;
    g_free(out);
    g_free(err);
    r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return r;
}

// The exit status of a program run to its end (-1 when it did not exit or
// could not start), with its standard output and error (or why it could not
// start) in out.
inline int RunAll(const std::vector<std::string> &args, std::string *out) {
    ProgramRun r = RunProgram(args);
    *out = r.all();
    return r.status;
}

// The lines of text that hold needle.
inline std::vector<std::string> LinesHolding(const std::string &text, const std::string &needle) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

inline std::string ReadText(const std::string &path) {
    gchar *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, NULL))
        return std::string("<missing>");
    std::string s(text, len);
    g_free(text);
    return s;
}

inline void WriteText(const std::string &path, const std::string &text) {
    if (!g_file_set_contents(path.c_str(), text.data(), (gssize)text.size(), NULL))
        abort();
}

// Copies the pattern files of the folder from into the folder to. The
// engine's compiled cache beside them ("ombra.hsdb" and its temporary
// files) stays behind: a test that loads the bundled folder directly
// rewrites it, and a copy must not race that rename. False when a file
// could not be copied or there was none.
inline bool CopyPatternFiles(const std::string &from, const std::string &to) {
    GDir *d = g_dir_open(from.c_str(), 0, NULL);
    if (d == NULL)
        return false;
    int copied = 0;
    bool ok = true;
    while (const gchar *name = g_dir_read_name(d)) {
        if (g_str_has_prefix(name, "ombra.hsdb"))
            continue;
        gchar *text = NULL;
        gsize len = 0;
        ok = g_file_get_contents((from + "/" + name).c_str(), &text, &len, NULL) &&
             g_file_set_contents((to + "/" + name).c_str(), text, (gssize)len, NULL);
        g_free(text);
        if (!ok)
            break;
        ++copied;
    }
    g_dir_close(d);
    return ok && copied > 0;
}

#endif
