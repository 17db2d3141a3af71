/*
 * Turns a decode problem into the refusal that DecodedBody and TakenBody send before they return
 * nothing.
 */
#include "core/app/services/decoded_body.h"

#include "core/app/services/core_service.h"

namespace core::services::detail {

void RefuseBody(MQTTService& service, const ApiTopic& topic, const Message& request, Message& reply,
                const parameters::DecodeProblem& problem) {
  // The field's error is dereferenced below, so a problem without one has to leave here.
  if (!problem.invalid) return service.PublishError(topic, reply, "bad_request", Json(problem.Text()));
  const i18n::ValidationErrors errors{{problem.path, *problem.invalid}};
  service.PublishError(topic, reply, "bad_request", coreService::translatedErrors(request, errors));
}

}  // namespace core::services::detail
