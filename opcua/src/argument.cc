/*
 * Packs an Argument into the body of an ExtensionObject and unpacks it again. The body carries no
 * field names or tags, so both directions must go through the fields in the same order.
 */
#include "opcua/argument.h"

#include "binary/decoder.h"
#include "binary/encoder.h"
#include "opcua/encoding_ids.h"

namespace opcua {

ExtensionObject encodeArgument(const Argument& argument) {
    ExtensionObject object;
    object.typeId = NodeId::num(0, encoding::Argument);
    object.encoding = 1;
    Encoder e(object.body);
    e.string(argument.name);
    e.nodeId(argument.dataType);
    e.i32(argument.valueRank);
    e.u32Array(argument.arrayDimensions);
    e.localizedText(argument.description);
    return object;
}

Result<Argument> decodeArgument(const ExtensionObject& object) {
    if (object.typeId != NodeId::num(0, encoding::Argument) || object.encoding != 1) {
        return Error{status::BadTypeMismatch};
    }
    Decoder d(object.body, DecodeLimits{});
    Argument argument;
    argument.name = d.string();
    argument.dataType = d.nodeId();
    argument.valueRank = d.i32();
    argument.arrayDimensions = d.u32Array();
    argument.description = d.localizedText();
    // One check after the last read is enough: the decoder keeps its first error, and reads after
    // it only yield defaults.
    if (!d.ok()) return Error{d.status()};
    return argument;
}

}  // namespace opcua
