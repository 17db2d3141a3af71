/*
 * Builds series selectors and sends them to the store as GET requests for deletion. Both deletions
 * go through deleteSeries to Get, which turns transport failures and statuses outside 2xx into
 * errors. Get reads the host from the configuration at each call, so a changed host applies from
 * the next one.
 */
#include "core/lib/victoria/victoria.h"

#include "core/app/models/mac_address.h"
#include "core/config/config.h"
#include "core/lib/http/http_client.h"

namespace core::victoria {
namespace {

Status deleteSeries(const std::string& selector) {
  return Get("/api/v1/admin/tsdb/delete_series?match[]=" + http::PercentEncode(selector)).status();
}

}  // namespace

std::string SensorTopic(const models::Sensor& sensor) {
  const std::string tool = sensor.toolIdentifier.value_or(std::string(models::kNoTool));
  return "ts/tools/" + tool + "/sensors/" + sensor.macAddress;
}

std::string AllSeriesSelector() { return R"({__name__=~".*"})"; }

// The topic is inserted without escaping and a quote in it would end the value early, so its parts
// must be checked beforehand, as DeleteSensorData does.
std::string SensorSeriesSelector(const std::string& topic) {
  return R"({__name__=~"mqtt_consumer_.*",mqtt=")" + topic + R"("})";
}

Status ClearTimeseries() { return deleteSeries(AllSeriesSelector()); }

Status DeleteSensorData(const models::Sensor& sensor) {
  // The topic becomes part of a selector: only checked identifiers go in.
  if (!models::IsMacAddress(sensor.macAddress)) return Error{"not a MAC address: " + sensor.macAddress};
  // A sensor without a tool passes, since SensorTopic then puts kNoTool in its place.
  if (sensor.toolIdentifier && !models::IsMacAddress(*sensor.toolIdentifier)) {
    return Error{"not a MAC address: " + *sensor.toolIdentifier};
  }
  return deleteSeries(SensorSeriesSelector(SensorTopic(sensor)));
}

Result<std::string> Get(const std::string& path) {
  auto response = http::Send({.method = "GET", .url = "http://" + config::Env.App.VictoriaHost + ":8428" + path});
  if (!response) return Error{response.message()};
  if (response->status < 200 || response->status > 299) return Error{response->statusLine};
  // The body is a member of a local, so without the explicit move it would be copied.
  return std::move(response->body);
}

}  // namespace core::victoria
