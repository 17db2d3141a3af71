#pragma once
// An EventHandler_i that records every call as "<operation> <topic> <payload>"
// (sensor events add "retained" when so flagged). Test code only; any thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vellit/service/mqttCloud/event_handler.h"

namespace vellit::test {

class recordingHandler_t : public mqttCloud::EventHandler_i {
 public:
  void OnCloudMqttConnected() override { add("connected"); }
  void OnGatewayHello(const std::string& t, const std::string& p) override { add("hello " + t + " " + p); }
  void OnGatewayLocationEvent(const std::string& t, const std::string& p) override { add("location " + t + " " + p); }
  void OnPressModeStatusEvent(const std::string& t, const std::string& p) override { add("status " + t + " " + p); }
  void OnPressModeToolEvent(const std::string& t, const std::string& p) override { add("pressmode " + t + " " + p); }
  void OnSensorDataEvent(const std::string& t, const std::string& p, bool retained) override {
    add("sensor " + t + " " + p + (retained ? " retained" : ""));
  }
  void OnToolDataEvent(const std::string& t, const std::string& p) override { add("tool " + t + " " + p); }

  // True once `call` has been recorded `n` times.
  bool WaitFor(const std::string& call, std::size_t n = 1, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

}  // namespace vellit::test
