#pragma once
// A progress message, published on a request's reply topic plus "/progress":
// an object of values, as a rule {"status": "<word>"} and, for transfers,
// "count" and "percent". A value owned by its publisher.

#include <string>

#include "core/lib/mqtt_api/message.h"

namespace core::mqtt_api {

struct Progress : Publishable {
  Progress() = default;
  explicit Progress(Json values) : Values(std::move(values)) {}

  Json Values = Json::object();

  Result<std::string> ToJson() const override;
};

}  // namespace core::mqtt_api
