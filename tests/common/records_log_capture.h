// Collects the framework's log lines in a test, at a chosen mask, and puts
// the mask and the handler back afterwards.
#ifndef RECORDS_LOG_CAPTURE_H
#define RECORDS_LOG_CAPTURE_H

#include <glib.h>

#include <functional>
#include <string>
#include <vector>

#include "vesk_log.h"

class MaskedLogCapture {
  public:
    explicit MaskedLogCapture(int mask) : saved_mask_(vesk_log_mask) {
        vesk_log_mask = mask;
        id_ = g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
                                &MaskedLogCapture::on_line, this);
    }
    ~MaskedLogCapture() {
        g_log_remove_handler(nullptr, id_);
        vesk_log_mask = saved_mask_;
    }
    MaskedLogCapture(const MaskedLogCapture &) = delete;
    MaskedLogCapture &operator=(const MaskedLogCapture &) = delete;

    const std::vector<std::string> &lines() const { return lines_; }
    bool contains(const std::string &part) const {
        for (const std::string &line : lines_)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
    // Runs after each captured line, e.g. to change the mask mid-way.
    std::function<void(size_t count)> after_line;

  private:
    static void on_line(const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
        auto *capture = static_cast<MaskedLogCapture *>(self);
        capture->lines_.emplace_back(message);
        if (capture->after_line)
            capture->after_line(capture->lines_.size());
    }
    int saved_mask_;
    guint id_ = 0;
    std::vector<std::string> lines_;
};

// The log line without its " | file:line:function" suffix.
inline std::string without_suffix(const std::string &line) {
    size_t cut = line.rfind(" | ");
    return cut == std::string::npos ? line : line.substr(0, cut);
}

#endif
