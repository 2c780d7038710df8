// Constructors of the event-provider subtree, with its name tables.
#include "metrics_provider.h"

namespace KvaPluginAm {
namespace {

// clang-format off
constexpr const char *kModuleNames[] = {"Am", "Ac", "Im", "Sensor", "BmEngine", "Catalog", "Tally"};
// The position in this table decides which item gets the name: m_items[3] is "fileModified".
// Swapping two entries still compiles but puts counters under the wrong name.
constexpr const char *kFileNames[] = {
    "fileCreated", "fileTryOpen", "fileOpened", "fileModified", "fileTryDelete", "fileDeleted",
    "fileTryChmod", "fileChmoded", "fileTryChown", "fileChowned", "fileTryRename", "fileRenamed"};
// Only create, clone, terminate and mmap come as a Pre and Post pair; the modify kinds have Pre
// alone, so an index cannot be computed from a pair number.
constexpr const char *kProcNames[] = {
    "procCommon", "procCreatePre", "procCreatePost", "procClonePre", "procClonePost",
    "procTerminatePre", "procTerminatePost", "procMmapPre", "procMmapPost", "procModifyPre",
    "procModifyMemPre", "procModifyRegsPre", "procModifyProcPre"};
constexpr const char *kNetNames[] = {"netDnsQueryPre", "netConnectPre", "netListenPost",
                                     "netAcceptPost"};
// clang-format on
static_assert(sizeof kModuleNames / sizeof kModuleNames[0] == kProviderModules, "seven modules");
// The asserts on the tables check lengths only; a new kind needs its name here and its constant in
// metrics_provider.h changed together.
static_assert(sizeof kFileNames / sizeof kFileNames[0] == kFileEventKinds, "file kinds");
static_assert(sizeof kProcNames / sizeof kProcNames[0] == kProcEventKinds, "process kinds");
static_assert(sizeof kNetNames / sizeof kNetNames[0] == kNetEventKinds, "network kinds");

} // namespace

CProviderLinuxPluginMetricsEvent::CProviderLinuxPluginMetricsEvent() {
    // The base constructor has already run, so the item keeps its own counters and gains the seven
    // modules as children.
    NameAndAddChildren(*this, m_modules, kModuleNames);
}
CProviderLinuxPluginMetricsEvent::~CProviderLinuxPluginMetricsEvent() = default;

CProviderCommonMetrics::CProviderCommonMetrics() : KvaCore::XMLObject(false, true) {
    KVA_ATTRS_CProviderCommonMetrics(KVA_REGISTER_ATTR);
}
CProviderCommonMetrics::~CProviderCommonMetrics() = default;

// Sets two of the four totals and marks them present, so a 0 passed in is reported as a real 0.
// The otherNs pair is left as it was.
void CProviderCommonMetrics::SetMetrics(int64_t totalCount, int64_t totalTimeInUs) {
    m_totalCount = totalCount;
    SetAttributeNull(&m_totalCount, false);
    m_totalTimeInUs = totalTimeInUs;
    SetAttributeNull(&m_totalTimeInUs, false);
}

// Separate from SetMetrics, so a group can report its totals while this pair stays absent.
void CProviderCommonMetrics::SetOtherNsMetrics(int64_t otherNsTotalCount,
                                               int64_t otherNsTotalTimeInUs) {
    m_otherNsTotalCount = otherNsTotalCount;
    SetAttributeNull(&m_otherNsTotalCount, false);
    m_otherNsTotalTimeInUs = otherNsTotalTimeInUs;
    SetAttributeNull(&m_otherNsTotalTimeInUs, false);
}

CProviderLinuxFileMetricsEvent::CProviderLinuxFileMetricsEvent() {
    // The four totals are registered by the CProviderCommonMetrics constructor, which runs first;
    // only the items are left to add.
    NameAndAddChildren(*this, m_items, kFileNames);
}
CProviderLinuxFileMetricsEvent::~CProviderLinuxFileMetricsEvent() = default;

CProviderLinuxProcMetricsEvent::CProviderLinuxProcMetricsEvent() {
    NameAndAddChildren(*this, m_items, kProcNames);
}
CProviderLinuxProcMetricsEvent::~CProviderLinuxProcMetricsEvent() = default;

CProviderLinuxNetMetricsEvent::CProviderLinuxNetMetricsEvent() {
    NameAndAddChildren(*this, m_items, kNetNames);
}
CProviderLinuxNetMetricsEvent::~CProviderLinuxNetMetricsEvent() = default;

CPlatformSpecifiedProviderMetricsEvent::CPlatformSpecifiedProviderMetricsEvent()
    : KvaCore::XMLObject(false, true) {
    // Each branch carries 12 + 13 + 4 = 29 event items with seven module items each, 29 * 8 = 232
    // objects, so both make 464.
    AddChild(m_sync);
    AddChild(m_async);
}
CPlatformSpecifiedProviderMetricsEvent::~CPlatformSpecifiedProviderMetricsEvent() = default;

} // namespace KvaPluginAm
