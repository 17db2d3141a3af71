#pragma once
// The remote updater of a cloud installation: every 15 minutes it offers
// each connected gateway that can update remotely (feature "RemoteUpdate")
// the stored firmware of its hardware when the gateway reports another
// software version, older or newer, unless a press mode runs at the
// gateway's location. Nothing is remembered between runs: a gateway that
// has not updated is asked again at the next.
//
// Threads: Perform runs in the background job's thread; each update request
// (up to 30 s) is handed to the dispatcher and not waited for. The default
// dispatcher posts it to the shared broker client's request pool, which owns
// and stops those tasks.

#include <chrono>
#include <functional>
#include <string>

#include "core/app/jobs/background_job.h"
#include "shared/result/result.h"

namespace core::jobs {

inline constexpr std::chrono::minutes kRemoteUpdaterPeriod{15};

// True when a press mode runs on `gateway` or on another gateway registered
// at the same location; an error when that location cannot be read (also
// for a gateway without a record while any press mode runs elsewhere).
Result<bool> LocationHasPressMode(const std::string& gateway);

class RemoteUpdaterJob final : public Performable {
 public:
  using Dispatch = std::function<void(std::function<void()> request)>;
  static void PostToRequestPool(std::function<void()> request);

  explicit RemoteUpdaterJob(Dispatch dispatch = PostToRequestPool) : dispatch_(std::move(dispatch)) {}

  void Perform() override;
  std::string Name() const override { return "RemoteUpdaterJob"; }

 private:
  Dispatch dispatch_;
};

}  // namespace core::jobs
