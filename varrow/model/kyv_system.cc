/*
 * Builds the model from a table instead of code per node. kyv_system takes the address-space lock,
 * registers the namespaces and adds the reference type, then walks kNodes twice. The first pass
 * turns a row into a Node with describe and hangs it under parentOf by referenceOf; the second
 * finishes the nodes backwards. The guard is handed down to each helper, so the whole build runs
 * under one lock. The first bad status ends the build.
 */
#include "model/kyv_system.h"

#include <vector>

#include "opcua/argument.h"
#include "opcua/node_ids.h"

namespace varrow {

namespace {

using namespace opcua;

// Selects a row's node class, its reference from the parent and its type definition.
// InputArguments is kept apart from Property, although both hang by HasProperty, because its
// browse name lies in namespace 0 and its value is an argument array.
enum class Kind { ObjectType, Component, Property, Method, InputArguments };

// One row of the table. The defaults fit the common member, which clients can only read and which
// carries a description, so a row spells out the later fields only where it differs. A row naming
// a parent must come after that parent's row.
struct ModelNode {
    std::uint32_t id;
    // 0 stands for no parent in the model; parentOf then yields BaseObjectType.
    std::uint32_t parent;  // in the model namespace
    Kind kind;
    const char* name;
    // Stays 0 for object types, methods and InputArguments, where describe doesn't read it.
    std::uint32_t dataType = 0;  // namespace 0; variables only
    bool clientWritable = false;  // read and write, no initial value
    const char* displayName = nullptr;  // when not the name
    bool described = true;
};

// These must be compile-time constants, since initialValue uses them as case labels as well as the
// table using them as data.
constexpr std::uint32_t kBoolean = id::Boolean, kInt16 = id::Int16, kUInt64 = id::UInt64, kFloat = id::Float,
                        kString = id::String, kDateTime = id::DateTime;

// In the order the nodes are added; they are finished in the reverse order.
constexpr ModelNode kNodes[] = {
    {model::KYVLocation, 0, Kind::ObjectType, "KYVLocation"},
    {20035, model::KYVLocation, Kind::Component, "factoryName", kString},
    {20034, model::KYVLocation, Kind::Component, "factoryId", kUInt64},
    {20033, model::KYVLocation, Kind::Component, "locationId", kUInt64},
    {20032, model::KYVLocation, Kind::Component, "name", kString},

    {model::KYVDatenhalter, 0, Kind::ObjectType, "KYVDatenhalter"},
    {2032, model::KYVDatenhalter, Kind::Component, "WarningBatteryVoltage", kBoolean},
    {model::deactivate, model::KYVDatenhalter, Kind::Method, "deactivate"},
    {model::deactivateInputArguments, model::deactivate, Kind::InputArguments, "InputArguments"},
    {model::activate, model::KYVDatenhalter, Kind::Method, "activate"},
    {model::activateInputArguments, model::activate, Kind::InputArguments, "InputArguments"},
    {2025, model::KYVDatenhalter, Kind::Property, "werkzeugId", kUInt64},
    {2024, model::KYVDatenhalter, Kind::Property, "mac", kUInt64},
    {2023, model::KYVDatenhalter, Kind::Component, "lock", kBoolean},
    {2022, model::KYVDatenhalter, Kind::Component, "active", kBoolean},
    {2021, model::KYVDatenhalter, Kind::Component, "measure", kBoolean},
    {2020, model::KYVDatenhalter, Kind::Component, "name", kString},
    {2019, model::KYVDatenhalter, Kind::Component, "serialNumber", kInt16},
    {2018, model::KYVDatenhalter, Kind::Component, "sensorCount", kInt16},
    {2017, model::KYVDatenhalter, Kind::Component, "ts", kDateTime},
    {2016, model::KYVDatenhalter, Kind::Component, "rssi", kInt16},
    {2015, model::KYVDatenhalter, Kind::Component, "batt", kFloat},

    {model::KYVSensor, 0, Kind::ObjectType, "KYVSensor"},
    {6002, model::KYVSensor, Kind::Component, "press", kFloat, true, "pressure", false},
    {6001, model::KYVSensor, Kind::Component, "temp", kFloat, true, nullptr, false},
    {2027, model::KYVSensor, Kind::Property, "werkzeugId", kUInt64},
    {2026, model::KYVSensor, Kind::Property, "mac", kUInt64},
    {2013, model::KYVSensor, Kind::Component, "lock", kBoolean},
    {2012, model::KYVSensor, Kind::Component, "active", kBoolean},
    {2011, model::KYVSensor, Kind::Component, "measure", kBoolean},
    {2010, model::KYVSensor, Kind::Component, "WarningBatteryVoltage", kBoolean},
    {2009, model::KYVSensor, Kind::Component, "WarningTemperature", kBoolean},
    {2008, model::KYVSensor, Kind::Component, "AlarmTemperature", kBoolean},
    {2007, model::KYVSensor, Kind::Component, "WarningPressure", kBoolean},
    {2006, model::KYVSensor, Kind::Component, "AlarmPressure", kBoolean},
    {2005, model::KYVSensor, Kind::Component, "sensorId", kInt16},
    {2004, model::KYVSensor, Kind::Component, "serialNumber", kInt16},
    {20030, model::KYVSensor, Kind::Component, "ts_rtc", kDateTime},
    {2003, model::KYVSensor, Kind::Component, "ts", kDateTime},
    {2002, model::KYVSensor, Kind::Component, "rssi", kInt16},
    {2001, model::KYVSensor, Kind::Component, "batt", kFloat},
};

// 2001-01-01T00:00:00Z, the value a time member has before the first state.
constexpr DateTime kInitialTime = 126227808000000000;

NodeId ns0(std::uint32_t id) { return NodeId::num(0, id); }
NodeId nsModel(std::uint32_t id) { return NodeId::num(kModelNamespace, id); }

// The built-in type of the value has to agree with the data type that describe puts on the same
// node. A string starts as the text "Null", not as an empty string. A data type without a case
// gives an empty Variant, so a new type in kNodes needs a case here too.
Variant initialValue(std::uint32_t dataType) {
    switch (dataType) {
        case kBoolean: return Variant::scalar(BuiltIn::Boolean, false);
        case kInt16: return Variant::scalar(BuiltIn::Int16, std::int64_t{0});
        case kUInt64: return Variant::scalar(BuiltIn::UInt64, std::uint64_t{0});
        case kFloat: return Variant::scalar(BuiltIn::Float, 0.0);
        case kString: return Variant::scalar(BuiltIn::String, std::string("Null"));
        case kDateTime: return Variant::scalar(BuiltIn::DateTime, kInitialTime);
        default: return {};
    }
}

// The value of both InputArguments nodes: a one-element array whose single argument is a scalar
// UInt64 (value rank -1) named "mac".
Variant macArgument() {
    Argument mac{"mac", ns0(id::UInt64), -1, {}, {}};
    return Variant::array(BuiltIn::ExtensionObject, {encodeArgument(mac)});
}

// Only fills in a Node; nothing enters the address space here. Row 6002, for example, becomes node
// 6002 in namespace 2 with browse name "press", display name "pressure", no description, read and
// write access and no value.
Node describe(const ModelNode& m) {
    Node n;
    n.id = nsModel(m.id);
    // InputArguments is a name defined by OPC UA itself, so clients look it up in namespace 0; the
    // other names belong to the model.
    n.browseName = {m.kind == Kind::InputArguments ? std::uint16_t{0} : kModelNamespace, m.name};
    n.displayName = {"", m.displayName ? m.displayName : m.name};
    bool member = m.kind != Kind::ObjectType && m.kind != Kind::InputArguments;
    // KYVLocation is the one object type that gets a description.
    if ((member && m.described) || m.id == model::KYVLocation) n.description = {"", m.name};
    // Members of the tool and sensor types keep their history; those of a location do not.
    n.historizing = m.parent != model::KYVLocation;
    switch (m.kind) {
        case Kind::ObjectType:
            n.nodeClass = NodeClass::ObjectType;
            // An object type has parent 0, which is not KYVLocation, so the assignment above has
            // set the flag and it must be cleared again.
            n.historizing = false;
            break;
        case Kind::Method:
            n.nodeClass = NodeClass::Method;
            n.executable = true;
            break;
        case Kind::InputArguments:
            n.nodeClass = NodeClass::Variable;
            n.dataType = ns0(id::Argument);
            // One dimension of length 1, matching the single element macArgument returns.
            n.valueRank = 1;
            n.arrayDimensions = {1};
            n.value.value = macArgument();
            n.references.push_back({ns0(id::HasTypeDefinition), ns0(id::PropertyType), true});
            break;
        case Kind::Component: case Kind::Property:
            n.nodeClass = NodeClass::Variable;
            n.dataType = ns0(m.dataType);
            // In OPC UA, -2 allows a scalar or an array of any dimensions.
            n.valueRank = -2;
            n.accessLevel = m.clientWritable ? kAccessRead | kAccessWrite : kAccessRead;
            // A client-writable member keeps the empty Variant until something is written to it.
            if (!m.clientWritable) n.value.value = initialValue(m.dataType);
            n.references.push_back({ns0(id::HasTypeDefinition),
                                    ns0(m.kind == Kind::Property ? id::PropertyType : id::BaseDataVariableType), true});
            break;
    }
    return n;
}

NodeId parentOf(const ModelNode& m) { return m.parent ? nsModel(m.parent) : ns0(id::BaseObjectType); }

// The default branch serves both Component and Method, as OPC UA attaches methods by HasComponent.
NodeId referenceOf(const ModelNode& m) {
    switch (m.kind) {
        case Kind::ObjectType: return ns0(id::HasSubtype);
        case Kind::Property: case Kind::InputArguments: return ns0(id::HasProperty);
        default: return ns0(id::HasComponent);
    }
}

// Finished straight after it is added, unlike the rows of kNodes, because no member nodes follow
// beneath it.
StatusCode addReferenceType(AddressSpace& space, const AddressSpace::Guard& g) {
    Node n;
    n.id = nsModel(model::providesInputTo);
    n.nodeClass = NodeClass::ReferenceType;
    n.browseName = {kModelNamespace, "providesInputTo"};
    n.displayName = {"", "providesInputTo"};
    n.inverseName = {"", "inputProcidedBy"};
    auto added = space.addNode(g, std::move(n), ns0(id::HierarchicalReferences), ns0(id::HasSubtype));
    if (!added.ok()) return added.status();
    return space.finishNode(g, added.value());
}

// Adds one node; a member also gets its modelling rule. The two codes are ORed.
StatusCode addModelNode(AddressSpace& space, const AddressSpace::Guard& g, const ModelNode& m) {
    auto added = space.addNode(g, describe(m), parentOf(m), referenceOf(m));
    if (!added.ok()) return added.status();
    // A modelling rule applies to the members of a type, not to the type itself, so object types
    // stop here.
    if (m.kind == Kind::ObjectType) return status::Good;
    // Mandatory means that an instance of the type must have this member.
    return space.addReference(g, added.value(), ns0(id::HasModellingRule), ns0(id::ModellingRule_Mandatory));
}

}  // namespace

// The guard lives until return, so other users of the lock never see a half-built model while this
// runs.
StatusCode kyv_system(AddressSpace& space) {
    auto g = space.lock();
    space.addNamespace(g, "http://opcfoundation.org/UA/");
    // Node ids are built with the fixed index 2, so any other index would put them in a foreign
    // namespace. The standard namespace is registered first, and the order of the two calls
    // matters for the index.
    if (space.addNamespace(g, kModelNamespaceUri) != kModelNamespace) return status::BadConfigurationError;
    StatusCode s = addReferenceType(space, g);
    if (isBad(s)) return s;
    for (const auto& m : kNodes) {
        s = addModelNode(space, g, m);
        if (isBad(s)) return s;
    }
    // Going backwards finishes members before the type that owns them: "batt" of KYVSensor (2001)
    // comes first and KYVLocation last. InputArguments likewise precedes its method.
    for (auto it = std::rbegin(kNodes); it != std::rend(kNodes); ++it) {
        s = space.finishNode(g, nsModel(it->id));
        if (isBad(s)) return s;
    }
    return status::Good;
}

}  // namespace varrow
