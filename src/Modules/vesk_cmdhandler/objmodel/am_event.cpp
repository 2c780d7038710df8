// Constructors of the event records.
#include "am_event.h"

namespace KvaPluginAm {

static_assert(0 KVA_ATTRS_CSqlAmEvent(KVA_COUNT_ATTR) == 50, "CSqlAmEvent has 50 attributes");

CAmObject::CAmObject() : KvaCore::XMLObject(false, true) {
    m_eventId = 0;
    AddAttribute(L"eventId", m_eventId, static_cast<int64_t>(0), true);
    KVA_ATTRS_CAmObject(KVA_REGISTER_ATTR);
}
CAmObject::~CAmObject() = default;

CSqlAmEvent::CSqlAmEvent() {
    // The CAmObject constructor has already run, so eventId and recordTime are registered ahead of
    // these rows: uuid, second in the table, is the fourth attribute registered here.
    KVA_ATTRS_CSqlAmEvent(KVA_REGISTER_ATTR);
}
CSqlAmEvent::~CSqlAmEvent() = default;

} // namespace KvaPluginAm
