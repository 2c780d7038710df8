/*
 * Keeps one process-wide version, as text and as four numbers, replaced together under one lock.
 * Text from the version file and text from a caller pass through the same parser before anything
 * is stored, so a rejected text leaves the previous version in place. Readers get copies made
 * under that lock, but two separate calls may see two different versions.
 */
#include "vesk_agent_version.h"

#include <errno.h>
#include <stdio.h>

#include <sstream>

#include "vesk_file.h"
#include "vesk_log.h"
#include "vesk_prefix.h"

namespace {
// The file holds one word; anything far larger is not a version file.
constexpr size_t kMaxVersionFile = 64 * 1024;
} // namespace

AgentVersion *AgentVersion::GetInstance() {
    static AgentVersion instance;
    return &instance;
}

AgentVersion::AgentVersion()
    : m_version("0.0.0.0"), m_major(0), m_minor(0), m_patch(0), m_build(0) {}

AgentVersion::~AgentVersion() = default;

bool AgentVersion::TearDownVersionString(const char *text, uint32_t &major, uint32_t &minor,
                                         uint32_t &patch, uint32_t &build) {
    // A null text leaves the outputs untouched, while a text that does not parse sets them to 0.
    if (!text) {
        VESK_LOG(3, "Invalid agent version string format: empty string");
        return false;
    }
    int v[4] = {0, 0, 0, 0};
    // "20.0.1" converts only three numbers, so sscanf returns 3 and the text is refused.
    if (sscanf(text, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) != 4) {
        VESK_LOG(3, "Inavlid agent version string format: %s", text);
        major = minor = patch = build = 0;
        return false;
    }
    major = (uint32_t)v[0];
    minor = (uint32_t)v[1];
    patch = (uint32_t)v[2];
    build = (uint32_t)v[3];
    return true;
}

bool AgentVersion::SetAgentVersion(const char *text) {
    uint32_t n[4];
    if (!TearDownVersionString(text, n[0], n[1], n[2], n[3]))
        return false;
    // Parsing is done by now, so the lock covers just the five assignments.
    ScopeLock lock(&m_lock);
    m_version = text;
    m_major = n[0];
    m_minor = n[1];
    m_patch = n[2];
    m_build = n[3];
    return true;
}

bool AgentVersion::ReadAgentVersionFromFile() {
    const std::string path = VESKPrefix::GetInstance()->GetAgentVersionFilePath();
    std::string text;
    if (!vesk_read_regular(path.c_str(), kMaxVersionFile, text)) {
        // errno must be read before any other call can change it.
        if (errno == EINVAL)
            VESK_LOG(3, "Agent version file %s is not a regular file", path.c_str());
        return false;
    }
    // Extraction skips white space and stops at the next, so a trailing newline stays out of the
    // version.
    std::istringstream in(text);
    std::string word;
    if (!(in >> word) || word.empty())
        return false;
    return SetAgentVersion(word.c_str());
}

bool AgentVersion::GetAgentFullVersionString(std::string &out) {
    ScopeLock lock(&m_lock);
    out = m_version;
    return true;
}

bool AgentVersion::GetAgentVersionIntegers(uint32_t &major, uint32_t &minor, uint32_t &patch,
                                           uint32_t &build) {
    ScopeLock lock(&m_lock);
    major = m_major;
    minor = m_minor;
    patch = m_patch;
    build = m_build;
    return true;
}

void AgentVersion::DumpAgentVersion() {
    std::string version;
    // Works on a copy, so the lock is released before logging.
    GetAgentFullVersionString(version);
    VESK_LOG(5, "Agent Version is %s", version.c_str());
}
