// Policies and machine configurations inside the framework: the classes
// behind the opaque records of scancache.h.
#ifndef SCANCACHE_POLICY_H
#define SCANCACHE_POLICY_H

#include <glib.h>

#include <map>
#include <string>

#include "scancache.h"

// Abstract, since match() is pure: a policy exists only as a derived object behind this base.
// refcount starts at 1, which stands for the reference of whoever creates it.
struct scancache_policy_s {
    virtual bool match(const char *fn) = 0;
    int32_t refcount = 1;
    uint32_t tenant_id = 0;
    uint32_t policy_id = 0;
    std::string includes;
    std::string excludes;
    uint32_t expiry = 0;
    unsigned use_usn : 1;

    // A bit-field could not take a default initialiser inside the class before C++20, so the
    // constructor clears this one.
    scancache_policy_s() : use_usn(0) {}
    // Virtual, so that deleting through the base pointer also runs the derived destructor.
    virtual ~scancache_policy_s() = default;
};

class PolicyWrapper : public scancache_policy_s {
  public:
    using SpecMap = std::map<std::string, GPatternSpec *>;

    PolicyWrapper(uint32_t tenant, uint32_t policy, uint32_t expiry_secs, bool usn, const char *inc,
                  const char *exc);
    ~PolicyWrapper() override;
    // Both maps hold raw GPatternSpec pointers. A member-wise copy would leave two objects holding
    // the same specs, so copying is ruled out.
    PolicyWrapper(const PolicyWrapper &) = delete;
    PolicyWrapper &operator=(const PolicyWrapper &) = delete;

    bool match(const char *fn) override;
    bool EmptyListsCheck() const;
    bool MatchInclusion(const char *lower) const;
    bool MatchExclusion(const char *lower) const;
    static void BuildSpecMap(const char *list, SpecMap &map);
    static void FreeSpecs(SpecMap &map);

    const SpecMap &Includes() const { return m_include; }
    const SpecMap &Excludes() const { return m_exclude; }

  private:
    SpecMap m_include;
    SpecMap m_exclude;
};

// The table key of a machine configuration: uuid and "/%2d" of the kind.
std::string scancache_vm_key(const char *uuid, int kind);

#endif
