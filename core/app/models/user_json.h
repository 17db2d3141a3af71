#pragma once
// The JSON form of a user as the API sends it; the password hash and the
// update time are never part of it. Stateless; any thread.

#include <nlohmann/json_fwd.hpp>

#include "core/app/models/user.h"

namespace core::models {

nlohmann::ordered_json UserJson(const User& user);

}  // namespace core::models
