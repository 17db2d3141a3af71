/*
 * Pairs each finished activation with an eventfd write that wakes the polling loop, which then
 * takes the whole batch at once.
 */
#include "activation_queue.h"

#include <unistd.h>

#include <cstdint>

namespace opcua {

void ActivationQueue::push(std::shared_ptr<PendingActivation> activation, StatusCode result) {
    std::lock_guard lock(mutex_);
    // Checked under the mutex, so no write reaches the fd once close() has returned.
    if (!open_) return;
    finished_.emplace_back(std::move(activation), result);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

std::vector<ActivationQueue::Finished> ActivationQueue::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(finished_, {});
}

void ActivationQueue::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    finished_.clear();
}

}  // namespace opcua
