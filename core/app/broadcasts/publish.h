#pragma once
// The one way `core` publishes events and state for the user interface,
// `vellit` and `varrow`: QoS 1 through the shared client (mqtt_api), each
// caller waiting for the broker's acknowledgement in its own thread (the
// time series and broadcaster batches hand theirs on unawaited, see
// publishUnawaited). A failure is logged at ERROR and not retried; the
// caller is not told.
//
// Payloads are JSON texts; none is the empty payload that clears a retained
// topic. Callers decide when their message is the zero of its kind (an
// absent list, a record whose fields are all zero) and pass none then; a
// present but empty list or map is "[]" or "{}".
//
// Any thread, the client's delivery threads included.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/mqtt_client/outbox.h"

namespace core::broadcasts {

using Json = nlohmann::ordered_json;
using Payload = std::optional<std::string>;

void publish(const std::string& topic, const Payload& payload, bool retained);
// The same without waiting: `after` runs once the broker took it, or the
// failure was logged (on the MQTT client's network thread, or in this one when
// the publication could not be handed on); it must only count or notify.
// Time series go as a stream (ahead of the broadcaster passes' bulk).
void publishUnawaited(const std::string& topic, const Payload& payload, bool retained, std::function<void()> after,
                      mqtt_client::PublishClass kind);
// Retained state.
void Broadcast(const std::string& topic, const Payload& payload);
// The same, handing `payload` to the client without a copy (a picture's
// megabytes); it is no empty payload.
void BroadcastTaken(const std::string& topic, std::string payload);
// Time series: not retained, unawaited (a packet's lane must not wait for
// the broker).
void BroadcastTimeseries(const std::string& topic, const Payload& payload);

// The empty payload, retained.
void deleteTopic(const std::string& topic);
// "{}", retained.
void softDeleteTopic(const std::string& topic);
// In cloud mode softDeleteTopic, otherwise deleteTopic.
void dynamicDeleteTopic(const std::string& topic);
// Only braces and white space (or nothing): a deleted topic.
bool isSoftDelete(std::string_view payload);

// The compact JSON text of `message`; none after logging ERROR "Error
// marshalling payload, <error>" (text that is not UTF-8).
std::optional<std::string> Marshal(const Json& message);
// Broadcast of `message` as JSON; nothing is published when writing fails.
void BroadcastJson(const std::string& topic, const Json& message);

}  // namespace core::broadcasts
