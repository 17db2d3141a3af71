/*
 * Plays a gateway's services over MQTT. The subscription hands each delivery to received, which
 * parses and records it, picks a script and posts a task; there answer publishes the progress
 * messages and the reply. mu_ guards the rules, the requests and the stop flag, and changed_ wakes
 * both WaitForRequests and the pauses of running answers. A script is chosen when its request
 * arrives, so On must come before the request.
 */
#include "core/tests/support/simulator/gateway_services.h"

#include <array>
#include <atomic>
#include <string_view>

#include <unistd.h>

#include "core/lib/mqtt_api/api_topic.h"

namespace core::simulator {
namespace {

constexpr std::array<std::string_view, 4> kServices{"kyv", "ble", "firmware", "fieldbus"};

bool isService(std::string_view s) {
  for (auto known : kServices) {
    if (s == known) return true;
  }
  return false;
}

// <client>/<id>/req/[<gateway>/]<service>/<resource...>/<action>
std::optional<ServiceRequest> parse(const mqtt_client::Delivery& d) {
  auto parts = mqtt_api::TopicLevels(d.topic);
  // Six levels are the shortest request: no gateway and a resource of one level.
  if (parts.size() < 6 || parts[2] != "req") return std::nullopt;
  ServiceRequest r;
  r.topic = d.topic;
  r.payload = d.payload;
  std::size_t at = 3;
  // A fourth level that is no known service is the gateway: c/7/req/gw/ble/scan/start gives
  // gateway gw, service ble, resource scan and action start.
  if (!isService(parts[at])) r.gateway = parts[at++];
  if (parts.size() < at + 3 || !isService(parts[at])) return std::nullopt;
  r.service = parts[at++];
  r.action = parts.back();
  for (std::size_t i = at; i + 1 < parts.size(); ++i) r.resource += (r.resource.empty() ? "" : "/") + parts[i];
  // A payload that is not a JSON object still counts as a request, with a null body.
  Json envelope = Json::parse(d.payload, nullptr, false);
  r.body = envelope.is_object() && envelope.contains("body") ? envelope["body"] : Json();
  return r;
}

// Together with the pid this keeps client ids apart; a broker cuts off a client when another
// connects under its id.
std::atomic<int> instances{0};

}  // namespace

std::string ServiceRequest::ReplyTopic() const {
  auto parts = mqtt_api::TopicLevels(topic);
  // Only the third level changes, so the topic must have at least three.
  parts[2] = "res";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

Result<std::unique_ptr<GatewayServices>> GatewayServices::Start(const std::string& broker,
                                                                const std::string& requester) {
  return Start(broker, requester, Account{});
}

Result<std::unique_ptr<GatewayServices>> GatewayServices::Start(const std::string& broker, const std::string& requester,
                                                                const Account& account) {
  std::unique_ptr<GatewayServices> services(new GatewayServices());
  mqtt_client::ClientOptions options{
      .address = broker,
      .clientId = "gateway-services-" + std::to_string(::getpid()) + "-" + std::to_string(instances++),
      .username = account.gateway,
      .password = account.password,
  };
  auto client = mqtt_client::Client::Connect(std::move(options), {}, {});
  if (!client) return Error{client.message()};
  services->client_ = std::move(*client);
  // Returning the unique_ptr moves ownership, not the object, so the handler's pointer stays good.
  auto* self = services.get();
  // With an account gw the filter ends in /req/gw/#, without one in /req/#.
  const std::string relayed = account.gateway.empty() ? "" : account.gateway + "/";
  Status st = services->client_->Subscribe(requester + "/+/req/" + relayed + "#", 0,
                                           [self](mqtt_client::Client&, const mqtt_client::Delivery& d) {
                                             self->received(d);
                                           });
  if (!st) return Error{st.message()};
  return services;
}

GatewayServices::~GatewayServices() {
  {
    std::lock_guard lock(mu_);
    // Ends every pause at once, so that destruction does not sit out scripted delays.
    stopping_ = true;
    changed_.notify_all();
  }
  // client_, the last member, goes first: it stops its delivery and tasks
  // while everything they touch still lives.
}

void GatewayServices::On(const std::string& service, const std::string& action, Script script,
                         std::optional<std::string> resource, std::optional<std::string> gateway) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{service, action, std::move(resource), std::move(gateway), std::move(script)});
}

// Answers already posted hold their own copy of the script and still go out.
void GatewayServices::Reset() {
  std::lock_guard lock(mu_);
  rules_.clear();
  requests_.clear();
}

std::vector<ServiceRequest> GatewayServices::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool GatewayServices::WaitForRequests(std::size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void GatewayServices::received(const mqtt_client::Delivery& d) {
  auto request = parse(d);
  if (!request) return;
  Script script;
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer is posted, so a test that has the reply also finds the request.
    requests_.push_back(*request);
    // Newest rule first, so a later On overrides an earlier one. A rule without resource or
    // gateway fits any, and with no match the default script answers.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (it->service != request->service || it->action != request->action) continue;
      if (it->resource && *it->resource != request->resource) continue;
      if (it->gateway && *it->gateway != request->gateway) continue;
      script = it->script;
      break;
    }
    changed_.notify_all();
  }
  // Answers take their time on the pool, so one slow answer holds up no other.
  // Keyed by request, so that slow answers never wait for each other.
  const std::string key = request->topic;
  // The key is a copy, because the request itself moves into the task.
  client_->Tasks().Post(key, [this, request = std::move(*request), script = std::move(script)] {
    answer(request, script);
  });
}

bool GatewayServices::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // True when the full time passed, false when the object is stopping.
  return !changed_.wait_for(lock, d, [this] { return stopping_; });
}

void GatewayServices::answer(const ServiceRequest& request, const Script& script) {
  const std::string reply = request.ReplyTopic();
  // The gap comes before each message, the first too: two messages with a 50 ms gap and a 100 ms
  // delay go out at about 50 and 100 ms, the reply at 200.
  for (const auto& progress : script.progress) {
    if (!pause(script.progressGap)) return;
    (void)client_->Publish(reply + "/progress", progress, 0, false);
  }
  // A silent script still sends its progress, but no reply.
  if (script.silent || !pause(script.delay)) return;
  Json envelope = Json::object();
  envelope["status"] = script.status;
  envelope["body"] = script.body;
  (void)client_->Publish(reply, script.rawReply ? *script.rawReply : envelope.dump(), 0, false);
}

GatewayServices* ProgramGatewayServices(const std::string& broker, const std::string& requester) {
  // Made once per program with the first call's arguments; later arguments are ignored, and a
  // failed start stays null. Released from its owner, so its destructor does not run at exit.
  static GatewayServices* made = [&]() -> GatewayServices* {
    auto started = GatewayServices::Start(broker, requester);
    return started ? started->release() : nullptr;
  }();
  return made;
}

}  // namespace core::simulator
