#pragma once
// Plain-text mails through the mail server of the setting `smtp_config`
// (read through the process cache), and the server test of the settings.
// After a failed connection, greeting, STARTTLS or login, deliveries are
// refused for 60 s without contacting the server.
//
// Any thread; every delivery opens a connection of its own.

#include <string>
#include <vector>

#include "core/app/models/smtp_config.h"
#include "core/lib/notifications/smtp_session.h"
#include "shared/result/result.h"

namespace core::notifications {

struct Email {
  std::vector<std::string> To;
  std::string Subject;
  std::string Content;  // "\r\n" line ends

  // Ok without recipients (nothing is sent). A recipient holding a line
  // break or NUL is refused before any connection.
  Status Send() const;
  // The bytes sent: the "To" (recipients joined by ","), "Content-Type"
  // and "Subject" header, a blank line and the content. Line breaks in the
  // recipients or the subject become blanks, so no header comes from data.
  std::string Message() const;
};

// Connects, starts TLS, logs in as configured and disconnects; the error of
// the first step that failed, or "record not found" (models::
// kRecordNotFound) when no mail server is configured. Leaves the 60 s rest
// alone.
Status TestMailserver();

// The settings can be read and name a host: mail is to be evaluated at all.
bool HasSMTPConfig();

// The server of a mail-server record: port 587 when none is stored.
Result<SMTPServer> ServerOf(const models::SMTPConfig& config);

}  // namespace core::notifications
