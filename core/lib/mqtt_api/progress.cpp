/*
 * Encodes the values, turning the exception dump throws on invalid UTF-8 into an Error.
 */
#include "core/lib/mqtt_api/progress.h"

namespace core::mqtt_api {

Result<std::string> Progress::ToJson() const {
  try {
    return Values.dump();
  } catch (const Json::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace core::mqtt_api
