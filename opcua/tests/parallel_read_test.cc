// Several sessions reading on a server with several serving loops while
// another thread, standing in for varrow's MQTT mirror, writes the values
// they read; each session also browses between its reads, so that its loop
// goes from the shared to the exclusive state lock within one input. Run
// under ThreadSanitizer by opcua/tsan/run.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "live_server.h"
#include "ns0.h"
#include "opcua/node_ids.h"

namespace opcua {
namespace {

using testing::AllowAll;
using testing::LiveServer;
using testing::RawClient;
using testing::RawReply;

constexpr std::uint32_t kVariables = 200;
constexpr int kSessions = 4;
constexpr int kRoundsPerSession = 150;

// kVariables Double variables below Objects; returns their ids.
std::vector<NodeId> addVariables(AddressSpace& space) {
    auto guard = space.lock();
    std::uint16_t ns = space.addNamespace(guard, "urn:test:parallel");
    std::vector<NodeId> ids;
    for (std::uint32_t i = 1; i <= kVariables; ++i) {
        Node n;
        n.id = NodeId::num(ns, i);
        n.nodeClass = NodeClass::Variable;
        n.browseName = {ns, "v" + std::to_string(i)};
        n.dataType = ns0Id(id::Double);
        n.valueRank = -1;
        n.value.value = Variant::scalar(BuiltIn::Double, 0.0);
        n.references.push_back({ns0Id(id::HasTypeDefinition), ns0Id(id::BaseDataVariableType), true});
        auto added = space.addNode(guard, std::move(n), ns0Id(id::ObjectsFolder), ns0Id(id::Organizes));
        if (!added.ok() || isBad(space.finishNode(guard, added.value()))) return {};
        ids.push_back(added.value());
    }
    return ids;
}

std::string browseObjectsBody() {
    std::string body;
    Encoder e(body);
    e.nodeId({});  // no view
    e.i64(0);
    e.u32(0);
    e.u32(0);  // no cap on references
    e.arrayLength(1);
    e.nodeId(ns0Id(id::ObjectsFolder));
    e.u32(0);  // forward
    e.nodeId(ns0Id(id::HierarchicalReferences));
    e.boolean(true);
    e.u32(0);
    e.u32(0x3F);
    return body;
}

// The number of Double values the reply holds; -1 when it is not a good Read reply.
int goodDoubles(const RawReply& reply) {
    if (reply.serviceResult != status::Good) return -1;
    Decoder d(reply.body, DecodeLimits{});
    testing::CoreFixture::replyHeader(d);
    std::uint32_t count = d.arrayLength();
    int doubles = 0;
    for (std::uint32_t i = 0; i < count && d.ok(); ++i) {
        DataValue v = d.dataValue();
        if (v.status == status::Good && v.value.type == BuiltIn::Double) ++doubles;
    }
    return d.ok() ? doubles : -1;
}

TEST(ParallelReadTest, SessionsReadOnSeveralLoopsWhileAnotherThreadWrites) {
    AllowAll access;
    ServerConfig config;
    config.accessControl = &access;
    config.servingThreads = 3;
    LiveServer server(config);
    ASSERT_NE(server.port, 0);
    std::vector<NodeId> ids = addVariables(*server.addressSpace());
    ASSERT_EQ(ids.size(), kVariables);

    std::atomic<bool> reading{true};
    std::atomic<std::uint64_t> writes{0};
    std::thread writer([&] {
        AddressSpace& space = *server.addressSpace();
        for (double v = 1; reading; ++v) {
            auto guard = space.lock();
            for (const auto& id : ids) {
                if (space.writeValue(guard, id, {Variant::scalar(BuiltIn::Double, v)}) == status::Good) ++writes;
            }
        }
    });

    const std::string read = RawClient::readBody(ids);
    const std::string browse = browseObjectsBody();
    std::atomic<int> goodReads{0}, goodBrowses{0};
    std::vector<std::thread> sessions;
    for (int s = 0; s < kSessions; ++s) {
        sessions.emplace_back([&] {
            RawClient client;
            if (!client.connect(server.port) || !client.openChannel()) return;
            NodeId token = client.createSession();
            if (token.isNull() || client.activate(token, "alice", "pw") != status::Good) return;
            for (int round = 0; round < kRoundsPerSession; ++round) {
                client.sendRequest(encoding::ReadRequest, read, token);
                client.sendRequest(encoding::BrowseRequest, browse, token);
                if (goodDoubles(client.receiveReply()) == static_cast<int>(kVariables)) ++goodReads;
                if (client.receiveReply().serviceResult == status::Good) ++goodBrowses;
            }
        });
    }
    for (auto& t : sessions) t.join();
    reading = false;
    writer.join();

    EXPECT_EQ(goodReads, kSessions * kRoundsPerSession);
    EXPECT_EQ(goodBrowses, kSessions * kRoundsPerSession);
    EXPECT_GT(writes, 0u);
}

}  // namespace
}  // namespace opcua
