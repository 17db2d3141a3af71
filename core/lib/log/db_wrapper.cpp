#include "db_wrapper.h"

#include "log.h"

namespace core::log {
namespace {

// Names whose presence marks an entry as carrying a secret.
constexpr std::string_view kSensitive[] = {
    "token", "hashed_password", R"(INSERT INTO "sensor_forecasts")",
    "smtp_config", "mqtt_proxy_broker", "grafana_password", "psk",
};

bool sensitive(std::string_view text) {
  for (auto s : kSensitive)
    if (text.find(s) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::vector<std::string> DbWrapper::Redact(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(sensitive(v) ? kRedactedText : v);
  return out;
}

void DbWrapper::Print(const std::vector<std::string>& values, std::source_location where) {
  if (!Enabled(Level::Debug)) return;
  // The whole entry is one value: it is written whole or replaced whole.
  std::string entry = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) entry += ' ';
    entry += values[i];
  }
  entry += ']';
  Write(Level::Debug, where, Redact({entry}).front());
}

}  // namespace core::log
