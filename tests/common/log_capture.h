/* Collects the framework's log lines in a test, in place of GLib's default
 * handler. */
#ifndef VESK_TEST_LOG_CAPTURE_H
#define VESK_TEST_LOG_CAPTURE_H

#include <glib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

/* Takes over GLib's default log handler for the object's lifetime and stores the messages it
   receives. The handler runs on whichever thread logs, so it and Lines share one mutex, and Has
   searches a copy made under that lock. */
class LogCapture {
  public:
    LogCapture() { m_old = g_log_set_default_handler(&LogCapture::Handler, this); }
    /* Null user data goes back with the old handler, because g_log_set_default_handler returned
       only its function. */
    ~LogCapture() { g_log_set_default_handler(m_old, nullptr); }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    /* True when a line holds text. */
    bool Has(const std::string &text) {
        auto lines = Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

  private:
    static void Handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
        auto *c = static_cast<LogCapture *>(self);
        std::lock_guard<std::mutex> lock(c->m_mutex);
        c->m_lines.emplace_back(message);
    }

    GLogFunc m_old;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

#endif
