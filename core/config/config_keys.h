#pragma once
// The text keys of the configuration: where each lives in "config/config.yml",
// which environment variable replaces it, and which field it fills. Both
// readers walk this one table. Internal to the config package.

#include <span>
#include <string>
#include <string_view>

#include "core/config/config.h"

namespace core::config {

enum class FromEnvironment {
  AsIs,
  LowerCase,
};

struct TextKey {
  std::string_view section;
  std::string_view key;
  std::string_view variable;  // empty: not taken from the environment
  FromEnvironment rule;
  std::string& (*field)(Config&);
};

std::span<const TextKey> TextKeys();

// The one truth value, cloud.stress_test: true only for the word "true", in the file and in the environment.
inline constexpr std::string_view kStressTestSection = "cloud";
inline constexpr std::string_view kStressTestKey = "stress_test";
inline constexpr std::string_view kStressTestVariable = "stress_test";

// The dialect when the configuration comes from the environment.
inline constexpr std::string_view kEnvironmentAdapter = "postgres";

}  // namespace core::config
