// Read's argument rules (max age, index ranges, data encodings), the values of
// the Server object, the GetEndpoints profile filter, and per-session
// visibility in Read and TranslateBrowsePathsToNodeIds.

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "opcua/encoding_ids.h"
#include "opcua/node_ids.h"

namespace opcua {
namespace {

using testing::CoreFixture;

// Builds request bodies with the codec, hands them to a CoreFixture's serve and decodes the reply
// bytes, so the rules are tested through the encoded form. For Read, ReadItem lists go through
// readBody into read, which returns the service result and the values in request order.
// addVariable bypasses the services and puts nodes straight into the fixture's address space,
// under its lock. The visibility tests install a HidingAccess in the fixture's config, which tells
// nodes apart by the context pointer that addVariable gave them.
struct ReadItem {
    // The defaults let a nested brace list give just what a test varies: {node}, {node, "2:4"} or
    // {node, "", {0, "Default XML"}}.
    ReadItem(NodeId n, std::string range = {}, QualifiedName enc = {}, AttributeId a = AttributeId::Value)
        : node(std::move(n)), indexRange(std::move(range)), encoding(std::move(enc)), attribute(a) {}
    NodeId node;
    std::string indexRange;
    QualifiedName encoding;
    AttributeId attribute;
};

// The fields must be written in the order in which a Read request lays them out, since the
// encoding carries no field names: max age, time stamps, then the counted items.
std::string readBody(const std::vector<ReadItem>& items, double maxAge = 0) {
    std::string body;
    Encoder e(body);
    e.f64(maxAge);
    e.u32(3);  // no time stamps
    e.arrayLength(items.size());
    for (const auto& i : items) {
        e.nodeId(i.node);
        e.u32(static_cast<std::uint32_t>(i.attribute));
        // An empty range stands for no range and goes out as a null string, so a present but empty
        // range cannot be sent through this helper.
        if (i.indexRange.empty()) e.nullString(); else e.string(i.indexRange);
        e.qualifiedName(i.encoding);
    }
    return body;
}

// The service result, and the values when Good.
std::pair<StatusCode, std::vector<DataValue>> read(CoreFixture& f, const std::vector<ReadItem>& items,
                                                   double maxAge = 0) {
    std::string reply = f.serve(encoding::ReadRequest, readBody(items, maxAge), f.activeSession());
    Decoder d(reply, DecodeLimits{});
    auto h = CoreFixture::replyHeader(d);
    std::vector<DataValue> values;
    // On a refused request the vector stays empty, so callers check the result before they index
    // the values.
    if (h.serviceResult == status::Good) {
        values.resize(d.arrayLength());
        for (auto& v : values) v = d.dataValue();
    }
    // Catches a reply that is cut short or malformed, which would otherwise show up as default
    // values.
    EXPECT_TRUE(d.ok());
    return {h.serviceResult, values};
}

// A variable of the test's own, in namespace 1, with the given context.
NodeId addVariable(CoreFixture& f, const std::string& name, Variant value, void* context = nullptr) {
    // The guard is held until the function returns, covering the insertion; the caller can then
    // serve requests without holding the lock.
    auto g = f.core.space.lock();
    Node n;
    n.id = NodeId::str(1, name);
    n.nodeClass = NodeClass::Variable;
    n.browseName = {1, name};
    // BaseDataType is the root of the data types, so one helper can hold strings, arrays and
    // integers.
    n.dataType = NodeId::num(0, id::BaseDataType);
    n.value.value = std::move(value);
    n.context = context;
    auto id = f.core.space.addNode(g, std::move(n), NodeId::num(0, id::ObjectsFolder), NodeId::num(0, id::Organizes));
    EXPECT_TRUE(id.ok());
    return id.value();
}

// The iterator pair converts each std::string to a Variant::Item, which a plain vector of strings
// would not do by itself.
Variant strings(std::vector<std::string> v) {
    return Variant::array(BuiltIn::String, std::vector<Variant::Item>(v.begin(), v.end()));
}

// Zero is the lowest age accepted. A negative one fails the whole service, not the single item.
TEST(ReadRules, NegativeMaxAgeIsRefused) {
    CoreFixture f;
    EXPECT_EQ(read(f, {{NodeId::num(0, id::Server_ServerStatus_State)}}, -1).first, status::BadMaxAgeInvalid);
    EXPECT_EQ(read(f, {{NodeId::num(0, id::Server_ServerStatus_State)}}, 0).first, status::Good);
}

TEST(ReadRules, IndexRangesCutArraysAndStrings) {
    CoreFixture f;
    NodeId array = addVariable(f, "array", strings({"zero", "one", "two", "three", "four"}));
    NodeId text = addVariable(f, "text", Variant::scalar(BuiltIn::String, std::string("abcdef")));
    NodeId number = addVariable(f, "number", Variant::scalar(BuiltIn::Int32, std::int64_t{5}));
    // Indexes start at 0 and both ends count, so "2:4" yields three elements, and an end past the
    // array is clipped: "3:9" yields the last two of five. A second dimension cuts characters
    // inside the strings: "1:2,0:1" takes "one" and "two", then "on" and "tw". A well-formed range
    // that starts past the end, or is put to a scalar number, has no data. "2:2" is invalid
    // because the lower bound must be below the upper; a single element is written "2".
    struct Case {
        NodeId node;
        std::string range;
        StatusCode status;
        Variant value;
    } cases[] = {
        {array, "1", status::Good, strings({"one"})},
        {array, "2:4", status::Good, strings({"two", "three", "four"})},
        {array, "3:9", status::Good, strings({"three", "four"})},
        {array, "1:2,0:1", status::Good, strings({"on", "tw"})},
        {array, "5", status::BadIndexRangeNoData, {}},
        {array, "5:7", status::BadIndexRangeNoData, {}},
        {text, "2:4", status::Good, Variant::scalar(BuiltIn::String, std::string("cde"))},
        {text, "6", status::BadIndexRangeNoData, {}},
        {number, "0", status::BadIndexRangeNoData, {}},
        {array, "4:2", status::BadIndexRangeInvalid, {}},
        {array, "2:2", status::BadIndexRangeInvalid, {}},
        {array, "x", status::BadIndexRangeInvalid, {}},
        {array, "-1", status::BadIndexRangeInvalid, {}},
        {array, "1:", status::BadIndexRangeInvalid, {}},
    };
    for (const auto& c : cases) {
        auto [result, values] = read(f, {{c.node, c.range}});
        // A wrong range is the item's own failure: the service result stays Good and the error
        // stands in the value's status.
        ASSERT_EQ(result, status::Good);
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].status, c.status) << c.range;
        if (c.status == status::Good) {
            EXPECT_EQ(values[0].value, c.value) << c.range;
        }
    }
}

TEST(ReadRules, DataEncodingsOnlyForStructureValues) {
    CoreFixture f;
    // Although this local is called status, status::Good still finds the constants, since lookup
    // of a name before :: ignores variables.
    NodeId status = NodeId::num(0, id::Server_ServerStatus);
    NodeId state = NodeId::num(0, id::Server_ServerStatus_State);
    auto [result, values] = read(f, {{status, "", {0, "Default Binary"}},
                                     {status, "", {0, "Default XML"}},
                                     {state, "", {0, "Default Binary"}},
                                     {state, "", {0, "Default Binary"}, AttributeId::BrowseName}});
    ASSERT_EQ(result, status::Good);
    EXPECT_EQ(values[0].status, status::Good);
    // The two errors differ: a structure asked for in an encoding the server does not offer is
    // unsupported, while an encoding asked of a plain Int32 or of the BrowseName attribute is
    // invalid.
    EXPECT_EQ(values[1].status, status::BadDataEncodingUnsupported);
    EXPECT_EQ(values[2].status, status::BadDataEncodingInvalid) << "an Int32 has no encodings";
    EXPECT_EQ(values[3].status, status::BadDataEncodingInvalid);
}

// Every variable below Server either has a value or says why not.
TEST(ServerObject, EveryVariableHasAValueOrABadStatus) {
    CoreFixture f;
    std::vector<NodeId> variables;
    {
        // The guard lives for this block, so the lock is free again when the reads below go
        // through the service.
        auto g = f.core.space.lock();
        std::vector<NodeId> todo{NodeId::num(0, id::Server)};
        while (!todo.empty()) {
            NodeId id = todo.back();
            todo.pop_back();
            const Node* n = f.core.space.find(g, id);
            if (n->nodeClass == NodeClass::Variable) variables.push_back(id);
            for (const auto& r : n->references) {
                bool child = r.forward && (r.type == NodeId::num(0, id::HasComponent) ||
                                           r.type == NodeId::num(0, id::HasProperty));
                const Node* t = f.core.space.find(g, r.target);
                // A target must be found before it is pushed, which is why a popped child can be
                // used without a null check. Methods are left out, and with them the argument
                // properties below them.
                if (child && t && t->nodeClass != NodeClass::Method) todo.push_back(r.target);
            }
        }
    }
    // Without a lower bound, a walk that found nothing would let the loop below pass without
    // checking a variable.
    ASSERT_GT(variables.size(), 20u);
    for (const auto& id : variables) {
        auto [result, values] = read(f, {{id}});
        ASSERT_EQ(result, status::Good);
        EXPECT_TRUE(isBad(values[0].status) || !values[0].value.isEmpty()) << id.toString() << " reads Good and null";
    }
    auto [result, values] = read(f, {{NodeId::num(0, id::Server_ServerStatus_BuildInfo_BuildDate)},
                                     {NodeId::num(0, id::Server_ServerStatus_StartTime)}});
    EXPECT_NE(values[0].value, values[1].value) << "the build date is not the start time";
}

TEST(Discovery, GetEndpointsHonoursTheProfileFilter) {
    CoreFixture f;
    // Encodes a request with no endpoint URL, no locales and the given profiles, and returns the
    // length of the endpoint array without decoding its elements. The token is empty because
    // GetEndpoints needs no session.
    auto count = [&](const std::vector<std::string>& profiles) {
        std::string body;
        Encoder e(body);
        e.nullString();
        e.arrayLength(0);
        e.stringArray(profiles);
        std::string reply = f.serve(encoding::GetEndpointsRequest, body, {});
        Decoder d(reply, DecodeLimits{});
        CoreFixture::replyHeader(d);
        return d.arrayLength();
    };
    // An empty list means no filter. A profile the server does not offer gives an empty array, not
    // an error.
    EXPECT_EQ(count({}), 1u);
    EXPECT_EQ(count({"http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary"}), 1u);
    EXPECT_EQ(count({"http://opcfoundation.org/UA-Profile/Transport/https-uabinary"}), 0u);
}

// Its address is what matters; the value is never read.
int hiddenMarker;

// A second distinct address, giving a node a context that is not null and yet not hidden.
int shownMarker;

// Hides the nodes of hiddenMarker's context; checked before the look-up,
// under the lock per node, or under the lock once per context.
class HidingAccess : public testing::AllowAll {
public:
    HidingAccess(bool underLock, bool byContext) : underLock_(underLock), byContext_(byContext) {}
    // Compares the node's context by address and ignores the other arguments. A null context never
    // equals the marker's address, so nodes added without one stay visible.
    bool allowBrowseNode(const NodeId&, void*, const NodeId&, void* context) override {
        return context != &hiddenMarker;
    }
    bool browseCheckUnderLock() const override { return underLock_; }
    // May be true because allowBrowseNode looks at nothing but the context; a check that also used
    // the node id could not let one answer stand for a whole context.
    bool browseDecidedByContext() const override { return byContext_; }

private:
    bool underLock_, byContext_;
};

TEST(Visibility, HiddenNodesReadAsUnknownHoweverTheCheckRuns) {
    for (auto [underLock, byContext] : {std::pair{false, false}, {true, false}, {true, true}}) {
        SCOPED_TRACE(::testing::Message() << "under the lock " << underLock << ", by context " << byContext);
        // Declared before the fixture so that it is destroyed after it, as the fixture's config
        // holds a pointer to it.
        HidingAccess hiding(underLock, byContext);
        CoreFixture f;
        f.core.config.accessControl = &hiding;
        // The request below has exactly eight items, so it sits right at the limit and must still
        // be accepted.
        f.core.config.limits.maxNodesPerRead = 8;
        NodeId hidden = addVariable(f, "hidden", Variant::scalar(BuiltIn::Int32, std::int64_t{1}), &hiddenMarker);
        NodeId alsoHidden = addVariable(f, "alsoHidden", Variant::scalar(BuiltIn::Int32, std::int64_t{3}), &hiddenMarker);
        NodeId shown = addVariable(f, "shown", Variant::scalar(BuiltIn::Int32, std::int64_t{2}), &shownMarker);
        NodeId plain = addVariable(f, "plain", Variant::scalar(BuiltIn::Int32, std::int64_t{4}));
        // Nodes with hidden, shown and null contexts alternate, and some repeat, so an answer kept
        // for one context and applied to a neighbour with another would show. Two different nodes
        // share the hidden context. The last id does not exist and must get the same status as the
        // hidden ones.
        auto [result, values] = read(f, {{hidden}, {alsoHidden}, {shown}, {hidden, "", {}, AttributeId::BrowseName},
                                         {plain}, {alsoHidden}, {shown}, {NodeId::str(1, "none")}});
        ASSERT_EQ(result, status::Good);
        std::vector<StatusCode> expected{status::BadNodeIdUnknown, status::BadNodeIdUnknown, status::Good,
                                         status::BadNodeIdUnknown, status::Good, status::BadNodeIdUnknown,
                                         status::Good, status::BadNodeIdUnknown};
        ASSERT_EQ(values.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(values[i].status, expected[i]) << i;
        // The values 2 and 4 show that the results stayed in their request positions although
        // items between them were refused.
        EXPECT_EQ(values[2].value, Variant::scalar(BuiltIn::Int32, std::int64_t{2}));
        EXPECT_EQ(values[4].value, Variant::scalar(BuiltIn::Int32, std::int64_t{4}));
    }
}

TEST(Visibility, HiddenNodesCannotBeFoundByPath) {
    HidingAccess hiding(false, false);
    CoreFixture f;
    f.core.config.accessControl = &hiding;
    NodeId hidden = addVariable(f, "hidden", Variant::scalar(BuiltIn::Int32, std::int64_t{1}), &hiddenMarker);
    addVariable(f, "shown", Variant::scalar(BuiltIn::Int32, std::int64_t{2}));

    auto translate = [&](const NodeId& start, const std::string& name) {
        std::string body;
        Encoder e(body);
        e.arrayLength(1);
        e.nodeId(start);
        e.arrayLength(1);
        e.nodeId(NodeId::num(0, id::HierarchicalReferences));
        e.boolean(false);
        // Subtypes must be included: addVariable links its nodes with Organizes, a subtype of
        // HierarchicalReferences, and an exact match on the type would miss them.
        e.boolean(true);
        e.qualifiedName({1, name});
        std::string reply = f.serve(encoding::TranslateBrowsePathsToNodeIdsRequest, body, f.activeSession());
        Decoder d(reply, DecodeLimits{});
        CoreFixture::replyHeader(d);
        // Skips the result count, which is 1 for the single path sent; the status of that result
        // comes next.
        d.arrayLength();
        return d.u32();
    };
    NodeId objects = NodeId::num(0, id::ObjectsFolder);
    EXPECT_EQ(translate(objects, "shown"), status::Good);
    EXPECT_EQ(translate(objects, "hidden"), status::BadNoMatch) << "the same answer as for no such name";
    // Knowing the hidden node's id does not help either: as a starting node it is reported as
    // unknown.
    EXPECT_EQ(translate(hidden, "anything"), status::BadNodeIdUnknown);
}

}  // namespace
}  // namespace opcua
