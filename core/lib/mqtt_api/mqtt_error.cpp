/*
 * Words a failed reply's status as error text, quoted but not escaped.
 */
#include "core/lib/mqtt_api/mqtt_error.h"

namespace core::mqtt_api {

std::string MqttError::Error() const { return "service responded with status '" + Status + "'"; }

}  // namespace core::mqtt_api
