// The root table and whole-tree helpers.
#include "model_roots.h"

#include <cstring>

#include "am_event.h"
#include "global_config.h"
#include "scan_config.h"
#include "status.h"

namespace KvaPluginAm {
namespace {

// Maps document element names to factories and walks whole object trees. Make gives each root
// class a function of one common type, which the table can store. To print every name of a
// document, call AddMemberToEmptyLists before MarkAllPresent, so that the added members are marked
// too.
template <class T> std::unique_ptr<KvaCore::XMLObject> Make() {
    return std::make_unique<T>();
}

constexpr ModelRoot kRoots[] = {
    {"AmGlobalConfig", &Make<CAmGlobalConfig>},
    {"AmSecurityConfig", &Make<CAmVmConfig>},
    {"AmStatus", &Make<CAmStatus>},
    {"KvvaStatus", &Make<CKvvaStatus>},
    {"Request", &Make<CAmRequest>},
    {"ScanSettings", &Make<CAmScanSetting>},
    {"AntiMalwareEvent", &Make<CSqlAmEvent>},
};
static_assert(sizeof kRoots / sizeof kRoots[0] == 7, "seven document roots");

} // namespace

const ModelRoot *ModelRoots(size_t *count) {
    *count = sizeof kRoots / sizeof kRoots[0];
    return kRoots;
}

// The match is exact and case-sensitive, and element must not be null because strcmp reads it. The
// caller owns the new object.
std::unique_ptr<KvaCore::XMLObject> CreateModelRoot(const char *element) {
    for (const ModelRoot &r : kRoots)
        if (std::strcmp(r.element, element) == 0)
            return r.create();
    return nullptr;
}

void MarkAllPresent(KvaCore::XMLObject &object) {
    object.EnumAttributes(
        [&](const KvaCore::AttrInfo &a) { object.SetAttributeNull(a.member, false); });
    object.EnumChildObjects([](KvaCore::XMLObject &c) { MarkAllPresent(c); });
    // List members are visited separately from the child objects; the check also guards the cast.
    if (object.IsCollection())
        for (KvaCore::XMLObject *m : static_cast<KvaCore::XMLObjectList &>(object).Children())
            MarkAllPresent(*m);
}

void AddMemberToEmptyLists(KvaCore::XMLObject &object) {
    if (object.IsCollection()) {
        auto &list = static_cast<KvaCore::XMLObjectList &>(object);
        if (list.Children().empty())
            list.Append(list.CreateListElement());
        // Runs over the fresh member too, so an empty list nested inside it is filled as well. A
        // list that had members keeps its count.
        for (KvaCore::XMLObject *m : list.Children())
            AddMemberToEmptyLists(*m);
    }
    object.EnumChildObjects([](KvaCore::XMLObject &c) { AddMemberToEmptyLists(c); });
}

} // namespace KvaPluginAm
