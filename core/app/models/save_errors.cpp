/*
 * Turns a list of save errors into a yes or no answer, logging them under one heading.
 */
#include "save_errors.h"

#include <fmt/format.h>

#include "core/lib/log/log.h"

namespace core::models {

bool HandleDbErrors(std::string_view model, const std::vector<std::string>& errors) {
  if (errors.empty()) return true;
  log::LogErrors(fmt::format("Could not save {} due to following errors:", model), errors);
  return false;
}

}  // namespace core::models
