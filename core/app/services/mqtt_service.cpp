#include "core/app/services/mqtt_service.h"

#include <algorithm>
#include <exception>
#include <new>

#include "core/app/services/request_budget.h"
#include "core/app/models/statement_refusal.h"
#include "core/app/helpers/json_helpers/json_shape.h"
#include "core/app/services/stack_text.h"
#include "core/config/config.h"
#include "core/lib/log/log.h"
#include "core/lib/log/rate_limit.h"
#include "shared/mqtt_client/fiber.h"
#include "shared/mqtt_client/log_line.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::services {

bool MQTTPublisher::Publish(MQTTService& service, const ApiTopic& topic, const Publishable& payload) const {
  auto text = topic.String();
  auto json = payload.ToJson();
  if (!json) {
    log::Error("Error creating response JSON: {}", json.message());
    return false;
  }
  if (auto st = service.Client().Publish(text, *json, 0, false); !st) {
    log::Error("Error publishing payload: {}", st.message());
    return false;
  }
  return true;
}

MQTTService::MQTTService(mqtt_client::Client& client, std::shared_ptr<const ResponseStrategy> publisher)
    : client_(client), publisher_(std::move(publisher)) {}

mqtt_client::Client& MQTTService::Client() { return client_; }

void MQTTService::BeforeAction(ActionHook hook, std::initializer_list<ActionIdentifier> actions) {
  const std::size_t position = hooks_.size();
  hooks_.push_back(std::move(hook));
  if (actions.size() == 0) {
    mapping_[kEveryAction].push_back(position);
    return;
  }
  for (const auto& a : actions) mapping_[a].push_back(position);
}

void MQTTService::Subscribe(const std::string& filter, const Action& action) {
  // Taken on the network thread, before any queue: a request's payload
  // counts against the process's budget and the asker's pace from the
  // moment it arrives, and one beyond either (or over the size limit) is
  // answered there at once and freed, so the bytes waiting in `core` never
  // exceed the budget. Requests then take turns by client id, so one
  // client's flood waits behind itself.
  auto handler = [self = shared_from_this(), action](mqtt_client::Client& c, mqtt_client::Delivery&& d) {
    try {
      self->takeIn(c, std::move(d), action);
    } catch (...) {
      // A failed allocation refuses this request, never the network thread.
      self->refuseUntaken(d.topic);
    }
  };
  if (auto st = client_.SubscribeDirect(filter, 0, std::move(handler)); !st) {
    log::Error("Could not subscribe to '{}': {}", filter, st.message());
  }
}

void MQTTService::takeIn(mqtt_client::Client& c, mqtt_client::Delivery&& d, const Action& action) {
  const std::string client = d.topic.substr(0, d.topic.find('/'));
  if (const std::size_t limit = config::Env.App.GetMaxRequestBytes(); d.payload.size() > limit) {
    if (RequestBytes().MayAnswer(client)) refuseOversized(d, limit);
    return;
  }
  const std::size_t bytes = d.topic.size() + d.payload.size();
  switch (RequestBytes().Take(client, bytes)) {
    case RequestBudget::Verdict::kTaken:
      break;
    case RequestBudget::Verdict::kBusy:
      return refuseBusy(d.topic);
    case RequestBudget::Verdict::kDropped:
      return noteRefusal();
  }
  // Given back when the task is done or dropped unrun.
  auto held = std::shared_ptr<void>(nullptr, [client, bytes](void*) { RequestBytes().Give(client, bytes); });
  std::string topic = d.topic;
  auto self = shared_from_this();
  bool posted = false;
  try {
    posted = c.Tasks().Post(client, [self, action, d = std::move(d), held]() mutable { self->Respond(d, action); });
  } catch (const std::bad_alloc&) {
    // The task could not be made: refused below, its bytes given back.
  }
  if (!posted) {
    held.reset();
    if (!RequestBytes().MayAnswer(client)) return noteRefusal();
    refuseBusy(topic);
  }
}

void MQTTService::refuseUntaken(const std::string& requestTopic) noexcept {
  try {
    if (!RequestBytes().MayAnswer(requestTopic.substr(0, requestTopic.find('/')))) return noteRefusal();
    refuseBusy(requestTopic);
  } catch (...) {
    refusedWithoutMemory("MQTTService::Subscribe", requestTopic);
  }
}

void MQTTService::refuseUnrun(const std::string& requestTopic) noexcept {
  refusedWithoutMemory("MQTTService::Respond", requestTopic);
  try {
    answerRefusal(requestTopic, "busy", kNoMemoryForRequest);
  } catch (...) {
    // Its answer needed what is missing: it goes unanswered.
  }
}

void MQTTService::refusedWithoutMemory(std::string_view where, std::string_view requestTopic) noexcept {
  mqtt_client::LogLine(mqtt_client::LogLevel::kError, where)
      .Text("Out of memory: refused the request on '")
      .Text(requestTopic)
      .Text("'")
      .Write();
}

void MQTTService::noteRefusal() {
  static log::RateLimit refusals(std::chrono::seconds(10));
  if (auto held = refusals.Allow()) log::Warning("Too many requests waiting: refused {} request(s)", *held);
}

void MQTTService::refuseBusy(const std::string& requestTopic) {
  noteRefusal();
  answerRefusal(requestTopic, "busy", kTooManyRequests);
}

void MQTTService::refuseOversized(const mqtt_client::Delivery& message, std::size_t limit) {
  const Status size = helpers::CheckJsonShape(message.payload, limit);
  answerRefusal(message.topic, "bad_request", "Could not parse request: " + size.message());
}

void MQTTService::answerRefusal(const std::string& requestTopic, const std::string& status,
                                const std::string& errors) {
  auto topic = mqtt_api::Parse(requestTopic);
  if (!topic) return;
  Message reply;
  reply.Status = status;
  reply.Body = Json{{"errors", errors}};
  auto json = reply.ToJson();
  if (!json) return;
  // On the network thread: never waits; with the outbox full it goes unanswered.
  if (auto st = client_.PublishAtOnce(topic->ToResponse(false).String(), *json); !st) {
    static log::RateLimit unanswered(std::chrono::seconds(10));
    if (auto held = unanswered.Allow()) log::Warning("{} refusal(s) unanswered: {}", *held, st.message());
  }
}

void MQTTService::Unsubscribe(const std::string& filter) {
  if (auto st = client_.Unsubscribe({filter}); !st) {
    log::Error("Could not unsubscribe from '{}': {}", filter, st.message());
  }
}

void MQTTService::Respond(mqtt_client::Delivery& message, const Action& action) {
  // A task without a stack of its own may not wait; a failed allocation
  // anywhere in the request refuses it alone.
  if (mqtt_client::TaskPool::Stackless()) return refuseUnrun(message.topic);
  try {
    respond(message, action);
  } catch (...) {
    refuseUnrun(message.topic);
  }
}

void MQTTService::respond(mqtt_client::Delivery& message, const Action& action) {
  mqtt_client::Fiber::Label(message.topic);  // named by a stack overflow's report
  log::Info("Received request on topic '{}'", message.topic);
  auto topic = mqtt_api::Parse(message.topic);
  if (!topic) {
    // Every request filter has six levels or more: never met.
    log::Error("{}", topic.message());
    return;
  }
  Message reply;
  reply.Status = "ok";
  reply.Body = Json::object();
  const models::StatementRefusals refusals;
  try {
    auto request = Message::FromJson(message.payload, config::Env.App.GetMaxRequestBytes());
    // The envelope holds what the action needs: the text goes before it runs.
    std::string().swap(message.payload);
    if (!request) {
      PublishError(*topic, reply, "bad_request", "Could not parse request: " + request.message());
      return;
    }
    if (executeHooks(*topic, action.Name, *request, reply)) action.Run(*topic, *request, reply);
  } catch (const std::bad_alloc&) {
    throw;  // refused, not failed
  } catch (const std::exception& e) {
    publishErrorOnPanic(*topic, reply, e.what());
  } catch (...) {
    publishErrorOnPanic(*topic, reply, "unknown failure");
  }
}

bool MQTTService::executeHooks(const ApiTopic& topic, const ActionIdentifier& action, Message& request,
                               Message& reply) {
  auto listed = [this](const ActionIdentifier& key, std::size_t position) {
    auto it = mapping_.find(key);
    return it != mapping_.end() && std::ranges::find(it->second, position) != it->second.end();
  };
  for (std::size_t i = 0; i < hooks_.size(); ++i) {
    if (!listed(kEveryAction, i) && !listed(action, i)) continue;
    if (!hooks_[i](topic, request, reply)) return false;
  }
  return true;
}

void MQTTService::publishErrorOnPanic(const ApiTopic& topic, Message& reply, const std::string& failure) {
  log::Critical("Recovered from panic: {}", failure);
  log::Error("{}", StackText());
  reply.Status = "server_error";
  if (!reply.Body.is_object()) reply.Body = Json::object();
  // A failure's text is a library's or the database's: it stays in the log.
  reply.Body["errors"] = kRequestFailed;
  PublishResponse(topic, reply);
}

bool MQTTService::Publish(const ApiTopic& topic, const Publishable& payload) {
  return publisher_->Publish(*this, topic, payload);
}

void MQTTService::PublishResponse(const ApiTopic& topic, const Message& reply) {
  if (reply.Status != "ok" && models::StatementRefusals::Noted()) {
    // What the request concluded from rows it never got is unfounded.
    Message busy;
    busy.Status = "busy";
    busy.Body = Json{{"errors", models::kStatementsBusy}};
    return publishResponse(topic, busy);
  }
  publishResponse(topic, reply);
}

void MQTTService::publishResponse(const ApiTopic& topic, const Message& reply) {
  if (!Publish(topic.ToResponse(false), reply)) {
    log::Error("Request with status '{}' finished, but its reply was not sent", reply.Status);
    return;
  }
  log::Info("Finished request with status '{}'", reply.Status);
}

void MQTTService::PublishProgress(const ApiTopic& topic, const Progress& progress) {
  Publish(topic.ToResponse(true), progress);
  log::Info("Published progress");
}

void MQTTService::PublishError(const ApiTopic& topic, Message& reply, const std::string& status,
                               const Json& errors) {
  reply.Status = status;
  if (!errors.is_null()) {
    if (!reply.Body.is_object()) reply.Body = Json::object();
    reply.Body["errors"] = errors;
  }
  PublishResponse(topic, reply);
}

void MQTTService::PublishError(const ApiTopic& topic, Message& reply, const std::string& status,
                               const std::string& what, const Status& cause) {
  log::Error("{}: {}", what, cause.message());
  PublishError(topic, reply, status, Json(what));
}

void MQTTService::PublishServerError(const ApiTopic& topic, Message& reply, const std::string& what,
                                     const Status& cause) {
  PublishError(topic, reply, "server_error", what, cause);
}

void MQTTService::PublishServerError(const ApiTopic& topic, Message& reply, const Json& error) {
  if (error.is_string()) log::Error("{}", error.get<std::string>());
  PublishError(topic, reply, "server_error", error);
}

}  // namespace core::services
