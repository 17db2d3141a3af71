#pragma once
// Stores the account that a reset key sets up and deletes the reset token
// in one statement, hence one transaction: either both happen or neither,
// so a used reset key can never be replayed. Any thread.

#include <string_view>

#include "core/app/models/user.h"
#include "shared/result/result.h"

namespace core::services {

// The token was no longer stored: another request used it first.
inline constexpr const char* kTokenGone = "key does not match token";

// `user` is updated (password hash and role) when it has an id, else
// inserted; its id is set then. `token` is the reset token the key carried.
Status StoreResetAccount(models::User& user, std::string_view token);

}  // namespace core::services
