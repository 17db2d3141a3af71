#pragma once
// Tests' stand-in for a gateway's answer: a task waits for the gate as one
// awaiting an answer (up to a minute) until the test opens it.

#include <chrono>
#include <mutex>

#include "shared/mqtt_client/task_condition.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::test {

class AnswerGate {
 public:
  void Await() {
    const mqtt_client::TaskPool::AwaitingAnswer awaiting;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock lock(mu_);
    while (!open_ && std::chrono::steady_clock::now() < until) opened_.WaitUntil(lock, until);
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    opened_.NotifyAll();
  }

 private:
  std::mutex mu_;
  mqtt_client::TaskCondition opened_;
  bool open_ = false;
};

}  // namespace core::test
