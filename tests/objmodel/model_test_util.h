// Print and parse shorthands for the object-model tests.
#ifndef OBJMODEL_TEST_UTIL_H
#define OBJMODEL_TEST_UTIL_H

#include <fstream>
#include <sstream>
#include <string>

#include <KvaCore/XMLObject.h>

inline std::string Print(const KvaCore::XMLObject& o, bool flag = false) {
    std::string s;
    o.PrintTo(s, 0, flag);
    return s;
}

inline int Parse(KvaCore::XMLObject& o, const std::string& text) { return o.FromXML(text.data(), text.size()); }

inline std::string ReadInput(const std::string& name) {
    std::ifstream f(std::string(OBJMODEL_INPUTS) + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

#endif
