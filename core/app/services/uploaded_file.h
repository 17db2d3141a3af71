#pragma once
// Files that users upload through the reverse proxy into "vol/uploads" and
// then name in an upload action (gateway update, trust list, firmware): the
// one check of such a name, the common start of every upload action and the
// clean-up of the upload when the action ends.
//
// Only the name's last path element counts. A name that is empty, ".",
// "..", holds a control character or names anything but a regular file (a
// folder, a symbolic link) is refused "bad_request"; a missing file is
// "not_found". Clean-up removes that one file, never a folder.
//
// Stateless; any request task.

#include <optional>
#include <string>
#include <string_view>

#include "core/app/services/mqtt_service.h"

namespace core::services {

inline constexpr const char* kUploadFolder = "vol/uploads";

struct UploadName {
  enum class Verdict { kFile, kBadName, kMissing };
  Verdict verdict;
  std::string path;  // kUploadFolder/<last element>; empty unless a file
};
UploadName CheckUploadName(std::string_view name);

// What every upload action does before it uses the upload, once its body
// decoded and the one-time upload credentials ended (ClearNginxUsers): it
// refuses an empty or bad `name` ("bad_request" "file path is invalid") and
// a missing file ("not_found" `missingText`). The upload's path, or none
// after the reply.
std::optional<std::string> TakeUpload(MQTTService& service, const ApiTopic& topic, Message& reply,
                                      std::string_view name, const char* missingText);

// Removes the upload at `path` when it goes out of scope (after the action's
// reply); a failure, or a file already moved away, is ignored.
class UploadCleanup {
 public:
  explicit UploadCleanup(std::string path) : path_(std::move(path)) {}
  ~UploadCleanup();
  UploadCleanup(const UploadCleanup&) = delete;
  UploadCleanup& operator=(const UploadCleanup&) = delete;

 private:
  std::string path_;
};

}  // namespace core::services
