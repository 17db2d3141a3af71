#pragma once
// Subscriptions and monitored items made over a RawClient, for the tests and
// the benchmark clients that load a server with them. Blocking; one thread
// per client.

#include <cstdint>
#include <vector>

#include "live_server.h"
#include "opcua/node_ids.h"

namespace opcua::testing {

struct ItemSpec {
    NodeId node = NodeId::num(0, id::Server_ServerStatus_State);
    std::uint32_t queueSize = 1;
    bool discardOldest = true;
    std::uint32_t firstHandle = 0;
};

// CreateSubscription on the session; its id, 0 on failure.
inline std::uint32_t subscribe(RawClient& client, const NodeId& token, double interval, std::uint32_t lifetime,
                               std::uint32_t keepAlive) {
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
    CoreFixture::replyHeader(d);
    return d.u32();
}

// CreateMonitoredItems of `count` items (client handles 0, 1, ...); the
// service result, and each item's in `results`.
inline StatusCode createItemsOn(RawClient& client, const NodeId& token, std::uint32_t subscription,
                                std::size_t count, const ItemSpec& spec = {},
                                std::vector<StatusCode>* results = nullptr) {
    std::string body;
    Encoder e(body);
    e.u32(subscription);
    e.u32(2);  // both time stamps
    e.arrayLength(count);
    for (std::size_t i = 0; i < count; ++i) {
        e.nodeId(spec.node);
        e.u32(static_cast<std::uint32_t>(AttributeId::Value));
        e.nullString();
        e.qualifiedName({});
        e.u32(2);  // reporting
        e.u32(spec.firstHandle + static_cast<std::uint32_t>(i));
        e.f64(0);
        e.extensionObject({});
        e.u32(spec.queueSize);
        e.boolean(spec.discardOldest);
    }
    RawReply r = client.request(encoding::CreateMonitoredItemsRequest, body, token);
    if (results && r.serviceResult == status::Good) {
        Decoder d(r.body, DecodeLimits{});
        CoreFixture::replyHeader(d);
        for (std::uint32_t i = 0, n = d.arrayLength(); i < n && d.ok(); ++i) {
            results->push_back(d.u32());
            d.u32();
            d.f64();
            d.u32();
            d.extensionObject();
        }
    }
    return r.serviceResult;
}

}  // namespace opcua::testing
