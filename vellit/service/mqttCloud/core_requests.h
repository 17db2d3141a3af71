#pragma once
// Topics and payloads of vellit's requests to core's request/reply API.
// Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace vellit::mqttCloud {

// "req" for a request, "res" for its answer.
enum class Direction { Request, Answer };

// "<clientId>/<id in lower-case hex>/req/core/fieldbus_couplers/<coupler>/verify"
std::string VerifyTopic(const std::string& clientId, std::uint64_t requestId, const std::string& couplerId,
                        Direction direction);
// "<clientId>/<id>/req/core/tools/<tool>/set_press_mode"
std::string PressModeRequestTopic(const std::string& clientId, std::uint64_t requestId, const std::string& toolMac);
// {"body": {"activate": <bool>, "gateway": "<coupler>"}}, the id JSON-escaped.
std::string PressModeRequestPayload(bool activate, const std::string& couplerId);

// The check's answer allows only when it is the JSON value true.
bool AnswerAllows(std::string_view payload);
// An identifier usable as one topic level: no "/", "+", "#" or NUL.
bool IsTopicLevel(std::string_view id);

}  // namespace vellit::mqttCloud
