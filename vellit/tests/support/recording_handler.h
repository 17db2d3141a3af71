/*
 * Turns each handler callback into one line of text and adds it to a call log, which tests then
 * wait on or list. The override picks the leading word, and add passes the finished line on to the
 * log.
 */
#pragma once
// An EventHandler_i that records every call as "<operation> <topic> <payload>"
// (sensor events add "retained" when so flagged). Test code only; any thread.

#include <chrono>
#include <string>
#include <vector>

#include "vellit/tests/support/call_log.h"
#include "vellit/service/mqttCloud/event_handler.h"

namespace vellit::test {

class recordingHandler_t : public mqttCloud::EventHandler_i {
 public:
  void OnCloudMqttConnected() override { add("connected"); }
  void OnGatewayHello(const std::string& t, const std::string& p) override { add("hello " + t + " " + p); }
  void OnGatewayLocationEvent(const std::string& t, const std::string& p) override { add("location " + t + " " + p); }
  // The leading words keep similar events apart: this one gives "status", the press mode tool
  // event "pressmode" and the tool data event "tool".
  void OnPressModeStatusEvent(const std::string& t, const std::string& p) override { add("status " + t + " " + p); }
  void OnPressModeToolEvent(const std::string& t, const std::string& p) override { add("pressmode " + t + " " + p); }
  void OnSensorDataEvent(const std::string& t, const std::string& p, bool retained) override {
    // Topic "a/b" with payload "5" gives "sensor a/b 5", or "sensor a/b 5 retained" when flagged,
    // so a test has to expect the suffix.
    add("sensor " + t + " " + p + (retained ? " retained" : ""));
  }
  void OnToolDataEvent(const std::string& t, const std::string& p) override { add("tool " + t + " " + p); }

  bool WaitFor(const std::string& call, std::size_t n = 1, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return calls_.WaitFor(call, n, limit);
  }
  std::vector<std::string> Calls() { return calls_.Calls(); }

 private:
  void add(std::string call) { calls_.Add(std::move(call)); }

  callLog_t calls_;
};

}  // namespace vellit::test
