// CreateMonitoredItems, ModifyMonitoredItems, SetMonitoringMode and
// DeleteMonitoredItems: data-change items on any attribute.

#include <algorithm>
#include <cmath>

#include "opcua/encoding_ids.h"
#include "services/revise.h"
#include "services/services.h"
#include "subscriptions/publisher.h"

namespace opcua {

namespace {

constexpr std::uint32_t kDeadbandNone = 0;
constexpr std::uint32_t kDeadbandAbsolute = 1;

// The parameters as the client requested them; applyParameters revises them into the item.
struct MonitoringParameters {
    std::uint32_t clientHandle = 0;
    double samplingInterval = 0;
    ExtensionObject filter;
    std::uint32_t queueSize = 0;
    bool discardOldest = true;
};

// Reads in wire order and reports no error itself, so callers check the decoder before using the
// result.
MonitoringParameters decodeMonitoringParameters(Decoder& d) {
    MonitoringParameters p;
    p.clientHandle = d.u32();
    p.samplingInterval = d.f64();
    p.filter = d.extensionObject();
    p.queueSize = d.u32();
    p.discardOldest = d.boolean();
    return p;
}

// The data-change filter of the parameters; only the trigger and an
// absolute deadband are supported.
StatusCode decodeFilter(const ExtensionObject& filter, bool isValue, DataChangeFilter& out) {
    out = {};
    // No filter at all is valid and leaves the defaults set above.
    if (filter.typeId.isNull() && filter.encoding == 0) return status::Good;
    if (filter.typeId == NodeId::num(0, encoding::EventFilter)) return status::BadFilterNotAllowed;
    if (filter.typeId != NodeId::num(0, encoding::DataChangeFilter) || filter.encoding != 1) {
        return status::BadMonitoredItemFilterUnsupported;
    }
    // A data-change filter fits the Value attribute alone, so for other attributes it is refused
    // before its body is read.
    if (!isValue) return status::BadFilterNotAllowed;
    Decoder d(filter.body, DecodeLimits{});
    std::uint32_t trigger = d.u32();
    std::uint32_t deadbandType = d.u32();
    double deadband = d.f64();
    if (!d.ok() || trigger > static_cast<std::uint32_t>(DataChangeTrigger::StatusValueTimestamp)) {
        return status::BadMonitoredItemFilterInvalid;
    }
    // The type is checked before the amount, so an unsupported type gets its own status whatever
    // deadband came with it.
    if (deadbandType != kDeadbandNone && deadbandType != kDeadbandAbsolute) return status::BadMonitoredItemFilterUnsupported;
    // Written as a negated condition so that NaN, which fails every comparison, is refused along
    // with negative and infinite deadbands.
    if (deadbandType == kDeadbandAbsolute && !(deadband >= 0 && std::isfinite(deadband))) {
        return status::BadDeadbandFilterInvalid;
    }
    out.trigger = static_cast<DataChangeTrigger>(trigger);
    // With no deadband type the amount sent is ignored: type 0 with 5.0 stores 0.
    out.absoluteDeadband = deadbandType == kDeadbandAbsolute ? deadband : 0;
    return status::Good;
}

// Applies the parameters as revised: sampling no faster than the
// subscription publishes (-1: its interval), queues between 1 and the cap.
StatusCode applyParameters(const ServerConfig& c, const Subscription& s, const MonitoringParameters& p,
                           MonitoredItem& item) {
    // Decoded into a local first, so that a refused filter leaves the item untouched; a failed
    // modify then keeps the old settings in full.
    DataChangeFilter filter;
    StatusCode f = decodeFilter(p.filter, item.what.attribute == static_cast<std::uint32_t>(AttributeId::Value), filter);
    if (isBad(f)) return f;
    item.filter = filter;
    item.clientHandle = p.clientHandle;
    double interval = revisedInto(p.samplingInterval, 0, c.maxPublishingIntervalMs);
    // The cast drops fractions of a millisecond. With a publishing interval of 500 ms, a revised
    // request of 100 becomes 500, while 2000 stays 2000.
    item.samplingInterval =
        std::max(s.publishingInterval, std::chrono::milliseconds(static_cast<std::int64_t>(interval)));
    // A requested size of 0 becomes 1, so an item can hold at least one value.
    item.queueSize = std::clamp<std::uint32_t>(p.queueSize, 1, c.maxMonitoredItemQueueSize);
    item.discardOldest = p.discardOldest;
    while (item.queue.size() > item.queueSize) item.queue.pop_front();
    return status::Good;
}

// The revised parameters; zeros for an item that was refused (null).
void encodeRevisedItem(Encoder& e, const MonitoredItem* item) {
    e.f64(item ? static_cast<double>(item->samplingInterval.count()) : 0);
    e.u32(item ? item->queueSize : 0);
    e.extensionObject({});  // filter result
}

// Must hold before a number from the wire is cast to MonitoringMode.
bool validMode(std::uint32_t mode) { return mode <= static_cast<std::uint32_t>(MonitoringMode::Reporting); }

// The subscription a call on `count` items addresses, within the limit per call.
StatusCode target(ServerCore& core, Request& request, std::uint32_t subscriptionId, std::size_t count,
                  Subscription*& s) {
    // The lookup goes through the requesting session. On failure `s` may be null, so callers test
    // the status before they use it.
    s = request.session->subscription(subscriptionId);
    if (!s) return status::BadSubscriptionIdInvalid;
    return checkOperationCount(count, core.config.limits.maxMonitoredItemsPerCall);
}

// Results of an operation per monitored item id.
template <class Apply>
StatusCode perItem(Request& request, Encoder& response, std::uint32_t responseType, Subscription& s,
                   const std::vector<std::uint32_t>& ids, Apply apply) {
    beginResponse(response, responseType, request.header.requestHandle);
    response.arrayLength(ids.size());
    for (std::uint32_t id : ids) {
        auto it = s.items.find(id);
        // The iterator is not used after apply, which may therefore erase the item. An id listed
        // twice in a delete succeeds once and then gets BadMonitoredItemIdInvalid.
        response.u32(it == s.items.end() ? status::BadMonitoredItemIdInvalid : apply(it->second));
    }
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

}  // namespace

// Errors in the request as a whole return before the response is begun; after that each item
// succeeds or fails alone, with its result at the same position as its request.
StatusCode serveCreateMonitoredItems(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    std::uint32_t subscriptionId = d.u32();
    std::uint32_t timestamps = d.u32();
    struct Create {
        ReadValueId what;
        std::uint32_t mode = 0;
        MonitoringParameters parameters;
    };
    std::vector<Create> creates(d.arrayLength(16));
    for (auto& c : creates) {
        c.what = decodeReadValueId(d);
        c.mode = d.u32();
        c.parameters = decodeMonitoringParameters(d);
    }
    // The whole body is decoded before anything is changed, so a malformed request creates no
    // items.
    if (!d.ok()) return d.status();
    if (timestamps > Neither) return status::BadTimestampsToReturnInvalid;
    Subscription* s = nullptr;
    StatusCode targeted = target(core, request, subscriptionId, creates.size(), s);
    if (isBad(targeted)) return targeted;

    std::vector<NodeId> nodes;
    for (const auto& c : creates) nodes.push_back(c.what.node);
    // Asked for all nodes at once, before the address space is locked below; entry i answers for
    // creates[i].
    std::vector<bool> visible = visibleNodes(core, *request.session, nodes);
    beginResponse(response, encoding::CreateMonitoredItemsResponse, request.header.requestHandle);
    response.arrayLength(creates.size());
    DateTime now = currentDateTime();
    const ServerConfig& config = core.config;
    // Both totals are taken once and then counted up by hand for each item added, so that the
    // limits also hold within one call.
    std::size_t sessionItems = request.session->monitoredItemCount();
    std::size_t serverItems = core.monitoredItemCount();
    // Held over the whole loop, so the node that was probed is still the same when it is watched
    // and sampled.
    auto guard = core.space.lock();
    for (std::size_t i = 0; i < creates.size(); ++i) {
        Create& c = creates[i];
        MonitoredItem item;
        item.queue = ItemQueue(s->budget());
        item.what = c.what;
        item.timestamps = timestamps;
        // Only the status of this read is used, to find requests that cannot work; the first value
        // comes from sampleItem.
        DataValue probe = readValueId(core.space, guard, c.what);
        StatusCode result = status::Good;
        if (!visible[i] || probe.status == status::BadNodeIdUnknown) {
            // Hidden and missing nodes get the same answer, so a client cannot tell them apart.
            result = status::BadNodeIdUnknown;
        } else if (probe.status == status::BadAttributeIdInvalid || probe.status == status::BadIndexRangeInvalid ||
                   probe.status == status::BadDataEncodingInvalid || probe.status == status::BadDataEncodingUnsupported) {
            // Other bad statuses do not refuse the item. BadIndexRangeNoData, for example, depends
            // on the current value, and a later one may fit the range.
            result = probe.status;
        } else if (!validMode(c.mode)) {
            result = status::BadMonitoringModeInvalid;
        } else if (s->items.size() >= config.maxMonitoredItemsPerSubscription ||
                   sessionItems >= config.maxMonitoredItemsPerSession || serverItems >= config.maxMonitoredItems) {
            // With room for one more item and three requested, the first is created and the other
            // two end here.
            result = status::BadTooManyMonitoredItems;
        } else {
            result = applyParameters(core.config, *s, c.parameters, item);
        }
        response.u32(result);
        if (isBad(result)) {
            // A refused item still writes id 0 and zeroed parameters, because each result has the
            // same fields.
            response.u32(0);
            encodeRevisedItem(response, nullptr);
            continue;
        }
        ++sessionItems;
        ++serverItems;
        item.id = core.nextMonitoredItemId++;
        item.mode = static_cast<MonitoringMode>(c.mode);
        // The first sample is taken at once below, so the timed one is due a full interval later.
        item.nextSample = MonitoredItem::Clock::now() + item.samplingInterval;
        // The item is moved from here; use `added`, which refers to the stored one.
        MonitoredItem& added = s->addItem(std::move(item));
        // Undone by the matching call with false when the item is deleted.
        watch(core, guard, added.what.node, true);
        sampleItem(core, guard, added, now);  // the first value goes out with the next publish
        response.u32(added.id);
        encodeRevisedItem(response, &added);
    }
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

// Replaces the parameters of existing items with the same revision as on creation. The monitored
// node, attribute and mode stay as they are.
StatusCode serveModifyMonitoredItems(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    std::uint32_t subscriptionId = d.u32();
    std::uint32_t timestamps = d.u32();
    std::vector<std::pair<std::uint32_t, MonitoringParameters>> modifies(d.arrayLength(8));
    for (auto& [id, parameters] : modifies) {
        id = d.u32();
        parameters = decodeMonitoringParameters(d);
    }
    if (!d.ok()) return d.status();
    if (timestamps > Neither) return status::BadTimestampsToReturnInvalid;
    Subscription* s = nullptr;
    StatusCode targeted = target(core, request, subscriptionId, modifies.size(), s);
    if (isBad(targeted)) return targeted;
    beginResponse(response, encoding::ModifyMonitoredItemsResponse, request.header.requestHandle);
    response.arrayLength(modifies.size());
    for (const auto& [id, parameters] : modifies) {
        auto it = s->items.find(id);
        StatusCode result = it == s->items.end() ? status::BadMonitoredItemIdInvalid
                                                 : applyParameters(core.config, *s, parameters, it->second);
        response.u32(result);
        // A missing id has already given a bad result, so the iterator is valid wherever the
        // result is good.
        if (isGood(result)) it->second.timestamps = timestamps;
        encodeRevisedItem(response, isGood(result) ? &it->second : nullptr);
    }
    response.arrayLength(0);  // diagnostic infos
    return status::Good;
}

// One mode applies to all ids, so an invalid one refuses the call, whereas creation refuses just
// the item concerned.
StatusCode serveSetMonitoringMode(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    std::uint32_t subscriptionId = d.u32();
    std::uint32_t mode = d.u32();
    std::vector<std::uint32_t> ids = d.u32Array();
    if (!d.ok()) return d.status();
    if (!validMode(mode)) return status::BadMonitoringModeInvalid;
    Subscription* s = nullptr;
    StatusCode targeted = target(core, request, subscriptionId, ids.size(), s);
    if (isBad(targeted)) return targeted;
    return perItem(request, response, encoding::SetMonitoringModeResponse, *s, ids, [&](MonitoredItem& item) {
        item.mode = static_cast<MonitoringMode>(mode);
        if (item.mode == MonitoringMode::Disabled) {
            // Disabling discards the queued values and the last one; the other modes keep both.
            item.queue.clear();
            item.last.reset();
        }
        return status::Good;
    });
}

StatusCode serveDeleteMonitoredItems(ServerCore& core, Request& request, Encoder& response) {
    Decoder& d = request.body;
    std::uint32_t subscriptionId = d.u32();
    std::vector<std::uint32_t> ids = d.u32Array();
    if (!d.ok()) return d.status();
    Subscription* s = nullptr;
    StatusCode targeted = target(core, request, subscriptionId, ids.size(), s);
    if (isBad(targeted)) return targeted;
    // Taken before the loop because watch needs the guard for each item.
    auto guard = core.space.lock();
    return perItem(request, response, encoding::DeleteMonitoredItemsResponse, *s, ids, [&](MonitoredItem& item) {
        // Must come before removeItem, after which `item` no longer refers to a live entry.
        watch(core, guard, item.what.node, false);
        s->removeItem(item.id);
        return status::Good;
    });
}

}  // namespace opcua
