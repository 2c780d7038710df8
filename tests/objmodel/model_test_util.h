// Inputs of the object-model tests, and the shared print and parse shorthands.
#ifndef OBJMODEL_TEST_UTIL_H
#define OBJMODEL_TEST_UTIL_H

#include <fstream>
#include <sstream>
#include <string>

#include "xml_test_util.h"

inline std::string ReadInput(const std::string &name) {
    std::ifstream f(std::string(OBJMODEL_INPUTS) + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

#endif
