#pragma once
// Back-off for failed logins per client id, so that guessing passwords costs
// the guessing client and not the server (accounts: see account_back_off.h).
//
// After kFailures failed logins within kWindow under one key, further logins
// under that key are refused without a password check for a back-off that
// starts at kFirstBackOff and doubles with every failure after it, up to
// kWindow. A successful login clears the key.
//
// Threads: any thread may call any operation; one internal mutex, a leaf.
// Memory: at most kMaxKeys keys are remembered; stale ones go first.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace core::services {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kFailures = 10;
  static constexpr auto kWindow = std::chrono::minutes(15);
  static constexpr auto kFirstBackOff = std::chrono::minutes(1);
  static constexpr std::size_t kMaxKeys = 100000;

  // True while `key` is backing off.
  bool Blocked(const std::string& key, Clock::time_point now = Clock::now());
  // True when `key` has no failure within the window.
  bool Clean(const std::string& key, Clock::time_point now = Clock::now());
  void Failed(const std::string& key, Clock::time_point now = Clock::now());
  void Succeeded(const std::string& key);

 private:
  struct Entry {
    std::vector<Clock::time_point> failures;  // within the window, oldest first
    Clock::time_point blockedUntil{};
    Clock::duration nextBackOff = kFirstBackOff;
  };
  void makeRoom(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process's throttle for logins.
LoginThrottle& Logins();

}  // namespace core::services
