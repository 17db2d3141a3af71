#pragma once
// The field-bus application of the local gateway ("ethercat" or
// "profinet"): its name is kept in the file "data/app.txt" below core's
// working directory, which the gateway's field-bus service "fieldbus"
// reads when asked to switch; that service also reports its versions.
// Requests go to the local gateway only, time-out 3 s, no progress.
//
// Stateless; any thread. Two switches at once race on the file: the
// settings service that calls SwitchApp serialises them.

#include <filesystem>
#include <string>

#include "core/config/i18n/validation_errors.h"
#include "shared/result/result.h"

namespace core::fieldbus {

inline constexpr const char* kService = "fieldbus";
inline constexpr const char* kAppFile = "data/app.txt";
inline constexpr const char* kDefaultApp = "ethercat";
inline constexpr int kTimeoutSeconds = 3;

struct App {
  std::string name;

  // "app": required, one of "ethercat" and "profinet", exactly.
  i18n::ValidationErrors Validate() const;
};

// The file's content without the white space around it; "ethercat" when
// it cannot be read.
std::string GetAppName(const std::filesystem::path& file = kAppFile);
// Creates (mode 0755) or empties the file and writes the name, no line end.
Status WriteAppFile(const std::string& name, const std::filesystem::path& file = kAppFile);
inline constexpr const char* kAppFileUnwritable = "Could not write the field-bus application file";

// Writes the file, then asks the service to switch (the name travels only
// in the file). When the file cannot be written nothing is sent and the
// error is kAppFileUnwritable (the file's error is logged); else the
// request's.
Status SwitchApp(const std::string& name, const std::filesystem::path& file = kAppFile);

struct Versions {
  std::string version;
  std::string ethercatVersion;
  std::string profinetVersion;
  Status error;  // the texts hold whatever the reply had
};
Versions Version();

}  // namespace core::fieldbus
