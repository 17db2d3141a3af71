/*
 * Builds plain-text mails and passes them to the SMTP session, with the server settings fetched
 * anew for each delivery or test. A send first asks the process-wide recent error, then reads the
 * settings, checks the addresses and delivers. Only deliveries read or set that shared error; the
 * server test goes past it, so corrected settings can be tried at once.
 */
#include "core/lib/notifications/email.h"

#include <algorithm>

#include "core/app/models/db.h"
#include "core/lib/notifications/recent_error.h"

namespace core::notifications {
namespace {

constexpr uint16_t kDefaultPort = 587;

RecentError recentError;

Result<SMTPServer> fetchSMTPConfig() {
  auto fetched = models::FetchSMTPConfig();
  if (!fetched.status) return Error{fetched.status.message()};
  return ServerOf(fetched.record);
}

// The explicit length 3 takes in the NUL, at which a plain literal would end.
bool breaksLines(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

std::string headerValue(std::string text) {
  // Each character is replaced on its own, so "\r\n" becomes two blanks.
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return text;
}

}  // namespace

Result<SMTPServer> ServerOf(const models::SMTPConfig& c) {
  uint64_t port = c.port.value_or(kDefaultPort);
  // Checked before narrowing to 16 bits, where 65536 would turn into 0.
  if (port == 0 || port > 65535) return Error{"invalid mail server port " + std::to_string(port)};
  return SMTPServer{.host = c.host,
                    .port = static_cast<uint16_t>(port),
                    .username = c.username.value_or(""),
                    .password = c.password.value_or(""),
                    .anonymous = c.anonymous,
                    .insecureTLS = c.insecureTLS};
}

std::string Email::Message() const {
  std::string to;
  for (const auto& address : To) to += (to.empty() ? "" : ",") + address;
  return "To: " + headerValue(to) + "\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nSubject: " +
         headerValue(Subject) + "\r\n\r\n" + Content + "\r\n";
}

Status Email::Send() const {
  if (To.empty()) return Status();
  if (Status recent = recentError.Get(); !recent) {
    return Error{"not attempting delivery, recent error: " + recent.message()};
  }
  auto server = fetchSMTPConfig();
  if (!server) return server.status();
  // The user name is checked as well because it is also the sender address of the delivery below.
  if (std::any_of(To.begin(), To.end(), breaksLines) || breaksLines(server->username)) {
    return Error{"a mail address holds a line break"};
  }
  auto outcome = Deliver(*server, server->username, To, Message());
  // Later stages do not start the rest: a refused recipient says nothing about mails to others.
  if (!outcome.status && outcome.stage == SMTPStage::kConnect) recentError.Set(outcome.status);
  return outcome.status;
}

Status TestMailserver() {
  auto server = fetchSMTPConfig();
  if (!server) return server.status();
  if (server->host.empty()) return Error{models::kRecordNotFound};
  return CheckConnection(*server);
}

bool HasSMTPConfig() {
  auto fetched = models::FetchSMTPConfig();
  // Settings that cannot be read count as no mail server.
  return fetched.status.ok() && !fetched.record.host.empty();
}

}  // namespace core::notifications
