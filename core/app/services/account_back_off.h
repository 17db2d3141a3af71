#pragma once
// Back-off for failed logins to one account (e-mail address) that costs the
// guesser, not the owner: no login is refused as wrong while it lasts.
//
// After kFreeFailures failures within kWindow, the account's password
// checks are spaced out: each takes the account's next free turn, the turns
// kFirstSpacing apart at first and twice as far with every further failure,
// up to kMaxSpacing. A login that would wait longer than kMaxWait for its
// turn is answered "busy" at once, and so is one from an asker (client id)
// that already waits for a turn of the account: a steady guesser holds at
// most one turn per client id it uses, not the whole queue, so that a login
// from another client id finds a turn or two ahead of it, not kMaxWait. So
// a guesser gets at most one check per kMaxSpacing on an account, and its
// owner waits at most kMaxWait. A successful login ends the back-off.
//
// Threads: any thread may call any operation; one internal mutex, a leaf.
// Memory: at most kMaxAccounts accounts are remembered; stale ones go first.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace core::services {

class AccountBackOff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kFreeFailures = 5;
  static constexpr auto kWindow = std::chrono::minutes(15);
  static constexpr auto kFirstSpacing = std::chrono::milliseconds(500);
  static constexpr auto kMaxSpacing = std::chrono::seconds(4);
  static constexpr auto kMaxWait = std::chrono::seconds(12);
  static constexpr std::size_t kMaxAccounts = 100000;

  // When the account's next check for `asker` may run (now when it is not
  // backing off); none when that is more than kMaxWait away or `asker`
  // waits for a turn of the account already.
  std::optional<Clock::time_point> Turn(const std::string& account, const std::string& asker,
                                        Clock::time_point now = Clock::now());
  // The account's failures within the window, this one included.
  std::size_t Failed(const std::string& account, Clock::time_point now = Clock::now());
  void Succeeded(const std::string& account);

 private:
  struct Entry {
    std::size_t failures = 0;
    Clock::time_point lastFailure{};
    Clock::time_point nextTurn{};
    // Askers with a turn still ahead, and that turn: at most kMaxWait /
    // kFirstSpacing + 1 of them.
    std::unordered_map<std::string, Clock::time_point> waiting;
  };
  Clock::duration spacing(const Entry& e) const;
  void makeRoom(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process's back-off for accounts.
AccountBackOff& Accounts();

}  // namespace core::services
