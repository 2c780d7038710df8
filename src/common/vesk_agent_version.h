/* The agent's version as the daemon knows it: read from the version file at
 * start-up, replaced when the agent's configuration brings a new one. */
#ifndef VESK_AGENT_VERSION_H
#define VESK_AGENT_VERSION_H

#include <stdint.h>

#include <string>

#include "vesk_defs.h"
#include "vesk_lock.h"

class VESK_EXPORT AgentVersion {
  public:
    static AgentVersion *GetInstance();
    virtual ~AgentVersion();

    /* "%d.%d.%d.%d" with all four numbers present. */
    static bool TearDownVersionString(const char *text, uint32_t &major, uint32_t &minor,
                                      uint32_t &patch, uint32_t &build);
    bool SetAgentVersion(const char *text);
    bool ReadAgentVersionFromFile();
    bool GetAgentFullVersionString(std::string &out);
    bool GetAgentVersionIntegers(uint32_t &major, uint32_t &minor, uint32_t &patch,
                                 uint32_t &build);
    void DumpAgentVersion();

    AgentVersion(const AgentVersion &) = delete;
    AgentVersion &operator=(const AgentVersion &) = delete;

  private:
    AgentVersion();

    std::string m_version;
    uint32_t m_major;
    uint32_t m_minor;
    uint32_t m_patch;
    uint32_t m_build;
    LockMutex m_lock;
};

#endif
