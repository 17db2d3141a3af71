/*
 * Keeps one row for each combination of kind, device and user. Both public functions end in
 * sent(), which looks for the row, then saves either the one found or a new one; they differ only
 * in where the reference type and identifier come from.
 */
#include "notification.h"

#include "core/app/models/connect.h"
#include "core/app/models/mac_address.h"
#include "core/app/models/record.h"

namespace core::models {
namespace {

const Mapping<Notification> kNotifications{
    "notifications",
    {Col("id", &Notification::id), Col("type", &Notification::type),
     Col("reference_type", &Notification::referenceType),
     Col("reference_identifier", &Notification::referenceIdentifier), Col("user_id", &Notification::userID),
     Col("created_at", &Notification::createdAt), Col("updated_at", &Notification::updatedAt)}};

void sent(const std::string& referenceType, const std::string& mac, const std::string& kind, uint64_t userId) {
  // An identifier that is not a MAC address is dropped silently, before it reaches a query.
  if (!IsMacAddress(mac)) return;
  Query q("notifications");
  q.Where(R"("type" = ? AND "reference_type" = ? AND "reference_identifier" = ? AND "user_id" = ?)",
          {kind, referenceType, mac, std::to_string(userId)})
      .OrderBy(R"("id")");
  // The order by id makes the choice stable should several rows match.
  auto found = First(DB(), kNotifications, q);
  // A found row is saved again with its fields unchanged; a new one starts with id 0, which marks
  // it as not yet persisted.
  Notification n =
      found ? *found
            : Notification{.type = kind, .referenceType = referenceType, .referenceIdentifier = mac, .userID = userId};
  (void)Save(DB(), kNotifications, n);
}

}  // namespace

void NotificationSent(const Device& device, const std::string& kind, uint64_t userId) {
  sent(device.DeviceType(), device.Identifier(), kind, userId);
}

void SensorNotificationSent(const std::string& sensorMac, const std::string& kind, uint64_t userId) {
  sent("sensor", sensorMac, kind, userId);
}

}  // namespace core::models
