#include "opcua/types.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace opcua {

DateTime currentDateTime() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochTicks + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

NodeId NodeId::num(std::uint16_t ns, std::uint32_t id) {
    NodeId n;
    n.ns = ns;
    n.numeric = id;
    return n;
}

NodeId NodeId::str(std::uint16_t ns, std::string id) {
    NodeId n;
    n.ns = ns;
    n.kind = Kind::String;
    n.text = std::move(id);
    return n;
}

bool NodeId::isNull() const {
    if (ns != 0) return false;
    switch (kind) {
        case Kind::Numeric: return numeric == 0;
        case Kind::String: case Kind::Opaque: return text.empty();
        case Kind::Guid: return guid == Guid{};
    }
    return false;
}

std::string NodeId::toString() const {
    std::string out = ns == 0 ? "" : "ns=" + std::to_string(ns) + ";";
    switch (kind) {
        case Kind::Numeric: return out + "i=" + std::to_string(numeric);
        case Kind::String: return out + "s=" + text;
        case Kind::Guid: {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.data1, guid.data2,
                          guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4],
                          guid.data4[5], guid.data4[6], guid.data4[7]);
            return out + "g=" + buf;
        }
        case Kind::Opaque: {
            static const char* digits = "0123456789abcdef";
            std::string hex;
            for (unsigned char c : text) {
                hex += digits[c >> 4];
                hex += digits[c & 15];
            }
            return out + "b=" + hex;
        }
    }
    return out;
}

std::size_t NodeIdHash::operator()(const NodeId& id) const {
    std::size_t h = std::hash<std::uint32_t>()(id.numeric) ^ (std::size_t{id.ns} << 20) ^
                    (static_cast<std::size_t>(id.kind) << 28);
    if (id.kind == NodeId::Kind::String || id.kind == NodeId::Kind::Opaque) h ^= std::hash<std::string>()(id.text);
    if (id.kind == NodeId::Kind::Guid) h ^= id.guid.data1;
    return h;
}

VariantItems::VariantItems(VariantItems&& other) noexcept
    : inline_(std::move(other.inline_)), heap_(std::move(other.heap_)), size_(other.size_) {
    other.heap_.clear();
    other.size_ = 0;
}

VariantItems& VariantItems::operator=(VariantItems&& other) noexcept {
    inline_ = std::move(other.inline_);
    heap_ = std::move(other.heap_);
    size_ = other.size_;
    other.heap_.clear();
    other.size_ = 0;
    return *this;
}

VariantItems& VariantItems::operator=(std::vector<VariantItem> items) {
    size_ = items.size();
    if (size_ <= 1) {
        inline_ = items.empty() ? VariantItem{} : std::move(items.front());
        heap_.clear();
    } else {
        inline_ = VariantItem{};
        heap_ = std::move(items);
    }
    return *this;
}

void VariantItems::push_back(VariantItem item) {
    if (size_ == 0) {
        inline_ = std::move(item);
    } else {
        if (size_ == 1) {
            heap_.clear();
            heap_.push_back(std::move(inline_));
            inline_ = VariantItem{};
        }
        heap_.push_back(std::move(item));
    }
    ++size_;
}

bool VariantItems::operator==(const VariantItems& other) const {
    return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

Variant Variant::scalar(BuiltIn type, Item item) {
    Variant v;
    v.type = type;
    v.items.push_back(std::move(item));
    return v;
}

Variant Variant::array(BuiltIn type, std::vector<Item> items) {
    Variant v;
    v.type = type;
    v.isArray = true;
    v.items = std::move(items);
    return v;
}

}  // namespace opcua
