/*
 * Builds the bounded lane and puts into words why a dialogue left no outcome.
 */
#include "core/lib/notifications/mail_lane.h"

namespace core::notifications {

MailLane::MailLane(std::size_t threads, std::size_t queued, std::size_t perKey,
                   std::chrono::steady_clock::duration limit)
    : lane_(threads, queued, perKey), limit_(limit) {}

Error MailLane::missed(mqtt_client::CallRefusal why, bool begun) {
  // Tested before begun: a call refused as busy never began either, and would otherwise report a
  // wait until the time-out.
  if (why == mqtt_client::CallRefusal::kBusy) return Error{"too many mails are under way; try again later"};
  if (!begun) return Error{"the mail server was never reached: other mails held every mail connection until the time-out"};
  return Error{"the mail server did not finish its dialogue in time"};
}

}  // namespace core::notifications
