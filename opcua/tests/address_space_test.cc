// The address space: namespace 0, two-phase creation of types and instances,
// lookups, value checks and deletion.

#include <gtest/gtest.h>

#include "ns0.h"
#include "opcua/address_space.h"
#include "opcua/node_ids.h"

namespace opcua {
namespace {

class AddressSpaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(loadNamespaceZero(space, guard), status::Good);
        ns = space.addNamespace(guard, "urn:test");
    }

    Node member(std::uint32_t id, const char* name, NodeClass cls, bool mandatory) {
        Node n;
        n.id = NodeId::num(ns, id);
        n.nodeClass = cls;
        n.browseName = {ns, name};
        n.dataType = ns0Id(id::Float);
        n.valueRank = -1;
        if (cls == NodeClass::Variable) n.references.push_back({ns0Id(id::HasTypeDefinition), ns0Id(id::BaseDataVariableType), true});
        if (mandatory) n.references.push_back({ns0Id(id::HasModellingRule), ns0Id(id::ModellingRule_Mandatory), true});
        return n;
    }

    // A type with a mandatory variable, an optional one and a mandatory method,
    // built the way a compiled model does: everything added, then finished.
    NodeId addToolType() {
        Node type;
        type.id = NodeId::num(ns, 100);
        type.nodeClass = NodeClass::ObjectType;
        type.browseName = {ns, "ToolType"};
        EXPECT_TRUE(space.addNode(guard, type, ns0Id(id::BaseObjectType), ns0Id(id::HasSubtype)).ok());
        NodeId t = type.id;
        EXPECT_TRUE(space.addNode(guard, member(101, "batt", NodeClass::Variable, true), t, ns0Id(id::HasComponent)).ok());
        EXPECT_TRUE(space.addNode(guard, member(102, "extra", NodeClass::Variable, false), t, ns0Id(id::HasComponent)).ok());
        EXPECT_TRUE(space.addNode(guard, member(103, "activate", NodeClass::Method, true), t, ns0Id(id::HasComponent)).ok());
        for (std::uint32_t id : {101u, 102u, 103u, 100u}) EXPECT_EQ(space.finishNode(guard, NodeId::num(ns, id)), status::Good);
        return t;
    }

    NodeId addInstance(const NodeId& type, const char* name) {
        Node n;
        n.id.ns = ns;
        n.browseName = {ns, name};
        n.references.push_back({ns0Id(id::HasTypeDefinition), type, true});
        auto id = space.addNode(guard, n, ns0Id(id::ObjectsFolder), ns0Id(id::Organizes));
        EXPECT_TRUE(id.ok());
        EXPECT_EQ(space.finishNode(guard, id.value()), status::Good);
        return id.value();
    }

    AddressSpace space;
    AddressSpace::Guard guard = space.lock();
    std::uint16_t ns = 0;
};

TEST_F(AddressSpaceTest, NamespaceZeroHasTheStandardFoldersAndMirrorsTheNamespaceTable) {
    auto objects = space.findChild(guard, ns0Id(id::RootFolder), {0, "Objects"}, ns0Id(id::Organizes), false);
    ASSERT_TRUE(objects.ok());
    EXPECT_EQ(objects.value(), ns0Id(id::ObjectsFolder));
    EXPECT_TRUE(space.findChild(guard, ns0Id(id::ObjectsFolder), {0, "Server"}, ns0Id(id::HierarchicalReferences), true).ok());
    EXPECT_EQ(space.addNamespace(guard, "urn:test"), ns) << "adding a known URI returns its index";
    DataValue array = space.readAttribute(guard, ns0Id(id::Server_NamespaceArray), AttributeId::Value);
    ASSERT_EQ(array.value.items.size(), 2u);
    EXPECT_EQ(std::get<std::string>(array.value.items[1]), "urn:test");
}

TEST_F(AddressSpaceTest, FinishingAnInstanceCopiesMandatoryMembersAndReferencesMethods) {
    NodeId type = addToolType();
    NodeId a = addInstance(type, "a");
    NodeId b = addInstance(type, "b");
    auto battA = space.findChild(guard, a, {ns, "batt"}, ns0Id(id::HasComponent), false);
    auto battB = space.findChild(guard, b, {ns, "batt"}, ns0Id(id::HasComponent), false);
    ASSERT_TRUE(battA.ok() && battB.ok());
    EXPECT_NE(battA.value(), battB.value()) << "each instance owns its members";
    EXPECT_NE(battA.value(), NodeId::num(ns, 101));
    EXPECT_EQ(space.findChild(guard, a, {ns, "extra"}, ns0Id(id::HasComponent), false).status(), status::BadNoMatch);
    auto method = space.findChild(guard, a, {ns, "activate"}, ns0Id(id::HasComponent), false);
    ASSERT_TRUE(method.ok());
    EXPECT_EQ(method.value(), NodeId::num(ns, 103)) << "methods are shared with the type";
    EXPECT_EQ(space.finishNode(guard, a), status::Good) << "finishing twice adds nothing";
}

TEST_F(AddressSpaceTest, AddAndFinishRefuseBadNodes) {
    Node n = member(200, "x", NodeClass::Object, false);
    EXPECT_EQ(space.addNode(guard, n, NodeId::num(ns, 999), ns0Id(id::Organizes)).status(), status::BadParentNodeIdInvalid);
    EXPECT_EQ(space.addNode(guard, n, ns0Id(id::ObjectsFolder), ns0Id(id::ObjectsFolder)).status(),
              status::BadReferenceTypeIdInvalid);
    n.references.push_back({ns0Id(id::HasTypeDefinition), NodeId::num(ns, 4242), true});
    ASSERT_TRUE(space.addNode(guard, n, ns0Id(id::ObjectsFolder), ns0Id(id::Organizes)).ok());
    EXPECT_EQ(space.addNode(guard, n, {}, {}).status(), status::BadNodeIdExists);
    EXPECT_EQ(space.finishNode(guard, n.id), status::BadNodeIdUnknown) << "the type definition is missing";
    Node bad;
    bad.id = NodeId::num(9, 1);
    EXPECT_EQ(space.addNode(guard, bad, {}, {}).status(), status::BadNodeIdRejected) << "unknown namespace";
}

TEST_F(AddressSpaceTest, WriteValueChecksDataTypeAndRank) {
    struct Case {
        std::uint32_t dataType;
        std::int32_t rank;
        Variant value;
        StatusCode expected;
    } cases[] = {
        {id::Float, -1, Variant::scalar(BuiltIn::Float, 1.5), status::Good},
        {id::Float, -1, Variant::scalar(BuiltIn::Double, 1.5), status::BadTypeMismatch},
        {id::Float, -1, Variant::array(BuiltIn::Float, {1.5}), status::BadTypeMismatch},
        {id::Float, 1, Variant::scalar(BuiltIn::Float, 1.5), status::BadTypeMismatch},
        {id::Float, -2, Variant::array(BuiltIn::Float, {1.5}), status::Good},
        {id::Float, -1, Variant{}, status::BadTypeMismatch},
        {id::UtcTime, -1, Variant::scalar(BuiltIn::DateTime, std::int64_t{1}), status::Good},
        {id::ServerState, -1, Variant::scalar(BuiltIn::Int32, std::int64_t{0}), status::Good},
        {id::BaseDataType, -2, Variant::scalar(BuiltIn::String, std::string("any")), status::Good},
    };
    for (const auto& c : cases) {
        Node n = member(0, "v", NodeClass::Variable, false);
        n.id = NodeId::num(ns, 0);
        n.dataType = ns0Id(c.dataType);
        n.valueRank = c.rank;
        auto id = space.addNode(guard, n, ns0Id(id::ObjectsFolder), ns0Id(id::HasComponent));
        ASSERT_TRUE(id.ok());
        EXPECT_EQ(space.writeValue(guard, id.value(), {c.value}), c.expected) << "data type " << c.dataType;
    }
    EXPECT_EQ(space.writeValue(guard, ns0Id(id::ObjectsFolder), {Variant::scalar(BuiltIn::Float, 1.0)}),
              status::BadNodeClassInvalid);
}

TEST_F(AddressSpaceTest, ReadAttributeKnowsWhichAttributesAClassHas) {
    EXPECT_EQ(space.readAttribute(guard, ns0Id(id::ObjectsFolder), AttributeId::Value).status, status::BadAttributeIdInvalid);
    EXPECT_EQ(space.readAttribute(guard, ns0Id(id::ObjectsFolder), AttributeId::EventNotifier).status, status::Good);
    EXPECT_EQ(space.readAttribute(guard, NodeId::num(ns, 1), AttributeId::NodeId).status, status::BadNodeIdUnknown);
    DataValue inverse = space.readAttribute(guard, ns0Id(id::HasComponent), AttributeId::InverseName);
    EXPECT_EQ(std::get<LocalizedText>(inverse.value.items[0]).text, "ComponentOf");
}

TEST_F(AddressSpaceTest, DeleteRemovesOwnMembersAndReferencesButKeepsSharedMethods) {
    NodeId type = addToolType();
    NodeId a = addInstance(type, "a");
    NodeId batt = space.findChild(guard, a, {ns, "batt"}, ns0Id(id::HasComponent), false).value();
    std::size_t before = space.size(guard);
    EXPECT_EQ(space.deleteNode(guard, a), status::Good);
    EXPECT_EQ(space.find(guard, a), nullptr);
    EXPECT_EQ(space.find(guard, batt), nullptr);
    EXPECT_NE(space.find(guard, NodeId::num(ns, 103)), nullptr);
    EXPECT_EQ(space.size(guard), before - 2);
    EXPECT_EQ(space.findChild(guard, ns0Id(id::ObjectsFolder), {ns, "a"}, ns0Id(id::Organizes), false).status(),
              status::BadNoMatch);
    EXPECT_EQ(space.deleteNode(guard, a), status::BadNodeIdUnknown);
}

}  // namespace
}  // namespace opcua
