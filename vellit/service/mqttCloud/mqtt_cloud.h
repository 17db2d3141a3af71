#pragma once
// The connection to the broker shared with core: the engine's feed of core's
// retained state, the coupler check, press-mode requests, and publishing for
// the sessions.
//
// On every connection, the first included, the client queues
// OnCloudMqttConnected, then subscribes these filters in this order (<id> is
// the client id): evt2/locations/+/tools/+, evt2/locations/+/tools/+/sensors/+,
// <id>/+/res/core/fieldbus_couplers/+/verify, gateways/+/location, gateways/+,
// gateways/+/press_mode_status, gateways/+/press_mode/+, <id>/+/res/#.
//
// Threads: the client owns a connection (core's generic MQTT client) and
// one delivery thread that runs every EventHandler_i call, one at a time in
// arrival order across all the engine's filters. Messages that no filter
// matches are logged. Answers to coupler checks bypass that thread, so a backlog
// of state messages never times a check out. AskCoreIfBusCouplerIdIsAllowed,
// RequestPressMode and Publish may be called from any thread, the handler's
// included. The handler must outlive the client; the destructor stops both
// threads and must not run on them.
// Locks: the table of waiting checks, the delivery queue's and the first
// subscription latch; all leaves.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/mqtt_client/client.h"
#include "shared/result/result.h"
#include "vellit/service/config/config.h"
#include "vellit/service/mqttCloud/cloud_link.h"
#include "vellit/service/mqttCloud/delivery_queue.h"
#include "vellit/service/mqttCloud/event_handler.h"
#include "vellit/service/mqttCloud/response_handlers.h"

namespace vellit::mqttCloud {

inline constexpr std::chrono::milliseconds kMqttApiTimeout{2000};
inline constexpr std::chrono::milliseconds kConnectRetryDelay{10000};
// An unanswered PINGREQ counts as a lost connection after this.
inline constexpr std::chrono::seconds kPingTimeout{10};

class cloudClient_t : public CloudLink_i {
 public:
  struct Options_t {
    std::chrono::milliseconds connectRetryDelay = kConnectRetryDelay;
    std::chrono::milliseconds answerTimeout = kMqttApiTimeout;
  };

  // Not yet connected; the handler gets nothing until Connect.
  static std::unique_ptr<cloudClient_t> Create(const config::MqttCloudConfig_t& config, EventHandler_i& handler,
                                               Options_t options);
  // Returns once the first connection stands and its subscriptions are made
  // (or have failed); until then retries without end. Call once, before
  // anything else.
  void Connect();
  // Create, then Connect.
  static std::unique_ptr<cloudClient_t> Connect(const config::MqttCloudConfig_t& config, EventHandler_i& handler,
                                                Options_t options);
  ~cloudClient_t() override;
  cloudClient_t(const cloudClient_t&) = delete;
  cloudClient_t& operator=(const cloudClient_t&) = delete;

  // true: core allowed the id; false: it refused, or the id cannot be asked
  // for; the error "timeout": no answer in time.
  core::Result<bool> AskCoreIfBusCouplerIdIsAllowed(const std::string& couplerId) override;
  // Sent once, not awaited.
  core::Status RequestPressMode(const std::string& couplerId, const std::string& toolMac, bool activate) override;
  // Sent once; a failure is logged and returned.
  core::Status Publish(const std::string& topic, int qos, bool retained, const std::string& payload) override;

  // Checks waiting for their answers (tests).
  std::size_t WaitingChecks() const;

 private:
  using Delivery = core::mqtt_client::Delivery;
  struct subscription_t {
    std::string filter;
    void (cloudClient_t::*handle)(const Delivery&);
    bool serial;  // through the delivery thread
  };

  cloudClient_t(const config::MqttCloudConfig_t& config, EventHandler_i& handler, Options_t options);
  void onConnect_CloudMqtt(core::mqtt_client::Client& client);
  void publishWith(core::mqtt_client::Client& client, const std::string& topic, int qos, bool retained,
                   const std::string& payload);

  void onToolData(const Delivery& d);
  void onSensorData(const Delivery& d);
  void onCheckBusCouplerIdResponse(const Delivery& d);
  void onGatewayLocation(const Delivery& d);
  void onGatewayHello(const Delivery& d);
  void onPressModeStatus(const Delivery& d);
  void onPressModeTool(const Delivery& d);
  void onResponse(const Delivery& d);

  const config::MqttCloudConfig_t config_;
  EventHandler_i& handler_;
  const Options_t options_;
  const std::vector<subscription_t> subscriptions_;
  std::atomic<std::uint64_t> reqId_{0};
  std::mutex subscribedMu_;
  std::condition_variable subscribedChanged_;
  bool subscribedOnce_ = false;
  responseHandlers_t responseHandlers_;
  deliveryQueue_t delivery_;
  std::atomic<core::mqtt_client::Client*> live_{nullptr};  // set by the first connection
  std::unique_ptr<core::mqtt_client::Client> client_;     // destroyed first: its handlers use the rest
};

}  // namespace vellit::mqttCloud
