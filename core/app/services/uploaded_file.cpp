/*
 * Turns the name a client sends into a path inside the upload folder: CheckUploadName() judges it,
 * TakeUpload() answers a refusal and UploadCleanup deletes the file at the end.
 */
#include "core/app/services/uploaded_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/app/helpers/files.h"

namespace core::services {

UploadName CheckUploadName(std::string_view name) {
  const auto slash = name.rfind('/');
  // "../../x" becomes "x", while "folder/" becomes an empty name and is refused.
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (!helpers::PlainFileName(last)) return {UploadName::Verdict::kBadName, {}};
  std::string path = std::string(kUploadFolder) + "/" + std::string(last);
  struct stat st {};
  // lstat() does not follow a symbolic link, so the link itself is judged and fails the
  // regular-file test. Any lstat() failure counts as missing.
  if (::lstat(path.c_str(), &st) != 0) return {UploadName::Verdict::kMissing, {}};
  if (!S_ISREG(st.st_mode)) return {UploadName::Verdict::kBadName, {}};
  return {UploadName::Verdict::kFile, std::move(path)};
}

std::optional<std::string> TakeUpload(MQTTService& service, const ApiTopic& topic, Message& reply,
                                      std::string_view name, const char* missingText) {
  UploadName upload = CheckUploadName(name);
  switch (upload.verdict) {
    case UploadName::Verdict::kFile:
      return std::move(upload.path);
    case UploadName::Verdict::kBadName:
      service.PublishError(topic, reply, "bad_request", "file path is invalid");
      return std::nullopt;
    case UploadName::Verdict::kMissing:
      break;
  }
  service.PublishError(topic, reply, "not_found", missingText);
  return std::nullopt;
}

UploadCleanup::~UploadCleanup() { ::unlink(path_.c_str()); }

}  // namespace core::services
