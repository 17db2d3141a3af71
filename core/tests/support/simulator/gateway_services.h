#pragma once
// A stand-in for the services on the gateways ("kyv", "ble", "firmware",
// "fieldbus"): it answers core's requests on the broker the way the
// gateways do, locally (core_services/<id>/req/<service>/...) and through a
// relay gateway (core_services/<id>/req/<gateway>/<service>/...).
//
// Each test scripts the answers it needs: status, body, delay, progress
// messages before the reply, silence. Unscripted requests are answered
// "ok" with an empty body. Every request is recorded as it came.
//
// Test code only. The object owns its broker client and the tasks that
// answer; the destructor cuts scripted delays short and stops both. All
// members may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/mqtt_client/client.h"
#include "shared/result/result.h"

namespace core::simulator {

using Json = nlohmann::ordered_json;

// How the service answers one request.
struct Script {
  std::string status = "ok";
  Json body = Json::object();
  std::optional<std::string> rawReply{};       // sent as the reply payload instead of the envelope
  std::vector<std::string> progress{};         // published on the progress topic before the reply
  std::chrono::milliseconds progressGap{0};    // before each progress message
  std::chrono::milliseconds delay{0};          // before the reply, after the progress
  bool silent = false;                         // no reply at all (progress is still sent)
};

// A request as the service received it.
struct ServiceRequest {
  std::string topic;
  std::string gateway;  // empty: the local gateway
  std::string service;
  std::string resource;  // segments joined by "/"
  std::string action;
  std::string payload;
  Json body;  // the envelope's body; null when the payload held none or was no JSON

  std::string ReplyTopic() const;
};

class GatewayServices {
 public:
  // Connects to `broker` and subscribes the requests that the client
  // `requester` (core's client id) sends; the error when it could not.
  static Result<std::unique_ptr<GatewayServices>> Start(const std::string& broker, const std::string& requester);
  // The same, as one relaying gateway on a broker with accounts: logged in
  // with the gateway's account (its identifier), it takes only the requests
  // relayed through it (<requester>/<id>/req/<gateway>/...).
  struct Account {
    std::string gateway{};
    std::string password{};
  };
  static Result<std::unique_ptr<GatewayServices>> Start(const std::string& broker, const std::string& requester,
                                                        const Account& account);
  ~GatewayServices();
  GatewayServices(const GatewayServices&) = delete;
  GatewayServices& operator=(const GatewayServices&) = delete;

  // Answers requests to `service` with `action` (and, when given, exactly
  // `resource` and relayed by `gateway`; "" is the local gateway) with
  // `script`. A later rule wins over an earlier one.
  void On(const std::string& service, const std::string& action, Script script,
          std::optional<std::string> resource = std::nullopt, std::optional<std::string> gateway = std::nullopt);
  // Forgets every rule and every recorded request.
  void Reset();

  std::vector<ServiceRequest> Requests();
  // Waits until `n` requests came in; false after the limit.
  bool WaitForRequests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  struct Rule {
    std::string service;
    std::string action;
    std::optional<std::string> resource;
    std::optional<std::string> gateway;
    Script script;
  };

  GatewayServices() = default;
  void received(const mqtt_client::Delivery& d);
  void answer(const ServiceRequest& request, const Script& script);
  // Sleeps for `d` unless the object is going; false when it is.
  bool pause(std::chrono::milliseconds d);

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Rule> rules_;               // guarded by mu_
  std::vector<ServiceRequest> requests_;  // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_
  std::unique_ptr<mqtt_client::Client> client_;
};

// One stand-in for the whole test program, made by the first call (later
// calls get it whatever they pass) and never destroyed; null when it could
// not start.
GatewayServices* ProgramGatewayServices(const std::string& broker, const std::string& requester);

}  // namespace core::simulator
