#pragma once
// One message catalogue file, "config/i18n/<locale>[.<anything>].yml": nested
// YAML keys joined with "." into message identifiers, each with its text.

#include <filesystem>
#include <map>
#include <string>

#include "shared/result/result.h"

namespace core::i18n {

// Message identifier to text.
using Messages = std::map<std::string, std::string>;

// The messages of the file. A key without a value has no text; a list, or a
// document that is not a mapping, makes the file malformed. An empty file
// holds no messages.
Result<Messages> LoadCatalogue(const std::filesystem::path& file);

// The locale a file is for: its name up to the first "." ("de" of
// "de.mails.yml").
std::string LocaleOf(const std::filesystem::path& file);

}  // namespace core::i18n
