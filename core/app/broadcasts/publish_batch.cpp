#include "core/app/broadcasts/publish_batch.h"

namespace core::broadcasts {
namespace {

constexpr std::size_t kMaxQueued = 65536;

}  // namespace

PublishBatch::PublishBatch(std::size_t inFlight) : pool_(inFlight, kMaxQueued) {}

PublishBatch::~PublishBatch() {
  Wait();
  pool_.Stop();
}

void PublishBatch::Broadcast(const std::string& topic, const Payload& payload) {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  bool posted = pool_.Post([this, topic, payload] {
    broadcasts::Broadcast(topic, payload);
    done();
  });
  if (posted) return;
  broadcasts::Broadcast(topic, payload);
  done();
}

void PublishBatch::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return pending_ == 0; });
}

void PublishBatch::done() {
  std::lock_guard lock(mu_);
  if (--pending_ == 0) idle_.notify_all();
}

}  // namespace core::broadcasts
