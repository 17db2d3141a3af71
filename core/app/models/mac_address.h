#pragma once
// Device identifiers: MAC addresses as six pairs of hex digits separated by
// colons. Identifiers that reach queries, file names, command arguments or
// time-series selectors are checked with IsMacAddress first. Stateless.

#include <string_view>

namespace core::models {

// The tool identifier of a sensor without tool.
inline constexpr std::string_view kNoTool = "00:00:00:00:00:00";

// Six pairs of hex digits (either case) joined by ":".
bool IsMacAddress(std::string_view text);

}  // namespace core::models
