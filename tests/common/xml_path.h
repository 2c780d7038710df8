// Walks a parsed XML document by a path of child names.
#ifndef VESK_TESTS_COMMON_XML_PATH_H
#define VESK_TESTS_COMMON_XML_PATH_H

#include <tinyxml2.h>

#include <string>

// The first element at "a/b/c" below the root (the root itself for an
// empty path), or nullptr.
inline const tinyxml2::XMLElement *XmlAt(const tinyxml2::XMLDocument &doc,
                                         const std::string &path) {
    const tinyxml2::XMLElement *e = doc.RootElement();
    size_t from = 0;
    while (e != nullptr && from < path.size()) {
        size_t slash = path.find('/', from);
        e = e->FirstChildElement(path.substr(from, slash - from).c_str());
        from = slash == std::string::npos ? path.size() : slash + 1;
    }
    return e;
}

#endif
