#pragma once
// The hourly job that asks for the configurations the live store still
// lacks: for each live sensor, then each live real tool, without a stored
// configuration, it has the relay gateway's Bluetooth service read the
// device's configuration, at most kMaxReads reads per run (failed ones
// counted). The answers are dropped: configurations enter the store only
// through the gateways' configuration topics. Each read holds the device's
// busy marker "reading". Nothing runs while the key switch is active, and a
// key switch turned active during a run stops it before the next read.
//
// Stateless between runs; Perform runs on the job's own thread (see
// background_job.h), each read blocking it until its answer or time-out.

#include <string>

#include "core/app/jobs/background_job.h"

namespace core::jobs {

class ConfigUpdaterJob final : public Performable {
 public:
  static constexpr int kMaxReads = 5;

  void Perform() override;
  std::string Name() const override { return "ConfigUpdaterJob"; }
};

}  // namespace core::jobs
