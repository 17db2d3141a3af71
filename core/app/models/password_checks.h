#pragma once
// The password work of the process (bcrypt is slow on purpose) on a few
// workers of its own, shared fairly between askers (client ids) however many
// there are: the overall rate is bounded by the workers, and the next check
// to run is the waiting one whose asker has asked least lately. So a flood
// of checks from many fresh client ids, which each ask again and again,
// falls behind a real login, which asks once.
//
// Each asker has at most one check waiting; at most `maxWaiting` wait in
// all, and a newcomer whose asker asked less lately than the worst waiting
// one's takes its place (that one is refused). A check that has not started
// within `maxWait` is refused. A refused check never runs; its caller
// answers "busy".
//
// Threads: the queue owns its workers; Run may be called from any thread
// but a worker, and waits until the work is done or refused: a task of a
// suspending pool waits as one awaiting an answer (see
// mqtt_client::TaskPool), giving its worker up, and is refused when its
// pool admits no further wait. Stop (also the destructor) refuses the
// waiting checks and joins the workers.
// Lock: one internal mutex, a leaf, never held while work runs.
// Memory: at most kMaxAskers askers are remembered; those quiet longest go first.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace core::models {

class PasswordChecks {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxAskers = 100000;
  // An asker quiet this long starts afresh.
  static constexpr auto kMemory = std::chrono::minutes(10);

  PasswordChecks(std::size_t workers, std::size_t maxWaiting, Clock::duration maxWait);
  ~PasswordChecks();
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  // The work's result, or none when it was refused.
  std::optional<bool> Run(const std::string& asker, std::function<bool()> work);
  // The asker logged in: its earlier asking no longer counts against it.
  void Forgive(const std::string& asker);
  void Stop();
  // Checks waiting for a worker now.
  std::size_t Waiting();
  // How long a check has run lately (an average of the recent ones); none
  // before the first.
  std::optional<Clock::duration> TypicalRun();

 private:
  struct Check;
  struct Asker {
    std::uint64_t asked = 0;  // checks asked for since it was last quiet
    Clock::time_point lastAt{};
    bool waiting = false;
  };
  void work();
  void refuse(Check& check);
  Asker& askerOf(const std::string& asker, Clock::time_point now);
  // The waiting check that asked most lately: the first to give way.
  std::list<Check*>::iterator worstWaiting();

  const std::size_t maxWaiting_;
  const Clock::duration maxWait_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::list<Check*> waiting_;  // owned by their callers, who wait until they leave this list
  std::unordered_map<std::string, Asker> askers_;
  std::uint64_t arrivals_ = 0;
  std::optional<Clock::duration> typicalRun_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The process's password work: two workers, 32 waiting, 5 s at most.
PasswordChecks& PasswordWork();

}  // namespace core::models
