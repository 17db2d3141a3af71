/*
 * Appends values in OPC UA binary form to a string, with composite writers built from the
 * primitive ones in the order the decoder reads them. Optional fields are announced by mask bits
 * and left out when they hold their default. Data values have two paths: a small scalar is
 * assembled in a stack buffer and appended once, anything else goes through the general writers.
 * Both paths must produce the same bytes, so a change to one needs the same change in the other.
 */
#include "binary/encoder.h"

#include <bit>
#include <cstring>

namespace opcua {

namespace {
// Writes the low `size` bytes of `v` little-endian at `out`; past them.
char* put(char* out, std::uint64_t v, int size) {
    // Only the low bytes are kept, lowest first: 0x1234 with size 2 becomes 34 12. The size must
    // not exceed 8, the width of v.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &v, static_cast<std::size_t>(size));
    } else {
        for (int i = 0; i < size; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out + size;
}

// Builds the number in a local buffer so that the string grows by one append instead of one per
// byte.
void putLittleEndian(std::string& out, std::uint64_t v, int size) {
    char bytes[8];
    out.append(bytes, static_cast<std::size_t>(put(bytes, v, size) - bytes));
}

// Shared by both data value paths so that they agree on which fields are present. A Good status
// and a zero timestamp are left out, so a value with neither status nor times gives just 0x01.
std::uint8_t dataValueMask(const Variant& value, StatusCode status, DateTime source, DateTime server) {
    return (value.isEmpty() ? 0 : 0x01) | (status == status::Good ? 0 : 0x02) | (source == 0 ? 0 : 0x04) |
           (server == 0 ? 0 : 0x08);
}

// Writes the wire bytes of a fixed-size scalar item as variantItem does (a
// mismatching item as the type's default); null for other types.
char* putFixedSizeItem(char* out, BuiltIn type, const Variant::Item& item) {
    // The fallback's type selects the alternative to look for: std::int64_t for signed types,
    // std::uint64_t for unsigned ones, as the decoder stores them.
    auto as = [&](auto fallback) {
        using T = decltype(fallback);
        const T* v = std::get_if<T>(&item);
        return v ? *v : fallback;
    };
    auto bitsOf = [](auto v) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof v);
        return bits;
    };
    switch (type) {
        case BuiltIn::Boolean: return put(out, as(false) ? 1 : 0, 1);
        case BuiltIn::SByte: return put(out, static_cast<std::uint64_t>(as(std::int64_t{})), 1);
        case BuiltIn::Byte: return put(out, as(std::uint64_t{}), 1);
        // Narrowing keeps the low bytes of the two's complement value, so -2 is written as FE FF.
        case BuiltIn::Int16: return put(out, static_cast<std::uint64_t>(as(std::int64_t{})), 2);
        case BuiltIn::UInt16: return put(out, as(std::uint64_t{}), 2);
        case BuiltIn::Int32: return put(out, static_cast<std::uint64_t>(as(std::int64_t{})), 4);
        case BuiltIn::UInt32: case BuiltIn::StatusCode: return put(out, as(std::uint64_t{}), 4);
        case BuiltIn::Int64: case BuiltIn::DateTime: return put(out, static_cast<std::uint64_t>(as(std::int64_t{})), 8);
        case BuiltIn::UInt64: return put(out, as(std::uint64_t{}), 8);
        // The item is held as a double and must become a float before its bits are taken, or four
        // bytes of the wider pattern would be written.
        case BuiltIn::Float: return put(out, bitsOf(static_cast<float>(as(0.0))), 4);
        case BuiltIn::Double: return put(out, bitsOf(as(0.0)), 8);
        default: return nullptr;
    }
}

}  // namespace

void Encoder::u16(std::uint16_t v) { putLittleEndian(out_, v, 2); }
void Encoder::u32(std::uint32_t v) { putLittleEndian(out_, v, 4); }
void Encoder::u64(std::uint64_t v) { putLittleEndian(out_, v, 8); }

void Encoder::f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u32(bits);
}

void Encoder::f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

// The length goes first, so the content may hold zero bytes.
void Encoder::string(std::string_view v) {
    arrayLength(v.size());
    out_.append(v);
}

// The first three parts are little-endian numbers, while the last eight bytes go out in stored
// order.
void Encoder::guid(const Guid& v) {
    u32(v.data1);
    u16(v.data2);
    u16(v.data3);
    out_.append(reinterpret_cast<const char*>(v.data4.data()), v.data4.size());
}

// Numeric ids take the shortest form that fits: in namespace 0, id 255 takes 2 bytes, 256 takes 4
// and 70000 takes 7. The flags use only the top two bits, so they can be combined with the form
// number.
void Encoder::nodeIdWithFlags(const NodeId& v, std::uint8_t flags) {
    switch (v.kind) {
        case NodeId::Kind::Numeric:
            if (v.ns == 0 && v.numeric <= 0xFF) {
                byte(flags | 0);
                byte(static_cast<std::uint8_t>(v.numeric));
            } else if (v.ns <= 0xFF && v.numeric <= 0xFFFF) {
                byte(flags | 1);
                byte(static_cast<std::uint8_t>(v.ns));
                u16(static_cast<std::uint16_t>(v.numeric));
            } else {
                byte(flags | 2);
                u16(v.ns);
                u32(v.numeric);
            }
            break;
        case NodeId::Kind::String: byte(flags | 3); u16(v.ns); string(v.text); break;
        case NodeId::Kind::Guid: byte(flags | 4); u16(v.ns); guid(v.guid); break;
        case NodeId::Kind::Opaque: byte(flags | 5); u16(v.ns); string(v.text); break;
    }
}

void Encoder::nodeId(const NodeId& v) { nodeIdWithFlags(v, 0); }

void Encoder::expandedNodeId(const ExpandedNodeId& v) {
    // The flags belong to the id's first byte, so they are worked out before the id is written,
    // although the fields they announce come after it. The conditions below must match them.
    std::uint8_t flags = (v.namespaceUri.empty() ? 0 : 0x80) | (v.serverIndex == 0 ? 0 : 0x40);
    nodeIdWithFlags(v.id, flags);
    if (!v.namespaceUri.empty()) string(v.namespaceUri);
    if (v.serverIndex != 0) u32(v.serverIndex);
}

void Encoder::qualifiedName(const QualifiedName& v) {
    u16(v.ns);
    string(v.name);
}

void Encoder::localizedText(const LocalizedText& v) {
    // An empty part is written as absent; with both empty the result is a single zero byte.
    byte((v.locale.empty() ? 0 : 0x01) | (v.text.empty() ? 0 : 0x02));
    if (!v.locale.empty()) string(v.locale);
    if (!v.text.empty()) string(v.text);
}

void Encoder::extensionObject(const ExtensionObject& v) {
    nodeId(v.typeId);
    byte(v.encoding);
    // With encoding 0 a body is dropped even if it is set, because the decoder reads none in that
    // case.
    if (v.encoding != 0) string(v.body);
}

void Encoder::variantItem(BuiltIn type, const Variant::Item& item) {
    // A mismatching item encodes as the type's default rather than failing.
    auto as = [&](auto fallback) {
        using T = decltype(fallback);
        return std::holds_alternative<T>(item) ? std::get<T>(item) : fallback;
    };
    // The fixed-size cases must keep the widths used in putFixedSizeItem. The default writes
    // nothing, which is why variant() turns away types without a case before it writes the mask.
    switch (type) {
        case BuiltIn::Boolean: boolean(as(false)); break;
        case BuiltIn::SByte: byte(static_cast<std::uint8_t>(as(std::int64_t{}))); break;
        case BuiltIn::Byte: byte(static_cast<std::uint8_t>(as(std::uint64_t{}))); break;
        case BuiltIn::Int16: i16(static_cast<std::int16_t>(as(std::int64_t{}))); break;
        case BuiltIn::UInt16: u16(static_cast<std::uint16_t>(as(std::uint64_t{}))); break;
        case BuiltIn::Int32: i32(static_cast<std::int32_t>(as(std::int64_t{}))); break;
        case BuiltIn::UInt32: case BuiltIn::StatusCode: u32(static_cast<std::uint32_t>(as(std::uint64_t{}))); break;
        case BuiltIn::Int64: case BuiltIn::DateTime: i64(as(std::int64_t{})); break;
        case BuiltIn::UInt64: u64(as(std::uint64_t{})); break;
        case BuiltIn::Float: f32(static_cast<float>(as(0.0))); break;
        case BuiltIn::Double: f64(as(0.0)); break;
        // The item is copied into a temporary that lives until the call ends, so the view passed
        // to string() stays valid.
        case BuiltIn::String: case BuiltIn::ByteString: case BuiltIn::XmlElement: string(as(std::string())); break;
        case BuiltIn::Guid: guid(as(Guid())); break;
        case BuiltIn::NodeId: nodeId(as(NodeId())); break;
        case BuiltIn::ExpandedNodeId: expandedNodeId(as(ExpandedNodeId())); break;
        case BuiltIn::QualifiedName: qualifiedName(as(QualifiedName())); break;
        case BuiltIn::LocalizedText: localizedText(as(LocalizedText())); break;
        case BuiltIn::ExtensionObject: extensionObject(as(ExtensionObject())); break;
        default: break;
    }
}

// A scalar without an item becomes Null, one zero byte, whereas an empty array keeps its type and
// writes a length. For a scalar only the first item is used.
void Encoder::variant(const Variant& v) {
    // Nested DataValue, Variant and DiagnosticInfo are not representable: Null.
    if (v.type == BuiltIn::Null || v.type >= BuiltIn::DataValue || (!v.isArray && v.items.empty())) {
        byte(0);
        return;
    }
    std::uint8_t mask = static_cast<std::uint8_t>(v.type);
    if (v.isArray) mask |= 0x80;
    // Dimensions count only for arrays. An array of type 6 with dimensions gets 0x06 + 0x80 + 0x40
    // = 0xC6.
    if (v.isArray && !v.dimensions.empty()) mask |= 0x40;
    byte(mask);
    if (v.isArray) {
        arrayLength(v.items.size());
        for (const auto& item : v.items) variantItem(v.type, item);
        if (!v.dimensions.empty()) {
            arrayLength(v.dimensions.size());
            for (std::int32_t d : v.dimensions) i32(d);
        }
    } else {
        variantItem(v.type, v.items.front());
    }
}

void Encoder::dataValue(const DataValue& v) { dataValue(v.value, v.status, v.sourceTimestamp, v.serverTimestamp); }

// Returns the bytes written, or 0 when the value needs the general path. Success writes at least
// the mask, so 0 is unambiguous. The buffer needs room for up to 30 bytes: mask 1, type 1, item 8,
// status 4 and two timestamps of 8.
std::size_t encodeSmallDataValue(char* out, const Variant& value, StatusCode status, DateTime source,
                                 DateTime server) {
    std::uint8_t mask = dataValueMask(value, status, source, server);
    char* at = out + 1;
    if (mask & 0x01) {
        if (value.isArray || value.items.empty() || value.type >= BuiltIn::DataValue) return 0;
        at = putFixedSizeItem(put(at, static_cast<std::uint8_t>(value.type), 1), value.type, value.items.front());
        // The type byte may already be in the buffer here, so its content means nothing after a
        // return of 0.
        if (!at) return 0;
    }
    put(out, mask, 1);
    if (mask & 0x02) at = put(at, status, 4);
    if (mask & 0x04) at = put(at, static_cast<std::uint64_t>(source), 8);
    if (mask & 0x08) at = put(at, static_cast<std::uint64_t>(server), 8);
    return static_cast<std::size_t>(at - out);
}

// Grows the output and returns the start of the new bytes for the caller to fill. A later write
// may reallocate the string, so the pointer must be used before that.
char* Encoder::claim(std::size_t bytes) {
    std::size_t at = out_.size();
    out_.resize(at + bytes);
    return out_.data() + at;
}

void Encoder::dataValue(const Variant& value, StatusCode status, DateTime source, DateTime server) {
    char small[kMaxSmallDataValue];
    if (std::size_t n = encodeSmallDataValue(small, value, status, source, server)) {
        out_.append(small, n);
        return;
    }
    // Reached for arrays, strings and other items without a fixed size. The fields follow the mask
    // in the order value, status, source time, server time, as in encodeSmallDataValue.
    std::uint8_t mask = dataValueMask(value, status, source, server);
    byte(mask);
    if (mask & 0x01) variant(value);
    if (mask & 0x02) u32(status);
    if (mask & 0x04) i64(source);
    if (mask & 0x08) i64(server);
}

// The count comes first because the decoder sizes its vector from it; an empty vector writes only
// the count.
void Encoder::stringArray(const std::vector<std::string>& v) {
    arrayLength(v.size());
    for (const auto& s : v) string(s);
}

void Encoder::nodeIdArray(const std::vector<NodeId>& v) {
    arrayLength(v.size());
    for (const auto& id : v) nodeId(id);
}

void Encoder::u32Array(const std::vector<std::uint32_t>& v) {
    arrayLength(v.size());
    for (std::uint32_t x : v) u32(x);
}

}  // namespace opcua
