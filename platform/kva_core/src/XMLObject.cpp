// Registration, presence, copying and printing of XML objects.
#include "KvaCore/XMLObject.h"

#include <cassert>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <typeinfo>

#include "xml_text.h"

namespace KvaCore {

XMLObject::XMLObject(bool f1, bool f2) : m_f1(f1), m_f2(f2) {}

XMLObject::~XMLObject() = default;

const wchar_t *XMLObject::GetElementName() const {
    return L"";
}

// Stores a raw pointer to the member, so the member must live as long as this object's table. The
// name pointer is kept too, not copied. Registration order matters: it is the print order, and
// CopyFrom pairs entries by index.
void XMLObject::Register(const wchar_t *name, AttrKind kind, void *member, int64_t def, bool flag,
                         bool hasDefault) {
    // firstSame is the index of the first entry with this name, or the entry's own index when the
    // name is new. Registering a, b, a gives 0, 1, 0.
    int firstSame = static_cast<int>(m_attrs.size());
    for (size_t i = 0; i < m_attrs.size(); ++i) {
        if (std::wcscmp(m_attrs[i].name, name) == 0) {
            firstSame = m_attrs[i].firstSame;
            break;
        }
    }
    m_attrs.push_back(Reg{name, member, def, kind, flag, hasDefault, false, false, firstSame});
}

void XMLObject::AddAttribute(const wchar_t *name, int32_t &member, int32_t def, bool flag) {
    Register(name, AttrKind::Int32, &member, def, flag, true);
}

void XMLObject::AddAttribute(const wchar_t *name, int64_t &member, int64_t def, bool flag) {
    Register(name, AttrKind::Int64, &member, def, flag, true);
}

void XMLObject::AddAttribute(const wchar_t *name, bool &member, bool def) {
    Register(name, AttrKind::Bool, &member, def ? 1 : 0, false, true);
}

// Without a default, ResetMember leaves the bool's value alone and only the flags say whether it
// is set.
void XMLObject::AddAttribute(const wchar_t *name, bool &member) {
    Register(name, AttrKind::Bool, &member, 0, false, false);
}

void XMLObject::AddAttribute(const wchar_t *name, wxString &member, bool flag) {
    Register(name, AttrKind::Text, &member, 0, flag, true);
}

// The child is kept by pointer and is not deleted here. It must outlive its use by this object.
void XMLObject::AddChild(XMLObject &child) {
    m_children.push_back(&child);
}

// Changes only the present flag, which decides whether PrintTo writes the attribute; the member's
// value stays. The loop does not stop at the first match, because one member may be registered
// under several names.
void XMLObject::SetAttributeNull(const void *member, bool isNull) {
    bool found = false;
    for (Reg &r : m_attrs) {
        if (r.member == member) {
            r.present = !isNull;
            found = true;
        }
    }
    assert(found && "SetAttributeNull on a member that is not registered");
    (void)found;
}

bool XMLObject::IsAttributeNull(const void *member) const {
    for (const Reg &r : m_attrs)
        if (r.member == member)
            return !r.present;
    // A member that was never registered counts as null, and AttributeWasParsed likewise answers
    // false for it.
    return true;
}

bool XMLObject::AttributeWasParsed(const void *member) const {
    for (const Reg &r : m_attrs)
        if (r.member == member)
            return r.parsed;
    return false;
}

void XMLObject::ResetMember(Reg &r) {
    switch (r.kind) {
    case AttrKind::Int32:
        *static_cast<int32_t *>(r.member) = static_cast<int32_t>(r.def);
        break;
    case AttrKind::Int64:
        *static_cast<int64_t *>(r.member) = r.def;
        break;
    case AttrKind::Bool:
        // A bool registered without a default keeps its current value here.
        if (r.hasDefault)
            *static_cast<bool *>(r.member) = r.def != 0;
        break;
    case AttrKind::Text:
        static_cast<wxString *>(r.member)->clear();
        break;
    }
}

// Values go back to their defaults and both flags are cleared, so a defaulted object prints no
// attributes until they are set present or parsed.
void XMLObject::SetToDefaults() {
    for (Reg &r : m_attrs) {
        ResetMember(r);
        r.present = false;
        r.parsed = false;
    }
    for (XMLObject *c : m_children)
        c->SetToDefaults();
}

void XMLObject::EnumAttributes(const std::function<void(const AttrInfo &)> &fn) const {
    for (const Reg &r : m_attrs)
        fn(AttrInfo{r.name, r.kind, r.member, r.flag, r.hasDefault, r.present, r.parsed});
}

void XMLObject::EnumChildObjects(const std::function<void(XMLObject &)> &fn) const {
    for (XMLObject *c : m_children)
        fn(*c);
}

// ---- copy ----

bool XMLObject::CopyFrom(const XMLObject &like) {
    // Copying onto itself must stop here: a list would otherwise delete its own members before
    // reading them.
    if (&like == this)
        return true;
    // Equal dynamic types and equal table sizes are what allow entries to be paired by index
    // below, and CopyMembersFrom to cast without a check.
    if (typeid(*this) != typeid(like) || m_attrs.size() != like.m_attrs.size() ||
        m_children.size() != like.m_children.size())
        return false;
    try {
        for (size_t i = 0; i < m_attrs.size(); ++i) {
            Reg &d = m_attrs[i];
            const Reg &s = like.m_attrs[i];
            switch (d.kind) {
            case AttrKind::Int32:
                *static_cast<int32_t *>(d.member) = *static_cast<const int32_t *>(s.member);
                break;
            case AttrKind::Int64:
                *static_cast<int64_t *>(d.member) = *static_cast<const int64_t *>(s.member);
                break;
            case AttrKind::Bool:
                *static_cast<bool *>(d.member) = *static_cast<const bool *>(s.member);
                break;
            case AttrKind::Text:
                *static_cast<wxString *>(d.member) = *static_cast<const wxString *>(s.member);
                break;
            }
            // The flags travel with the value, so the copy prints the same attributes and reports
            // the same parsed state.
            d.present = s.present;
            d.parsed = s.parsed;
        }
        for (size_t i = 0; i < m_children.size(); ++i)
            if (!m_children[i]->CopyFrom(*like.m_children[i]))
                return false;
        // List members are not in m_children; XMLObjectList copies them in its override.
        return CopyMembersFrom(like);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool XMLObject::CopyMembersFrom(const XMLObject &) {
    return true;
}

// ---- print ----

bool XMLObject::NamePrintedBefore(size_t index) const {
    const Reg &r = m_attrs[index];
    // The first entry of a name has nothing before it, which spares the scan for names registered
    // once.
    if (r.firstSame == static_cast<int>(index))
        return false;
    // Only present entries count. With one name at indexes 0 and 2, entry 2 is printed when entry
    // 0 is absent and skipped when entry 0 is present, so a tag never repeats an attribute name.
    for (size_t k = static_cast<size_t>(r.firstSame); k < index; ++k)
        if (m_attrs[k].present && std::wcscmp(m_attrs[k].name, r.name) == 0)
            return true;
    return false;
}

// Appends this element and everything below it to out as UTF-8. With flag set, each element starts
// on its own line, indented two spaces per level, so indent 2 gives four spaces.
void XMLObject::PrintTo(std::string &out, int indent, bool flag) const {
    if (indent < 0) // would be a huge count of spaces
        indent = 0;
    const wchar_t *name = GetElementName();
    if (flag)
        out.append(static_cast<size_t>(indent) * 2, ' ');
    out += '<';
    AppendName(out, name);
    for (size_t i = 0; i < m_attrs.size(); ++i) {
        const Reg &r = m_attrs[i];
        if (!r.present || NamePrintedBefore(i))
            continue;
        out += ' ';
        AppendName(out, r.name);
        out += "=\"";
        switch (r.kind) {
        case AttrKind::Int32:
            AppendDecimal(out, *static_cast<const int32_t *>(r.member));
            break;
        case AttrKind::Int64:
            AppendDecimal(out, *static_cast<const int64_t *>(r.member));
            break;
        case AttrKind::Bool:
            out += *static_cast<const bool *>(r.member) ? "true" : "false";
            break;
        case AttrKind::Text:
            AppendEscaped(out, *static_cast<const wxString *>(r.member));
            break;
        }
        out += '"';
    }
    // An element with nothing inside closes itself. XMLObjectList overrides this test so that its
    // members count as well as fixed children.
    if (!HasChildElements()) {
        out += "/>";
        if (flag)
            out += '\n';
        return;
    }
    out += '>';
    if (flag)
        out += '\n';
    for (const XMLObject *c : m_children)
        c->PrintTo(out, indent + 1, flag);
    // Fixed children come first, then list members, both one level deeper than this tag.
    PrintMembers(out, indent + 1, flag);
    if (flag)
        out.append(static_cast<size_t>(indent) * 2, ' ');
    out += "</";
    AppendName(out, name);
    out += '>';
    if (flag)
        out += '\n';
}

void XMLObject::PrintMembers(std::string &, int, bool) const {}

// The whole text is built before the first write, so running out of memory while printing writes
// nothing to the stream.
bool XMLObject::ToXML(wxOutputStream &out, int indent, bool flag) const {
    try {
        std::string text;
        PrintTo(text, indent, flag);
        out.Write(text.data(), text.size());
        // A short write counts as failure even if the stream reports no error.
        return out.LastWrite() == text.size() && out.GetLastError() == wxSTREAM_NO_ERROR;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool XMLObject::ToXML(wxTextOutputStream &out, int indent, bool flag) const {
    try {
        std::string text;
        PrintTo(text, indent, flag);
        out.WriteString(wxString::FromUTF8(text.data(), text.size()));
        // Flushing comes before the error check so that the check covers text the writer still
        // held.
        out.Flush();
        return out.GetOutputStream().GetLastError() == wxSTREAM_NO_ERROR;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Unlike the ToXML methods, this one lets std::bad_alloc reach the caller.
wxString XMLObject::toString(bool flag) const {
    std::string text;
    PrintTo(text, 0, flag);
    return wxString::FromUTF8(text.data(), text.size());
}

// ---- list ----

XMLObjectList::XMLObjectList(bool f1, bool f2) : XMLObject(f1, f2) {}

XMLObjectList::~XMLObjectList() {
    DeleteChildren();
}

// Takes ownership of member, which must come from new because DeleteChildren deletes it. If
// push_back throws, the unique_ptr frees the member; release comes only once the list holds it.
void XMLObjectList::Append(XMLObject *member) {
    std::unique_ptr<XMLObject> owned(member);
    m_members.push_back(owned.get());
    owned.release();
}

void XMLObjectList::DeleteChildren() {
    for (XMLObject *m : m_members)
        delete m;
    m_members.clear();
}

bool XMLObjectList::HasChildElements() const {
    return XMLObject::HasChildElements() || !m_members.empty();
}

// A list's default state is empty, so pointers to its members are invalid after this call.
void XMLObjectList::SetToDefaults() {
    XMLObject::SetToDefaults();
    DeleteChildren();
}

void XMLObjectList::PrintMembers(std::string &out, int indent, bool flag) const {
    for (const XMLObject *m : m_members)
        m->PrintTo(out, indent, flag);
}

// Makes deep copies: each source member is copied into a new element from CreateListElement, so
// the two lists share no objects. The cast relies on the type check in CopyFrom.
bool XMLObjectList::CopyMembersFrom(const XMLObject &like) {
    const auto &src = static_cast<const XMLObjectList &>(like).m_members;
    DeleteChildren();
    m_members.reserve(src.size());
    for (const XMLObject *s : src) {
        std::unique_ptr<XMLObject> copy(CreateListElement());
        // On failure the unique_ptr frees the unfinished copy, while members already appended stay
        // in the list.
        if (!copy->CopyFrom(*s))
            return false;
        Append(copy.release());
    }
    return true;
}

} // namespace KvaCore
