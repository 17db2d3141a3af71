#pragma once
// The base of the settings services: the generic actions on plain-text
// settings (the key is the topic's second resource segment, and the action
// checks the caller's right on that key itself), the reply of one `value`
// and the topic builders of settings. Stateless beyond coreService; any
// request task.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app/services/core_service.h"

namespace core::services {

// "+/+/req/core/settings/<key>/show", ".../update".
std::string showSettingTopic(std::string_view key);
std::string updateSettingTopic(std::string_view key);

class settingService : public coreService {
 public:
  using coreService::coreService;

 protected:
  // `value`: the stored text, else the key's default.
  void showStringSetting(const ApiTopic& topic, Message& request, Message& reply);
  // Stores the body's `value` in its printed form; "mail_free_text" also
  // goes to the process cache.
  void updateStringSetting(const ApiTopic& topic, Message& request, Message& reply);

  // The topic's setting key.
  static std::string settingKey(const ApiTopic& topic);
  // Replies "ok" with `value`.
  void replyValue(const ApiTopic& topic, Message& reply, Json value);
  // "bad_request" with the one field `value` failing `code` (translated).
  void publishValueError(const ApiTopic& topic, const Message& request, const i18n::CodedError& error);
  // Stores `value` as its decimal text, with `cached` also into the process
  // cache (in the order of the stores, models::UnderSettingLock); a failure
  // is logged and answered "server_error" "Could not save setting". True
  // when stored.
  bool storeInteger(const ApiTopic& topic, Message& reply, const std::string& key, int64_t value,
                    bool cached = false);
  // The stored text as a decimal integer (0 when it is none), or `absent`
  // when the key has no readable row.
  static int64_t storedInteger(const std::string& key, int64_t absent);
  // Replies "forbidden" unless the caller may `action` the topic's key.
  bool mayChange(const ApiTopic& topic, const Message& request, Message& reply, std::string_view action);
};

}  // namespace core::services
