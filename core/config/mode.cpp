/*
 * Parsing compares the text with a fixed list, so outside text can never yield a mode beyond these
 * three.
 */
#include "core/config/mode.h"

#include <array>

namespace core::config {

std::optional<mode> mode::Parse(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kNames{"standalone", "slim", "cloud"};
  for (std::string_view known : kNames) {
    if (name == known) return mode(known);
  }
  return std::nullopt;
}

}  // namespace core::config
