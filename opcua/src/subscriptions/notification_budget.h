#pragma once
// The memory notifications may hold: values queued in monitored items and
// messages kept for Republish count against their session's share, and
// every share against the server's total, so that no session (nor one left
// behind by a client that went away) can take the process's memory. Under
// the server's exclusive state lock, like the subscriptions.

#include <cstddef>
#include <list>

#include "opcua/types.h"

namespace opcua {

class NotificationBudget {
public:
    // `total`: the budget this one is a share of (null for the total); it
    // must outlive this one.
    explicit NotificationBudget(std::size_t limit, NotificationBudget* total = nullptr)
        : limit_(limit), total_(total) {}
    NotificationBudget(const NotificationBudget&) = delete;
    NotificationBudget& operator=(const NotificationBudget&) = delete;

    // Whether `bytes` more fit here and in the total.
    bool fits(std::size_t bytes) const;
    void take(std::size_t bytes);
    void giveBack(std::size_t bytes);
    std::size_t used() const { return used_; }

private:
    std::size_t limit_;
    NotificationBudget* total_;
    std::size_t used_ = 0;
};

// About what a queued value holds in memory.
std::size_t heldBytes(const DataValue& value);

// A monitored item's queue, counting its values against a budget (none:
// not counted) and giving them back when they leave, also when the queue
// goes. Movable, not copyable. A list: most queues hold none or one value,
// and an empty deque costs a map and a block per item.
class ItemQueue {
public:
    explicit ItemQueue(NotificationBudget* budget = nullptr) : budget_(budget) {}
    ~ItemQueue() { clear(); }
    ItemQueue(ItemQueue&& other) noexcept;
    ItemQueue& operator=(ItemQueue&& other) noexcept;
    ItemQueue(const ItemQueue&) = delete;
    ItemQueue& operator=(const ItemQueue&) = delete;

    // Whether one more value of this size fits the budget.
    bool hasRoomFor(const DataValue& value) const { return !budget_ || budget_->fits(heldBytes(value)); }
    void push_back(DataValue value);
    void pop_front();
    // Drops the value before the last (discard-newest keeps the newest).
    void dropBeforeLast();
    void clear();

    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    DataValue& front() { return values_.front(); }
    DataValue& back() { return values_.back(); }
    const DataValue& front() const { return values_.front(); }

private:
    void give(const DataValue& value);

    NotificationBudget* budget_;
    std::list<DataValue> values_;
};

}  // namespace opcua
