#include "node_table.h"

#include <algorithm>

namespace opcua {

namespace {
constexpr std::size_t kFirstCapacity = 1024;
}  // namespace

std::size_t NodeTable::hashOf(const NodeId& id) {
    // The id hash mixes little for numeric ids, which come in runs; spread them
    // so that a run does not fill one stretch of slots.
    constexpr std::size_t kGolden = 0x9E3779B97F4A7C15ull;
    std::size_t h = NodeIdHash()(id) * kGolden;
    return h ^ (h >> 29);
}

std::size_t NodeTable::probe(const NodeId& id, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.node || (s.hash == hash && s.node->id == id)) return i;
    }
}

Node* NodeTable::find(const NodeId& id) const {
    if (slots_.empty()) return nullptr;
    return slots_[probe(id, hashOf(id))].node.get();
}

void NodeTable::findAll(const std::vector<const NodeId*>& ids, std::vector<const Node*>& out) const {
    out.assign(ids.size(), nullptr);
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    // A few look-ups ahead: the slot of a later id, and the node of a nearer
    // one whose slot has come in meanwhile (the id, class, context, value
    // and value source a read takes sit at the node's front). The hashes
    // of the ids between wait in a ring.
    constexpr std::size_t kSlotAhead = 16;
    constexpr std::size_t kNodeAhead = 8;
    constexpr std::size_t kRing = 32;  // a power of two above kSlotAhead
    constexpr std::size_t kHotBytes = std::min<std::size_t>(sizeof(Node), 320);
    constexpr std::size_t kLine = 64;
    std::size_t hashes[kRing];
    const std::size_t n = ids.size();
    for (std::size_t i = 0; i < std::min(n, kSlotAhead); ++i) hashes[i] = hashOf(*ids[i]);
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kSlotAhead < n) {
            std::size_t h = hashOf(*ids[i + kSlotAhead]);
            hashes[(i + kSlotAhead) % kRing] = h;
            __builtin_prefetch(&slots_[h & mask]);
        }
        if (i + kNodeAhead < n) {
            if (const Node* ahead = slots_[hashes[(i + kNodeAhead) % kRing] & mask].node.get()) {
                const char* bytes = reinterpret_cast<const char*>(ahead);
                for (std::size_t at = 0; at < kHotBytes; at += kLine) __builtin_prefetch(bytes + at);
            }
        }
        out[i] = slots_[probe(*ids[i], hashes[i % kRing])].node.get();
    }
}

void NodeTable::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(old.empty() ? kFirstCapacity : old.size() * 2);
    const std::size_t mask = slots_.size() - 1;
    for (Slot& s : old) {
        if (!s.node) continue;
        std::size_t i = s.hash & mask;
        while (slots_[i].node) i = (i + 1) & mask;
        slots_[i] = std::move(s);
    }
}

Node& NodeTable::insert(Node node) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    std::size_t hash = hashOf(node.id);
    Slot& s = slots_[probe(node.id, hash)];
    s.hash = hash;
    s.node = std::make_unique<Node>(std::move(node));
    ++count_;
    return *s.node;
}

void NodeTable::erase(const NodeId& id) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = probe(id, hashOf(id));
    if (!slots_[hole].node) return;
    slots_[hole].node.reset();
    --count_;
    // Backward shift: move up every later entry of the run whose home slot
    // does not lie between the hole and it, so that no probe stops early.
    for (std::size_t i = (hole + 1) & mask; slots_[i].node; i = (i + 1) & mask) {
        std::size_t home = slots_[i].hash & mask;
        bool homeInRange = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (homeInRange) continue;
        slots_[hole] = std::move(slots_[i]);
        hole = i;
    }
}

}  // namespace opcua
