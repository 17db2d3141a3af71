#include "core/app/services/unassigned_sensors_service.h"

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/app/broadcasts/device_state.h"
#include "core/app/broadcasts/retained_watch.h"
#include "core/app/models/location_rights.h"
#include "core/app/services/device_service.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"

namespace core::services {
namespace {

// The user's right on every location key; a key that is no location
// number ("local") is nobody's location.
bool authorizedForEvery(const models::User& user, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (ec != std::errc() || end != key.data() + key.size() || !models::AuthorizedForLocationID(user, id)) {
      return false;
    }
  }
  return true;
}

// The sensors whose removal runs: a second removal of one would replace
// the first one's subscriptions. One mutex, a leaf, held only to look.
class Removing {
 public:
  // Held while it lives; none when the sensor's removal runs already.
  static std::optional<Removing> Claim(const std::string& sensor) {
    std::lock_guard lock(mu());
    if (!sensors().insert(sensor).second) return std::nullopt;
    return Removing(sensor);
  }
  Removing(Removing&& other) noexcept : sensor_(std::exchange(other.sensor_, std::nullopt)) {}
  Removing(const Removing&) = delete;
  Removing& operator=(const Removing&) = delete;
  Removing& operator=(Removing&&) = delete;
  ~Removing() {
    if (!sensor_) return;
    std::lock_guard lock(mu());
    sensors().erase(*sensor_);
  }

 private:
  explicit Removing(std::string sensor) : sensor_(std::move(sensor)) {}
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& sensors() {
    static std::set<std::string> s;
    return s;
  }
  std::optional<std::string> sensor_;
};

// How long the broker may take to hand out what it holds.
constexpr std::chrono::seconds kReadLimit{10};

std::vector<std::string> topicsOf(const std::map<std::string, std::string>& shown) {
  std::vector<std::string> out;
  for (const auto& [topic, unused] : shown) out.push_back(topic);
  return out;
}

class unassignedSensorsService final : public deviceService {
 public:
  explicit unassignedSensorsService(mqtt_client::Client& client) : deviceService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
  }
  void Register() override { SubscribeRoutes<unassignedSensorsService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<unassignedSensorsService>(*this, routes()); }

 private:
  static std::span<const Route<unassignedSensorsService>> routes() {
    static const std::vector<Route<unassignedSensorsService>> kRoutes = {
        {"remove", CoreRequestFilter("sensors/+", "remove"), &unassignedSensorsService::remove},
    };
    return kRoutes;
  }

  // A stale sensor has left the live store, and its topics may stem from
  // before this process started: the removal reads them back from the
  // broker and judges the right by where they show it. One shown under no
  // location has nothing of a location's to clear, and only a user with
  // every location clears its configuration topic. "ok" only once the
  // broker holds none of what was cleared.
  void remove(const ApiTopic& topic, Message& request, Message& reply) {
    const std::string id = deviceIdentifier(topic);
    const auto user = meta::CurrentUser(request);
    const auto removing = Removing::Claim(id);
    if (!removing) return PublishError(topic, reply, "busy", "The sensor is being removed already, try again");
    auto watch = broadcasts::RetainedWatch::Start(Client(), broadcasts::SensorTopicFilters(id));
    if (!watch) return PublishServerError(topic, reply, "Could not read the sensor's topics", watch.status());
    auto shown = (*watch)->Shown(kReadLimit);
    if (!shown) return refuseUnread(topic, reply, shown.status());
    const auto topics = topicsOf(*shown);
    if (models::UseLocationBoundAuthorization(user)) {
      const auto locations = broadcasts::TopicLocations(topics);
      if (locations.empty()) return PublishResponse(topic, reply);
      if (!authorizedForEvery(user, locations)) {
        return PublishError(topic, reply, "forbidden", fmt::format("user not authorized for device {}", id));
      }
    }
    broadcasts::RemoveSensor(id, topics);
    auto left = (*watch)->Shown(kReadLimit);
    if (!left) return refuseUnread(topic, reply, left.status());
    if (!left->empty()) {
      return PublishServerError(topic, reply,
                                Json(fmt::format("Could not clear {}", fmt::join(topicsOf(*left), ", "))));
    }
    PublishResponse(topic, reply);
  }

  void refuseUnread(const ApiTopic& topic, Message& reply, const Status& why) {
    if (why.message() == broadcasts::RetainedWatch::kTooManyWaits) {
      return PublishError(topic, reply, "busy", kTooManyRequests);
    }
    PublishServerError(topic, reply, "Could not read the sensor's topics", why);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> UnassignedSensorsService(mqtt_client::Client& client) {
  return std::make_shared<unassignedSensorsService>(client);
}

}  // namespace core::services
