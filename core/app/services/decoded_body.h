#pragma once
// Decoding a request body into its parameter type, for actions that
// validate the record it fills rather than the body itself.

#include <optional>

#include "core/app/services/mqtt_service.h"
#include "core/app/services/parameters/parameters.h"

namespace core::services {

namespace detail {

// Answers "bad_request": a value its field cannot hold with that field's
// validation error, in the request's language ({"factoryID": "must be a
// whole number from 0 to ..."}), any other problem with its text.
void RefuseBody(MQTTService& service, const ApiTopic& topic, const Message& request, Message& reply,
                const parameters::DecodeProblem& problem);

}  // namespace detail

// The decoded body; none after replying "bad_request" (RefuseBody).
template <typename P>
std::optional<P> DecodedBody(MQTTService& service, const ApiTopic& topic, const Message& request, Message& reply) {
  P out{};
  if (auto problem = parameters::DecodeInto(request.Body, out)) {
    detail::RefuseBody(service, topic, request, reply, *problem);
    return std::nullopt;
  }
  return out;
}

// The same, moving the body's texts into the result, for an action that
// reads nothing of the body after (an upload): its Base64 is held once.
template <typename P>
std::optional<P> TakenBody(MQTTService& service, const ApiTopic& topic, Message& request, Message& reply) {
  P out{};
  if (auto problem = parameters::TakeInto(request.Body, out)) {
    detail::RefuseBody(service, topic, request, reply, *problem);
    return std::nullopt;
  }
  return out;
}

}  // namespace core::services
