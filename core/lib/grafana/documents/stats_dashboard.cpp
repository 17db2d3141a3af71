#include "stats_dashboard.h"

#include <optional>

#include "stats_dashboard_text.h"

namespace core::grafana {

Result<nlohmann::json> StatsDashboardObject() {
  // Parsed once; the text never changes while the program runs.
  static const std::optional<nlohmann::json> parsed = []() -> std::optional<nlohmann::json> {
    auto json = nlohmann::json::parse(kStatsDashboardText, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
  }();
  if (!parsed) return Error{"the statistics dashboard does not parse"};
  return *parsed;
}

}  // namespace core::grafana
