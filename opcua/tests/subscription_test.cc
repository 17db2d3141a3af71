// Subscription services over raw sockets: expiry without Publish requests,
// Republish and acknowledgements, the monitored-item limit per call, the
// memory a closed session gives back, and the services the layer refuses.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "eventually.h"
#include "live_server.h"
#include "opcua/node_ids.h"
#include "raw_subscriptions.h"

namespace opcua {
namespace {

using testing::LiveServer;
using testing::RawClient;
using testing::RawReply;
using testing::ItemSpec;
using testing::createItemsOn;
using testing::subscribe;

// An activated anonymous session over a channel of `client`'s own; null on failure.
NodeId anonymousSession(RawClient& client, std::uint16_t port) {
    // Each step needs the one before it, a channel on the connection and a session on the channel,
    // so the first failure ends the chain and no request goes out on a socket that is not ready.
    if (!client.connect(port) || !client.openChannel()) return {};
    NodeId token = client.createSession();
    return !token.isNull() && client.activate(token) == status::Good ? token : NodeId{};
}

// A server in this process with one client session that the helper methods share. A test first
// changes `config`, then calls start(), and only then uses the helpers: they send `token`, which
// is null until start() has activated the session.
class Subscriptions : public ::testing::Test {
protected:
    // Builds the server from `config` as it stands now, so limits and intervals must be set before
    // the call. The access control is passed as a pointer to the fixture's own member.
    void start() {
        config.accessControl = &access;
        config.endpoints = standardEndpoints({}, {{"anonymous", UserTokenType::Anonymous}}, false);
        server = std::make_unique<LiveServer>(config);
        ASSERT_NE(server->port, 0);
        ASSERT_TRUE(client.connect(server->port));
        ASSERT_TRUE(client.openChannel());
        token = client.createSession();
        ASSERT_EQ(client.activate(token), status::Good);
    }

    // The interval is in milliseconds; the lifetime and keep-alive are counts of such intervals.
    // An id of 0 means that no subscription was made.
    std::uint32_t createSubscription(double interval, std::uint32_t lifetime, std::uint32_t keepAlive) {
        return subscribe(client, token, interval, lifetime, keepAlive);
    }
    // The return value is the result of the call as a whole. Single items can still be refused in
    // a call that is Good, and that shows only in `results`, so the budget tests look at both.
    StatusCode createItems(std::uint32_t subscription, std::size_t count, const ItemSpec& spec = {},
                           std::vector<StatusCode>* results = nullptr) {
        return createItemsOn(client, token, subscription, count, spec, results);
    }

    // One Publish response taken apart. When `result` is not Good the other fields keep their
    // defaults, since publish() returns before it decodes them.
    struct Published {
        StatusCode result = status::Good;
        std::uint32_t subscription = 0;
        std::vector<std::uint32_t> available;
        std::uint32_t sequence = 0;
        std::vector<std::uint32_t> notificationTypes;
        // Of the data-change notifications, in order: client handle and value.
        std::vector<std::pair<std::uint32_t, DataValue>> changes;
        // One status per acknowledgement sent, in the order of the request.
        std::vector<StatusCode> acknowledgements;
    };

    // Sends one Publish with the given pairs of subscription id and sequence number to
    // acknowledge, then reads the response field by field. The decoder only moves forward, so the
    // reads below must keep the order of the wire format, also for the fields no test looks at.
    Published publish(std::vector<std::pair<std::uint32_t, std::uint32_t>> acks = {}) {
        std::string body;
        Encoder e(body);
        e.arrayLength(acks.size());
        for (auto [s, n] : acks) {
            e.u32(s);
            e.u32(n);
        }
        RawReply r = client.request(encoding::PublishRequest, body, token);
        Published p;
        p.result = r.serviceResult;
        if (p.result != status::Good) return p;
        Decoder d(r.body, DecodeLimits{});
        testing::CoreFixture::replyHeader(d);
        p.subscription = d.u32();
        p.available = d.u32Array();
        // The flag for more notifications, read only to get past it.
        d.boolean();
        p.sequence = d.u32();
        // The publish time, dropped in the same way.
        d.i64();
        for (std::uint32_t i = 0, n = d.arrayLength(); i < n; ++i) {
            ExtensionObject notification = d.extensionObject();
            p.notificationTypes.push_back(notification.typeId.numeric);
            // Other kinds, such as a status change, are recorded by type alone. Their bodies lie
            // inside the extension object already read, so skipping them leaves the outer decoder
            // at the next notification.
            if (notification.typeId.numeric != encoding::DataChangeNotification) continue;
            Decoder changes(notification.body, DecodeLimits{});
            // Checking ok() ends the loop at the first failed read, so a wrong array length cannot
            // keep it running past the end of the body.
            for (std::uint32_t c = 0, m = changes.arrayLength(); c < m && changes.ok(); ++c) {
                // Read in a statement of its own: C++ leaves the order in which function arguments
                // are evaluated open, and the handle must be read before the value.
                std::uint32_t handle = changes.u32();
                p.changes.emplace_back(handle, changes.dataValue());
            }
        }
        p.acknowledgements = d.u32Array();
        EXPECT_TRUE(d.ok());
        return p;
    }

    // Whether the subscription is still there (SetPublishingMode finds it;
    // unlike Publish or ModifySubscription it does not renew its life).
    bool exists(std::uint32_t subscription) {
        // Asks for publishing to be enabled on this one id. Only a list of exactly one Good counts
        // as present; an unknown id brings another code in that place and so gives false.
        std::string body;
        Encoder e(body);
        e.boolean(true);
        e.u32Array({subscription});
        RawReply r = client.request(encoding::SetPublishingModeRequest, body, token);
        Decoder d(r.body, DecodeLimits{});
        testing::CoreFixture::replyHeader(d);
        return d.u32Array() == std::vector<std::uint32_t>{status::Good};
    }

    // Returns only the service result, which is enough to tell whether the server still keeps the
    // message. Asking does not use the message up; an acknowledgement in publish() does.
    StatusCode republish(std::uint32_t subscription, std::uint32_t sequence) {
        std::string body;
        Encoder e(body);
        e.u32(subscription);
        e.u32(sequence);
        return client.request(encoding::RepublishRequest, body, token).serviceResult;
    }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // client goes before the server, and the server before the access control that `config` points
    // to.
    testing::AllowAll access;
    ServerConfig config;
    std::unique_ptr<LiveServer> server;
    RawClient client;
    NodeId token;
};

TEST_F(Subscriptions, ExpireAtTheirLifetimeWithoutPublishRequests) {
    // Lowers the server's floor to the interval requested below, so that the 20 ms are not raised
    // and the lifetime stays short.
    config.minPublishingIntervalMs = 20;
    start();
    // Three intervals of 20 ms without a Publish make a lifetime of about 60 ms.
    std::uint32_t id = createSubscription(20, 3, 1);
    ASSERT_NE(id, 0u);
    // Far more than the lifetime, for slow machines. The loop ends early once the subscription is
    // gone, and the check after it decides whether the test passes.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (exists(id) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(exists(id));
    // The expired subscription leaves one status-change notice for the session, and the first
    // Publish fetches it under the old id. The second then finds neither a subscription nor a
    // notice.
    Published notice = publish();
    ASSERT_EQ(notice.result, status::Good);
    EXPECT_EQ(notice.subscription, id);
    EXPECT_EQ(notice.notificationTypes, std::vector<std::uint32_t>{encoding::StatusChangeNotification});
    EXPECT_EQ(publish().result, status::BadNoSubscription) << "nothing left to publish";
}

TEST_F(Subscriptions, KeepMessagesForRepublishUntilAcknowledged) {
    start();
    std::uint32_t id = createSubscription(50, 100, 10);
    ASSERT_EQ(createItems(id, 1), status::Good);
    // Brings the item's first value. Its sequence number stays in the available list until it is
    // acknowledged, so Republish finds it below, but only under the right subscription id.
    Published first = publish();
    ASSERT_EQ(first.result, status::Good);
    EXPECT_EQ(first.notificationTypes, std::vector<std::uint32_t>{encoding::DataChangeNotification});
    EXPECT_EQ(first.available, std::vector<std::uint32_t>{first.sequence});
    EXPECT_EQ(republish(id, first.sequence), status::Good);
    EXPECT_EQ(republish(id + 100, first.sequence), status::BadSubscriptionIdInvalid);

    // Acknowledges one message that is held and one number that was never sent. Each gets its own
    // result, so the unknown 999 does not stop the first from being released.
    Published second = publish({{id, first.sequence}, {id, 999}});
    EXPECT_EQ(second.acknowledgements, (std::vector<StatusCode>{status::Good, status::BadSequenceNumberUnknown}));
    EXPECT_EQ(republish(id, first.sequence), status::BadMessageNotAvailable);
}

TEST_F(Subscriptions, MonitoredItemsPerCallAreLimited) {
    config.limits.maxMonitoredItemsPerCall = 2;
    start();
    std::uint32_t id = createSubscription(100, 100, 10);
    // Two items are just within the limit. Three are refused as a whole rather than cut down to
    // two, and the last call shows that an unknown subscription fails with its own code.
    EXPECT_EQ(createItems(id, 2), status::Good);
    EXPECT_EQ(createItems(id, 3), status::BadTooManyOperations);
    EXPECT_EQ(createItems(id + 1, 1), status::BadSubscriptionIdInvalid);
}

// A Double variable below Objects for items to watch; its id.
NodeId addWatchedVariable(AddressSpace& space) {
    // Held until the function returns, so no other user of the lock sees the node between addNode
    // and finishNode.
    auto guard = space.lock();
    std::uint16_t ns = space.addNamespace(guard, "urn:test:queues");
    Node n;
    n.id = NodeId::num(ns, 1);
    n.nodeClass = NodeClass::Variable;
    n.browseName = {ns, "watched"};
    n.dataType = NodeId::num(0, id::Double);
    n.valueRank = -1;
    n.value.value = Variant::scalar(BuiltIn::Double, 0.0);
    n.references.push_back({NodeId::num(0, id::HasTypeDefinition), NodeId::num(0, id::BaseDataVariableType), true});
    auto added = space.addNode(guard, std::move(n), NodeId::num(0, id::ObjectsFolder), NodeId::num(0, id::Organizes));
    // finishNode needs the id from addNode, so the order of the two tests matters. A failure of
    // either gives a null id.
    if (!added.ok() || isBad(space.finishNode(guard, added.value()))) return {};
    return added.value();
}

constexpr StatusCode kOverflow = 0x00000480u;  // InfoType DataValue, Overflow

// Five values written at once to a variable watched by items of each spec;
// what the next Publish brings per item, in order.
std::vector<std::vector<DataValue>> fiveWrittenValues(AddressSpace& space, const NodeId& watched,
                                                      const std::function<StatusCode(const ItemSpec&)>& create,
                                                      const std::function<std::vector<std::pair<std::uint32_t, DataValue>>()>& publish,
                                                      std::vector<ItemSpec> specs) {
    // One list per spec, found again by client handle: the handle of each item is its index in
    // `specs`. An empty result means that an item could not be created or that the first values
    // did not arrive.
    std::vector<std::vector<DataValue>> perItem(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        specs[i].node = watched;
        specs[i].firstHandle = static_cast<std::uint32_t>(i);
        if (create(specs[i]) != status::Good) return {};
    }
    // The first value of every item must be fetched before the writes, or it would take a place in
    // the queue and shift what is kept. All of them are expected in one Publish.
    if (publish().size() != specs.size()) return {};  // the first values
    {
        auto guard = space.lock();  // all five in one go, queued together
        for (double v = 1; v <= 5; ++v) space.writeValue(guard, watched, {Variant::scalar(BuiltIn::Double, v)});
    }
    for (auto& [handle, value] : publish()) {
        if (handle < perItem.size()) perItem[handle].push_back(value);
    }
    return perItem;
}

std::vector<double> numbers(const std::vector<DataValue>& values) {
    std::vector<double> out;
    for (const auto& dv : values) out.push_back(std::get<double>(dv.value.items.front()));
    return out;
}

std::vector<bool> overflowBits(const std::vector<DataValue>& values) {
    std::vector<bool> out;
    // Both parts of the mask must be set, 0x400 for the info type and 0x80 for the overflow. A
    // test for any common bit would also count a status that carries the info type alone.
    for (const auto& dv : values) out.push_back((dv.status & kOverflow) == kOverflow);
    return out;
}

TEST_F(Subscriptions, QueuesKeepTheValuesTheirDiscardRuleSaysAndMarkTheOverflow) {
    struct Case {
        const char* name;
        // The node is left null here; fiveWrittenValues fills it in together with the client
        // handle.
        ItemSpec spec;
        std::vector<double> kept;
        std::vector<bool> overflow;
    };
    // Each queue is offered 1 to 5. With room for three, discarding the oldest drops 1 and 2 and
    // marks the 3 now in front. Discarding the newest keeps 1 and 2 while 4 replaces 3 and 5
    // replaces 4, so the last is marked. A queue of one simply holds the latest value, and there a
    // replaced value is no overflow.
    const std::vector<Case> cases = {
        {"discard oldest", {{}, 3, true}, {3, 4, 5}, {true, false, false}},
        {"discard newest", {{}, 3, false}, {1, 2, 5}, {false, false, true}},
        {"queue of one", {{}, 1, true}, {5}, {false}},
    };
    start();
    NodeId watched = addWatchedVariable(*server->addressSpace());
    // With a keep-alive count of 1000 at 50 ms, an idle subscription would answer only after 50
    // seconds, so the Publish calls bring values and not empty messages.
    std::uint32_t id = createSubscription(50, 1000, 1000);
    std::vector<ItemSpec> specs;
    for (const auto& c : cases) specs.push_back(c.spec);
    auto got = fiveWrittenValues(
        *server->addressSpace(), watched, [&](const ItemSpec& s) { return createItems(id, 1, s); },
        [&] { return publish().changes; }, specs);
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(numbers(got[i]), cases[i].kept);
        EXPECT_EQ(overflowBits(got[i]), cases[i].overflow);
    }
}

TEST_F(Subscriptions, AQueueWithoutRoomInItsSessionsShareKeepsOneValueAndMarksTheOverflow) {
    // One byte leaves no room for queued values, so the queue of 100 asked for below cannot grow
    // beyond a single value. Unlike a queue requested with size one, it marks the loss: 5 is kept,
    // with the overflow bits.
    config.maxNotificationBytesPerSession = 1;
    start();
    NodeId watched = addWatchedVariable(*server->addressSpace());
    std::uint32_t id = createSubscription(50, 1000, 1000);
    auto got = fiveWrittenValues(
        *server->addressSpace(), watched, [&](const ItemSpec& s) { return createItems(id, 1, s); },
        [&] { return publish().changes; }, {{{}, 100, true}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(numbers(got[0]), std::vector<double>{5});
    EXPECT_EQ(overflowBits(got[0]), std::vector<bool>{true});
    Published after = publish();
    EXPECT_TRUE(after.available.empty()) << "no room to keep messages for Republish either";
}

TEST_F(Subscriptions, MonitoredItemsAreBudgetedPerSessionAndServerWideAndGivenBackWhenSessionsEnd) {
    // Three per session and five in all, so that two sessions can meet either limit. The short
    // minimum lets the abandoned session below ask for a time-out of 300 ms.
    config.maxMonitoredItemsPerSession = 3;
    config.maxMonitoredItems = 5;
    config.minSessionTimeoutMs = 300;
    start();
    const std::vector<StatusCode> threeOfFour{status::Good, status::Good, status::Good, status::BadTooManyMonitoredItems};
    std::vector<StatusCode> results;
    ASSERT_EQ(createItems(createSubscription(100, 100, 10), 4, {}, &results), status::Good);
    EXPECT_EQ(results, threeOfFour) << "the session's share";

    RawClient second;
    NodeId other = anonymousSession(second, server->port);
    std::uint32_t otherSubscription = subscribe(second, other, 100, 100, 10);
    // createItemsOn appends to the list, so it is emptied before each call whose results are
    // compared.
    results.clear();
    // The first session holds 3 of the 5, which leaves 2. The third item is refused although this
    // session's own share would allow it.
    ASSERT_EQ(createItemsOn(second, other, otherSubscription, 3, {}, &results), status::Good);
    EXPECT_EQ(results, (std::vector<StatusCode>{status::Good, status::Good, status::BadTooManyMonitoredItems}))
        << "the server's total";

    // Closed, its subscriptions and items go with it.
    std::string closeBody;
    Encoder(closeBody).boolean(true);  // delete subscriptions
    ASSERT_EQ(client.request(encoding::CloseSessionRequest, closeBody, token).serviceResult, status::Good);
    results.clear();
    // Now only this session's 2 items count. One more fills its share of 3, and the next is
    // refused by that share, with the server's total at 3 of 5.
    ASSERT_EQ(createItemsOn(second, other, otherSubscription, 2, {}, &results), status::Good);
    EXPECT_EQ(results, (std::vector<StatusCode>{status::Good, status::BadTooManyMonitoredItems}));

    // Left behind by a client that went away, it gives its items back at its time-out.
    {
        // The block ends the client without a CloseSession. Its 2 items bring the total from 3 to
        // 5 and stay counted until the session times out.
        RawClient gone;
        ASSERT_TRUE(gone.connect(server->port) && gone.openChannel());
        NodeId abandoned = gone.createSessionReply(nullptr, 300).authenticationToken;
        ASSERT_EQ(gone.activate(abandoned), status::Good);
        results.clear();
        ASSERT_EQ(createItemsOn(gone, abandoned, subscribe(gone, abandoned, 100, 100, 10), 2, {}, &results),
                  status::Good);
        EXPECT_EQ(results, (std::vector<StatusCode>{status::Good, status::Good})) << "5 in all now";
    }
    RawClient later;
    NodeId newer = anonymousSession(later, server->port);
    std::uint32_t newerSubscription = subscribe(later, newer, 100, 100, 10);
    results.clear();
    ASSERT_EQ(createItemsOn(later, newer, newerSubscription, 1, {}, &results), status::Good);
    EXPECT_EQ(results, std::vector<StatusCode>{status::BadTooManyMonitoredItems}) << "until it times out";
    // A refused attempt adds no item, so it can be repeated until there is room. The list is new
    // on each try because results are appended.
    EXPECT_TRUE(testing::eventually([&] {
        std::vector<StatusCode> r;
        createItemsOn(later, newer, newerSubscription, 1, {}, &r);
        return r == std::vector<StatusCode>{status::Good};
    })) << "the abandoned session's items came back";
}

// This process's resident memory.
std::size_t residentMb() {
    // The line reads like "VmRSS: 51200 kB": the number after the six characters of the key is in
    // KiB, so this gives 50. Without such a line the result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) / 1024;
    }
    return 0;
}

TEST_F(Subscriptions, TheMemoryOfASessionsItemsAndQueuesGoesBackToTheSystemWhenItCloses) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's allocator and shadow memory decide the resident size";
#endif
    start();
    std::size_t before = residentMb();
    // This test sends no Publish, so the lifetime must outlast it: 100000 intervals of 50 ms are
    // 5000 seconds.
    std::uint32_t id = createSubscription(50, 100000, 10000);
    const ItemSpec spec{NodeId::num(0, id::Server_ServerStatus_CurrentTime), 100};  // a new value at every sample
    for (std::size_t made = 0; made < config.maxMonitoredItemsPerSession; made += 1000) {
        ASSERT_EQ(createItems(id, 1000, spec), status::Good);
    }
    const std::size_t heldMb = 40;  // of the items and of their queues filling the session's share
    // Waited for, since the queues of 100 fill only as samples come in. Until they hold enough, a
    // later drop would prove nothing.
    ASSERT_TRUE(testing::eventually([&] { return residentMb() > before + heldMb; }))
        << before << " MB before, " << residentMb() << " MB now";

    std::string closeBody;
    Encoder(closeBody).boolean(true);  // delete subscriptions
    ASSERT_EQ(client.request(encoding::CloseSessionRequest, closeBody, token).serviceResult, status::Good);
    // A quarter of the 40 MB, so the process must come back to less than 10 MB above its start.
    EXPECT_TRUE(testing::eventually([&] { return residentMb() < before + heldMb / 4; }))
        << before << " MB before, " << residentMb() << " MB now";
}

TEST_F(Subscriptions, TransferIsNotSupported) {
    start();
    std::string body;
    Encoder e(body);
    // The id need not exist: the refusal is expected for the service as a whole, not as a result
    // per subscription.
    e.u32Array({1});
    e.boolean(false);
    EXPECT_EQ(client.request(encoding::TransferSubscriptionsRequest, body, token).serviceResult,
              status::BadServiceUnsupported);
}

}  // namespace
}  // namespace opcua
