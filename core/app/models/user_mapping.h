#pragma once
// The columns of `users` and the fields they hold. Internal to the models.

#include "core/app/models/record.h"
#include "core/app/models/user.h"

namespace core::models {

const Mapping<User>& UserMapping();

}  // namespace core::models
