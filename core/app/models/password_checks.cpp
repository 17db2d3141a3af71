/*
 * Runs blocking work on a few threads and lets callers who ask rarely go before those who ask
 * often. Run puts a Check from its own stack frame into waiting_ and sleeps on it; a worker takes
 * out the best one, runs its work unlocked and reports through the same Check. mu_ guards the
 * queue, the askers and the state of the checks. Leaving waiting_, whether to run or to be
 * refused, also clears the asker's waiting flag.
 */
#include "core/app/models/password_checks.h"

#include <algorithm>
#include <tuple>

#include "shared/mqtt_client/task_condition.h"

namespace core::models {

struct PasswordChecks::Check {
  enum class State { kWaiting, kRunning, kDone, kRefused };
  Asker* asker = nullptr;  // stays in askers_ while the check waits
  std::uint64_t arrival = 0;
  std::function<bool()> work;
  State state = State::kWaiting;
  bool result = false;
  mqtt_client::TaskCondition changed;
};

namespace {

// The next check to run: the one whose asker has asked least lately (so
// far, not when it came: a flood's later tries count against its first),
// the earliest of those first; the last of this order gives way first.
constexpr auto servedBefore = [](const auto* x, const auto* y) {
  // An asker with count 1 and arrival 7 goes before one with count 3 and arrival 2. The count is
  // read through the pointer, so asking again moves a check that already waits.
  return std::tie(x->asker->asked, x->arrival) < std::tie(y->asker->asked, y->arrival);
};

}  // namespace

PasswordChecks::PasswordChecks(std::size_t workers, std::size_t maxWaiting, Clock::duration maxWait)
    : maxWaiting_(maxWaiting == 0 ? 1 : maxWaiting), maxWait_(maxWait) {
  // workers_ is the last member declared, so all that a started thread touches exists already.
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) workers_.emplace_back([this] { work(); });
}

PasswordChecks::~PasswordChecks() { Stop(); }

void PasswordChecks::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    while (!waiting_.empty()) {
      Check* c = waiting_.front();
      waiting_.pop_front();
      refuse(*c);
    }
    // Swapped out under the lock, so a later Stop, such as the destructor's, finds no thread to
    // join twice.
    workers.swap(workers_);
  }
  ready_.notify_all();
  for (auto& w : workers) w.join();
}

// Needs mu_ held and the check already out of waiting_ (or about to be dropped with it): once the
// lock is free, the woken caller may destroy the Check.
void PasswordChecks::refuse(Check& check) {
  check.asker->waiting = false;
  check.state = Check::State::kRefused;
  check.changed.NotifyAll();
}

PasswordChecks::Asker& PasswordChecks::askerOf(const std::string& asker, Clock::time_point now) {
  if (askers_.size() >= kMaxAskers && !askers_.contains(asker)) {
    // Askers with a waiting check are kept, since that Check points at their record.
    std::erase_if(askers_, [&](const auto& kv) { return !kv.second.waiting && now - kv.second.lastAt >= kMemory; });
    // Still full of busy askers: forget one rather than grow.
    if (askers_.size() >= kMaxAskers) {
      auto idle = std::find_if(askers_.begin(), askers_.end(), [](const auto& kv) { return !kv.second.waiting; });
      if (idle != askers_.end()) askers_.erase(idle);
    }
  }
  // References into an unordered_map survive a rehash, so a Check can keep this address until its
  // asker is erased.
  Asker& a = askers_[asker];
  if (now - a.lastAt >= kMemory) a.asked = 0;
  a.lastAt = now;
  return a;
}

// Needs a non-empty list; Run calls it only at maxWaiting_, which is at least 1.
std::list<PasswordChecks::Check*>::iterator PasswordChecks::worstWaiting() {
  return std::max_element(waiting_.begin(), waiting_.end(), servedBefore);
}

std::optional<bool> PasswordChecks::Run(const std::string& asker, std::function<bool()> work) {
  const mqtt_client::TaskPool::AwaitingAnswer awaiting;
  if (!awaiting.Admitted()) return std::nullopt;
  Check check;
  check.work = std::move(work);
  std::unique_lock lock(mu_);
  if (stopping_) return std::nullopt;
  const auto now = Clock::now();
  Asker& a = askerOf(asker, now);
  // Counted even if refused just below, so repeated asking pushes the asker's waiting check back.
  ++a.asked;
  if (a.waiting) return std::nullopt;
  check.asker = &a;
  if (waiting_.size() >= maxWaiting_) {
    auto worst = worstWaiting();
    // On a tie the newcomer loses: 1 against 1 is refused, 1 against 2 takes the place.
    if ((*worst)->asker->asked <= a.asked) return std::nullopt;
    Check* out = *worst;
    waiting_.erase(worst);
    refuse(*out);
  }
  check.arrival = arrivals_++;
  a.waiting = true;
  waiting_.push_back(&check);
  ready_.notify_one();
  const auto until = now + maxWait_;
  while (check.state == Check::State::kWaiting && Clock::now() < until) check.changed.WaitUntil(lock, until);
  // The list holds a pointer into this frame, so the check is taken out before returning.
  if (check.state == Check::State::kWaiting) {
    waiting_.remove(&check);
    refuse(check);
    return std::nullopt;
  }
  // Started work ends by itself: bcrypt takes a fixed time.
  while (check.state == Check::State::kRunning) check.changed.WaitUntil(lock, Clock::now() + maxWait_);
  if (check.state == Check::State::kRefused) return std::nullopt;
  return check.result;
}

std::size_t PasswordChecks::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

std::optional<PasswordChecks::Clock::duration> PasswordChecks::TypicalRun() {
  std::lock_guard lock(mu_);
  return typicalRun_;
}

void PasswordChecks::Forgive(const std::string& asker) {
  std::lock_guard lock(mu_);
  if (auto a = askers_.find(asker); a != askers_.end()) a->second.asked = 0;
}

void PasswordChecks::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    auto best = std::min_element(waiting_.begin(), waiting_.end(), servedBefore);
    Check* check = *best;
    waiting_.erase(best);
    // From here the asker may queue another check, and its record may be erased, so the pointer is
    // not used again.
    check->asker->waiting = false;
    check->state = Check::State::kRunning;
    auto work = std::move(check->work);
    lock.unlock();
    const auto started = Clock::now();
    const bool result = work();
    const auto ran = Clock::now() - started;
    lock.lock();
    // The newest run weighs one eighth: 80 ms followed by a run of 160 ms gives 90 ms.
    typicalRun_ = typicalRun_ ? (*typicalRun_ * 7 + ran) / 8 : ran;
    check->result = result;
    check->state = Check::State::kDone;
    check->changed.NotifyAll();
  }
}

PasswordChecks& PasswordWork() {
  static PasswordChecks checks(2, 32, std::chrono::seconds(5));
  return checks;
}

}  // namespace core::models
