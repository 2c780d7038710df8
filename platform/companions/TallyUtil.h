// libvesk_utilTally stand-in: the file-prevalence utility, of which the
// system reads only the file-type engine version.
#pragma once

#include <mutex>
#include <string>

class TallyUtil {
  public:
    static TallyUtil *GetInstance();
    // True with the version text, false when none is known.
    bool GetVersion(std::string &version);
    // Test seams: the text to report, or none.
    void SetVersion(const std::string &version);
    void ClearVersion();

  private:
    TallyUtil() = default;
    std::mutex mu_;
    std::string version_ = "1.3.1102";
    bool known_ = true;
};
