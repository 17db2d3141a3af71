/*
 * Answers Call in three passes over the same list of operations. All of them are first checked
 * against the address space under one lock, then the callbacks of those that passed run in request
 * order with the lock released, and finally every operation is encoded, failed or not. A failure
 * in one operation is kept in its own status and does not stop the others.
 */
#include <algorithm>

#include "opcua/argument.h"
#include "opcua/encoding_ids.h"
#include "opcua/node_ids.h"
#include "services/services.h"

namespace opcua {

namespace {

// One method call, from its decoded input to its encoded result. The fields after the input start
// out as an empty success and are filled in by the later passes.
struct CallOperation {
    NodeId object;
    NodeId method;
    std::vector<Variant> input;
    // Filled by the check under the lock.
    StatusCode status = status::Good;
    std::vector<StatusCode> inputResults;
    void* objectContext = nullptr;
    std::vector<Variant> output;
};

// Only a forward HasComponent reference held by the object itself counts; a method found solely on
// the object's type does not match.
bool objectHasMethod(const Node& object, const NodeId& method) {
    return std::any_of(object.references.begin(), object.references.end(), [&](const Reference& r) {
        return r.forward && r.type == NodeId::num(0, id::HasComponent) && r.target == method;
    });
}

// Checks the input against the method's InputArguments property.
StatusCode checkArguments(const AddressSpace& space, const AddressSpace::Guard& g, CallOperation& op) {
    // A method without an InputArguments property takes no arguments, so the list stays empty and
    // any input is one too many.
    std::vector<Argument> expected;
    auto property = space.findChild(g, op.method, {0, "InputArguments"}, NodeId::num(0, id::HasProperty), false);
    if (property.ok()) {
        const Node* p = space.find(g, property.value());
        for (const auto& item : p->value.value.items) {
            const auto* object = std::get_if<ExtensionObject>(&item);
            // The property is the server's own data, so a malformed entry is an internal error and
            // not the client's fault.
            if (!object) return status::BadInternalError;
            auto argument = decodeArgument(*object);
            if (!argument.ok()) return status::BadInternalError;
            expected.push_back(argument.value());
        }
    }
    // With two expected arguments, one input is missing and three are too many. Both return before
    // any per-argument result exists; past this point the indexes of both lists match.
    if (op.input.size() < expected.size()) return status::BadArgumentsMissing;
    if (op.input.size() > expected.size()) return status::BadTooManyArguments;
    bool allGood = true;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        StatusCode s = space.checkValue(g, expected[i].dataType, expected[i].valueRank, op.input[i]);
        op.inputResults.push_back(s);
        allGood = allGood && !isBad(s);
    }
    // The results are either empty or one per argument. If only the second of two is wrong, the
    // client gets a Good and a bad entry, which shows it which one to correct.
    if (allGood) op.inputResults.clear();
    return allGood ? status::Good : status::BadInvalidArgument;
}

// Moves from the object to the method to the arguments, so the first failure decides the status.
StatusCode checkCall(const AddressSpace& space, const AddressSpace::Guard& g, CallOperation& op) {
    const Node* object = space.find(g, op.object);
    if (!object) return status::BadNodeIdUnknown;
    const Node* method = space.find(g, op.method);
    if (!method || method->nodeClass != NodeClass::Method || !objectHasMethod(*object, op.method)) {
        return status::BadMethodInvalid;
    }
    if (!method->executable) return status::BadNotExecutable;
    // Kept for the callback, which runs after the lock is released and is not given the node.
    op.objectContext = object->context;
    return checkArguments(space, g, op);
}

}  // namespace

StatusCode serveCall(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    std::vector<CallOperation> ops(d.arrayLength(8));
    for (auto& op : ops) {
        op.object = d.nodeId();
        op.method = d.nodeId();
        op.input.resize(d.arrayLength(1));
        for (auto& v : op.input) v = d.variant();
    }
    if (!d.ok()) return d.status();
    StatusCode count = checkOperationCount(ops.size(), core.config.limits.maxNodesPerMethodCall);
    if (isBad(count)) return count;

    {
        auto guard = core.space.lock();
        for (auto& op : ops) op.status = checkCall(core.space, guard, op);
    }
    // Callbacks run without the lock; they may take it themselves.
    Session& session = *request.session;
    for (auto& op : ops) {
        if (isBad(op.status)) continue;
        // Callbacks are registered by method id alone. Objects sharing a method share its
        // callback, which tells them apart by the object id and context passed to it.
        auto callback = core.methods.find(op.method);
        if (callback == core.methods.end()) {
            op.status = status::BadNotImplemented;
            continue;
        }
        MethodCall call{session.sessionId, session.context, op.method, op.object, op.objectContext, op.input,
                        op.output};
        op.status = callback->second(call);
    }

    beginResponse(response, encoding::CallResponse, request.header.requestHandle);
    response.arrayLength(ops.size());
    // One result per request entry in the same order, since the client matches them by position.
    for (const auto& op : ops) {
        response.u32(op.status);
        response.u32Array(op.inputResults);
        response.arrayLength(0);  // input argument diagnostics
        response.arrayLength(op.output.size());
        for (const auto& v : op.output) response.variant(v);
    }
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

}  // namespace opcua
