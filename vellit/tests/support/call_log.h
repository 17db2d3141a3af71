#pragma once
// A list of calls as texts that tests wait on. Test code only; any thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vellit::test {

class callLog_t {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  // True once `n` calls are in.
  bool WaitForCount(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  // True once `call` is in `n` times.
  bool WaitFor(const std::string& call, std::size_t n = 1, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= n;
    });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

}  // namespace vellit::test
