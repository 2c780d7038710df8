// Print and parse shorthands shared by the XML object tests.
#ifndef KVA_TEST_XML_TEST_UTIL_H
#define KVA_TEST_XML_TEST_UTIL_H

#include <string>

#include <KvaCore/XMLObject.h>

inline std::string Print(const KvaCore::XMLObject &o, bool flag = false) {
    std::string s;
    o.PrintTo(s, 0, flag);
    return s;
}

inline int Parse(KvaCore::XMLObject &o, const std::string &text) {
    return o.FromXML(text.data(), text.size());
}

#endif
