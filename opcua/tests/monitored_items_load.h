#pragma once
// Subscriptions and monitored items made over a RawClient, for the tests and
// benchmark clients that load a server with them. Blocking; one thread per
// client.

#include <cstdint>

#include "live_server.h"

namespace opcua::testing {

// A subscription that outlives long silences; its id, 0 when refused.
inline std::uint32_t subscribe(RawClient& client, const NodeId& token, double publishingIntervalMs) {
    std::string body;
    Encoder e(body);
    e.f64(publishingIntervalMs);
    e.u32(100000);  // lifetime count
    e.u32(10000);   // keep-alive count
    e.u32(0);
    e.boolean(true);
    e.byte(0);
    RawReply r = client.request(encoding::CreateSubscriptionRequest, body, token);
    if (r.serviceResult != status::Good) return 0;
    Decoder d(r.body, DecodeLimits{});
    CoreFixture::replyHeader(d);
    return d.u32();
}

// Asks for `count` items on the value of `node`, each with a queue of
// `queueSize`, in one request (one chunk: keep `count` to a thousand or so);
// adds the Good and the refused ones to the counts.
inline void createItems(RawClient& client, const NodeId& token, std::uint32_t subscription, const NodeId& node,
                        int count, std::uint32_t queueSize, long& created, long& refused) {
    std::string body;
    Encoder e(body);
    e.u32(subscription);
    e.u32(2);
    e.arrayLength(count);
    for (int i = 0; i < count; ++i) {
        e.nodeId(node);
        e.u32(static_cast<std::uint32_t>(AttributeId::Value));
        e.nullString();
        e.qualifiedName({});
        e.u32(2);
        e.u32(static_cast<std::uint32_t>(i));
        e.f64(0);
        e.extensionObject({});
        e.u32(queueSize);
        e.boolean(true);
    }
    RawReply r = client.request(encoding::CreateMonitoredItemsRequest, body, token);
    if (r.serviceResult != status::Good) {
        refused += count;
        return;
    }
    Decoder d(r.body, DecodeLimits{});
    CoreFixture::replyHeader(d);
    for (std::uint32_t i = 0, n = d.arrayLength(); i < n && d.ok(); ++i) {
        if (d.u32() == status::Good) ++created; else ++refused;
        d.u32();
        d.f64();
        d.u32();
        d.extensionObject();
    }
}

}  // namespace opcua::testing
