/*
 * Fills in the values of the standard Server object's nodes in namespace 0 from the configuration
 * and the running state. Values that stay fixed are written once; those that change get a function
 * that works the value out when it is called. The small encoders build the structured values: the
 * build info is both a value of its own and a part of the server status. The functions read the
 * run state and the planned end from the core's atomics, so a later change shows up without
 * installing again.
 */
#include "server_object.h"

#include "opcua/encoding_ids.h"
#include "opcua/node_ids.h"

namespace opcua {

namespace {

constexpr const char* kManufacturer = "KYV";
// Given out both as the software version and as the build number, in the encoded structure and in
// the single nodes alike.
constexpr const char* kSoftwareVersion = "1.0.0";

// The number is widened to 64 bits for the Variant; the type tag is what keeps it a UInt32.
Variant u32(std::uint32_t v) { return Variant::scalar(BuiltIn::UInt32, std::uint64_t{v}); }
Variant text(std::string v) { return Variant::scalar(BuiltIn::String, std::move(v)); }

// A node that is not in the address space is passed over without an error. Only the variant is
// replaced; whatever else the node's value holds, such as its status, stays as it was.
void set(AddressSpace& space, const AddressSpace::Guard& g, std::uint32_t id, Variant value) {
    if (Node* n = space.findMutable(g, NodeId::num(0, id))) n->value.value = std::move(value);
}

// The function stays with the node after this call, so whatever it captures must live as long as
// the node. A missing node is passed over here too.
void setSource(AddressSpace& space, const AddressSpace::Guard& g, std::uint32_t id, std::function<Variant()> source) {
    if (Node* n = space.findMutable(g, NodeId::num(0, id))) n->valueSource = std::move(source);
}

// The build's time (set by the build from its configure time), as DateTime.
DateTime buildDate() { return kUnixEpochTicks + static_cast<DateTime>(OPCUA_BUILD_TIME) * 10000000; }

// The fields carry no tags, so their order is the format: a reader tells them apart by position
// alone. serverStatus writes the same bytes in the middle of its own body.
void encodeBuildInfo(Encoder& e, const ServerConfig& c) {
    e.string(c.productUri);
    e.string(kManufacturer);
    e.string(c.applicationName);
    e.string(kSoftwareVersion);
    e.string(kSoftwareVersion);
    e.i64(buildDate());
}

ExtensionObject buildInfo(const ServerConfig& c) {
    ExtensionObject o{NodeId::num(0, encoding::BuildInfo), 1, {}};
    Encoder e(o.body);
    encodeBuildInfo(e, c);
    return o;
}

// Whole seconds until the planned end, rounded down; 0 when none is planned or it has passed. With
// 25000000 ticks of 100 ns left the result is 2. Callers cast it to 32 unsigned bits, so without
// the floor at 0 an end one second ago would come out as 4294967295.
std::int64_t secondsTillShutdown(const ServerCore& core) {
    // Loaded once, so that the test for 0 and the subtraction work on the same value.
    std::int64_t at = core.shutdownAt.load();
    if (at == 0) return 0;
    return std::max<std::int64_t>(0, (at - currentDateTime()) / 10000000);
}

// Encodes the whole structure anew on each call, with the time and state of that moment. The order
// of the writes is the wire order and must not change.
ExtensionObject serverStatus(const ServerCore& core) {
    ExtensionObject o;
    o.typeId = NodeId::num(0, encoding::ServerStatusDataType);
    o.encoding = 1;
    Encoder e(o.body);
    e.i64(core.startTime);
    e.i64(currentDateTime());
    e.i32(static_cast<std::int32_t>(core.runState.load()));
    // Written in place, without the type id and encoding that buildInfo puts around it, because
    // here it is a plain field of the structure.
    encodeBuildInfo(e, core.config);
    e.u32(static_cast<std::uint32_t>(secondsTillShutdown(core)));
    e.localizedText(core.runState.load() == ServerRunState::Running ? LocalizedText{} : LocalizedText{"", "stopping"});
    return o;
}

}  // namespace

// The caller holds the address-space guard throughout. The single nodes copy the configuration as
// it is now, so it must be complete before this call; a limit changed later would not reach its
// node.
void installServerObject(ServerCore& core, const AddressSpace::Guard& g) {
    AddressSpace& s = core.space;
    const ServerConfig& c = core.config;
    // Namespace 1 is the server's own; the address space mirrors the table
    // into Server.NamespaceArray.
    s.addNamespace(g, c.applicationUri);
    set(s, g, id::Server_ServerArray, Variant::array(BuiltIn::String, {c.applicationUri}));
    set(s, g, id::Server_ServiceLevel, Variant::scalar(BuiltIn::Byte, std::uint64_t{255}));
    set(s, g, id::Server_Auditing, Variant::scalar(BuiltIn::Boolean, false));
    // The lambda keeps a reference to the core. The space is a member of that same core, so the
    // reference holds as long as the space does.
    setSource(s, g, id::Server_ServerStatus, [&core] { return Variant::scalar(BuiltIn::ExtensionObject, serverStatus(core)); });
    set(s, g, id::Server_ServerStatus_StartTime, Variant::scalar(BuiltIn::DateTime, core.startTime));
    setSource(s, g, id::Server_ServerStatus_CurrentTime,
              [] { return Variant::scalar(BuiltIn::DateTime, currentDateTime()); });
    setSource(s, g, id::Server_ServerStatus_State, [&core] {
        // The enumeration goes out as its number: 0 while running, 4 once shutting down.
        return Variant::scalar(BuiltIn::Int32, static_cast<std::int64_t>(core.runState.load()));
    });
    setSource(s, g, id::Server_ServerStatus_SecondsTillShutdown,
              [&core] { return u32(static_cast<std::uint32_t>(secondsTillShutdown(core))); });
    set(s, g, id::Server_ServerStatus_ShutdownReason, Variant::scalar(BuiltIn::LocalizedText, LocalizedText{}));
    set(s, g, id::Server_ServerStatus_BuildInfo, Variant::scalar(BuiltIn::ExtensionObject, buildInfo(c)));
    set(s, g, id::Server_ServerStatus_BuildInfo_ProductUri, text(c.productUri));
    set(s, g, id::Server_ServerStatus_BuildInfo_ManufacturerName, text(kManufacturer));
    set(s, g, id::Server_ServerStatus_BuildInfo_ProductName, text(c.applicationName));
    set(s, g, id::Server_ServerStatus_BuildInfo_SoftwareVersion, text(kSoftwareVersion));
    set(s, g, id::Server_ServerStatus_BuildInfo_BuildNumber, text(kSoftwareVersion));
    set(s, g, id::Server_ServerStatus_BuildInfo_BuildDate, Variant::scalar(BuiltIn::DateTime, buildDate()));
    set(s, g, id::Server_ServerCapabilities_ServerProfileArray,
        Variant::array(BuiltIn::String, {std::string("http://opcfoundation.org/UA-Profile/Server/MicroEmbeddedDevice")}));
    set(s, g, id::Server_ServerCapabilities_LocaleIdArray, Variant::array(BuiltIn::String, {std::string("en")}));
    set(s, g, id::Server_ServerCapabilities_MinSupportedSampleRate, Variant::scalar(BuiltIn::Double, 0.0));
    set(s, g, id::Server_ServerCapabilities_MaxBrowseContinuationPoints,
        Variant::scalar(BuiltIn::UInt16, std::uint64_t{c.maxBrowseContinuationPoints}));
    set(s, g, id::Server_ServerCapabilities_MaxArrayLength, u32(c.maxArrayLength));
    set(s, g, id::Server_ServerCapabilities_MaxStringLength, u32(c.maxStringLength));

    struct LimitRow {
        std::uint32_t node;
        std::uint32_t value;
    };
    const OperationLimits& l = c.limits;
    // Pairs each limit's node with the configured value; another limit needs only a row here.
    const LimitRow limits[] = {
        {id::Server_ServerCapabilities_OperationLimits_MaxNodesPerRead, l.maxNodesPerRead},
        {id::Server_ServerCapabilities_OperationLimits_MaxNodesPerWrite, l.maxNodesPerWrite},
        {id::Server_ServerCapabilities_OperationLimits_MaxNodesPerMethodCall, l.maxNodesPerMethodCall},
        {id::Server_ServerCapabilities_OperationLimits_MaxNodesPerBrowse, l.maxNodesPerBrowse},
        {id::Server_ServerCapabilities_OperationLimits_MaxNodesPerRegisterNodes, l.maxNodesPerRegisterNodes},
        {id::Server_ServerCapabilities_OperationLimits_MaxNodesPerTranslateBrowsePathsToNodeIds,
         l.maxNodesPerTranslateBrowsePathsToNodeIds},
        {id::Server_ServerCapabilities_OperationLimits_MaxNodesPerNodeManagement, l.maxNodesPerNodeManagement},
        {id::Server_ServerCapabilities_OperationLimits_MaxMonitoredItemsPerCall, l.maxMonitoredItemsPerCall},
    };
    for (const auto& row : limits) set(s, g, row.node, u32(row.value));
    // No history services: these limits have no value.
    for (std::uint32_t node : {id::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryReadData,
                               id::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryReadEvents,
                               id::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryUpdateData,
                               id::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryUpdateEvents}) {
        // Replaces the whole value, unlike set, because the status has to change too: a reader
        // finds an empty variant with BadNotSupported rather than a number that looks like a real
        // limit.
        if (Node* n = s.findMutable(g, NodeId::num(0, node))) n->value = {{}, status::BadNotSupported};
    }
}

}  // namespace opcua
