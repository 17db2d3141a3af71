/*
 * Keeps the chosen application name in a small file and sends the service two kinds of request,
 * switch and version. Both go through one helper, which fixes the service name, the null body and
 * the time-out. SwitchApp depends on its order: WriteAppFile has to succeed before the request
 * leaves. Reading is lenient instead: GetAppName falls back to the default name, and Version
 * leaves a text empty when the reply lacks it.
 */
#include "core/lib/fieldbus/fieldbus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/app/models/validation.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/request.h"

namespace core::fieldbus {
namespace {

constexpr const char* kBlanks = " \t\r\n\v\f";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

Error fileError(const char* what, const std::filesystem::path& file, int err) {
  return Error{std::string(what) + " " + file.string() + ": " + std::strerror(err)};
}

// A body that is no object, a missing key and a value of another type all give the empty text:
// {"version": 1} reads as "" and does not throw.
std::string textOf(const mqtt_api::Json& body, const char* key) {
  auto value = body.is_object() ? body.value(key, mqtt_api::Json()) : mqtt_api::Json();
  return value.is_string() ? value.get<std::string>() : std::string();
}

mqtt_api::Answer request(const std::string& resource, const std::string& action) {
  return mqtt_api::RequestWithTimeout(kService, resource, action, mqtt_api::Json(), kTimeoutSeconds);
}

}  // namespace

i18n::ValidationErrors App::Validate() const {
  namespace v = models::validation;
  i18n::ValidationErrors errors;
  v::Check(errors, "app", name, {v::Required(), v::In({"ethercat", "profinet"})});
  return errors;
}

// A file that opens but is empty or blank gives the empty text, not the default.
std::string GetAppName(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return kDefaultApp;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return kDefaultApp;
  return trimmed(content.str());
}

Status WriteAppFile(const std::string& name, const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return fileError("open", file, errno);
  std::size_t done = 0;
  // write() may take fewer bytes than asked: after 3 of 8 the next turn starts at byte 3. EINTR
  // means nothing was written, so the same piece is tried again.
  while (done < name.size()) {
    const ssize_t n = ::write(fd, name.data() + done, name.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fileError("write", file, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fileError("close", file, errno);
  return {};
}

Status SwitchApp(const std::string& name, const std::filesystem::path& file) {
  if (Status written = WriteAppFile(name, file); !written) {
    // The path and the system's text stay in the log: the error goes into replies.
    return log::Withheld(kAppFileUnwritable, written.message());
  }
  return request("fieldbus", "switch").error;
}

Versions Version() {
  auto answer = request("version", "show");
  const auto& body = answer.message.Body;
  return Versions{textOf(body, "version"), textOf(body, "ethercatVersion"), textOf(body, "profinetVersion"),
                  answer.error};
}

}  // namespace core::fieldbus
