#pragma once
// The mails `core` sends its users: what each says (subject, recipient and
// the data of its body) in the recipient's language ("de" when there is no
// catalogue for the user's locale), handed to the mail delivery. Each mail
// goes to the user's own address alone.
//
// Stateless but for the cached free mail text; any thread. The device
// lookups and the catalogues must be set up first.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/app/models/device.h"
#include "core/app/models/device_config.h"
#include "core/app/models/user.h"
#include "shared/result/result.h"

namespace core::mailers {

// `notificationType` "warning" or "alarm".
Status SendTemperatureMail(const models::User& recipient, const std::optional<models::Sensor>& sensor,
                           const std::string& notificationType);
Status SendPressureMail(const models::User& recipient, const std::optional<models::Sensor>& sensor,
                        const std::string& notificationType);
Status SendSensorBatteryMail(const models::User& recipient, const std::optional<models::Sensor>& sensor);
Status SendToolBatteryMail(const models::User& recipient, const std::optional<models::Tool>& tool);
Status SendForecastMail(const models::User& recipient, const std::optional<models::SensorConfig>& sensorConfig,
                        std::chrono::system_clock::time_point warningAt,
                        std::optional<std::chrono::system_clock::time_point> alarmAt);
// `settings`: the words of the switched-on notifications, in their order.
Status SendUserSettingsMail(const models::User& recipient, const std::vector<std::string>& settings);

}  // namespace core::mailers
