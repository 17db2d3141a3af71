/*
 * Builds the topics and payloads for requests to core and judges what comes back. A request and
 * its answer share client id and request id and differ only in "req" or "res", so the answer's
 * topic can be computed before the request is sent.
 */
#include "vellit/service/mqttCloud/core_requests.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace vellit::mqttCloud {
namespace {

std::string prefix(const std::string& clientId, std::uint64_t requestId, Direction direction = Direction::Request) {
  char hex[17];
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, requestId, 16);
  (void)ec;  // 16 digits always fit
  // to_chars writes no terminator, so the string is cut at end: id 255 gives
  // "vellit/ff/req/core/".
  return clientId + "/" + std::string(hex, end) + (direction == Direction::Request ? "/req/core/" : "/res/core/");
}

}  // namespace

std::string VerifyTopic(const std::string& clientId, std::uint64_t requestId, const std::string& couplerId,
                        Direction direction) {
  return prefix(clientId, requestId, direction) + "fieldbus_couplers/" + couplerId + "/verify";
}

std::string PressModeRequestTopic(const std::string& clientId, std::uint64_t requestId, const std::string& toolMac) {
  return prefix(clientId, requestId) + "tools/" + toolMac + "/set_press_mode";
}

std::string PressModeRequestPayload(bool activate, const std::string& couplerId) {
  // dump adds the quotes and escapes; the replace handler keeps invalid UTF-8 from throwing.
  const std::string gateway = nlohmann::json(couplerId).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::string(R"({"body": {"activate": )") + (activate ? "true" : "false") + R"(, "gateway": )" + gateway + "}}";
}

bool AnswerAllows(std::string_view payload) {
  if (payload.size() > 64) return false;
  // With exceptions off, malformed text yields a discarded value, which is not a boolean and so
  // refuses.
  auto value = nlohmann::json::parse(payload, nullptr, false);
  return value.is_boolean() && value.get<bool>();
}

// The explicit length 4 keeps the NUL in the set. An empty id passes.
bool IsTopicLevel(std::string_view id) { return id.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos; }

}  // namespace vellit::mqttCloud
