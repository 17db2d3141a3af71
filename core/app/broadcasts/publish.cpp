/*
 * Hands topic payloads to the shared MQTT client at QoS 1 and logs how each attempt ended. The
 * client is looked up at every call, and a missing one becomes a "not connected" error that takes
 * the same path as a failed publication. `publish` waits for the result and carries the retained
 * broadcasts and the clearing forms, while `publishUnawaited` learns it in a callback. JSON
 * messages are turned into text first and dropped when that fails.
 */
#include "core/app/broadcasts/publish.h"

#include <algorithm>
#include <cctype>

#include "core/config/config.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/connect_services.h"

namespace core::broadcasts {
namespace {

// The payload's own bytes (a picture's megabytes are not copied for the call).
std::string_view text(const Payload& payload) { return payload ? std::string_view(*payload) : std::string_view(); }

void logPublished(const std::string& topic, const Status& st) {
  if (!st) {
    log::Error("Error publishing to '{}': {}", topic, st.message());
    return;
  }
  log::Debug("Published Broadcast to '{}'", topic);
}

}  // namespace

void publish(const std::string& topic, const Payload& payload, bool retained) {
  mqtt_client::Client* client = mqtt_api::Client();
  logPublished(topic, client ? client->Publish(topic, text(payload), 1, retained) : Status(Error{"not connected"}));
}

// `after` has to run on each path, because a batch counts on it: in the completion once the client
// has accepted the message, or at the end of this function when it was not handed on.
void publishUnawaited(const std::string& topic, const Payload& payload, bool retained, std::function<void()> after,
                      mqtt_client::PublishClass kind) {
  // The topic is captured by value, since the completion can run after the caller's string is
  // gone.
  auto failed = [topic](const Status& st) { log::Error("Error publishing to '{}': {}", topic, st.message()); };
  mqtt_client::Client* client = mqtt_api::Client();
  Status st = client ? client->PublishUnawaited(topic, text(payload), 1, retained,
                                                [failed, after](const Status& done) {
                                                  if (!done) failed(done);
                                                  if (after) after();
                                                },
                                                kind)
                     : Status(Error{"not connected"});
  // Success here means only that the client accepted the message; the broker's answer arrives in
  // the completion.
  if (st) return;
  failed(st);
  if (after) after();
}

void Broadcast(const std::string& topic, const Payload& payload) { publish(topic, payload, true); }

void BroadcastTaken(const std::string& topic, std::string payload) {
  mqtt_client::Client* client = mqtt_api::Client();
  logPublished(topic,
               client ? client->PublishTaken(topic, std::move(payload), 1, true) : Status(Error{"not connected"}));
}

void BroadcastTimeseries(const std::string& topic, const Payload& payload) {
  publishUnawaited(topic, payload, false, {}, mqtt_client::PublishClass::kStream);
}

void deleteTopic(const std::string& topic) { publish(topic, std::nullopt, true); }

void softDeleteTopic(const std::string& topic) { publish(topic, "{}", true); }

// The mode is read at each call. A retained "{}" stays on the broker as a message, while a
// retained empty payload makes the broker drop the topic's retained message.
void dynamicDeleteTopic(const std::string& topic) {
  if (config::Mode.Cloud()) {
    softDeleteTopic(topic);
  } else {
    deleteTopic(topic);
  }
}

// An empty payload passes because `all_of` is true for an empty range. The cast is needed because
// `isspace` is undefined for negative `char` values, which UTF-8 bytes can be.
bool isSoftDelete(std::string_view payload) {
  return std::all_of(payload.begin(), payload.end(), [](char c) {
    return c == '{' || c == '}' || std::isspace(static_cast<unsigned char>(c));
  });
}

std::optional<std::string> Marshal(const Json& message) {
  try {
    return message.dump();
  } catch (const Json::exception& e) {
    log::Error("Error marshalling payload, {}", e.what());
    return std::nullopt;
  }
}

void BroadcastJson(const std::string& topic, const Json& message) {
  // A failed text must stop here: passed on, the absent payload would clear the retained topic.
  if (auto text = Marshal(message)) Broadcast(topic, text);
}

}  // namespace core::broadcasts
