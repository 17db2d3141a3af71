#pragma once
// A subscription and its monitored items: the data-change filter, the item
// queues, and the notification messages with their sequence numbers, kept
// for Republish until acknowledged. Owned by its session; used only under
// the server's exclusive state lock. The publishing cycle itself is
// publisher.h's.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/types.h"
#include "services/read_value.h"
#include "subscriptions/notification_budget.h"

namespace opcua {

enum class MonitoringMode : std::uint32_t { Disabled = 0, Sampling = 1, Reporting = 2 };
enum class DataChangeTrigger : std::uint32_t { Status = 0, StatusValue = 1, StatusValueTimestamp = 2 };

struct DataChangeFilter {
    DataChangeTrigger trigger = DataChangeTrigger::StatusValue;
    double absoluteDeadband = 0;  // 0: every change of the value counts
};

struct MonitoredItem {
    using Clock = std::chrono::steady_clock;

    std::uint32_t id = 0;
    std::uint32_t clientHandle = 0;
    ReadValueId what;
    std::uint32_t timestamps = Source;  // TimestampsToReturn
    MonitoringMode mode = MonitoringMode::Reporting;
    std::chrono::milliseconds samplingInterval{0};
    std::uint32_t queueSize = 1;
    bool discardOldest = true;
    DataChangeFilter filter;
    std::optional<DataValue> last;  // last value that passed the filter, without added time stamps
    ItemQueue queue;  // counted against its session's notification bytes
    Clock::time_point nextSample{};
};

// Whether `now` differs from `before` as the filter counts differences.
bool passesFilter(const DataChangeFilter& filter, const DataValue& before, const DataValue& now);
// Queues a sample when it passes the filter (the first always does);
// `stamped` is the sample with the time stamps the client asked for. A
// full queue, or one whose budget has no room (one value always fits),
// drops a value as the item's discard rule says and sets the overflow bit.
void offerSample(MonitoredItem& item, const DataValue& sample, const DataValue& stamped);

struct NotificationMessage {
    std::uint32_t sequenceNumber = 0;
    std::string encoded;  // the whole NotificationMessage structure
};

class Subscription {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kKeptMessages = 20;

    // Kept messages count against `budget` (its session's; none: not
    // counted), which must outlive the subscription.
    explicit Subscription(NotificationBudget* budget = nullptr) : budget_(budget) {}
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    NotificationBudget* budget() const { return budget_; }

    std::uint32_t id = 0;
    std::chrono::milliseconds publishingInterval{0};
    std::uint32_t lifetimeCount = 0;
    std::uint32_t maxKeepAliveCount = 0;
    std::uint32_t maxNotificationsPerPublish = 0;  // 0: no limit
    bool publishingEnabled = true;

    std::uint32_t keepAliveCounter = 0;
    std::uint32_t lifetimeCounter = 0;
    bool late = false;            // had something to send but no Publish request
    bool sentAnything = false;    // the first cycle always answers
    Clock::time_point nextCycle{};

    std::map<std::uint32_t, MonitoredItem> items;
    std::unordered_multimap<NodeId, std::uint32_t, NodeIdHash> itemsByNode;

    MonitoredItem& addItem(MonitoredItem item);
    bool removeItem(std::uint32_t itemId);
    bool hasNotifications() const;
    // A message of up to maxNotificationsPerPublish queued values (taken off
    // the queues); `more` tells whether some are left. Kept for Republish
    // while the budget has room (older kept messages go first).
    NotificationMessage takeNotifications(DateTime now, bool& more);
    // A keep-alive: no notifications, the next sequence number unused.
    NotificationMessage keepAlive(DateTime now) const;
    // A StatusChangeNotification message (for example BadTimeout at expiry).
    NotificationMessage statusChange(DateTime now, StatusCode status);
    std::vector<std::uint32_t> availableSequenceNumbers() const;
    StatusCode acknowledge(std::uint32_t sequenceNumber);
    const NotificationMessage* kept(std::uint32_t sequenceNumber) const;

private:
    NotificationMessage message(std::uint32_t sequence, DateTime now, const std::vector<ExtensionObject>& data) const;
    void keep(const NotificationMessage& m);

    void dropOldestKept();

    NotificationBudget* budget_;
    std::uint32_t nextSequence_ = 1;
    std::deque<NotificationMessage> kept_;
};

}  // namespace opcua
