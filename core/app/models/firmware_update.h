#pragma once
// A firmware image sent by a user for upload to a device. A plain value
// with its validation; any thread.

#include <string>

#include "core/config/i18n/validation_errors.h"

namespace core::models {

struct FirmwareUpdate {
  std::string contentBase64{};  // the image as Base64 text
  std::string fileName{};

  // "file" required; the name is not checked.
  i18n::ValidationErrors Validate() const;
};

}  // namespace core::models
