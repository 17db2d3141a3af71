#include "core/app/models/serving_lock.h"

#include <utility>

#include <pqxx/pqxx>

#include "core/lib/log/log.h"

namespace core::models {
namespace {

using namespace std::chrono_literals;

// The lock's two keys: "kyv_" and "core" in ASCII. pg_locks shows them as
// classid and objid, with objsubid 2 for the two-key form, beside the locks
// of the server's other databases.
constexpr const char* kTry = "SELECT pg_try_advisory_lock(1803123295, 1668248165)";
constexpr const char* kHolder =
    "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 1803123295::oid"
    " AND objid = 1668248165::oid AND objsubid = 2"
    " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";

constexpr auto kPoll = 200ms;   // between a waiter's tries, and a holder's when taking it again
constexpr auto kWatch = 500ms;  // between the holder's looks at its connection
// Beyond the holder's look and one connection attempt of its own.
constexpr auto kHeadStartMargin = 2s;

}  // namespace

struct ServingLock::Session {
  explicit Session(const std::string& text) : connection(text), pid(connection.backendpid()) {}
  pqxx::connection connection;
  const int pid;
};

namespace {

Result<std::unique_ptr<ServingLock::Session>> open(const std::string& text) {
  try {
    return std::make_unique<ServingLock::Session>(text);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

// One statement's first value; an error when the statement or the
// connection failed.
template <typename T>
Result<std::optional<T>> ask(ServingLock::Session& session, const char* sql) {
  try {
    pqxx::nontransaction tx(session.connection);
    auto rows = tx.exec(sql);
    if (rows.empty()) return std::optional<T>();
    return std::optional<T>(rows[0][0].as<T>());
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

Result<bool> tryLock(ServingLock::Session& session) {
  auto held = ask<bool>(session, kTry);
  if (!held) return Error{held.message()};
  return held->value_or(false);
}

}  // namespace

Result<std::unique_ptr<ServingLock>> ServingLock::Take(const std::string& connectionText,
                                                       std::chrono::seconds connectTimeout, LostHandler lost) {
  auto session = open(connectionText);
  if (!session) return Error{session.message()};
  const auto headStart = std::chrono::duration_cast<std::chrono::milliseconds>(connectTimeout) + kWatch + kHeadStartMargin;
  bool waited = false, broken = false;
  for (;;) {
    auto held = tryLock(**session);
    if (held && *held) break;
    if (held) {
      if (!std::exchange(waited, true)) {
        log::Notice("Another core serves this installation: waiting for it to end before connecting to the broker");
      }
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    if (!std::exchange(broken, true)) {
      log::Warning("Lost the database connection while waiting for the installation's lock: {}", held.message());
    }
    std::this_thread::sleep_for(kPoll);
    auto fresh = open(connectionText);
    if (!fresh) continue;
    *session = std::move(*fresh);
    broken = false;
    // The holder's connection may have broken with this one: it takes the
    // lock again first.
    std::this_thread::sleep_for(headStart);
  }
  if (waited) log::Notice("The core before has let the lock go: this one serves the installation now");
  return std::unique_ptr<ServingLock>(new ServingLock(connectionText, std::move(*session), std::move(lost)));
}

ServingLock::ServingLock(std::string connectionText, std::unique_ptr<Session> session, LostHandler lost)
    : connectionText_(std::move(connectionText)), session_(std::move(session)), lost_(std::move(lost)) {
  watcher_ = std::thread([this] { watch(); });
}

ServingLock::~ServingLock() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

bool ServingLock::stopped(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu_);
  return wake_.wait_for(lock, pause, [this] { return stop_; });
}

void ServingLock::watch() {
  while (!stopped(kWatch)) {
    auto alive = ask<int>(*session_, "SELECT 1");
    if (alive) continue;
    log::Warning("Lost the database connection that holds the installation's lock: {}; taking it again",
                 alive.message());
    auto again = takeAgain();
    if (!again) return;
    if (*again) {
      log::Notice("Holds the installation's lock again");
      continue;
    }
    lost_("Another core took the installation's lock while this one's connection was lost: this one stops");
    return;
  }
}

std::optional<bool> ServingLock::takeAgain() {
  // Closed, so that a session the server still runs (a statement that only
  // timed out) ends and frees the lock.
  const int old = session_->pid;
  session_.reset();
  while (!stopped(kPoll)) {
    auto fresh = open(connectionText_);
    if (!fresh) continue;
    auto held = tryLock(**fresh);
    if (!held) continue;
    if (*held) {
      session_ = std::move(*fresh);
      return true;
    }
    // Still the old session's until the server has ended it.
    auto holder = ask<int>(**fresh, kHolder);
    if (holder && holder->has_value() && **holder != old) return false;
  }
  return std::nullopt;
}

}  // namespace core::models
