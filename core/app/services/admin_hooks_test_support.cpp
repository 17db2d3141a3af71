/*
 * Stands in for the real hooks with lambdas that count or store each call and return the answer
 * the test has set. Calls, setters and getters share one mutex, since hooks may run on other
 * threads than the test. The waiting methods poll the getters until a total is reached.
 */
#include "core/app/services/admin_hooks_test_support.h"

#include <thread>

namespace core::services::test {

using namespace std::chrono_literals;

// The installed lambdas hold `this`, so they must be replaced before the object goes; a set copied
// earlier still points here and must not be called afterwards.
FakeAdminHooks::~FakeAdminHooks() { InstallAdminHooks({}); }

void FakeAdminHooks::Install() {
  InstallAdminHooks({
      .restartForwarder =
          [this] {
            std::lock_guard lock(mu_);
            ++restarts_;
          },
      .forwarderError =
          [this] {
            std::lock_guard lock(mu_);
            return forwarderError_;
          },
      .testMailserver =
          [this] {
            std::lock_guard lock(mu_);
            ++tests_;
            return testResult_;
          },
      .sendUserSettingsMail =
          [this](const models::User& user, const std::vector<std::string>& notifications) {
            std::lock_guard lock(mu_);
            // Recorded whatever the answer, so a mail that is set to fail still counts in Mails().
            mails_.push_back({user.email, notifications});
            return mailResult_;
          },
      .clearTimeseries =
          [this] {
            std::lock_guard lock(mu_);
            ++clears_;
            return clearResult_;
          },
  });
}

void FakeAdminHooks::SetMailResult(Status s) {
  std::lock_guard lock(mu_);
  mailResult_ = std::move(s);
}
void FakeAdminHooks::SetTestResult(Status s) {
  std::lock_guard lock(mu_);
  testResult_ = std::move(s);
}
void FakeAdminHooks::SetClearResult(Status s) {
  std::lock_guard lock(mu_);
  clearResult_ = std::move(s);
}
void FakeAdminHooks::SetForwarderError(std::string e) {
  std::lock_guard lock(mu_);
  forwarderError_ = std::move(e);
}

std::vector<FakeAdminHooks::Mail> FakeAdminHooks::Mails() const {
  std::lock_guard lock(mu_);
  return mails_;
}
int FakeAdminHooks::Restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}
int FakeAdminHooks::Clears() const {
  std::lock_guard lock(mu_);
  return clears_;
}
int FakeAdminHooks::MailTests() const {
  std::lock_guard lock(mu_);
  return tests_;
}

// `done` locks mu_ through a getter, so mu_ must not be held here: it is not recursive.
bool FakeAdminHooks::waitUntil(const std::function<bool()>& done) const {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool FakeAdminHooks::WaitForMails(std::size_t count) const {
  // Counts run from construction, not from this call: after two mails, waiting for 2 returns at
  // once and the next one needs 3.
  return waitUntil([&] { return Mails().size() >= count; });
}
bool FakeAdminHooks::WaitForRestarts(int count) const {
  return waitUntil([&] { return Restarts() >= count; });
}
bool FakeAdminHooks::WaitForClears(int count) const {
  return waitUntil([&] { return Clears() >= count; });
}

}  // namespace core::services::test
