// Subscription services over raw sockets: expiry without Publish requests,
// Republish and acknowledgements, the monitored-item limit per call, and the
// services the layer refuses.

#include <gtest/gtest.h>

#include "live_server.h"
#include "opcua/node_ids.h"

namespace opcua {
namespace {

using testing::LiveServer;
using testing::RawClient;
using testing::RawReply;

class Subscriptions : public ::testing::Test {
protected:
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

    // Returns the subscription id, 0 on failure.
    std::uint32_t createSubscription(double interval, std::uint32_t lifetime, std::uint32_t keepAlive) {
        std::string body;
        Encoder e(body);
        e.f64(interval);
        e.u32(lifetime);
        e.u32(keepAlive);
        e.u32(0);
        e.boolean(true);
        e.byte(0);
        RawReply r = client.request(encoding::CreateSubscriptionRequest, body, token);
        if (r.serviceResult != status::Good) return 0;
        Decoder d(r.body, DecodeLimits{});
        testing::CoreFixture::replyHeader(d);
        return d.u32();
    }

    // CreateMonitoredItems of `count` items on ServerStatus.State; the service result.
    StatusCode createItems(std::uint32_t subscription, std::size_t count) {
        std::string body;
        Encoder e(body);
        e.u32(subscription);
        e.u32(2);  // both time stamps
        e.arrayLength(count);
        for (std::size_t i = 0; i < count; ++i) {
            e.nodeId(NodeId::num(0, id::Server_ServerStatus_State));
            e.u32(static_cast<std::uint32_t>(AttributeId::Value));
            e.nullString();
            e.qualifiedName({});
            e.u32(2);  // reporting
            e.u32(static_cast<std::uint32_t>(i));
            e.f64(0);
            e.extensionObject({});
            e.u32(1);
            e.boolean(true);
        }
        return client.request(encoding::CreateMonitoredItemsRequest, body, token).serviceResult;
    }

    struct Published {
        StatusCode result = status::Good;
        std::uint32_t subscription = 0;
        std::vector<std::uint32_t> available;
        std::uint32_t sequence = 0;
        std::vector<std::uint32_t> notificationTypes;
        std::vector<StatusCode> acknowledgements;
    };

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
        d.boolean();
        p.sequence = d.u32();
        d.i64();
        for (std::uint32_t i = 0, n = d.arrayLength(); i < n; ++i) p.notificationTypes.push_back(d.extensionObject().typeId.numeric);
        p.acknowledgements = d.u32Array();
        EXPECT_TRUE(d.ok());
        return p;
    }

    // Whether the subscription is still there (SetPublishingMode finds it;
    // unlike Publish or ModifySubscription it does not renew its life).
    bool exists(std::uint32_t subscription) {
        std::string body;
        Encoder e(body);
        e.boolean(true);
        e.u32Array({subscription});
        RawReply r = client.request(encoding::SetPublishingModeRequest, body, token);
        Decoder d(r.body, DecodeLimits{});
        testing::CoreFixture::replyHeader(d);
        return d.u32Array() == std::vector<std::uint32_t>{status::Good};
    }

    StatusCode republish(std::uint32_t subscription, std::uint32_t sequence) {
        std::string body;
        Encoder e(body);
        e.u32(subscription);
        e.u32(sequence);
        return client.request(encoding::RepublishRequest, body, token).serviceResult;
    }

    testing::AllowAll access;
    ServerConfig config;
    std::unique_ptr<LiveServer> server;
    RawClient client;
    NodeId token;
};

TEST_F(Subscriptions, ExpireAtTheirLifetimeWithoutPublishRequests) {
    config.minPublishingIntervalMs = 20;
    start();
    std::uint32_t id = createSubscription(20, 3, 1);
    ASSERT_NE(id, 0u);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (exists(id) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(exists(id));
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
    Published first = publish();
    ASSERT_EQ(first.result, status::Good);
    EXPECT_EQ(first.notificationTypes, std::vector<std::uint32_t>{encoding::DataChangeNotification});
    EXPECT_EQ(first.available, std::vector<std::uint32_t>{first.sequence});
    EXPECT_EQ(republish(id, first.sequence), status::Good);
    EXPECT_EQ(republish(id + 100, first.sequence), status::BadSubscriptionIdInvalid);

    Published second = publish({{id, first.sequence}, {id, 999}});
    EXPECT_EQ(second.acknowledgements, (std::vector<StatusCode>{status::Good, status::BadSequenceNumberUnknown}));
    EXPECT_EQ(republish(id, first.sequence), status::BadMessageNotAvailable);
}

TEST_F(Subscriptions, MonitoredItemsPerCallAreLimited) {
    config.limits.maxMonitoredItemsPerCall = 2;
    start();
    std::uint32_t id = createSubscription(100, 100, 10);
    EXPECT_EQ(createItems(id, 2), status::Good);
    EXPECT_EQ(createItems(id, 3), status::BadTooManyOperations);
    EXPECT_EQ(createItems(id + 1, 1), status::BadSubscriptionIdInvalid);
}

TEST_F(Subscriptions, TransferIsNotSupported) {
    start();
    std::string body;
    Encoder e(body);
    e.u32Array({1});
    e.boolean(false);
    EXPECT_EQ(client.request(encoding::TransferSubscriptionsRequest, body, token).serviceResult,
              status::BadServiceUnsupported);
}

}  // namespace
}  // namespace opcua
