// Small classes over the XML object base, one of each registration form,
// for the core library's tests.
#ifndef KVA_TEST_OBJECTS_H
#define KVA_TEST_OBJECTS_H

#include <KvaCore/CoreObjects.h>
#include <KvaCore/XMLObject.h>

#include "xml_test_util.h"

// Builds a small tree for the XML tests: a root with one leaf, a list of leaves, and an element
// that binds one name to two members. The constructors register members with the base under their
// XML names, and the base parses, prints and copies through these registrations, printing in their
// order. A default given there has to match the member's initialiser, or an object after
// SetToDefaults would differ from a new one.
class TLeaf : public KvaCore::XMLObject {
  public:
    TLeaf() : XMLObject(false, true) {
        AddAttribute(L"i32", m_i32, 7, false);
        AddAttribute(L"i64", m_i64, -5, false);
        AddAttribute(L"b", m_b, true);
        // Registered without a default, so SetToDefaults marks it null but keeps its value.
        AddAttribute(L"nd", m_nd);
        AddAttribute(L"text", m_text, false);
    }
    static const wchar_t *ElementName() { return L"Leaf"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    int32_t m_i32 = 7;
    int64_t m_i64 = -5;
    bool m_b = true;
    bool m_nd = false;
    wxString m_text;
};

class TLeaves : public KvaCore::XMLObjectListOf<TLeaf> {
  public:
    static const wchar_t *ElementName() { return L"Leaves"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
};

// Two registrations under one name, as a derived class may add.
class TTwin : public KvaCore::CIdNameItemsObject {
  public:
    TTwin() { AddAttribute(L"items", m_second, false); }
    static const wchar_t *ElementName() { return L"Twin"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    wxString m_second;
};

class TRoot : public KvaCore::XMLObject {
  public:
    TRoot() : XMLObject(false, true) {
        AddAttribute(L"version", m_version, 0, false);
        AddChild(m_leaf);
        AddChild(m_leaves);
        AddChild(m_twin);
    }
    static const wchar_t *ElementName() { return L"Root"; }
    const wchar_t *GetElementName() const override { return ElementName(); }
    TLeaf m_leaf;
    TLeaves m_leaves;
    TTwin m_twin;
    int32_t m_version = 0;
};

#endif
