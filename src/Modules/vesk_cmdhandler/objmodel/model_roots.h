// The document roots of the object model, by element name, for tools and
// tests that work on whole documents.
#ifndef KVAPLUGINAM_MODEL_ROOTS_H
#define KVAPLUGINAM_MODEL_ROOTS_H

#include <memory>

#include <KvaCore/XMLObject.h>

namespace KvaPluginAm {

struct ModelRoot {
    const char *element;
    std::unique_ptr<KvaCore::XMLObject> (*create)();
};

// Every root document this model reads or writes.
const ModelRoot *ModelRoots(size_t *count);
// NULL for an unknown name.
std::unique_ptr<KvaCore::XMLObject> CreateModelRoot(const char *element);

// Marks every attribute of the tree present (list members included), so a
// print shows every name, in order, with its current value.
void MarkAllPresent(KvaCore::XMLObject &object);

// Gives every empty list of the tree one fresh member, so a print shows
// every class of the document.
void AddMemberToEmptyLists(KvaCore::XMLObject &object);

} // namespace KvaPluginAm

#endif
