#pragma once
// Small JSON files read and written whole: the operating-mode file and its
// kin. Plain functions without state; any thread (of two writers of one file
// the later rename wins). They log nothing and return their errors.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shared/result/result.h"

namespace core::json_helpers {

// Writes `value` as compact JSON with permissions 0644. The text goes to a
// temporary file in the same folder that is then renamed over `file`, so
// readers see the old content or the new, never a part.
Status WriteJSONFile(const std::filesystem::path& file, const nlohmann::ordered_json& value);

// The same with permissions 0600, for files that hold keys or passwords.
Status WriteSecretJSONFile(const std::filesystem::path& file, const nlohmann::ordered_json& value);

// Any text, written the same way with the given permissions (flushed to
// disk before the rename).
Status WriteWholeFile(const std::filesystem::path& file, std::string_view text, unsigned permissions);

// The whole file decoded as JSON, members in file order.
Result<nlohmann::ordered_json> ReadJSONFile(const std::filesystem::path& file);

}  // namespace core::json_helpers
