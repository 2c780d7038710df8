/* Feature manager: which module libraries exist, under which id, with which
 * arguments, and which features list them; read from the encrypted feature
 * mapping file and the module argument file at start-up, read-only after. */
#ifndef VESK_FEATURE_MGR_H
#define VESK_FEATURE_MGR_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "vesk_defs.h"

/* One module description. */
typedef struct VESKModuleInfo {
    uint32_t id;      /* module id (hexadecimal in the file) */
    std::string path; /* library directory + the file's name */
    std::string args; /* argument text, parts joined with "," */
} VESKModuleInfo_t;

class VESK_EXPORT FeatureMgr {
  public:
    /* The mapping file, relative to the working directory. */
    static const char *FeatureCfg;

    static FeatureMgr *GetInstance();

    bool Init(uint32_t platform, bool hook);
    bool LoadFeatureSetMappingFile();
    /* True also when the file is missing; false only for a file refused
     * because others may write it. */
    bool ParseArgumentFile(const char *path);
    void UpdateModuleArgs(const std::string &path, const std::string &args);
    uint32_t CovertModuleID(const char *text);
    /* Appends "CORE" and "TEST" to features; ids: ascending, no duplicates. */
    bool GetModuleIDByActiveFeatures(std::vector<std::string> &features,
                                     std::vector<uint32_t> &ids);
    bool GetModuleInfoByModuleID(uint32_t id, VESKModuleInfo_t &info);
    bool GetModuleInfoList(std::vector<VESKModuleInfo_t> &list);

    void Dump();
    void DumpFeatureSetMap();
    void DumpModuleInfoMap();
    void ClearFeatureSetMap();
    void ClearModuleInfoMap();

    virtual ~FeatureMgr();

  private:
    FeatureMgr() = default;
    FeatureMgr(const FeatureMgr &) = delete;
    FeatureMgr &operator=(const FeatureMgr &) = delete;

    bool m_hook = false;
    uint32_t m_platform = 0;
    std::map<uint32_t, VESKModuleInfo_t *> m_moduleInfoMap;
    std::map<std::string, std::vector<uint32_t>> m_featureSetMap;
};

/* True when the file or folder at path may be written by group or others;
 * such a file must not steer what a root daemon loads. */
bool vesk_writable_by_others(const char *path);

#endif
