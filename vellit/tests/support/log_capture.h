/*
 * Installs a log sink that appends each line to a list under a mutex and wakes waiters; Has and
 * WaitFor search that list for a substring, so a line logged before the call counts too.
 */
#pragma once
// Captures vellit's log for the life of the object. Test code only; any thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vellit/service/log.h"

namespace vellit::test {

class logCapture_t {
 public:
  logCapture_t() {
    SetLogSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      changed_.notify_all();
    });
  }
  // The sink holds a bare `this`, so it is replaced before the members it uses are destroyed.
  ~logCapture_t() { SetLogSink(nullptr); }
  logCapture_t(const logCapture_t&) = delete;
  logCapture_t& operator=(const logCapture_t&) = delete;

  bool Has(const std::string& text) {
    std::lock_guard lock(mu_);
    return contains(text);
  }
  // True once a line holds `text`.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return contains(text); });
  }

 private:
  // Takes no lock: both callers already hold mu_, which is not recursive.
  bool contains(const std::string& text) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace vellit::test
