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
    bool operator==(const NodeId&) const = default;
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

// A scalar or array of one built-in type. Items store signed integers and
// DateTime as int64, unsigned integers and StatusCode as uint64, Float and
// Double as double, String, ByteString and XmlElement as std::string.
// Variants nested in a Variant are not supported (refused when decoded).
struct Variant {
    using Item = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Guid,
                              NodeId, ExpandedNodeId, QualifiedName, LocalizedText, ExtensionObject>;

    BuiltIn type = BuiltIn::Null;
    bool isArray = false;
    std::vector<Item> items;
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
