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
// Reads time out after 15 s for a sensor ("readConfig") and 5 s for a tool
// ("readFullConfig").
//
// Stateless between runs; Perform runs on the job's own thread (see
// background_job.h), each read blocking it until its answer or time-out.

#include <functional>
#include <optional>
#include <string>

#include "core/app/jobs/background_job.h"
#include "core/lib/cloud/requester.h"

namespace core::jobs {

class ConfigUpdaterJob final : public Performable {
 public:
  static constexpr int kMaxReads = 5;
  // How a read reaches the relay gateway the live store chose.
  using Reach = std::function<cloud::RequestSender(const std::optional<std::string>& gateway)>;

  explicit ConfigUpdaterJob(Reach reach = cloud::Requester) : reach_(std::move(reach)) {}

  void Perform() override;
  std::string Name() const override { return "ConfigUpdaterJob"; }

 private:
  Reach reach_;
};

}  // namespace core::jobs
