#pragma once
// The installation's statistics dashboard (host and container metrics, the
// packet heartbeat), kept as the data file stats_dashboard.json and compiled
// into the program. Any thread.

#include <nlohmann/json.hpp>

#include "shared/result/result.h"

namespace core::grafana {

// The dashboard object as stored in the data file; an error only when the
// compiled-in text does not parse.
Result<nlohmann::json> StatsDashboardObject();

}  // namespace core::grafana
