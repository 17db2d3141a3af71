#pragma once
// stats_dashboard.json as text, written into the build by CMake.

namespace core::grafana {

extern const char* const kStatsDashboardText;

}  // namespace core::grafana
