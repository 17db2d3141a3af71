#include "node_table.h"

#include <algorithm>
#include <utility>

namespace opcua {

namespace {
constexpr std::size_t kFirstCapacity = 1024;
constexpr std::size_t kMaxBands = 64;
constexpr std::size_t kFirstBand = 1024;
// A band may be this much longer than twice its nodes, so that a young
// namespace starts dense.
constexpr std::size_t kBandSlack = 4096;
}  // namespace

NodeTable::~NodeTable() {
    for (Slot& s : slots_) {
        if (s.node) pool_.destroy(s.node);
    }
    for (Band& band : bands_) {
        for (Node* n : band.nodes) {
            if (n) pool_.destroy(n);
        }
    }
}

const NodeTable::Band* NodeTable::bandOf(const NodeId& id) const {
    if (id.kind != NodeId::Kind::Numeric || id.numeric < denseFrom_ || id.ns >= kMaxBands) return nullptr;
    return id.ns < bands_.size() ? &bands_[id.ns] : nullptr;
}

NodeTable::Home NodeTable::homeOf(const NodeId& id) const {
    if (const Band* band = bandOf(id)) {
        std::size_t at = id.numeric - denseFrom_;
        if (at < band->nodes.size()) return {&band->nodes[at], 0};
    }
    return {nullptr, hashOf(id)};
}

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
    Home home = homeOf(id);
    if (home.band) return *home.band;
    if (slots_.empty()) return nullptr;
    return slots_[probe(id, home.hash)].node;
}

void NodeTable::findAll(const std::vector<const NodeId*>& ids, std::vector<const Node*>& out) const {
    out.assign(ids.size(), nullptr);
    // Ids of the bands need neither hashing nor the pipeline below.
    bool allBanded = true;
    for (std::size_t i = 0; i < ids.size() && allBanded; ++i) {
        Home h = homeOf(*ids[i]);
        allBanded = h.band != nullptr;
        if (allBanded) out[i] = *h.band;
    }
    if (allBanded) return;
    const std::size_t mask = slots_.empty() ? 0 : slots_.size() - 1;
    // The entry a look-up starts at: its band entry or its hash slot.
    auto entry = [&](const Home& h) -> Node* const& {
        static Node* const none = nullptr;
        return h.band ? *h.band : slots_.empty() ? none : slots_[h.hash & mask].node;
    };
    // A few look-ups ahead: the entry of a later id, and for a hashed one the
    // node whose id the probe compares, once its slot has come in meanwhile
    // (the id, class, context, value and value source a read takes sit at
    // the node's front). The homes of the ids between wait in a ring.
    constexpr std::size_t kSlotAhead = 16;
    constexpr std::size_t kNodeAhead = 8;
    constexpr std::size_t kRing = 32;  // a power of two above kSlotAhead
    constexpr std::size_t kHotBytes = std::min<std::size_t>(sizeof(Node), 320);
    constexpr std::size_t kLine = 64;
    Home homes[kRing];
    const std::size_t n = ids.size();
    for (std::size_t i = 0; i < std::min(n, kSlotAhead); ++i) homes[i] = homeOf(*ids[i]);
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kSlotAhead < n) {
            Home& h = homes[(i + kSlotAhead) % kRing];
            h = homeOf(*ids[i + kSlotAhead]);
            __builtin_prefetch(&entry(h));
        }
        if (i + kNodeAhead < n && !homes[(i + kNodeAhead) % kRing].band) {
            if (const Node* ahead = entry(homes[(i + kNodeAhead) % kRing])) {
                const char* bytes = reinterpret_cast<const char*>(ahead);
                for (std::size_t at = 0; at < kHotBytes; at += kLine) __builtin_prefetch(bytes + at);
            }
        }
        const Home& h = homes[i % kRing];
        if (h.band) {
            out[i] = *h.band;
        } else if (!slots_.empty()) {
            out[i] = slots_[probe(*ids[i], h.hash)].node;
        }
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
        slots_[i] = s;
    }
}

bool NodeTable::extend(Band& band, std::uint16_t ns, std::size_t at) {
    std::size_t size = band.nodes.size();
    std::size_t wanted = std::max({at + 1, 2 * size, kFirstBand});
    if (wanted > 2 * (band.count + band.hashed + 1) + kBandSlack) return false;
    band.nodes.resize(wanted);
    for (std::size_t i = size; i < wanted && band.hashed > 0; ++i) {
        NodeId id = NodeId::num(ns, denseFrom_ + static_cast<std::uint32_t>(i));
        std::size_t slot = probe(id, hashOf(id));
        if (!slots_[slot].node) continue;
        band.nodes[i] = slots_[slot].node;
        eraseSlot(slot);
        --hashed_;
        --band.hashed;
        ++band.count;
    }
    return true;
}

Node& NodeTable::insert(Node node) {
    ++count_;
    Band* band = nullptr;
    if (node.id.kind == NodeId::Kind::Numeric && node.id.numeric >= denseFrom_ && node.id.ns < kMaxBands) {
        if (node.id.ns >= bands_.size()) bands_.resize(node.id.ns + 1u);
        band = &bands_[node.id.ns];
        std::size_t at = node.id.numeric - denseFrom_;
        if (at < band->nodes.size() || extend(*band, node.id.ns, at)) {
            ++band->count;
            band->nodes[at] = pool_.make(std::move(node));
            return *band->nodes[at];
        }
        ++band->hashed;
    }
    if (2 * (hashed_ + 1) > slots_.size()) grow();
    ++hashed_;
    std::size_t hash = hashOf(node.id);
    Slot& s = slots_[probe(node.id, hash)];
    s.hash = hash;
    s.node = pool_.make(std::move(node));
    return *s.node;
}

void NodeTable::erase(const NodeId& id) {
    Band* band = bandOf(id);
    std::size_t at = band ? id.numeric - denseFrom_ : 0;
    if (band && at < band->nodes.size()) {
        if (!band->nodes[at]) return;
        pool_.destroy(std::exchange(band->nodes[at], nullptr));
        --band->count;
        --count_;
        return;
    }
    if (slots_.empty()) return;
    std::size_t slot = probe(id, hashOf(id));
    if (!slots_[slot].node) return;
    pool_.destroy(slots_[slot].node);
    eraseSlot(slot);
    --hashed_;
    --count_;
    if (band) --band->hashed;
}

void NodeTable::eraseSlot(std::size_t hole) {
    const std::size_t mask = slots_.size() - 1;
    // Backward shift: move up every later entry of the run whose home slot
    // does not lie between the hole and it, so that no probe stops early.
    for (std::size_t i = (hole + 1) & mask; slots_[i].node; i = (i + 1) & mask) {
        std::size_t home = slots_[i].hash & mask;
        bool homeInRange = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (homeInRange) continue;
        slots_[hole] = slots_[i];
        hole = i;
    }
    slots_[hole].node = nullptr;
}

}  // namespace opcua
