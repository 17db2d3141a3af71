#pragma once
// The SMTP server of the mail tests (testing/smtp_server.py on Debian's
// python3 and aiosmtpd) on a free loopback port, with a self-signed
// certificate for 127.0.0.1 made by openssl, and what it recorded.
//
// Test code only; owned by the test's thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::notifications::test {

class SMTPStandIn {
 public:
  struct Options {
    bool starttls = true;
    std::string user = "mailer";
    std::string password = "mail-pass";
    std::vector<std::string> refuse{};  // recipients answered 550
    double stallDataSeconds = 0;        // wait before answering the end of data
  };
  explicit SMTPStandIn(Options options);
  SMTPStandIn() : SMTPStandIn(Options{}) {}
  ~SMTPStandIn();
  SMTPStandIn(const SMTPStandIn&) = delete;
  SMTPStandIn& operator=(const SMTPStandIn&) = delete;

  // Starts it and waits until it listens.
  bool Start();
  void Stop();
  uint16_t Port() const { return port_; }

  // Each recorded step: {"event": "connect" | "ehlo" | "auth" | "mail" |
  // "rcpt" | "refused" | "data" | "quit", "tls": bool, ...}.
  std::vector<nlohmann::json> Events() const;
  std::vector<nlohmann::json> Events(const std::string& kind) const;
  std::string Log() const;  // its standard error

 private:
  Options options_;
  std::filesystem::path dir_;
  uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace core::notifications::test
