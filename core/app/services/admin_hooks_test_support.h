#pragma once
// Fakes of the hooks of the user, setup and settings services: they record
// each call and answer what the test set. Install() puts them in place and
// the destructor puts the unavailable hooks back. The recording may be
// written from request tasks while the test reads it. Test code only.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app/services/admin_hooks.h"

namespace core::services::test {

class FakeAdminHooks {
 public:
  struct Mail {
    std::string email;
    std::vector<std::string> notifications;
  };

  FakeAdminHooks() = default;
  ~FakeAdminHooks();
  FakeAdminHooks(const FakeAdminHooks&) = delete;
  FakeAdminHooks& operator=(const FakeAdminHooks&) = delete;

  void Install();

  // What the next calls answer.
  void SetMailResult(Status s);
  void SetTestResult(Status s);
  void SetClearResult(Status s);
  void SetForwarderError(std::string e);

  std::vector<Mail> Mails() const;
  int Restarts() const;
  int Clears() const;
  int MailTests() const;
  // Wait up to 10 s until `count` mails were sent, restarts or clears were
  // asked (the services call them after their reply); false when they were not.
  bool WaitForMails(std::size_t count) const;
  bool WaitForRestarts(int count) const;
  bool WaitForClears(int count) const;

 private:
  bool waitUntil(const std::function<bool()>& done) const;

  mutable std::mutex mu_;
  std::vector<Mail> mails_;
  int restarts_ = 0, clears_ = 0, tests_ = 0;
  Status mailResult_, testResult_, clearResult_;
  std::string forwarderError_;
};

}  // namespace core::services::test
