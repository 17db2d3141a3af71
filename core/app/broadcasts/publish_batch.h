#pragma once
// Retained publications of one broadcaster pass, several in flight at once:
// each still waits for its own acknowledgement (on a worker), but a pass no
// longer waits for them one after the other. Every topic is handed at most
// once per pass and Wait ends the pass, so a topic's publications keep
// their order from pass to pass.
//
// Ownership and threads: the batch owns its workers (a task pool) and joins
// them in its destructor. Broadcast and Wait are called by the one thread
// that runs the passes; the workers only publish.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "core/app/broadcasts/publish.h"
#include "core/lib/mqtt_api/client/task_pool.h"

namespace core::broadcasts {

class PublishBatch {
 public:
  explicit PublishBatch(std::size_t inFlight);
  ~PublishBatch();
  PublishBatch(const PublishBatch&) = delete;
  PublishBatch& operator=(const PublishBatch&) = delete;

  // As broadcasts::Broadcast, on a worker (in this thread when the pool's
  // queue is full).
  void Broadcast(const std::string& topic, const Payload& payload);
  // Until every publication handed so far has completed.
  void Wait();

 private:
  void done();

  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
  mqtt_client::TaskPool pool_;  // last: stopped first
};

}  // namespace core::broadcasts
