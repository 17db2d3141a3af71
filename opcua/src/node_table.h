#pragma once
// The address space's nodes by id. Numeric ids from `denseFrom` on (the ones
// the address space hands out in sequence) sit in an array per namespace
// indexed by the id, as long as it stays at most about twice as long as the
// nodes in it, so that neighbouring ids share cache lines and a look-up
// needs no hashing; all other ids sit in an open-addressing table of node
// handles (linear probing, at most half full). An id lies in exactly one
// of the two. Nodes live in the table's pool and keep their address until
// erased. Not thread-safe: the address-space lock guards it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "node_pool.h"
#include "opcua/address_space.h"

namespace opcua {

class NodeTable {
public:
    explicit NodeTable(std::uint32_t denseFrom) : denseFrom_(denseFrom) {}
    ~NodeTable();
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;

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
        Node* node = nullptr;  // null: free
    };
    // The array of one namespace's numeric ids from denseFrom_ on.
    struct Band {
        std::vector<Node*> nodes;  // by id - denseFrom_; null: free
        std::size_t count = 0;
        std::size_t hashed = 0;  // ids it could hold that are in the hash table
    };
    // Where a look-up of an id goes: its band entry, or else its hash.
    struct Home {
        Node* const* band;
        std::size_t hash;
    };

    // The band `id` could lie in; null when it is not numeric, in namespace
    // range and from denseFrom_ on.
    const Band* bandOf(const NodeId& id) const;
    Band* bandOf(const NodeId& id) { return const_cast<Band*>(std::as_const(*this).bandOf(id)); }
    Home homeOf(const NodeId& id) const;
    // Makes `band` cover index `at` when that keeps it dense, taking the
    // ids it then covers out of the hash table; false when it would not.
    bool extend(Band& band, std::uint16_t ns, std::size_t at);

    static std::size_t hashOf(const NodeId& id);
    // The slot holding `id`, or the free slot where the probe ended.
    std::size_t probe(const NodeId& id, std::size_t hash) const;
    void grow();
    // Empties slot `hole` and closes the gap in its probe run.
    void eraseSlot(std::size_t hole);

    NodePool pool_;  // first: it outlives the handles below
    const std::uint32_t denseFrom_;
    std::vector<Band> bands_;  // by namespace index, up to kMaxBands
    std::vector<Slot> slots_;  // size a power of two, or empty
    std::size_t hashed_ = 0;   // nodes in slots_
    std::size_t count_ = 0;    // nodes in all
};

}  // namespace opcua
