#pragma once
// Reads the OPC UA binary encoding from a byte range. Every length read from
// the wire is checked against the caps and against the bytes left, so bad
// input never allocates more than the input's size allows. Errors are sticky:
// after the first one every read returns a default and ok() is false.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/types.h"

namespace opcua {

struct DecodeLimits {
    std::uint32_t maxStringLength = 1024 * 1024;
    std::uint32_t maxArrayLength = 100000;
    std::uint32_t maxDepth = 8;  // nested DiagnosticInfo
};

class Decoder {
public:
    Decoder(std::string_view data, const DecodeLimits& limits) : data_(data), limits_(limits) {}

    bool ok() const { return status_ == status::Good; }
    StatusCode status() const { return status_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    bool atEnd() const { return pos_ == data_.size(); }
    void fail(StatusCode code);

    bool boolean();
    // The fixed-size reads are inline: a request of many nodes makes many.
    std::uint8_t byte() { return static_cast<std::uint8_t>(fixed(1)); }
    std::int8_t sbyte() { return static_cast<std::int8_t>(byte()); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(fixed(2)); }
    std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(fixed(4)); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64() { return fixed(8); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    float f32();
    double f64();
    std::string string();  // also ByteString and XmlElement; null reads as empty
    // The same into a string kept by the caller, which keeps its buffer.
    // Inline for the null and empty strings most optional fields hold.
    void stringInto(std::string& out) {
        std::int32_t length = i32();
        if (length > 0) {
            stringBodyInto(static_cast<std::uint32_t>(length), out);
            return;
        }
        if (!out.empty()) out.clear();  // a reused entry is mostly empty already: no write
        if (length < -1) fail(status::BadDecodingError);
    }
    std::string_view bytes(std::size_t count);
    Guid guid();
    NodeId nodeId();
    // The same into an id kept by the caller, which keeps its text's buffer.
    // Inline for numeric ids, which a request of many nodes holds.
    void nodeIdInto(NodeId& id) {
        std::uint8_t encoding = byte();
        if (encoding & 0xC0) fail(status::BadDecodingError);
        nodeIdFields(encoding, id);
    }
    ExpandedNodeId expandedNodeId();
    QualifiedName qualifiedName();
    LocalizedText localizedText();
    ExtensionObject extensionObject();
    Variant variant();
    DataValue dataValue();
    void skipDiagnosticInfo();

    // Length of an array; -1 (null) reads as 0. Fails when it exceeds the cap
    // or when fewer than `minElementSize` bytes per element are left.
    std::uint32_t arrayLength(std::size_t minElementSize = 1);
    std::vector<std::string> stringArray();
    std::vector<NodeId> nodeIdArray();
    std::vector<std::uint32_t> u32Array();

private:
    // `size` little-endian bytes; 0 and a failure when fewer are left.
    std::uint64_t fixed(std::size_t size) {
        if (size > remaining()) {
            fail(status::BadDecodingError);
            return 0;
        }
        std::uint64_t v = 0;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&v, data_.data() + pos_, size);
        } else {
            for (std::size_t i = size; i-- > 0;) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_ + i]);
        }
        pos_ += size;
        return v;
    }
    void stringBodyInto(std::uint32_t length, std::string& out);
    // The id of an encoding byte (without flags) into `id`; the numeric
    // forms inline, the others in nodeIdBody, into the id reset to a null one.
    void nodeIdFields(std::uint8_t encoding, NodeId& id) {
        // Only the parts a reused id holds are cleared (a numeric id's are).
        if (id.kind == NodeId::Kind::Guid) id.guid = {};
        if (!id.text.empty()) id.text.clear();
        id.ns = 0;
        id.kind = NodeId::Kind::Numeric;
        id.numeric = 0;
        switch (encoding) {
            case 0: id.numeric = byte(); break;
            case 1: id.ns = byte(); id.numeric = u16(); break;
            case 2: id.ns = u16(); id.numeric = u32(); break;
            default: nodeIdBody(encoding, id); break;
        }
    }
    void nodeIdBody(std::uint8_t encoding, NodeId& id);
    Variant::Item variantItem(BuiltIn type);
    void diagnosticInfo(std::uint32_t depth);

    std::string_view data_;
    std::size_t pos_ = 0;
    DecodeLimits limits_;
    // Array elements left for the whole input: caps the memory an input can
    // make us allocate, however many arrays it holds.
    std::uint32_t elementBudget_ = limits_.maxArrayLength;
    StatusCode status_ = status::Good;
};

}  // namespace opcua
