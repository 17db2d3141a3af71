/*
 * Loads the process-wide Env and Mode and later reports how that went. Import settles the
 * configuration first and the mode second, because the mode may come from the configuration. It
 * logs nothing itself: problems travel back in ImportNotes, which LogImportNotes turns into log
 * lines once logging works.
 */
#include "core/config/config.h"

#include <charconv>
#include <system_error>

#include "core/config/config_sources.h"
#include "core/config/operation_mode.h"
#include "core/lib/log/log.h"

namespace core::config {

std::size_t PositiveOr(const std::string& text, std::size_t fallback) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text such as "12x" stops the parse before the end, and a sign, a leading space or an overflow
  // fails it, so all of these give the fallback.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return fallback;
  return value;
}

Config Env;
mode Mode;

namespace {

// The mode file wins when usable; an empty configured mode is the plain
// default and so not worth a warning, any other unknown name is.
mode chooseMode(const std::filesystem::path& root, ImportNotes& notes) {
  Result<OperationMode> saved = loadOperationMode(root);
  std::error_code ignored;
  // A missing mode file is normal and goes unmentioned; only one that exists but fails to load is
  // noted.
  if (!saved && std::filesystem::exists(root / kModeFile, ignored)) notes.modeFileProblem = saved.message();
  std::string name = saved ? saved->Mode : Env.App.OperationMode;
  if (std::optional<mode> known = mode::Parse(name)) return *known;
  // A usable mode file that names no mode is still noted, with an empty name.
  if (saved || !name.empty()) notes.unknownMode = name;
  return mode();
}

}  // namespace

ImportNotes Import(const std::filesystem::path& root) {
  ImportNotes notes;
  Result<Config> file = read(root / kConfigFile);
  if (file) {
    Env = std::move(*file);
  } else {
    notes.configProblem = file.message();
    Env = readEnvironment();
  }
  Mode = chooseMode(root, notes);
  return notes;
}

void LogImportNotes(const ImportNotes& notes) {
  if (notes.configProblem == kNoConfigFile) {
    log::Notice("No {}: configuration taken from the environment", kConfigFile);
  } else if (!notes.configProblem.empty()) {
    log::Warning("{} ({}): configuration taken from the environment", notes.configProblem, kConfigFile);
  }
  if (!notes.modeFileProblem.empty()) {
    log::Warning("Ignoring {}: {}", kModeFile, notes.modeFileProblem);
  }
  if (notes.unknownMode) {
    log::Warning("Unknown operation mode \"{}\": running as \"{}\"", *notes.unknownMode, Mode.Name());
  }
}

}  // namespace core::config
