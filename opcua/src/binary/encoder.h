#pragma once
// Appends the OPC UA binary encoding of values to a byte string.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/types.h"

namespace opcua {

// The most bytes encodeSmallDataValue writes.
inline constexpr std::size_t kMaxSmallDataValue = 30;

// Writes the encoding of a DataValue whose value is empty or a scalar of a
// fixed size at `out` (room for kMaxSmallDataValue bytes) and returns the
// bytes written; 0 for any other value, which Encoder::dataValue writes.
std::size_t encodeSmallDataValue(char* out, const Variant& value, StatusCode status, DateTime source,
                                 DateTime server);

class Encoder {
public:
    explicit Encoder(std::string& out) : out_(out) {}

    void boolean(bool v) { byte(v ? 1 : 0); }
    void byte(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v);
    void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    void u32(std::uint32_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v);
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f32(float v);
    void f64(double v);
    void string(std::string_view v);
    void nullString() { i32(-1); }
    void raw(std::string_view bytes) { out_.append(bytes); }
    // Room for `bytes` more, so that a long response grows once.
    void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
    void guid(const Guid& v);
    void nodeId(const NodeId& v);
    void expandedNodeId(const ExpandedNodeId& v);
    void qualifiedName(const QualifiedName& v);
    void localizedText(const LocalizedText& v);
    void extensionObject(const ExtensionObject& v);
    void variant(const Variant& v);
    void dataValue(const DataValue& v);
    // The same from its parts, for values encoded where they are stored.
    void dataValue(const Variant& value, StatusCode status, DateTime source, DateTime server);
    // Room for `bytes` more at the end, written in place through the pointer
    // returned (a run of small values without a copy each); commit() then
    // gives back what lies past `end`. Nothing else is encoded in between.
    char* claim(std::size_t bytes);
    void commit(const char* end) { out_.resize(static_cast<std::size_t>(end - out_.data())); }
    void emptyDiagnosticInfo() { byte(0); }

    void arrayLength(std::size_t n) { i32(static_cast<std::int32_t>(n)); }
    void stringArray(const std::vector<std::string>& v);
    void nodeIdArray(const std::vector<NodeId>& v);
    void u32Array(const std::vector<std::uint32_t>& v);


private:
    void nodeIdWithFlags(const NodeId& v, std::uint8_t flags);
    void variantItem(BuiltIn type, const Variant::Item& item);

    std::string& out_;
};

}  // namespace opcua
