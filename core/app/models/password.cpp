#include <crypt.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/app/models/user.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/client/task_pool.h"

namespace core::models {
namespace {

constexpr unsigned long kCost = 10;
constexpr int kSaltBytes = 16;
// bcrypt is slow on purpose: its work runs in a pool of its own, so a flood
// of logins takes these workers and not the ones other requests need.
constexpr std::size_t kPasswordWorkers = 2;
constexpr std::size_t kWaitingChecks = 32;
constexpr auto kCheckLimit = std::chrono::seconds(30);

mqtt_client::TaskPool& passwordWork() {
  static mqtt_client::TaskPool pool(kPasswordWorkers, kWaitingChecks);
  return pool;
}

// Runs `work` in the password pool and waits for its result; none when the
// pool is full or the work did not finish in time.
template <typename T, typename Work>
std::optional<T> inPasswordPool(Work work) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable done;
    std::optional<T> value;
  };
  auto outcome = std::make_shared<Outcome>();
  bool posted = passwordWork().Post([outcome, work = std::move(work)] {
    T value = work();
    std::lock_guard lock(outcome->mu);
    outcome->value = std::move(value);
    outcome->done.notify_all();
  });
  if (!posted) return std::nullopt;
  std::unique_lock lock(outcome->mu);
  outcome->done.wait_for(lock, kCheckLimit, [&] { return outcome->value.has_value(); });
  return std::move(outcome->value);
}

Result<std::string> hash(const std::string& password) {
  unsigned char random[kSaltBytes];
  if (RAND_bytes(random, kSaltBytes) != 1) return Error{"no random salt"};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kCost, reinterpret_cast<const char*>(random), kSaltBytes, setting, sizeof setting))
    return Error{std::strerror(errno)};
  crypt_data data{};
  const char* out = crypt_r(password.c_str(), setting, &data);
  if (!out || out[0] == '*') return Error{"bcrypt failed"};
  return std::string(out);
}

bool matches(const std::string& password, const std::string& hashed) {
  crypt_data data{};
  const char* out = crypt_r(password.c_str(), hashed.c_str(), &data);
  return out && std::strlen(out) == hashed.size() && CRYPTO_memcmp(out, hashed.data(), hashed.size()) == 0;
}

bool isBcrypt(std::string_view h) {
  return h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$");
}

}  // namespace

Status User::SetPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return Error{"a password cannot hold a NUL byte"};
  auto h = inPasswordPool<Result<std::string>>([p = std::string(password)] { return hash(p); });
  if (!h) return Error{"too many password checks waiting"};
  if (!*h) {
    log::Error("Could not hash password: {}", h->message());
    return Error{h->message()};
  }
  hashedPassword = std::move(**h);
  return {};
}

User::PasswordCheck User::CheckPassword(std::string_view password) const {
  const char* why = "hashedPassword is not the hash of the given password";
  if (!isBcrypt(hashedPassword)) {
    why = "not a bcrypt hash";
  } else if (password.find('\0') != std::string_view::npos) {
    // bcrypt would read only up to it.
    why = "the password holds a NUL byte";
  } else {
    auto same = inPasswordPool<bool>([p = std::string(password), h = hashedPassword] { return matches(p, h); });
    if (!same) return PasswordCheck::kBusy;
    if (*same) return PasswordCheck::kMatch;
  }
  log::Notice("Failed password verification for {}: {}", email, why);
  return PasswordCheck::kMismatch;
}

User NewUser(std::string_view email, std::string_view password) {
  User u;
  u.email = email;
  if (auto st = u.SetPassword(password); !st) log::Error("Could not set the password of {}: {}", email, st.message());
  return u;
}

}  // namespace core::models
