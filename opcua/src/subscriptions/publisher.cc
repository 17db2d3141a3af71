/*
 * Turns written and sampled values into Publish responses. The write observer collects writes to
 * watched nodes and signals wakeFd; runSubscriptions() then offers them to the items, samples what
 * is due, runs the due cycles and ends each session with publishLate(). A cycle with something to
 * send but no Publish request marks the subscription late, and publishLate() answers it once a
 * request is there. The address-space lock guards watchedNodes and writtenValues, while sessions
 * and subscriptions rely on the caller's state lock.
 */
#include "subscriptions/publisher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "opcua/encoding_ids.h"
#include "services/headers.h"

namespace opcua {

namespace {

// Bounds what writes can pile up between two runs; items see later ones only through their next
// sample.
constexpr std::size_t kMaxWrittenValues = 100000;

void send(ServerCore& core, const PendingPublish& p, std::uint32_t subscriptionId, const NotificationMessage& m,
          bool more, const std::vector<std::uint32_t>& available) {
    std::string body;
    Encoder e(body);
    beginResponse(e, encoding::PublishResponse, p.requestHandle);
    e.u32(subscriptionId);
    e.u32Array(available);
    e.boolean(more);
    e.raw(m.encoded);
    e.u32Array(p.acknowledgements);
    e.arrayLength(0);  // diagnostic infos
    // The channel may have closed since the request came; the response is then dropped, though a
    // kept message stays available for Republish.
    Connection* c = core.connectionOf ? core.connectionOf(p.channelId) : nullptr;
    if (c && c->channel) c->channel->send(p.requestId, body, c->out);
}

void fault(ServerCore& core, const PendingPublish& p, StatusCode code) {
    Connection* c = core.connectionOf ? core.connectionOf(p.channelId) : nullptr;
    if (c && c->channel) c->channel->send(p.requestId, encodeServiceFault(p.requestHandle, code), c->out);
}

PendingPublish takeRequest(Session& session) {
    PendingPublish p = std::move(session.publishRequests.front());
    session.publishRequests.pop_front();
    return p;
}

// Sends what the subscription has (or a keep-alive) on the session's oldest
// Publish request, which must exist.
void answer(ServerCore& core, Session& session, Subscription& s, DateTime now) {
    PendingPublish p = takeRequest(session);
    bool more = false;
    if (s.hasNotifications()) {
        // Taken before the available numbers are listed, so that the list includes this message if
        // it was kept.
        NotificationMessage m = s.takeNotifications(now, more);
        send(core, p, s.id, m, more, s.availableSequenceNumbers());
    } else {
        send(core, p, s.id, s.keepAlive(now), false, s.availableSequenceNumbers());
    }
    s.late = more;
    s.keepAliveCounter = 0;
    s.sentAnything = true;
}

void cycle(ServerCore& core, Session& session, Subscription& s, DateTime now) {
    bool requestWaiting = !session.publishRequests.empty();
    if (!requestWaiting) ++s.lifetimeCounter;
    // The counter moves only in cycles with nothing to send: with maxKeepAliveCount 3 it goes 1,
    // 2, 3, and the third such cycle sends a keep-alive.
    bool due = s.hasNotifications() || !s.sentAnything || ++s.keepAliveCounter >= s.maxKeepAliveCount;
    if (!due) return;
    if (requestWaiting) {
        answer(core, session, s, now);
    } else {
        s.late = true;
    }
}

void expire(ServerCore& core, Session& session, std::uint32_t id, DateTime now) {
    Subscription* s = session.subscription(id);
    logf(*core.log, LogLevel::Info, LogCategory::Session, "subscription %u expired", id);
    // Built before the deletion, as it takes the subscription's next sequence number, and stored
    // in the session, which outlives it.
    session.statusChanges.emplace_back(id, s->statusChange(now, status::BadTimeout));
    deleteSubscription(core, session, id);
}

// Offers each written value to the items watching its node's Value as a whole.
void queueWritten(ServerCore& core, std::vector<std::pair<NodeId, DataValue>>& written, DateTime now) {
    for (Session* session : core.sessions.all()) {
        for (auto& s : session->subscriptions) {
            if (s->itemsByNode.empty()) continue;
            for (const auto& [node, value] : written) {
                auto range = s->itemsByNode.equal_range(node);
                for (auto it = range.first; it != range.second; ++it) {
                    MonitoredItem& item = s->items.at(it->second);
                    bool whole = item.what.attribute == static_cast<std::uint32_t>(AttributeId::Value) &&
                                 item.what.indexRange.empty();
                    if (item.mode == MonitoringMode::Disabled || !whole) continue;
                    // The filter compares the value as written; only the queued copy gets the time
                    // stamps.
                    DataValue stamped = value;
                    applyTimestamps(stamped, item.what, item.timestamps, now);
                    offerSample(item, value, stamped);
                }
            }
        }
    }
}

}  // namespace

void installWriteObserver(ServerCore& core) {
    auto guard = core.space.lock();
    core.space.setWriteObserver(guard, [&core](const NodeId& id, const DataValue& value) {
        if (!core.watchedNodes.count(id)) return;
        if (core.writtenValues.size() < kMaxWrittenValues) core.writtenValues.emplace_back(id, value);
        if (core.wakeFd >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(core.wakeFd, &one, sizeof one);
        }
    });
}

// Counts items per node: with two on one node, removing the first leaves it watched. The unused
// guard makes the caller show that it holds the lock.
void watch(ServerCore& core, const AddressSpace::Guard&, const NodeId& node, bool add) {
    if (add) {
        ++core.watchedNodes[node];
        return;
    }
    auto it = core.watchedNodes.find(node);
    if (it != core.watchedNodes.end() && --it->second == 0) core.watchedNodes.erase(it);
}

void deleteSubscription(ServerCore& core, Session& session, std::uint32_t id) {
    auto it = std::find_if(session.subscriptions.begin(), session.subscriptions.end(),
                           [&](const auto& s) { return s->id == id; });
    if (it == session.subscriptions.end()) return;
    {
        // The items are needed to lower the counts, so this comes before the erase, whose
        // destructors give the session its notification bytes back.
        auto guard = core.space.lock();
        for (const auto& [itemId, item] : (*it)->items) watch(core, guard, item.what.node, false);
    }
    session.subscriptions.erase(it);
}

void sampleItem(ServerCore& core, const AddressSpace::Guard& g, MonitoredItem& item, DateTime now) {
    if (item.mode == MonitoringMode::Disabled) return;
    DataValue sample = readValueId(core.space, g, item.what);
    DataValue stamped = sample;
    applyTimestamps(stamped, item.what, item.timestamps, now);
    offerSample(item, sample, stamped);
}

void publishLate(ServerCore& core, Session& session) {
    DateTime now = currentDateTime();
    // Each turn uses up one request, so the loop ends. For a late subscription with 250 queued
    // values, a limit of 100 and three requests, it sends 100, 100 and 50.
    while (!session.publishRequests.empty()) {
        if (!session.statusChanges.empty()) {
            auto [id, message] = std::move(session.statusChanges.front());
            session.statusChanges.pop_front();
            send(core, takeRequest(session), id, message, false, {});
            continue;
        }
        auto late = std::find_if(session.subscriptions.begin(), session.subscriptions.end(),
                                 [](const auto& s) { return s->late; });
        if (late == session.subscriptions.end()) return;
        answer(core, session, **late, now);
    }
}

PublishClock::time_point runSubscriptions(ServerCore& core, PublishClock::time_point now) {
    DateTime wallNow = currentDateTime();
    std::vector<std::pair<NodeId, DataValue>> written;
    {
        // The swap keeps the lock short: writers can go on while the values are offered to the
        // items.
        auto guard = core.space.lock();
        written.swap(core.writtenValues);
    }
    if (!written.empty()) queueWritten(core, written, wallNow);
    PublishClock::time_point next = PublishClock::time_point::max();
    for (Session* session : core.sessions.all()) {
        auto& requests = session->publishRequests;
        while (!requests.empty() && requests.front().timeoutHint.count() > 0 &&
               now - requests.front().received > requests.front().timeoutHint) {
            fault(core, takeRequest(*session), status::BadTimeout);
        }
        for (const auto& p : requests) {
            // The test above is strict, so a hint of 5000 ms comes due at 5001.
            if (p.timeoutHint.count() > 0) next = std::min(next, p.received + p.timeoutHint + std::chrono::milliseconds(1));
        }
        // Deleting inside the loop would invalidate its iterators.
        std::vector<std::uint32_t> expired;
        for (auto& s : session->subscriptions) {
            if (now >= s->nextCycle) {
                {
                    auto guard = core.space.lock();
                    for (auto& [id, item] : s->items) {
                        if (now >= item.nextSample) {
                            sampleItem(core, guard, item, wallNow);
                            item.nextSample = now + item.samplingInterval;
                        }
                    }
                }
                cycle(core, *session, *s, wallNow);
                // Missed cycles are skipped, not made up: due at 1000 with an interval of 500, a
                // run at 1100 sets 1500, one at 1700 sets 2200.
                s->nextCycle += s->publishingInterval;
                if (s->nextCycle <= now) s->nextCycle = now + s->publishingInterval;  // fell behind
                if (s->lifetimeCounter >= s->lifetimeCount) expired.push_back(s->id);
            }
            next = std::min(next, s->nextCycle);
        }
        // Comes before publishLate(), so that it can send the notices in this run.
        for (std::uint32_t id : expired) expire(core, *session, id, wallNow);
        publishLate(core, *session);
    }
    return next;
}

}  // namespace opcua
