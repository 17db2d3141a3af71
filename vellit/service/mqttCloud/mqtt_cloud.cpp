/*
 * Connects to the broker, feeds core's state messages to the engine and asks core questions on
 * behalf of callers. State messages go through the delivery queue to the handler, while answers to
 * checks go straight to the waiting caller. A check registers its answer topic, publishes its
 * request and blocks until the answer or the timeout. Publishing goes through live_, which the
 * connection callback sets before anything is queued or subscribed.
 */
#include "vellit/service/mqttCloud/mqtt_cloud.h"

#include <thread>

#include "vellit/service/log.h"
#include "vellit/service/mqttCloud/core_requests.h"

namespace vellit::mqttCloud {
namespace {

// State messages queued for the engine before the broker has to wait.
constexpr std::size_t kDeliveryBacklog = 10000;
// The delivery group of the filters whose messages go to the engine.
const char* const kEngineGroup = "engine";

// Removes a waiting check on every way out.
class waitingCheck_t {
 public:
  // Registers the answer topic on construction. topic_ is declared before handOver_ because the
  // registration uses it.
  waitingCheck_t(responseHandlers_t& table, std::string topic)
      : table_(table), topic_(std::move(topic)), handOver_(table_.addResponseHandler(topic_)) {}
  ~waitingCheck_t() { table_.removeResponseHandler(topic_); }
  handOver_t& HandOver() { return *handOver_; }

 private:
  responseHandlers_t& table_;
  std::string topic_;
  std::shared_ptr<handOver_t> handOver_;
};

}  // namespace

// A true flag sends a filter's messages through the delivery queue; false runs the method directly
// in the client's callback. The two response filters are direct because they only complete a
// waiting check or write a log line, without calling the engine.
cloudClient_t::cloudClient_t(const config::MqttCloudConfig_t& config, EventHandler_i& handler, Options_t options)
    : config_(config),
      handler_(handler),
      options_(options),
      subscriptions_({
          {"evt2/locations/+/tools/+", &cloudClient_t::onToolData, true},
          {"evt2/locations/+/tools/+/sensors/+", &cloudClient_t::onSensorData, true},
          {config.BusCoupler_MQTTClientId + "/+/res/core/fieldbus_couplers/+/verify",
           &cloudClient_t::onCheckBusCouplerIdResponse, false},
          {"gateways/+/location", &cloudClient_t::onGatewayLocation, true},
          {"gateways/+", &cloudClient_t::onGatewayHello, true},
          {"gateways/+/press_mode_status", &cloudClient_t::onPressModeStatus, true},
          {"gateways/+/press_mode/+", &cloudClient_t::onPressModeTool, true},
          {config.BusCoupler_MQTTClientId + "/+/res/#", &cloudClient_t::onResponse, false},
      }),
      delivery_(kDeliveryBacklog) {}

cloudClient_t::~cloudClient_t() {
  // From here on Publish returns "not connected" instead of picking up the client about to be
  // destroyed.
  live_ = nullptr;
  // Goes before Stop, since the client's callbacks post to the queue and use the other members.
  client_.reset();
  delivery_.Stop();
}

std::unique_ptr<cloudClient_t> cloudClient_t::Create(const config::MqttCloudConfig_t& config,
                                                     EventHandler_i& handler, Options_t options) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<cloudClient_t>(new cloudClient_t(config, handler, options));
}

std::unique_ptr<cloudClient_t> cloudClient_t::Connect(const config::MqttCloudConfig_t& config,
                                                      EventHandler_i& handler, Options_t options) {
  auto self = Create(config, handler, options);
  self->Connect();
  return self;
}

void cloudClient_t::Connect() {
  if (config_.BusCoupler_DoMock_CoreApi) {
    Log("WARNING BusCoupler_DoMock_CoreApi is on: coupler ids are checked here, not by core");
  }
  core::mqtt_client::ClientOptions o{
      .address = config_.BusCoupler_BrokerURL,
      .clientId = config_.BusCoupler_MQTTClientId,
      .username = config_.BusCoupler_MQTTUser,
      .password = config_.BusCoupler_MQTTPassword,
      .keepAlive = std::chrono::seconds(30),
      .pingTimeout = kPingTimeout,
      .connectTimeout = std::chrono::seconds(30),
      .minReconnect = std::chrono::seconds(1),
      .maxReconnect = std::chrono::seconds(10),
      .unmatched = [](const Delivery& d) { Log("ToDo onMqttMessage", d.topic); },
  };
  for (;;) {
    Log("try connect to " + o.address + " as " + o.clientId);
    // The callback gets the client as an argument and does not depend on client_, which is
    // assigned only after Connect has returned.
    auto client = core::mqtt_client::Client::Connect(
        o, [this](core::mqtt_client::Client& c) { onConnect_CloudMqtt(c); },
        [](core::mqtt_client::Client&, const std::string& cause) { Log("onConnectionLost", cause); });
    if (client) {
      client_ = std::move(client.value());
      std::unique_lock lock(subscribedMu_);
      // subscribedOnce_ is never reset, so a callback that finished before this wait is not
      // missed. Running out of time is only logged; Connect still returns with the client in
      // place.
      if (!subscribedChanged_.wait_for(lock, o.connectTimeout, [&] { return subscribedOnce_; })) {
        Log("subscriptions not made within", o.connectTimeout.count(), "s");
      }
      return;
    }
    Log("Could not connect to MQTT:", client.message());
    std::this_thread::sleep_for(options_.connectRetryDelay);
  }
}

void cloudClient_t::onConnect_CloudMqtt(core::mqtt_client::Client& client) {
  Log("onConnect_CloudMqtt");
  // Before any message is handed on: the engine's answers to them publish.
  live_ = &client;
  // Queued ahead of the new subscriptions' messages, so the engine sees the
  // reconnection before the retained state that follows it.
  delivery_.Post([this] { handler_.OnCloudMqttConnected(); });
  for (const subscription_t& s : subscriptions_) {
    auto handle = s.handle;
    core::mqtt_client::MessageHandler h;
    if (s.serial) {
      h = [this, handle](core::mqtt_client::Client&, const Delivery& d) {
        // d is captured by copy because the item runs later, when the callback's reference may no
        // longer be valid.
        delivery_.Post([this, handle, d] { (this->*handle)(d); });
      };
    } else {
      h = [this, handle](core::mqtt_client::Client&, const Delivery& d) { (this->*handle)(d); };
    }
    // The engine's filters share one lane, so its events keep the arrival order across them.
    const std::string group = s.serial ? kEngineGroup : std::string();
    // One failed filter is logged and the loop goes on, so the others are still subscribed.
    if (auto st = client.Subscribe(s.filter, 0, std::move(h), group); !st) {
      Log("subscribe", s.filter, "failed:", st.message());
    }
  }
  std::lock_guard lock(subscribedMu_);
  // Set even when some subscriptions failed; it means that the attempts are over, which is what
  // Connect waits for.
  subscribedOnce_ = true;
  subscribedChanged_.notify_all();
}

// Blocks the caller until core answers or answerTimeout runs out. Each call has its own request id
// and therefore its own answer topic, so checks may run side by side, even for the same coupler.
core::Result<bool> cloudClient_t::AskCoreIfBusCouplerIdIsAllowed(const std::string& couplerId) {
  if (!IsTopicLevel(couplerId)) {
    // It would change the request's topic levels.
    Log("check refused: coupler id is no topic level");
    return false;
  }
  // The counter starts at 0 and is shared with the press-mode requests: after two checks with ids
  // 1 and 2, a press-mode request takes 3.
  const std::uint64_t id = ++reqId_;
  const std::string& clientId = config_.BusCoupler_MQTTClientId;
  const std::string request = VerifyTopic(clientId, id, couplerId, Direction::Request);
  const std::string answerTopic = VerifyTopic(clientId, id, couplerId, Direction::Answer);
  // Must come before the publish, or a quick answer would find nobody waiting. Its destructor
  // removes the entry on both the answer and the timeout path.
  waitingCheck_t check(responseHandlers_, answerTopic);
  Publish(request, 0, false, "{}");

  // The mock publishes its own answer through the broker, so it returns by the same subscription
  // and hand-over as a real one. An id of 36 characters is allowed and also gets a location
  // message; another length is refused. An empty id gets no mock answer.
  if (config_.BusCoupler_DoMock_CoreApi && !couplerId.empty()) {
    const bool valid = couplerId.size() == 36;
    Log("BusCoupler_DoMock_CoreApi isValid", valid ? "true" : "false");
    Publish(answerTopic, 0, false, valid ? "true" : "false");
    if (valid) {
      Log("BusCoupler_DoMock_CoreApi location");
      Publish("gateways/" + couplerId + "/location", 0, false, R"({"id":2})");
    }
  }

  auto answer = check.HandOver().WaitFor(options_.answerTimeout);
  // A request that could not be published ends here too, as Publish has only logged the failure.
  if (!answer) {
    Log("timeout", request);
    return core::Error{"timeout"};
  }
  return AnswerAllows(*answer);
}

// Success means that the request was handed to the client, not that core accepted it.
core::Status cloudClient_t::RequestPressMode(const std::string& couplerId, const std::string& toolMac, bool activate) {
  return Publish(PressModeRequestTopic(config_.BusCoupler_MQTTClientId, ++reqId_, toolMac), 0, false,
          PressModeRequestPayload(activate, couplerId));
}

core::Status cloudClient_t::Publish(const std::string& topic, int qos, bool retained, const std::string& payload) {
  // Loaded once, so the null test and the call use the same pointer.
  auto* client = live_.load();
  auto st = client ? client->Publish(topic, payload, qos, retained) : core::Status(core::Error{"not connected"});
  if (!st) Log("publish", topic, "failed:", st.message());
  return st;
}

std::size_t cloudClient_t::WaitingChecks() const { return responseHandlers_.Size(); }

void cloudClient_t::onToolData(const Delivery& d) { handler_.OnToolDataEvent(d.topic, d.payload); }
// The only event that passes on the retained flag, which tells stored readings from live ones.
void cloudClient_t::onSensorData(const Delivery& d) { handler_.OnSensorDataEvent(d.topic, d.payload, d.retained); }
void cloudClient_t::onGatewayLocation(const Delivery& d) { handler_.OnGatewayLocationEvent(d.topic, d.payload); }
void cloudClient_t::onGatewayHello(const Delivery& d) { handler_.OnGatewayHello(d.topic, d.payload); }
void cloudClient_t::onPressModeStatus(const Delivery& d) { handler_.OnPressModeStatusEvent(d.topic, d.payload); }
void cloudClient_t::onPressModeTool(const Delivery& d) { handler_.OnPressModeToolEvent(d.topic, d.payload); }
void cloudClient_t::onResponse(const Delivery& d) { Log("log!!", d.topic, d.payload); }

void cloudClient_t::onCheckBusCouplerIdResponse(const Delivery& d) {
  // Deliver fails when no check waits under this exact topic, for instance because the answer came
  // after the timeout had removed the entry.
  if (!responseHandlers_.Deliver(d.topic, d.payload)) {
    Log("oops onCheckBusCouplerIdResponse no handler found", responseHandlers_.Size(), d.topic);
  }
}

}  // namespace vellit::mqttCloud
