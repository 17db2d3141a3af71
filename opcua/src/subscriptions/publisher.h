#pragma once
// The publishing side of subscriptions, run under the exclusive state lock:
// sampling, the publishing cycle with its keep-alive and lifetime counters,
// the answers to queued Publish requests, and the bookkeeping of watched
// nodes for the write observer.

#include <chrono>

#include "server_core.h"

namespace opcua {

using PublishClock = std::chrono::steady_clock;

// Installs the write observer that queues values written to watched nodes.
void installWriteObserver(ServerCore& core);
// Queues the values written since the last run, samples the subscriptions
// whose cycle is due, runs their cycles, answers Publish requests, times out
// stale ones and expires subscriptions. Returns when the next cycle or a
// Publish request's time-out is due; the far future when nothing is.
PublishClock::time_point runSubscriptions(ServerCore& core, PublishClock::time_point now);
// Answers queued Publish requests at once while a subscription of the
// session is late or a status change waits.
void publishLate(ServerCore& core, Session& session);
// Samples one item now; under the address-space lock.
void sampleItem(ServerCore& core, const AddressSpace::Guard& g, MonitoredItem& item, DateTime now);
// Counts an item's node as watched, or no longer; under the address-space lock.
void watch(ServerCore& core, const AddressSpace::Guard& g, const NodeId& node, bool add);
// Removes a subscription with its items.
void deleteSubscription(ServerCore& core, Session& session, std::uint32_t id);

}  // namespace opcua
