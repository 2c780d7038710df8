/* Appending to the singly linked lists of a scan result (head, tail and a
 * count that must move together), for the C++ code that builds them. */
#ifndef VESK_SCAN_LISTS_H
#define VESK_SCAN_LISTS_H

#include <stdint.h>

template <typename Node>
void vesk_list_append(Node *&head, Node *&tail, int32_t &count, Node *node) {
    node->next = nullptr;
    if (tail != nullptr)
        tail->next = node;
    else
        head = node;
    tail = node;
    count++;
}

#endif
