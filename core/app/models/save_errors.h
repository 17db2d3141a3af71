#pragma once
// Reporting failed saves of users and sessions. Any thread.

#include <string>
#include <string_view>
#include <vector>

namespace core::models {

// True for no errors; else logs "Could not save <model> due to following
// errors:" and each error at ERROR, and answers false.
bool HandleDbErrors(std::string_view model, const std::vector<std::string>& errors);

}  // namespace core::models
