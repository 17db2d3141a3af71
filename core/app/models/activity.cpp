/*
 * Builds a device's activity marker from given values or from a request's loosely typed meta data,
 * and writes it as JSON through a table of keys. Both ways of building end in the same function,
 * which stamps the start time at that moment.
 */
#include "activity.h"

#include <optional>

#include "core/app/helpers/timestamp.h"
#include "core/app/models/device_json.h"

namespace core::models {
namespace {

const device_json::Table<Activity> kActivityKeys{
    {"name", "", &Activity::name},
    {"startedAt", "", &Activity::startedAt},
    {"userID", "", &Activity::userID},
    {"platform", "", &Activity::platform, true},
};

template <typename T>
const T* member(const std::map<std::string, std::any>& meta, const std::string& key) {
  auto it = meta.find(key);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. A "userID"
  // held as a plain int therefore counts as missing, and the user id becomes 0.
  return it == meta.end() ? nullptr : std::any_cast<T>(&it->second);
}

template <typename... Ints>
std::optional<uint64_t> anyInteger(const std::any& v) {
  // The first listed type that matches exactly wins; any other type leaves this empty, and the
  // caller keeps its earlier user id.
  std::optional<uint64_t> out;
  ((!out && v.type() == typeid(Ints) ? void(out = static_cast<uint64_t>(std::any_cast<Ints>(v))) : void()), ...);
  return out;
}

}  // namespace

Activity MakeActivity(std::string name, uint64_t userId, std::string platform) {
  return {std::move(name), helpers::ISO8601Date(), userId, std::move(platform)};
}

Activity NewActivity(std::string name, const std::map<std::string, std::any>& meta) {
  const auto* user = member<uint64_t>(meta, "userID");
  const auto* platform = member<std::string>(meta, "platform");
  uint64_t userId = user ? *user : 0;
  if (auto it = meta.find("cloudUserID"); it != meta.end())
    if (auto cloud = anyInteger<uint64_t, int64_t, uint32_t, int32_t, unsigned long long, long long>(it->second))
      userId = *cloud;
  return MakeActivity(std::move(name), userId, platform ? *platform : std::string());
}

std::string ToJson(const Activity& activity) {
  return device_json::Encode(kActivityKeys, activity, device_json::Keys::kUser);
}

}  // namespace core::models
