#pragma once
// What the core broker client hands the engine. Implemented by the engine.
//
// Threads: all operations are called one at a time, in arrival order, on the
// client's own delivery thread; none runs while another does. Each must
// return quickly: it holds up every later message.

#include <string>

namespace vellit::mqttCloud {

class EventHandler_i {
 public:
  virtual ~EventHandler_i() = default;
  // After every connection, the first included, before the messages of its
  // subscriptions.
  virtual void OnCloudMqttConnected() = 0;
  virtual void OnGatewayHello(const std::string& topic, const std::string& payload) = 0;
  virtual void OnGatewayLocationEvent(const std::string& topic, const std::string& payload) = 0;
  virtual void OnPressModeStatusEvent(const std::string& topic, const std::string& payload) = 0;
  virtual void OnPressModeToolEvent(const std::string& topic, const std::string& payload) = 0;
  virtual void OnSensorDataEvent(const std::string& topic, const std::string& payload, bool retained) = 0;
  virtual void OnToolDataEvent(const std::string& topic, const std::string& payload) = 0;
};

}  // namespace vellit::mqttCloud
