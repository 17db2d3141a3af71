/*
 * Validates an upload by running the required rule on the Base64 text and collecting errors under
 * "file".
 */
#include "firmware_update.h"

#include "core/app/models/validation.h"

namespace core::models {

i18n::ValidationErrors FirmwareUpdate::Validate() const {
  i18n::ValidationErrors errors;
  validation::Check(errors, "file", contentBase64, {validation::Required()});
  return errors;
}

}  // namespace core::models
