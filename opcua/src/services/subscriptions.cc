// CreateSubscription, ModifySubscription, SetPublishingMode,
// DeleteSubscriptions, Publish and Republish.

#include <algorithm>
#include <limits>

#include "opcua/encoding_ids.h"
#include "services/revise.h"
#include "services/services.h"
#include "subscriptions/publisher.h"

namespace opcua {

namespace {

// Used when the client asks for a keep-alive count of 0.
constexpr std::uint32_t kDefaultKeepAliveCount = 10;
constexpr std::uint32_t kMaxKeepAliveCount = 10000;
// 24 hours in milliseconds, 86,400,000; revise divides it by the interval to get the highest
// lifetime count.
constexpr double kMaxLifetimeMs = 3600000.0 * 24;

// The values as the client asked for them, not yet checked. revise turns them into what the
// subscription runs with.
struct SubscriptionParameters {
    double publishingInterval = 0;
    std::uint32_t lifetimeCount = 0;
    std::uint32_t maxKeepAliveCount = 0;
    std::uint32_t maxNotificationsPerPublish = 0;
};

// Reads in wire order, so the lines can't be swapped. Errors stay in the decoder: the caller must
// check d.ok() before it uses the result.
SubscriptionParameters decodeSubscriptionParameters(Decoder& d) {
    SubscriptionParameters p;
    p.publishingInterval = d.f64();
    p.lifetimeCount = d.u32();
    p.maxKeepAliveCount = d.u32();
    p.maxNotificationsPerPublish = d.u32();
    return p;
}

// Clamps the interval, and makes the lifetime at least three keep-alives.
void revise(const ServerConfig& c, SubscriptionParameters p, Subscription& s) {
    double interval = revisedInto(p.publishingInterval, c.minPublishingIntervalMs, c.maxPublishingIntervalMs);
    // 0 becomes 10 and 50000 becomes 10000. The cap also keeps 3 * keepAlive, at most 30000, far
    // from overflowing.
    std::uint32_t keepAlive = p.maxKeepAliveCount == 0 ? kDefaultKeepAliveCount
                                                       : std::min(p.maxKeepAliveCount, kMaxKeepAliveCount);
    // A day's worth of cycles, within the count's type (a zero interval gives infinity).
    double cycles = std::max(3.0 * keepAlive, kMaxLifetimeMs / interval);
    // With a 100 ms interval and a keep-alive of 10, this is max(30, 864000) = 864000 cycles. With
    // 10000 ms and a keep-alive of 10000, the day is just 8640 cycles and 30000 wins. Taking the
    // larger keeps the upper bound from falling below the lower one, which std::clamp below
    // requires.
    auto maxLifetime = static_cast<std::uint32_t>(std::min<double>(cycles, std::numeric_limits<std::uint32_t>::max()));
    // The cast drops fractions of a millisecond: 250.9 runs as 250.
    s.publishingInterval = std::chrono::milliseconds(static_cast<std::int64_t>(interval));
    s.maxKeepAliveCount = keepAlive;
    // A requested lifetime of 5 with a keep-alive of 10 becomes 30.
    s.lifetimeCount = std::clamp(p.lifetimeCount, 3 * keepAlive, maxLifetime);
    s.maxNotificationsPerPublish = p.maxNotificationsPerPublish;
}

// Encodes from the subscription, not from the request, so the client learns the values in effect,
// such as an interval cut to whole milliseconds. CreateSubscription writes the id in front of
// them.
void encodeRevisedSubscription(Encoder& e, const Subscription& s) {
    e.f64(static_cast<double>(s.publishingInterval.count()));
    e.u32(s.lifetimeCount);
    e.u32(s.maxKeepAliveCount);
}

// Results of an operation per subscription id.
template <class Apply>
StatusCode perSubscription(ServerCore& core, Request& request, Encoder& response, std::uint32_t responseType,
                           const std::vector<std::uint32_t>& ids, Apply apply) {
    // An empty or overlong list fails the whole call before anything is applied or encoded. Past
    // this point an unknown id fails just its own entry, and the results keep the order of the
    // ids.
    StatusCode count = checkOperationCount(ids.size(), core.config.limits.maxMonitoredItemsPerCall);
    if (isBad(count)) return count;
    beginResponse(response, responseType, request.header.requestHandle);
    response.arrayLength(ids.size());
    for (std::uint32_t id : ids) {
        // Looked up anew for each id, since apply may delete subscriptions and an earlier pointer
        // could be stale.
        Subscription* s = request.session->subscription(id);
        response.u32(s ? apply(*s) : status::BadSubscriptionIdInvalid);
    }
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

}  // namespace

StatusCode serveCreateSubscription(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    SubscriptionParameters p = decodeSubscriptionParameters(d);
    bool publishingEnabled = d.boolean();
    d.byte();  // priority: one queue serves all
    if (!d.ok()) return d.status();
    // Set for the handlers here: their table entries are Activated, so checkSession has refused a
    // missing session.
    Session& session = *request.session;
    if (session.subscriptions.size() >= core.config.maxSubscriptionsPerSession) return status::BadTooManySubscriptions;
    auto s = std::make_unique<Subscription>(session.notificationBytes.get());
    // Taken after the checks, so a refused request uses up no id. The counter is the server's,
    // which keeps ids apart across sessions too.
    s->id = core.nextSubscriptionId++;
    revise(core.config, p, *s);
    s->publishingEnabled = publishingEnabled;
    // The first cycle is due one revised interval from now, so this has to follow revise, which
    // sets publishingInterval.
    s->nextCycle = Subscription::Clock::now() + s->publishingInterval;
    beginResponse(response, encoding::CreateSubscriptionResponse, request.header.requestHandle);
    response.u32(s->id);
    encodeRevisedSubscription(response, *s);
    // Comes last because the move empties s, which the response is encoded from.
    session.subscriptions.push_back(std::move(s));
    return status::Good;
}

StatusCode serveModifySubscription(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    std::uint32_t id = d.u32();
    SubscriptionParameters p = decodeSubscriptionParameters(d);
    d.byte();  // priority
    if (!d.ok()) return d.status();
    Subscription* s = request.session->subscription(id);
    if (!s) return status::BadSubscriptionIdInvalid;
    revise(core.config, p, *s);
    // The lifetime starts over under the new count. nextCycle isn't touched here, so the cycle
    // already scheduled keeps its time and the new interval counts from there.
    s->lifetimeCounter = 0;
    beginResponse(response, encoding::ModifySubscriptionResponse, request.header.requestHandle);
    encodeRevisedSubscription(response, *s);
    return status::Good;
}

StatusCode serveSetPublishingMode(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    bool enabled = d.boolean();
    std::vector<std::uint32_t> ids = d.u32Array();
    if (!d.ok()) return d.status();
    // Capturing by reference is fine, as perSubscription runs the lambda before it returns.
    return perSubscription(core, request, response, encoding::SetPublishingModeResponse, ids, [&](Subscription& s) {
        s.publishingEnabled = enabled;
        return status::Good;
    });
}

StatusCode serveDeleteSubscriptions(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    std::vector<std::uint32_t> ids = d.u32Array();
    if (!d.ok()) return d.status();
    Session& session = *request.session;
    return perSubscription(core, request, response, encoding::DeleteSubscriptionsResponse, ids, [&](Subscription& s) {
        // The subscription may be destroyed by this call, so s must not be used after it.
        deleteSubscription(core, session, s.id);
        return status::Good;
    });
}

// Writes no response: the request is queued on the session with all that a later answer needs, and
// marked as deferred. Acknowledgements are handled at once, and their results wait with the
// request.
StatusCode servePublish(ServerCore& core, Request& request, Encoder&) {
    Decoder& d = request.body;
    PendingPublish p;
    std::uint32_t acks = d.arrayLength(8);
    Session& session = *request.session;
    // Testing d.ok() on each round ends the loop once the body runs out, however large the
    // announced count.
    for (std::uint32_t i = 0; i < acks && d.ok(); ++i) {
        std::uint32_t id = d.u32();
        std::uint32_t sequence = d.u32();
        Subscription* s = session.subscription(id);
        p.acknowledgements.push_back(s ? s->acknowledge(sequence) : status::BadSubscriptionIdInvalid);
    }
    if (!d.ok()) return d.status();
    // A session without subscriptions may still queue a request while status changes wait to be
    // delivered, as these need a Publish to travel on.
    if (session.subscriptions.empty() && session.statusChanges.empty()) return status::BadNoSubscription;
    // Copied because the Request is gone once the handler returns. The channel id is kept so that
    // the answer can find its connection later.
    p.requestId = request.requestId;
    p.requestHandle = request.header.requestHandle;
    p.channelId = request.connection.channel->id();
    p.received = std::chrono::steady_clock::now();
    p.timeoutHint = std::chrono::milliseconds(request.header.timeoutHint);
    // Makes room before the new request is added: with a limit of 10 and 10 queued, the oldest
    // goes and the queue is back at 10.
    if (session.publishRequests.size() >= core.config.maxPublishRequestsPerSession) {
        // The oldest gives way, as the client is told.
        PendingPublish oldest = std::move(session.publishRequests.front());
        session.publishRequests.pop_front();
        // The lookup may be unset, or the connection or its channel gone since the request came;
        // the old request is then dropped without an answer.
        Connection* c = core.connectionOf ? core.connectionOf(oldest.channelId) : nullptr;
        if (c && c->channel) {
            c->channel->send(oldest.requestId, encodeServiceFault(oldest.requestHandle, status::BadTooManyPublishRequests),
                             c->out);
        }
    }
    session.publishRequests.push_back(std::move(p));
    // A Publish proves the client alive for the whole session, so the lifetime restarts for each
    // of its subscriptions, not just those it acknowledges.
    for (auto& s : session.subscriptions) s->lifetimeCounter = 0;
    // Tells serveMessage to send nothing for the Good returned below; without it an empty response
    // would go out under this request id.
    request.deferred = true;
    publishLate(core, session);
    return status::Good;
}

StatusCode serveRepublish(ServerCore&, Request& request, Encoder& response) {
    Decoder& d = request.body;
    std::uint32_t id = d.u32();
    std::uint32_t sequence = d.u32();
    if (!d.ok()) return d.status();
    Subscription* s = request.session->subscription(id);
    if (!s) return status::BadSubscriptionIdInvalid;
    // Null when the subscription holds no message of that number, which is told apart from an
    // unknown subscription id.
    const NotificationMessage* m = s->kept(sequence);
    if (!m) return status::BadMessageNotAvailable;
    beginResponse(response, encoding::RepublishResponse, request.header.requestHandle);
    // The message is kept in encoded form and goes out byte for byte after the response header,
    // without being built again.
    response.raw(m->encoded);
    return status::Good;
}

}  // namespace opcua
