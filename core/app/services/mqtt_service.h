#pragma once
// The base of every API service: subscribes the request topics of its
// actions, runs each request in a task of its own (decode the envelope, run
// the before-action hooks, run the action), and offers the reply operations.
// A failure thrown inside a request is answered "server_error", a failed
// allocation "busy"; the process and the other requests go on. Error replies say what failed in our own
// words; the detail of the database, a file or a library goes to the log.
//
// Ownership: a service is made with std::make_shared (Subscribe keeps it
// alive through the client's handlers) and holds its client by reference;
// the client must outlive it, which the client guarantees by stopping its
// tasks before it goes.
// Threads: the constructor and BeforeAction run while the service is built,
// before Register; afterwards the hooks are read-only and every other
// operation may run in any request task at once. Requests are taken in on
// the client's network thread (against the byte budget, or refused there
// at once) and run in its bounded task pool, so a slow request never
// delays another.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/services/mqtt_service_methods.h"
#include "core/lib/mqtt_api/api_topic.h"
#include "core/lib/mqtt_api/message.h"
#include "core/lib/mqtt_api/progress.h"

namespace core::services {

// The answer to a request refused for the pace or the room of its client
// id, or of all.
inline constexpr const char* kTooManyRequests = "Too many requests waiting, try again";
// The answer to a request refused for want of memory.
inline constexpr const char* kNoMemoryForRequest = "Not enough memory for the request now, try again";

using mqtt_api::ApiTopic;
using mqtt_api::Json;
using mqtt_api::Message;
using mqtt_api::Progress;
using mqtt_api::Publishable;

// Names one action of a service; stable and distinct within the service.
using ActionIdentifier = std::string;
// "*": a hook for every action.
inline constexpr const char* kEveryAction = "*";
// The "server_error" text of a failure thrown inside a request.
inline constexpr const char* kRequestFailed = "Could not handle the request";

// Receives the parsed topic, the request and the prepared reply; publishes
// the reply itself.
using ActionFunc = std::function<void(const ApiTopic& topic, Message& request, Message& reply)>;
struct Action {
  ActionIdentifier Name;
  ActionFunc Run;
};
// Same arguments; false stops the request, after the hook has replied.
using ActionHook = std::function<bool(const ApiTopic& topic, Message& request, Message& reply)>;
// Action (or "*") -> positions in the hook list.
using HookMapping = std::map<ActionIdentifier, std::vector<std::size_t>>;

class MQTTService;

// How replies leave a service.
class ResponseStrategy {
 public:
  virtual ~ResponseStrategy() = default;
  // False when the payload could not be handed to the broker (logged).
  virtual bool Publish(MQTTService& service, const ApiTopic& topic, const Publishable& payload) const = 0;
};

// Publishes on the service's client with QoS 0, not retained, and waits;
// failures are logged, never retried.
class MQTTPublisher final : public ResponseStrategy {
 public:
  bool Publish(MQTTService& service, const ApiTopic& topic, const Publishable& payload) const override;
};

class MQTTService : public MQTTServiceMethods, public std::enable_shared_from_this<MQTTService> {
 public:
  explicit MQTTService(mqtt_client::Client& client,
                       std::shared_ptr<const ResponseStrategy> publisher = std::make_shared<MQTTPublisher>());

  mqtt_client::Client& Client() override;

  // Runs `hook` before the listed actions, or before every action when none
  // is listed. Hooks run in registration order; the same hook twice runs twice.
  void BeforeAction(ActionHook hook, std::initializer_list<ActionIdentifier> actions = {});

  // Each message on `filter` becomes one request for `action`. Replaces any
  // earlier handler of the filter in the client. A failure is logged at ERROR.
  void Subscribe(const std::string& filter, const Action& action);
  void Unsubscribe(const std::string& filter);

  // Handles one received request (in the caller's thread); its payload is
  // freed once decoded. A failed allocation, or a task without a stack of
  // its own (see TaskPool::Stackless), refuses the request "busy", logged.
  void Respond(mqtt_client::Delivery& message, const Action& action);

  // `topic` is always the request's topic. PublishResponse logs "Finished
  // request with status '<status>'" only once the reply went out. A reply
  // other than "ok" of a request one of whose statements was refused goes
  // out as "busy" (models::StatementRefusals).
  bool Publish(const ApiTopic& topic, const Publishable& payload);
  void PublishResponse(const ApiTopic& topic, const Message& reply);
  void PublishProgress(const ApiTopic& topic, const Progress& progress);
  // Sets the status and, unless `errors` is null, body.errors; then replies.
  void PublishError(const ApiTopic& topic, Message& reply, const std::string& status, const Json& errors = nullptr);
  // `status` with only `what` as body.errors; `cause` (database, file or
  // library detail) goes to the log at ERROR as "<what>: <cause>".
  void PublishError(const ApiTopic& topic, Message& reply, const std::string& status, const std::string& what,
                    const Status& cause);
  // "server_error" with `error` (logged at ERROR when a text) as body.errors:
  // a text of our own, never one that came from the database, a file or a
  // library (those go as `cause` below).
  virtual void PublishServerError(const ApiTopic& topic, Message& reply, const Json& error = nullptr);
  // PublishError "server_error" with `what`, `cause` logged.
  void PublishServerError(const ApiTopic& topic, Message& reply, const std::string& what, const Status& cause);

 private:
  // A request as it arrives, on the network thread: taken against the
  // budget and handed to the task pool, or refused.
  void takeIn(mqtt_client::Client& c, mqtt_client::Delivery&& d, const Action& action);
  // Count a request that could not be taken in (logged now and then);
  // refuseBusy also answers it "busy".
  static void noteRefusal();
  void refuseBusy(const std::string& requestTopic);
  // A request the network thread could not take in for want of memory:
  // refuseBusy within the client id's answers to refusals.
  void refuseUntaken(const std::string& requestTopic) noexcept;
  // A request taken in that could not be run for want of memory (or of a
  // stack): answered "busy" without waiting, as far as memory allows.
  void refuseUnrun(const std::string& requestTopic) noexcept;
  // The error line of either, written without the heap.
  static void refusedWithoutMemory(std::string_view where, std::string_view requestTopic) noexcept;
  // The decoding, the hooks and the action of Respond.
  void respond(mqtt_client::Delivery& message, const Action& action);
  // Answers a request over the size limit "bad_request", naming the limit.
  void refuseOversized(const mqtt_client::Delivery& message, std::size_t limit);
  // A refusal's answer, from the network thread.
  void answerRefusal(const std::string& requestTopic, const std::string& status, const std::string& errors);
  bool executeHooks(const ApiTopic& topic, const ActionIdentifier& action, Message& request, Message& reply);
  void publishErrorOnPanic(const ApiTopic& topic, Message& reply, const std::string& failure);
  // PublishResponse's sending, with its log line.
  void publishResponse(const ApiTopic& topic, const Message& reply);

  mqtt_client::Client& client_;
  std::vector<ActionHook> hooks_;
  HookMapping mapping_;
  const std::shared_ptr<const ResponseStrategy> publisher_;
};

}  // namespace core::services
