/*
 * Turns a Message into its JSON envelope and back. Encoding dumps the small members first and then
 * appends the body's text. Decoding checks size and depth, parses, and then takes over the members
 * one at a time, stopping at the first of a wrong type. FromJson is Decode plus a search of the
 * body for NUL characters, and gives either a whole message or an error.
 */
#include "core/lib/mqtt_api/message.h"

#include "core/app/helpers/json_helpers/json_shape.h"
#include "core/lib/mqtt_api/moving_parse.h"
#include "core/lib/mqtt_api/nul_text.h"

namespace core::mqtt_api {
namespace {

Error wrongType(const char* key, const Json& value, const char* wanted) {
  return Error{std::string("'") + key + "' is " + value.type_name() + ", not " + wanted};
}

}  // namespace

Result<std::string> Message::ToJson() const { return ToJson(Body); }

Result<std::string> Message::ToJson(const Json& body) const {
  Json head = Json::object();
  if (!Status.empty()) head["status"] = Status;
  if (UserID != 0) head["userID"] = UserID;
  if (!Gateways.empty()) head["gateways"] = Gateways;
  try {
    // Texts that came in as bad UTF-8 go out replaced, never as no reply.
    std::string text = head.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The body is written in place, not copied into the envelope first: it
    // may hold a picture.
    text.pop_back();
    // Only the closing brace was removed: {"status":"ok"} is now {"status":"ok" and needs a comma,
    // while an empty head is just { and must not get one.
    text += head.empty() ? "\"body\":" : ",\"body\":";
    text += body.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '}';
    return text;
  } catch (const Json::exception& e) {
    return Error{e.what()};
  }
}

Message::Decoded Message::Decode(std::string_view payload, std::size_t maxBytes) {
  Decoded d;
  Message& m = d.message;
  // Set first, so that an absent or null body reads as an empty object and not as null.
  m.Body = Json::object();
  if (auto shape = helpers::CheckJsonShape(payload, maxBytes); !shape) return {m, Error{shape.message()}};
  MovingParsed parsed = MovingParse(payload);
  // Our words only: the parser's text quotes what it read, which may be any bytes.
  if (!parsed.ok) {
    if (!parsed.failedAt) return {m, Error{"not valid JSON"}};
    return {m, Error{"not valid JSON (at byte " + std::to_string(*parsed.failedAt) + ")"}};
  }
  Json& j = parsed.value;
  if (!j.is_object()) return {m, Error{std::string("the envelope is ") + j.type_name() + ", not an object"}};
  for (auto& [key, value] : j.items()) {
    // A null member counts as absent and leaves the field's default, whatever type the key
    // requires.
    if (value.is_null()) continue;
    if (key == "status") {
      if (!value.is_string()) return {m, wrongType("status", value, "a string")};
      m.Status = value.get<std::string>();
    } else if (key == "userID") {
      // The parser marks integers without a minus sign as unsigned, so -1 and 1.5 both fail here.
      if (!value.is_number_unsigned()) return {m, wrongType("userID", value, "an unsigned integer")};
      m.UserID = value.get<uint64_t>();
    } else if (key == "gateways") {
      if (!value.is_object()) return {m, wrongType("gateways", value, "an object")};
      for (const auto& [gateway, count] : value.items()) {
        if (!count.is_number_integer()) return {m, wrongType("gateways", count, "a count")};
        // Entries before a bad count stay in the message that Decode returns with the error.
        m.Gateways[gateway] = count.get<int64_t>();
      }
    } else if (key == "body") {
      if (!value.is_object()) return {m, wrongType("body", value, "an object")};
      // Moved, since a body may be large and the parsed tree is dropped on return.
      m.Body = std::move(value);
    }
  }
  return d;
}

Result<Message> Message::FromJson(std::string_view payload, std::size_t maxBytes) {
  auto d = Decode(payload, maxBytes);
  // error converts to true on success, so the negation means that decoding failed.
  if (!d.error) return Error{d.error.message()};
  // Decode alone does not make this check; its callers can get texts that hold NUL.
  if (auto path = NulTextPath(d.message.Body)) return Error{"'" + *path + "' holds a NUL character"};
  return std::move(d.message);
}

}  // namespace core::mqtt_api
