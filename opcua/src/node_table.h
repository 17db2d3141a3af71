#pragma once
// The address space's nodes by id: an open-addressing table of node handles
// (linear probing, at most half full), so that a look-up touches one slot of
// a flat array and then the node itself. Nodes live on the heap and keep
// their address until erased. Not thread-safe: the address-space lock
// guards it.

#include <cstddef>
#include <memory>
#include <vector>

#include "opcua/address_space.h"

namespace opcua {

class NodeTable {
public:
    Node* find(const NodeId& id) const;
    // find() of every id into `out` (null for unknown ones), in passes that
    // prefetch the slots and then the nodes, so that the memory accesses of
    // a large request overlap instead of waiting one after the other.
    void findAll(const std::vector<const NodeId*>& ids, std::vector<const Node*>& out) const;
    // `node.id` must not be in the table yet.
    Node& insert(Node node);
    void erase(const NodeId& id);
    std::size_t size() const { return count_; }

private:
    struct Slot {
        std::size_t hash = 0;
        std::unique_ptr<Node> node;  // null: free
    };

    static std::size_t hashOf(const NodeId& id);
    // The slot holding `id`, or the free slot where the probe ended.
    std::size_t probe(const NodeId& id, std::size_t hash) const;
    void grow();

    std::vector<Slot> slots_;  // size a power of two, or empty
    std::size_t count_ = 0;
};

}  // namespace opcua
