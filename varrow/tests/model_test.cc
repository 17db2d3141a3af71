/*
 * Checks the model as loaded, before any instance exists: its namespace, the object types, the
 * attributes of chosen members, the methods and the reference type. Nodes are fetched by their
 * fixed numeric ids, so a changed id in the model fails here even if every name is still right.
 * Tables of expected values drive the longer tests, and the name in each row labels a failure.
 */
#include <algorithm>

#include "model_fixture.h"
#include "opcua/argument.h"

namespace varrow {
namespace {

using namespace opcua;

NodeId m(std::uint32_t id) { return NodeId::num(kModelNamespace, id); }
NodeId ns0(std::uint32_t id) { return NodeId::num(0, id); }

// Looks only at the references stored with this node. With forward false it asks for the inverse
// direction, such as from a subtype up to its parent.
bool hasReference(const Node& n, std::uint32_t type, const NodeId& target, bool forward = true) {
    return std::any_of(n.references.begin(), n.references.end(), [&](const Reference& r) {
        return r.type == ns0(type) && r.target == target && r.forward == forward;
    });
}

using ModelTest = ModelFixture;

// The three entries are namespace 0, the application and the model, in this order. Other tests use
// the index 2 directly and depend on it.
TEST_F(ModelTest, ModelNamespaceIsIndexTwoAfterTheApplication) {
    auto g = space().lock();
    auto uris = space().namespaces(g);
    ASSERT_EQ(uris.size(), 3u);
    EXPECT_EQ(uris[1], "urn:open62541.server.application");
    EXPECT_EQ(uris[2], kModelNamespaceUri);
}

TEST_F(ModelTest, TypesAreSubtypesOfBaseObjectTypeWithExactlyTheirMembers) {
    const struct {
        std::uint32_t type;
        const char* name;
        std::size_t members;
    } types[] = {{model::KYVLocation, "KYVLocation", 4}, {model::KYVDatenhalter, "KYVDatenhalter", 14},
                 {model::KYVSensor, "KYVSensor", 18}};
    for (const auto& t : types) {
        const Node* n = node(m(t.type));
        ASSERT_NE(n, nullptr) << t.name;
        EXPECT_EQ(n->nodeClass, NodeClass::ObjectType);
        EXPECT_EQ(n->browseName, (QualifiedName{2, t.name}));
        EXPECT_FALSE(n->isAbstract);
        EXPECT_TRUE(hasReference(*n, id::HasSubtype, ns0(id::BaseObjectType), false));
        // Counts only forward component and property references, so the link to the base type is
        // left out. Methods hang by HasComponent and count as members as well.
        auto children = std::count_if(n->references.begin(), n->references.end(), [](const Reference& r) {
            return r.forward && (r.type == ns0(id::HasComponent) || r.type == ns0(id::HasProperty));
        });
        EXPECT_EQ(static_cast<std::size_t>(children), t.members) << t.name;
    }
    EXPECT_EQ(node(m(model::KYVLocation))->description.text, "KYVLocation");
    EXPECT_TRUE(node(m(model::KYVSensor))->description.text.empty());
}

TEST_F(ModelTest, MembersCarryTheirAttributes) {
    // Each row is one variable with the attributes it must have. An access of 1 means readable and
    // 3 readable and writable; an empty initial value, as for temp and press, means that the type
    // gives none.
    const struct {
        std::uint32_t id;
        const char* name;
        std::uint32_t reference, typeDefinition, dataType;
        std::uint8_t access;
        bool historizing;
        Variant initial;
    } members[] = {
        {20032, "name", id::HasComponent, id::BaseDataVariableType, id::String, 1, false,
         Variant::scalar(BuiltIn::String, std::string("Null"))},
        {20034, "factoryId", id::HasComponent, id::BaseDataVariableType, id::UInt64, 1, false,
         Variant::scalar(BuiltIn::UInt64, std::uint64_t{0})},
        {2017, "ts", id::HasComponent, id::BaseDataVariableType, id::DateTime, 1, true,
         Variant::scalar(BuiltIn::DateTime, std::int64_t{126227808000000000})},
        {2024, "mac", id::HasProperty, id::PropertyType, id::UInt64, 1, true,
         Variant::scalar(BuiltIn::UInt64, std::uint64_t{0})},
        {2016, "rssi", id::HasComponent, id::BaseDataVariableType, id::Int16, 1, true,
         Variant::scalar(BuiltIn::Int16, std::int64_t{0})},
        {2015, "batt", id::HasComponent, id::BaseDataVariableType, id::Float, 1, true,
         Variant::scalar(BuiltIn::Float, 0.0)},
        {2021, "measure", id::HasComponent, id::BaseDataVariableType, id::Boolean, 1, true,
         Variant::scalar(BuiltIn::Boolean, false)},
        {6001, "temp", id::HasComponent, id::BaseDataVariableType, id::Float, 3, true, {}},
        {6002, "press", id::HasComponent, id::BaseDataVariableType, id::Float, 3, true, {}},
        {2029, "InputArguments", id::HasProperty, id::PropertyType, id::Argument, 1, true,
         Variant::array(BuiltIn::ExtensionObject, {encodeArgument({"mac", ns0(id::UInt64), -1, {}, {}})})},
    };
    for (const auto& c : members) {
        const Node* n = node(m(c.id));
        ASSERT_NE(n, nullptr) << c.name;
        EXPECT_EQ(n->browseName.name, c.name);
        // InputArguments is a name defined by OPC UA itself, so its browse name is in namespace 0
        // even though the node's id belongs to the model.
        EXPECT_EQ(n->browseName.ns, c.id == 2029 ? 0 : 2) << c.name;
        EXPECT_TRUE(hasReference(*n, id::HasTypeDefinition, ns0(c.typeDefinition))) << c.name;
        EXPECT_TRUE(hasReference(*n, c.reference, c.id == 2029 ? m(model::activate) : NodeId{}, false) ||
                    c.id != 2029)
            << c.name;
        EXPECT_TRUE(hasReference(*n, id::HasModellingRule, ns0(id::ModellingRule_Mandatory))) << c.name;
        EXPECT_EQ(n->dataType, ns0(c.dataType)) << c.name;
        EXPECT_EQ(n->accessLevel, c.access) << c.name;
        EXPECT_EQ(n->historizing, c.historizing) << c.name;
        // Compares type as well as content: an Int16 zero and a UInt64 zero are different
        // Variants.
        EXPECT_EQ(value(m(c.id)), c.initial) << c.name;
        // 1 stands for a one-dimensional array, which the argument list is; -2 leaves the shape
        // open, so the other members accept a scalar or an array.
        EXPECT_EQ(n->valueRank, c.id == 2029 ? 1 : -2) << c.name;
    }
    // Browse name and display name differ for this member: lookups need "press", while clients
    // show "pressure".
    EXPECT_EQ(node(m(6002))->displayName, (LocalizedText{"", "pressure"}));
    EXPECT_TRUE(node(m(6002))->description.text.empty());
    EXPECT_EQ(node(m(2020))->description, (LocalizedText{"", "name"}));
}

// Both methods are components of the tool type and have their own InputArguments. Instances refer
// to these same nodes, so what is checked here holds for every tool made from the type.
TEST_F(ModelTest, MethodsAndTheReferenceType) {
    for (std::uint32_t method : {model::activate, model::deactivate}) {
        const Node* n = node(m(method));
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->nodeClass, NodeClass::Method);
        EXPECT_TRUE(n->executable);
        EXPECT_TRUE(hasReference(*n, id::HasComponent, m(model::KYVDatenhalter), false));
        EXPECT_FALSE(child(m(method), 0, "InputArguments").isNull());
    }
    const Node* r = node(m(model::providesInputTo));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nodeClass, NodeClass::ReferenceType);
    EXPECT_EQ(r->inverseName.text, "inputProcidedBy");
    EXPECT_FALSE(r->symmetric);
    // Being a subtype of HierarchicalReferences, it is also followed by searches that accept any
    // hierarchical reference, such as child() in the fixture.
    EXPECT_TRUE(hasReference(*r, id::HasSubtype, ns0(id::HierarchicalReferences), false));
}

}  // namespace
}  // namespace varrow
