#pragma once
// One SMTP dialogue on libcurl: connect (10 s), EHLO "localhost", STARTTLS
// when offered (required before a password goes out; port 465 speaks TLS
// from the start), AUTH LOGIN, then a mail or only NOOP, and QUIT. Every
// reply is awaited 60 s at most, and an upload the server stops taking ends
// after 60 s. Each call opens and closes its own connection.
//
// In a task of a suspending pool the dialogue runs on a few threads kept
// for mail (see MailLane) while the task waits; past them it is refused at
// once (kRefused), and the caller waits five minutes at most: a dialogue
// that has not begun by then is kRefused too, its error saying that the
// server was never reached; one that began is given up. Elsewhere it runs
// on the calling thread.
//
// Any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "shared/result/result.h"

namespace core::notifications {

struct SMTPServer {
  std::string host{};
  uint16_t port = 587;
  std::string username{};  // also the sender; empty: no login
  std::string password{};
  bool anonymous = false;  // no login whatever the user name
  bool insecureTLS = false;
};

// "smtp://host:port/localhost" ("smtps://" on port 465); the path is the
// name the client greets with.
std::string SMTPURL(const SMTPServer& server);

// How far a failed dialogue got: up to and including the login, or into
// the mail (sender, recipients, data); or it never began, with too many
// under way.
enum class SMTPStage { kConnect, kMail, kRefused };

struct SMTPOutcome {
  Status status;
  SMTPStage stage = SMTPStage::kConnect;
};

// Sends `message` (header and body) from `from` to every address of `to`;
// every line break goes out as "\r\n", and a line that begins with "." is
// dot-stuffed whatever break came before it. The first refused sender,
// recipient or DATA ends the dialogue at once (no QUIT); the error carries
// the server's reply to it. A refused end of data is followed by QUIT.
SMTPOutcome Deliver(const SMTPServer& server, const std::string& from, const std::vector<std::string>& to,
                    const std::string& message);

// The dialogue up to the login, then NOOP and QUIT.
Status CheckConnection(const SMTPServer& server);

}  // namespace core::notifications
