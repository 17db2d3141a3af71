#pragma once
// The bytes of request payloads that `core` holds at once: taken when a
// request is handed to the task pool, given back when it is done. Beyond the
// total, or beyond a quarter of it for one asker (client id), a request is
// refused, so a flood of large requests neither grows memory nor crowds
// other askers out.
//
// Threads: any thread; one internal mutex, a leaf.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace core::services {

class RequestBudget {
 public:
  explicit RequestBudget(std::size_t totalBytes);

  // False, and nothing is taken, when `bytes` do not fit.
  bool Take(const std::string& asker, std::size_t bytes);
  void Give(const std::string& asker, std::size_t bytes);
  std::size_t Held() const;

 private:
  const std::size_t total_;
  const std::size_t perAsker_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::unordered_map<std::string, std::size_t> byAsker_;
};

// The process's budget, sized by app.max_queued_request_bytes at first use.
RequestBudget& RequestBytes();

}  // namespace core::services
