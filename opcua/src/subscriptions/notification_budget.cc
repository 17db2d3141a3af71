/*
 * Counts the bytes that queued values and kept messages hold, in a chain: what is taken from or
 * given back to a session's share goes on to the total. ItemQueue charges heldBytes() of a value
 * on entry and gives the same back when it leaves, so a queued value's strings and arrays must not
 * change size meanwhile. Neither take() nor push_back() checks the limit; whoever needs it asks
 * fits() or hasRoomFor() first.
 */
#include "subscriptions/notification_budget.h"

#include <iterator>
#include <utility>

namespace opcua {

bool NotificationBudget::fits(std::size_t bytes) const {
    return used_ + bytes <= limit_ && (!total_ || total_->fits(bytes));
}

void NotificationBudget::take(std::size_t bytes) {
    used_ += bytes;
    if (total_) total_->take(bytes);
}

void NotificationBudget::giveBack(std::size_t bytes) {
    used_ -= bytes;
    if (total_) total_->giveBack(bytes);
}

namespace {
std::size_t heapBytes(const VariantItem& item) {
    if (auto text = std::get_if<std::string>(&item)) return text->capacity();
    if (auto object = std::get_if<ExtensionObject>(&item)) return object->body.capacity();
    return 0;
}
}  // namespace

std::size_t heldBytes(const DataValue& value) {
    std::size_t bytes = sizeof(DataValue) + 2 * sizeof(void*);  // with the queue's links
    const VariantItems& items = value.value.items;
    if (items.size() > 1) bytes += items.size() * sizeof(VariantItem);
    for (const auto& item : items) bytes += heapBytes(item);
    return bytes + value.value.dimensions.size() * sizeof(std::int32_t);
}

// The source loses its budget, so its destructor gives nothing back a second time.
ItemQueue::ItemQueue(ItemQueue&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), values_(std::move(other.values_)) {
    other.values_.clear();
}

ItemQueue& ItemQueue::operator=(ItemQueue&& other) noexcept {
    if (this != &other) {
        // The old values go back to the old budget before it is replaced.
        clear();
        budget_ = std::exchange(other.budget_, nullptr);
        values_ = std::move(other.values_);
        other.values_.clear();
    }
    return *this;
}

void ItemQueue::push_back(DataValue value) {
    if (budget_) budget_->take(heldBytes(value));
    values_.push_back(std::move(value));
}

void ItemQueue::give(const DataValue& value) {
    if (budget_) budget_->giveBack(heldBytes(value));
}

void ItemQueue::pop_front() {
    give(values_.front());
    values_.pop_front();
}

// Needs at least two values: [a, b, c] becomes [a, c].
void ItemQueue::dropBeforeLast() {
    auto at = std::prev(values_.end(), 2);
    give(*at);
    values_.erase(at);
}

void ItemQueue::clear() {
    for (const auto& v : values_) give(v);
    values_.clear();
}

}  // namespace opcua
