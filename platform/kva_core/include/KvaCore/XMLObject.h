// XML object base of the agent core library: classes register their members
// as attributes and embedded children; parsing, printing, copying and null
// marking walk those registrations.
#ifndef KVACORE_XMLOBJECT_H
#define KVACORE_XMLOBJECT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <wx/stream.h>
#include <wx/string.h>
#include <wx/txtstrm.h>

namespace tinyxml2 {
class XMLElement;
}

namespace KvaCore {

enum class AttrKind { Int32, Int64, Bool, Text };

// What EnumAttributes reports of one registration.
struct AttrInfo {
    const wchar_t *name;
    AttrKind kind;
    const void *member;
    bool flag;
    bool hasDefault; // false only for a bool registered without one
    bool present;
    bool parsed;
};

// Largest document FromXML accepts; a longer input fails before parsing.
constexpr size_t kMaxDocumentBytes = 16u * 1024u * 1024u;

class XMLObject {
  public:
    XMLObject(bool f1, bool f2);
    virtual ~XMLObject();
    // Registrations hold member addresses: objects never move or copy.
    XMLObject(const XMLObject &) = delete;
    XMLObject &operator=(const XMLObject &) = delete;

    // Registration, from constructors; call order is print order. Names must
    // outlive the object (they are literals throughout).
    void AddAttribute(const wchar_t *name, int32_t &member, int32_t def, bool flag);
    void AddAttribute(const wchar_t *name, int64_t &member, int64_t def, bool flag);
    void AddAttribute(const wchar_t *name, bool &member, bool def);
    void AddAttribute(const wchar_t *name, bool &member); // no default: left as is
    void AddAttribute(const wchar_t *name, wxString &member, bool flag);
    virtual void AddChild(XMLObject &child);

    // By member address; every registration of that member is affected.
    void SetAttributeNull(const void *member, bool isNull);
    bool IsAttributeNull(const void *member) const;
    bool AttributeWasParsed(const void *member) const;

    // 0 on success. A document that is not well-formed, has another root,
    // a duplicate attribute, a DTD, a foreign encoding or more than
    // kMaxDocumentBytes fills nothing and returns non-zero.
    int FromXML(wxInputStream &in, const char *encoding);
    int FromXML(const char *text, size_t len);

    // Print as UTF-8 XML; false on a write error. Flag true indents.
    bool ToXML(wxOutputStream &out, int indent, bool flag) const;
    bool ToXML(wxTextOutputStream &out, int indent, bool flag) const;
    wxString toString(bool flag) const;
    void PrintTo(std::string &out, int indent, bool flag) const;

    // Values and presence of every member and child of an object of the same
    // class; list members are replaced by deep copies. False when the classes
    // differ (nothing is copied then).
    bool CopyFrom(const XMLObject &like);

    // Defaults restored, everything null, lists emptied.
    virtual void SetToDefaults();

    virtual const wchar_t *GetElementName() const;
    virtual bool IsCollection() const { return false; }
    virtual bool HasChildElements() const { return !m_children.empty(); }
    void EnumAttributes(const std::function<void(const AttrInfo &)> &fn) const;
    void EnumChildObjects(const std::function<void(XMLObject &)> &fn) const;

    bool Flag1() const { return m_f1; }
    bool Flag2() const { return m_f2; }

  protected:
    // Members of a list, in document order (empty for a plain object).
    virtual void PrintMembers(std::string &out, int indent, bool flag) const;
    virtual bool CopyMembersFrom(const XMLObject &like);
    virtual void FillMember(const tinyxml2::XMLElement &element);
    virtual bool IsMemberElement(const char *name) const;

  private:
    struct Reg {
        const wchar_t *name;
        void *member;
        int64_t def;
        AttrKind kind;
        bool flag;
        bool hasDefault;
        bool present;
        bool parsed;
        int firstSame; // index of the first registration with this name
    };
    void Register(const wchar_t *name, AttrKind kind, void *member, int64_t def, bool flag,
                  bool hasDefault);
    void ResetMember(Reg &r);
    void ClearParsed();
    void Fill(const tinyxml2::XMLElement &element);
    bool NamePrintedBefore(size_t index) const;
    friend class XMLObjectList;

    std::vector<Reg> m_attrs;
    std::vector<XMLObject *> m_children;
    bool m_f1;
    bool m_f2;
};

class XMLObjectList : public XMLObject {
  public:
    XMLObjectList(bool f1, bool f2);
    ~XMLObjectList() override;

    virtual const wchar_t *ChildElementName() const = 0;
    // A new member at its defaults, owned by the caller until the list takes it.
    virtual XMLObject *CreateListElement() = 0;

    const std::vector<XMLObject *> &Children() const { return m_members; }
    // Takes ownership.
    void Append(XMLObject *member);
    virtual void DeleteChildren();

    bool IsCollection() const override { return true; }
    bool HasChildElements() const override;
    void SetToDefaults() override;

  protected:
    void PrintMembers(std::string &out, int indent, bool flag) const override;
    bool CopyMembersFrom(const XMLObject &like) override;
    void FillMember(const tinyxml2::XMLElement &element) override;
    bool IsMemberElement(const char *name) const override;

  private:
    std::vector<XMLObject *> m_members;
};

// A list of one member class, with the list's own element name supplied by
// the derived class.
template <class Member, bool F1 = true, bool F2 = false>
class XMLObjectListOf : public XMLObjectList {
  public:
    XMLObjectListOf() : XMLObjectList(F1, F2) {}
    const wchar_t *ChildElementName() const override { return Member::ElementName(); }
    XMLObject *CreateListElement() override { return new Member(); }
    size_t Count() const { return Children().size(); }
    Member &At(size_t i) const { return *static_cast<Member *>(Children()[i]); }
};

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const char *s, size_t len);

} // namespace KvaCore

#endif
