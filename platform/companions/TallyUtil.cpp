// File-prevalence utility stand-in.
#include "TallyUtil.h"

// Keeps one version text for the process, created on first use; the mutex covers the text and its
// flag together.
TallyUtil *TallyUtil::GetInstance() {
    static TallyUtil instance;
    return &instance;
}

bool TallyUtil::GetVersion(std::string &version) {
    std::lock_guard<std::mutex> g(mu_);
    if (!known_)
        return false;
    version = version_;
    return true;
}

void TallyUtil::SetVersion(const std::string &version) {
    std::lock_guard<std::mutex> g(mu_);
    version_ = version;
    known_ = true;
}

void TallyUtil::ClearVersion() {
    std::lock_guard<std::mutex> g(mu_);
    // The text stays stored, but GetVersion leaves its argument untouched.
    known_ = false;
}
