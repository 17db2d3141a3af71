#pragma once
// The JSON envelope of every request and reply on the API:
//   {"status": .., "userID": .., "gateways": {..}, "body": {..}}
// in that key order. `status` is left out when empty, `userID` when 0,
// `gateways` when empty; `body` is always written (null when absent).
// Errors go in body.errors. Meta carries what hooks found for the action
// and is never sent or read.
//
// A Message is a value owned by one request's task; no internal locking.

#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/lib/mqtt_api/publishable.h"

namespace core::mqtt_api {

using Json = nlohmann::ordered_json;

// The default size limit of a request envelope.
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;

struct Message : Publishable {
  std::string Status;
  uint64_t UserID = 0;
  std::map<std::string, int64_t> Gateways;  // relay gateway -> outgoing requests through it
  Json Body;                                // object; null when absent
  std::map<std::string, std::any> Meta;

  Result<std::string> ToJson() const override;
  // This envelope around `body` in place of Body: a caller's body goes out
  // without being copied into a Message first.
  Result<std::string> ToJson(const Json& body) const;

  // Unknown keys are ignored; an absent or null body reads as {}. Fails for
  // anything but a JSON object with members of the right types, and for a
  // body with a text that holds a NUL character ("'name' holds a NUL
  // character": no text is ever passed on cut short at it).
  // Refuses, before parsing, a payload over `maxBytes` or nested too deep;
  // error texts are valid UTF-8 whatever the payload held.
  static Result<Message> FromJson(std::string_view payload, std::size_t maxBytes = kMaxRequestBytes);

  // The same, giving what was decoded up to the failure (the members in
  // the payload's order) beside its error.
  struct Decoded;
  static Decoded Decode(std::string_view payload, std::size_t maxBytes = kMaxRequestBytes);
};

struct Message::Decoded {
  Message message;
  ::core::Status error;
};

}  // namespace core::mqtt_api
