// Constructors of the behaviour, application-control and integrity records.
#include "module_events.h"

namespace KvaPluginAm {

// Constructs the three records, registering their attributes after the two of the CAmObject base.
// The asserts add up the entries of each list, so an attribute added or lost by accident stops the
// build.
static_assert(0 KVA_ATTRS_CSqlVantorEvent(KVA_COUNT_ATTR) == 48, "48 after the base's two");
static_assert(0 KVA_ATTRS_CSqlAcEvent(KVA_COUNT_ATTR) == 28, "28 after the base's two");
static_assert(0 KVA_ATTRS_CSqlImEvent(KVA_COUNT_ATTR) == 5, "5 after the base's two");

CSqlVantorEvent::CSqlVantorEvent() {
    KVA_ATTRS_CSqlVantorEvent(KVA_REGISTER_ATTR);
}
CSqlVantorEvent::~CSqlVantorEvent() = default;

CSqlAcEvent::CSqlAcEvent() {
    KVA_ATTRS_CSqlAcEvent(KVA_REGISTER_ATTR);
}
CSqlAcEvent::~CSqlAcEvent() = default;

CSqlImEvent::CSqlImEvent() {
    KVA_ATTRS_CSqlImEvent(KVA_REGISTER_ATTR);
}
CSqlImEvent::~CSqlImEvent() = default;

} // namespace KvaPluginAm
