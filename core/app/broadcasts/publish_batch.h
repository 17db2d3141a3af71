#pragma once
// Retained publications of one broadcaster pass, all in flight at once
// (unawaited, bounded by the client), with one wait for the pass's end.
// One connection keeps a topic's publications in order, and Wait ends the
// pass, so a pass never overtakes the one before.
//
// Threads: Broadcast and Wait are called by the one thread that runs the
// passes; completions arrive on the MQTT client's network thread and touch only
// the shared count, which outlives the batch if they come late.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "core/app/broadcasts/publish.h"

namespace core::broadcasts {

class PublishBatch {
 public:
  // Wait gives up after `limit` (logged), so a stopped client cannot hold a
  // pass for ever.
  explicit PublishBatch(std::chrono::seconds limit = std::chrono::seconds(60));
  ~PublishBatch();
  PublishBatch(const PublishBatch&) = delete;
  PublishBatch& operator=(const PublishBatch&) = delete;

  // As broadcasts::Broadcast, without waiting.
  void Broadcast(const std::string& topic, const Payload& payload);
  // Until every publication handed so far has completed.
  void Wait();

 private:
  struct Pending {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t count = 0;  // guarded by mu
  };

  const std::chrono::seconds limit_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace core::broadcasts
