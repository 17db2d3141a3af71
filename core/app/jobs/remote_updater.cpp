/*
 * Starts firmware updates on gateways that support them and run another version than the stored
 * one, unless a press mode is active at their location. Perform checks the gateways in turn and
 * hands each update to dispatch_, keeping the request itself out of the loop. If the press-mode
 * check fails, the gateway is not updated.
 */
#include "core/app/jobs/remote_updater.h"

#include <algorithm>
#include <vector>

#include "core/app/data_store/gateways.h"
#include "core/app/data_store/press_modes.h"
#include "core/app/models/site.h"
#include "core/lib/firmware/firmware.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/connect_services.h"

namespace core::jobs {
namespace {

constexpr const char* kFeature = "RemoteUpdate";

void update(const data_store::GatewayHello& gateway, const firmware::Metadata& image) {
  Status st = firmware::At(gateway.gatewayID).TriggerFirmwareUpdate(image);
  if (st) {
    log::Info("Updating {} ({}) firmware to version {} ...", gateway.gatewayID, image.VersionHardware,
              image.VersionSoftware);
  } else {
    log::Info("Could not update {} ({}) firmware to version {}: {}", gateway.gatewayID, image.VersionHardware,
              image.VersionSoftware, st.message());
  }
}

}  // namespace

Result<bool> LocationHasPressMode(const std::string& gateway) {
  bool own = false;
  std::vector<std::string> others;
  data_store::EachPressMode([&](const models::PressMode& p) {
    if (p.gateway == gateway) own = true;
    others.push_back(p.gateway);
    // Returning false stops the walk at the gateway's own press mode. The list is then incomplete,
    // but it is not used in that case.
    return !own;
  });
  if (own) return true;
  if (others.empty()) return false;
  auto record = models::FindGateway(gateway);
  // An unknown gateway is an error, not false, because false would allow the update.
  if (!record) return Error{"gateway '" + gateway + "' not found"};
  auto all = models::AllGateways();
  if (!all) return Error{all.message()};
  // With gateways A and B at one location and a press mode on B, the answer for A is true.
  return std::any_of(all->begin(), all->end(), [&](const models::Gateway& g) {
    return g.locationID == record->locationID && std::find(others.begin(), others.end(), g.identifier) != others.end();
  });
}

void RemoteUpdaterJob::PostToRequestPool(std::function<void()> request) {
  auto* client = mqtt_api::Client();
  if (!client || !client->Tasks().Post("remote-update", std::move(request)))
    log::Error("Remote update request dropped: no request pool");
}

void RemoteUpdaterJob::Perform() {
  for (const auto& gateway : data_store::Gateways()) {
    if (!gateway.SupportsFeature(kFeature)) continue;
    firmware::Stored stored = firmware::Find(gateway.hardware);
    // Versions are compared for equality only: any difference counts, whichever is newer.
    if (stored.path.empty() || stored.metadata.VersionSoftware == gateway.version) continue;
    if (stored.metadata.VersionSoftware.empty()) {
      log::Error("Firmware file '{}' is corrupt. Software Version not found.", stored.path);
      continue;
    }
    if (gateway.version.empty()) {
      log::Error("Gateway '{}' did not report its version. Not updating.", gateway.gatewayID);
      continue;
    }
    Result<bool> pressMode = LocationHasPressMode(gateway.gatewayID);
    if (!pressMode) {
      log::Error("Could not determine press mode status of '{}'. Not updating. {}", gateway.gatewayID,
                 pressMode.message());
      continue;
    }
    if (*pressMode) {
      log::Info("Location of '{}' has active press mode(s). Not updating.", gateway.gatewayID);
      continue;
    }
    // Captures copies, because the task may run after this pass of the loop has ended.
    dispatch_([gateway, image = stored.metadata] { update(gateway, image); });
  }
}

}  // namespace core::jobs
