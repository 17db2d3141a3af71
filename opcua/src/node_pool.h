#pragma once
// Memory for the address space's nodes, carved from 2 MiB blocks that the
// kernel is asked to back with huge pages: a Read of a thousand nodes lies
// on a thousand pages otherwise, and walks the page tables for most of them.
// Every node starts on a cache line. A node keeps its address until
// destroyed. Not thread-safe: the address-space lock guards it.

#include <cstddef>
#include <vector>

#include "opcua/address_space.h"

namespace opcua {

class NodePool {
public:
    NodePool() = default;
    // Every node made must have been destroyed.
    ~NodePool();
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    Node* make(Node&& node);
    void destroy(Node* node);

private:
    std::vector<void*> blocks_;
    std::vector<void*> free_;  // room of destroyed nodes
    char* next_ = nullptr;     // unused room of the newest block
    char* end_ = nullptr;
};

}  // namespace opcua
