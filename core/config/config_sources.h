#pragma once
// The two alternative sources of the configuration. Internal to the config
// package; Import chooses between them.

#include <filesystem>
#include <string_view>

#include "core/config/config.h"
#include "shared/result/result.h"

namespace core::config {

inline constexpr std::string_view kNoConfigFile = "could not find config file";
inline constexpr std::string_view kBadConfigFile = "could not read config file";

// The first YAML document of `file`; keys the configuration does not know are
// ignored. Fails with kNoConfigFile when the file cannot be opened, and with
// kBadConfigFile (and the reason) when it is empty or does not decode.
Result<Config> read(const std::filesystem::path& file);

// The configuration from the environment variables alone; an unset variable
// gives the empty text or false.
Config readEnvironment();

}  // namespace core::config
