#pragma once
// The busy marker of a device: what runs on it, since when, for whom.
// Plain values; any thread.

#include <any>
#include <cstdint>
#include <map>
#include <string>

namespace core::models {

struct Activity {
  std::string name{};       // "activating", "deactivating", ...
  std::string startedAt{};  // RFC 3339
  uint64_t userID = 0;
  std::string platform{};  // of the requesting session; may be empty

  bool operator==(const Activity&) const = default;
};

// A marker started now.
Activity MakeActivity(std::string name, uint64_t userId, std::string platform);
// From a request's meta data: `userID` (a user id), `platform` (text), and
// `cloudUserID` in any integer form, which replaces the user id.
Activity NewActivity(std::string name, const std::map<std::string, std::any>& meta);

// `name`, `startedAt`, `userID`, `platform` (left out when empty).
std::string ToJson(const Activity& activity);

}  // namespace core::models
