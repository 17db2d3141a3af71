#pragma once
// The built-in OPC UA data types as plain values. All types are regular
// values: copyable, comparable, owning their bytes, safe to hand between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "opcua/status.h"

namespace opcua {

// 100-ns ticks since 1601-01-01T00:00:00Z.
using DateTime = std::int64_t;
inline constexpr DateTime kUnixEpochTicks = 116444736000000000;
DateTime currentDateTime();

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    bool operator==(const Guid&) const = default;
};

struct NodeId {
    enum class Kind : std::uint8_t { Numeric, String, Guid, Opaque };

    std::uint16_t ns = 0;
    Kind kind = Kind::Numeric;
    std::uint32_t numeric = 0;
    std::string text;  // String and Opaque (raw bytes) identifiers
    Guid guid;

    static NodeId num(std::uint16_t ns, std::uint32_t id);
    static NodeId str(std::uint16_t ns, std::string id);
    bool isNull() const;
    // OPC UA text notation: "i=85", "ns=2;i=2014", "ns=1;s=abc".
    std::string toString() const;
    // Compares only what the kind uses.
    bool operator==(const NodeId& other) const {
        if (ns != other.ns || kind != other.kind) return false;
        switch (kind) {
            case Kind::Numeric: return numeric == other.numeric;
            case Kind::Guid: return guid == other.guid;
            default: return text == other.text;
        }
    }
};

struct NodeIdHash {
    std::size_t operator()(const NodeId& id) const;
};

struct ExpandedNodeId {
    NodeId id;
    std::string namespaceUri;
    std::uint32_t serverIndex = 0;
    bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
    std::uint16_t ns = 0;
    std::string name;
    bool operator==(const QualifiedName&) const = default;
};

// An empty locale or text counts as absent on the wire.
struct LocalizedText {
    std::string locale;
    std::string text;
    bool operator==(const LocalizedText&) const = default;
};

// A structure kept in its encoded form; encoding 1 is binary, 2 XML.
struct ExtensionObject {
    NodeId typeId;
    std::uint8_t encoding = 0;
    std::string body;
    bool operator==(const ExtensionObject&) const = default;
};

enum class BuiltIn : std::uint8_t {
    Null = 0, Boolean = 1, SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float, Double,
    String, DateTime, Guid, ByteString, XmlElement, NodeId, ExpandedNodeId, StatusCode,
    QualifiedName, LocalizedText, ExtensionObject, DataValue, Variant, DiagnosticInfo
};

using VariantItem = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Guid,
                                 NodeId, ExpandedNodeId, QualifiedName, LocalizedText, ExtensionObject>;

// The items of a Variant, with the part of std::vector's interface the layer
// uses. One item (a scalar's) is held inline, so that reading a scalar value
// touches no memory beyond the Variant; more live on the heap.
class VariantItems {
public:
    VariantItems() = default;
    VariantItems(const VariantItems&) = default;
    VariantItems& operator=(const VariantItems&) = default;
    VariantItems(VariantItems&& other) noexcept;
    VariantItems& operator=(VariantItems&& other) noexcept;
    VariantItems& operator=(std::vector<VariantItem> items);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const VariantItem* begin() const { return size_ > 1 ? heap_.data() : &inline_; }
    const VariantItem* end() const { return begin() + size_; }
    VariantItem* begin() { return size_ > 1 ? heap_.data() : &inline_; }
    VariantItem* end() { return begin() + size_; }
    const VariantItem& front() const { return *begin(); }
    const VariantItem& operator[](std::size_t i) const { return begin()[i]; }
    VariantItem& operator[](std::size_t i) { return begin()[i]; }
    void reserve(std::size_t n) {
        if (n > 1) heap_.reserve(n);
    }
    void push_back(VariantItem item);
    bool operator==(const VariantItems& other) const;

private:
    // size_ <= 1: the item, if any, is inline_; otherwise all are in heap_.
    VariantItem inline_;
    std::vector<VariantItem> heap_;
    std::size_t size_ = 0;
};

// A scalar or array of one built-in type. Items store signed integers and
// DateTime as int64, unsigned integers and StatusCode as uint64, Float and
// Double as double, String, ByteString and XmlElement as std::string.
// Variants nested in a Variant are not supported (refused when decoded).
struct Variant {
    using Item = VariantItem;

    BuiltIn type = BuiltIn::Null;
    bool isArray = false;
    VariantItems items;
    std::vector<std::int32_t> dimensions;

    static Variant scalar(BuiltIn type, Item item);
    static Variant array(BuiltIn type, std::vector<Item> items);
    bool isEmpty() const { return type == BuiltIn::Null; }
    bool operator==(const Variant&) const = default;
};

struct DataValue {
    Variant value;
    StatusCode status = status::Good;
    DateTime sourceTimestamp = 0;
    DateTime serverTimestamp = 0;
    bool operator==(const DataValue&) const = default;
};

}  // namespace opcua
