/*
 * Decides which samples reach a monitored item's queue and turns queued values into encoded,
 * numbered messages. offerSample() filters and queues; takeNotifications() empties the queues of
 * reporting items into one message and keeps a copy, as far as the budget allows, until it is
 * acknowledged or pushed out. Sequence numbers start at 1 and are used up by data and status
 * messages, not by keep-alives.
 */
#include "subscriptions/subscription.h"

#include <cmath>

#include "binary/encoder.h"
#include "opcua/encoding_ids.h"

namespace opcua {

namespace {

// InfoType DataValue with the Overflow bit: a queue dropped a value.
constexpr StatusCode kOverflowBits = 0x00000480u;

std::optional<double> numericValue(const Variant::Item& item) {
    if (auto v = std::get_if<std::int64_t>(&item)) return static_cast<double>(*v);
    if (auto v = std::get_if<std::uint64_t>(&item)) return static_cast<double>(*v);
    if (auto v = std::get_if<double>(&item)) return *v;
    return std::nullopt;
}

bool isNumeric(BuiltIn t) { return t >= BuiltIn::SByte && t <= BuiltIn::Double; }

// Whether the values differ by more than the deadband (element by element).
bool beyondDeadband(const Variant& a, const Variant& b, double deadband) {
    // A change of type or shape counts as a difference; equal sizes also make b.items[i] valid
    // below.
    if (a.type != b.type || a.isArray != b.isArray || a.items.size() != b.items.size()) return true;
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        auto x = numericValue(a.items[i]);
        auto y = numericValue(b.items[i]);
        // Strictly more: with a deadband of 0.5, 10.0 to 10.5 is no change, 10.75 is.
        if (!x || !y || std::fabs(*x - *y) > deadband) return true;
    }
    return false;
}

}  // namespace

bool passesFilter(const DataChangeFilter& filter, const DataValue& before, const DataValue& now) {
    if (before.status != now.status) return true;
    if (filter.trigger == DataChangeTrigger::Status) return false;
    bool valueChanged = filter.absoluteDeadband > 0 && isNumeric(now.value.type)
                            ? beyondDeadband(before.value, now.value, filter.absoluteDeadband)
                            : !(before.value == now.value);
    if (valueChanged) return true;
    return filter.trigger == DataChangeTrigger::StatusValueTimestamp && before.sourceTimestamp != now.sourceTimestamp;
}

void offerSample(MonitoredItem& item, const DataValue& sample, const DataValue& stamped) {
    if (item.last && !passesFilter(item.filter, *item.last, sample)) return;
    // Moves only when a sample passes, so slow drift adds up: with a deadband of 1, after 10 a
    // 10.75 is dropped but 11.5 passes.
    item.last = sample;
    // Tested before the push; the budget does not hold back an empty queue, so one value gets in.
    bool full = item.queue.size() >= item.queueSize || (!item.queue.empty() && !item.queue.hasRoomFor(stamped));
    item.queue.push_back(stamped);
    if (!full) return;
    // The bit marks the value next to the gap: with queueSize 2, [1, 2] and a new 3 give [2, 3]
    // with the bit on 2, or else [1, 3] with it on 3. A queue of one just replaces its value,
    // without the bit.
    if (item.discardOldest) {
        item.queue.pop_front();
        if (item.queueSize > 1) item.queue.front().status |= kOverflowBits;
    } else {
        item.queue.dropBeforeLast();
        if (item.queueSize > 1) item.queue.back().status |= kOverflowBits;
    }
}

// The id must be new to the subscription. Watched-node counts are the caller's to keep, through
// watch().
MonitoredItem& Subscription::addItem(MonitoredItem item) {
    std::uint32_t id = item.id;
    itemsByNode.emplace(item.what.node, id);
    return items.emplace(id, std::move(item)).first->second;
}

bool Subscription::removeItem(std::uint32_t itemId) {
    auto it = items.find(itemId);
    if (it == items.end()) return false;
    auto range = itemsByNode.equal_range(it->second.what.node);
    for (auto i = range.first; i != range.second; ++i) {
        if (i->second == itemId) {
            itemsByNode.erase(i);
            break;
        }
    }
    items.erase(it);
    return true;
}

// Items in Sampling mode fill their queues but do not count; with publishing disabled nothing
// does, and cycles send only keep-alives.
bool Subscription::hasNotifications() const {
    if (!publishingEnabled) return false;
    for (const auto& [id, item] : items) {
        if (item.mode == MonitoringMode::Reporting && !item.queue.empty()) return true;
    }
    return false;
}

NotificationMessage Subscription::message(std::uint32_t sequence, DateTime now,
                                          const std::vector<ExtensionObject>& data) const {
    NotificationMessage m;
    m.sequenceNumber = sequence;
    Encoder e(m.encoded);
    e.u32(sequence);
    e.i64(now);
    e.arrayLength(data.size());
    for (const auto& d : data) e.extensionObject(d);
    return m;
}

Subscription::~Subscription() {
    while (!kept_.empty()) dropOldestKept();
}

void Subscription::dropOldestKept() {
    if (budget_) budget_->giveBack(kept_.front().encoded.size());
    kept_.pop_front();
}

void Subscription::keep(const NotificationMessage& m) {
    // Older messages give way first. Queued values share the budget, so even dropping all kept
    // messages may leave no room.
    const std::size_t bytes = m.encoded.size();
    while (budget_ && !kept_.empty() && !budget_->fits(bytes)) dropOldestKept();
    if (budget_ && !budget_->fits(bytes)) return;  // sent, but not available for Republish
    if (budget_) budget_->take(bytes);
    kept_.push_back(m);
    if (kept_.size() > kKeptMessages) dropOldestKept();
}

NotificationMessage Subscription::takeNotifications(DateTime now, bool& more) {
    std::size_t limit = maxNotificationsPerPublish == 0 ? SIZE_MAX : maxNotificationsPerPublish;
    // Encoded apart because the array's count comes before it and is known only at the end.
    std::string items;
    Encoder e(items);
    std::size_t count = 0;
    more = false;
    for (auto& [id, item] : this->items) {
        if (item.mode != MonitoringMode::Reporting) continue;
        // With a limit of 3 and two values in each of two items, the second item keeps one and
        // more becomes true.
        while (!item.queue.empty() && count < limit) {
            e.u32(item.clientHandle);
            e.dataValue(item.queue.front());
            item.queue.pop_front();
            ++count;
        }
        more = more || !item.queue.empty();
    }
    ExtensionObject change{NodeId::num(0, encoding::DataChangeNotification), 1, {}};
    Encoder c(change.body);
    c.arrayLength(count);
    c.raw(items);
    c.arrayLength(0);  // diagnostic infos
    NotificationMessage m = message(nextSequence_++, now, {change});
    keep(m);
    return m;
}

// Does not advance the number: after message 4, keep-alives carry 5 and so does the next data
// message.
NotificationMessage Subscription::keepAlive(DateTime now) const { return message(nextSequence_, now, {}); }

// Uses up a number but is not kept, so it is not available for Republish.
NotificationMessage Subscription::statusChange(DateTime now, StatusCode status) {
    ExtensionObject change{NodeId::num(0, encoding::StatusChangeNotification), 1, {}};
    Encoder c(change.body);
    c.u32(status);
    c.emptyDiagnosticInfo();
    return message(nextSequence_++, now, {change});
}

std::vector<std::uint32_t> Subscription::availableSequenceNumbers() const {
    std::vector<std::uint32_t> out;
    for (const auto& m : kept_) out.push_back(m.sequenceNumber);
    return out;
}

StatusCode Subscription::acknowledge(std::uint32_t sequenceNumber) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->sequenceNumber == sequenceNumber) {
            if (budget_) budget_->giveBack(it->encoded.size());
            kept_.erase(it);
            return status::Good;
        }
    }
    return status::BadSequenceNumberUnknown;
}

// The pointer holds until the message is acknowledged or dropped; null when it is not kept.
const NotificationMessage* Subscription::kept(std::uint32_t sequenceNumber) const {
    for (const auto& m : kept_) {
        if (m.sequenceNumber == sequenceNumber) return &m;
    }
    return nullptr;
}

}  // namespace opcua
