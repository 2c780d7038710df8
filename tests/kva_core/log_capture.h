// Collects what the core library logs through wxLog, for tests that check
// what a log line names (and what it must never show).
#ifndef KVA_TEST_LOG_CAPTURE_H
#define KVA_TEST_LOG_CAPTURE_H

#include <string>

#include <wx/log.h>

class LogCapture : public wxLog {
  public:
    LogCapture() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~LogCapture() override { wxLog::SetActiveTarget(m_previous); }
    std::string text;

  protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString &msg) override {
        text += msg.utf8_string();
        text += '\n';
    }

  private:
    wxLog *m_previous;
};

#endif
