/*
 * Turns OPC UA binary bytes into typed values, with composite readers built from the primitive
 * ones. They all advance one shared position, so the order of the calls is the wire order. A
 * failed read goes through fail(), which leaves no bytes to read, so a whole structure can be read
 * first and ok() checked afterwards. Array readers take their count from arrayLength, which
 * charges one element budget for the whole input.
 */
#include "binary/decoder.h"

#include <cstring>

namespace opcua {

namespace {
constexpr std::uint8_t kMaxBuiltIn = 25;
}

// Keeps the first code so that follow-on failures don't hide the cause. Moving the position to the
// end makes remaining() zero, which is what makes later fixed-size reads fail too.
void Decoder::fail(StatusCode code) {
    if (status_ == status::Good) status_ = code;
    pos_ = data_.size();
}

// The view points into the input and is valid only as long as those bytes are. Comparing with
// remaining() avoids adding to the position before the count is known to fit.
std::string_view Decoder::bytes(std::size_t count) {
    if (!ok() || count > remaining()) {
        fail(status::BadDecodingError);
        return {};
    }
    std::string_view v = data_.substr(pos_, count);
    pos_ += count;
    return v;
}

bool Decoder::boolean() { return byte() != 0; }

float Decoder::f32() {
    std::uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

double Decoder::f64() {
    std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::string Decoder::string() {
    std::string out;
    stringInto(out);
    return out;
}

void Decoder::stringBodyInto(std::uint32_t length, std::string& out) {
    // Tested before the bytes are taken, so an oversized length reports the limit even when the
    // input is also too short.
    if (length > limits_.maxStringLength) {
        out.clear();
        fail(status::BadEncodingLimitsExceeded);
        return;
    }
    out.assign(bytes(length));
}

Guid Decoder::guid() {
    Guid g;
    g.data1 = u32();
    g.data2 = u16();
    g.data3 = u16();
    std::string_view tail = bytes(8);
    // After a failed read the view is empty, and copying eight bytes from it would read out of
    // bounds.
    if (tail.size() == 8) std::memcpy(g.data4.data(), tail.data(), 8);
    return g;
}

// Expects an id already reset by nodeIdFields, which handles forms 0 to 2 itself. String and
// Opaque both use text, so kind alone tells them apart.
void Decoder::nodeIdBody(std::uint8_t encoding, NodeId& id) {
    switch (encoding) {
        case 3: id.ns = u16(); id.kind = NodeId::Kind::String; stringInto(id.text); break;
        case 4: id.ns = u16(); id.kind = NodeId::Kind::Guid; id.guid = guid(); break;
        case 5: id.ns = u16(); id.kind = NodeId::Kind::Opaque; stringInto(id.text); break;
        default: fail(status::BadDecodingError); break;
    }
}

NodeId Decoder::nodeId() {
    NodeId id;
    nodeIdInto(id);
    return id;
}

ExpandedNodeId Decoder::expandedNodeId() {
    std::uint8_t encoding = byte();
    ExpandedNodeId e;
    // The top two bits are flags, not part of the form: 0xC1 means form 1, followed by a namespace
    // URI and then a server index.
    nodeIdFields(encoding & 0x3F, e.id);
    if (encoding & 0x80) e.namespaceUri = string();
    if (encoding & 0x40) e.serverIndex = u32();
    return e;
}

QualifiedName Decoder::qualifiedName() {
    QualifiedName q;
    q.ns = u16();
    q.name = string();
    return q;
}

LocalizedText Decoder::localizedText() {
    std::uint8_t mask = byte();
    LocalizedText t;
    if (mask & 0x01) t.locale = string();
    if (mask & 0x02) t.text = string();
    return t;
}

ExtensionObject Decoder::extensionObject() {
    ExtensionObject e;
    e.typeId = nodeId();
    e.encoding = byte();
    // Encodings 1 and 2 carry a length-prefixed body, kept here as raw bytes; 0 has none.
    if (e.encoding == 1 || e.encoding == 2) {
        e.body = string();
    } else if (e.encoding != 0) {
        fail(status::BadDecodingError);
    }
    return e;
}

// Integers widen to 64 bits, signed or unsigned, so the variant's type is needed to know the wire
// width again. No case calls variant() or dataValue(), so input cannot make this recurse.
Variant::Item Decoder::variantItem(BuiltIn type) {
    switch (type) {
        case BuiltIn::Boolean: return boolean();
        case BuiltIn::SByte: return std::int64_t{sbyte()};
        case BuiltIn::Byte: return std::uint64_t{byte()};
        case BuiltIn::Int16: return std::int64_t{i16()};
        case BuiltIn::UInt16: return std::uint64_t{u16()};
        case BuiltIn::Int32: return std::int64_t{i32()};
        case BuiltIn::UInt32: case BuiltIn::StatusCode: return std::uint64_t{u32()};
        case BuiltIn::Int64: case BuiltIn::DateTime: return i64();
        case BuiltIn::UInt64: return u64();
        case BuiltIn::Float: return double{f32()};
        case BuiltIn::Double: return f64();
        case BuiltIn::String: case BuiltIn::ByteString: case BuiltIn::XmlElement: return string();
        case BuiltIn::Guid: return guid();
        case BuiltIn::NodeId: return nodeId();
        case BuiltIn::ExpandedNodeId: return expandedNodeId();
        case BuiltIn::QualifiedName: return qualifiedName();
        case BuiltIn::LocalizedText: return localizedText();
        case BuiltIn::ExtensionObject: return extensionObject();
        default: fail(status::BadDecodingError); return {};
    }
}

Variant Decoder::variant() {
    std::uint8_t mask = byte();
    Variant v;
    std::uint8_t type = mask & 0x3F;
    if (type > kMaxBuiltIn) {
        fail(status::BadDecodingError);
        return v;
    }
    v.type = static_cast<BuiltIn>(type);
    if (v.type == BuiltIn::Null) return v;
    if (mask & 0x80) {
        v.isArray = true;
        std::uint32_t n = arrayLength();
        // arrayLength has already bounded n by the cap, the budget and the bytes left, so a forged
        // length cannot force a huge reservation.
        v.items.reserve(n);
        for (std::uint32_t i = 0; i < n && ok(); ++i) v.items.push_back(variantItem(v.type));
        if (mask & 0x40) {
            std::uint32_t dims = arrayLength(4);
            for (std::uint32_t i = 0; i < dims && ok(); ++i) v.dimensions.push_back(i32());
        }
    } else {
        v.items.push_back(variantItem(v.type));
    }
    return v;
}

DataValue Decoder::dataValue() {
    std::uint8_t mask = byte();
    DataValue d;
    if (mask & 0x01) d.value = variant();
    if (mask & 0x02) d.status = u32();
    if (mask & 0x04) d.sourceTimestamp = i64();
    // Read only to step over it. This field comes before the one for 0x08, so the tests follow
    // wire order rather than bit order.
    if (mask & 0x10) u16();
    if (mask & 0x08) d.serverTimestamp = i64();
    if (mask & 0x20) u16();
    return d;
}

// Reads fields just to move past them. With maxDepth at 8, depths 0 to 8 pass and a tenth nested
// level fails. After a failure the mask reads as 0, which ends the recursion.
void Decoder::diagnosticInfo(std::uint32_t depth) {
    if (depth > limits_.maxDepth) {
        fail(status::BadEncodingLimitsExceeded);
        return;
    }
    std::uint8_t mask = byte();
    if (mask & 0x01) i32();
    if (mask & 0x02) i32();
    if (mask & 0x08) i32();
    if (mask & 0x04) i32();
    if (mask & 0x10) string();
    if (mask & 0x20) u32();
    if (mask & 0x40) diagnosticInfo(depth + 1);
}

void Decoder::skipDiagnosticInfo() { diagnosticInfo(0); }

std::uint32_t Decoder::arrayLength(std::size_t minElementSize) {
    std::int32_t n = i32();
    if (n <= 0) {
        if (n < -1) fail(status::BadDecodingError);
        return 0;
    }
    auto count = static_cast<std::uint32_t>(n);
    // The cap applies to one array, the budget to all of them together: with 100000 for both, an
    // array of 60000 leaves 40000, so a following one of 50000 fails.
    if (count > limits_.maxArrayLength || count > elementBudget_) {
        fail(status::BadEncodingLimitsExceeded);
        return 0;
    }
    if (count * minElementSize > remaining()) {
        fail(status::BadDecodingError);
        return 0;
    }
    elementBudget_ -= count;
    return count;
}

std::vector<std::string> Decoder::stringArray() {
    std::vector<std::string> v(arrayLength(4));
    for (auto& s : v) s = string();
    return v;
}

std::vector<NodeId> Decoder::nodeIdArray() {
    // The shortest id takes two bytes, a form byte and a one-byte number. If a read fails midway
    // the vector keeps its full size with default entries, so callers must check ok().
    std::vector<NodeId> v(arrayLength(2));
    for (auto& id : v) id = nodeId();
    return v;
}

std::vector<std::uint32_t> Decoder::u32Array() {
    std::vector<std::uint32_t> v(arrayLength(4));
    for (auto& x : v) x = u32();
    return v;
}

}  // namespace opcua
