/*
 * Counts a pass's unawaited publications up as they are handed on and down as they complete, so
 * that `Wait`, also run by the destructor, can block until none is left or the limit passes.
 */
#include "core/app/broadcasts/publish_batch.h"

#include "core/lib/log/log.h"

namespace core::broadcasts {

PublishBatch::PublishBatch(std::chrono::seconds limit) : limit_(limit) {}

PublishBatch::~PublishBatch() { Wait(); }

void PublishBatch::Broadcast(const std::string& topic, const Payload& payload) {
  {
    // Counted before the hand-over, because without a connection the completion runs inside
    // `publishUnawaited`. The lock is released first, as that completion takes the same mutex on
    // this thread.
    std::lock_guard lock(pending_->mu);
    ++pending_->count;
  }
  publishUnawaited(
      topic, payload, true,
      [pending = pending_] {
        std::lock_guard lock(pending->mu);
        // `Wait` may have given up and set the count to 0; without the check a late completion
        // would wrap the unsigned count.
        if (pending->count > 0 && --pending->count == 0) pending->idle.notify_all();
      },
      mqtt_client::PublishClass::kBulk);
}

void PublishBatch::Wait() {
  std::unique_lock lock(pending_->mu);
  if (pending_->idle.wait_for(lock, limit_, [this] { return pending_->count == 0; })) return;
  log::Error("Gave up waiting for {} publication(s) after {} s", pending_->count, limit_.count());
  pending_->count = 0;
}

}  // namespace core::broadcasts
