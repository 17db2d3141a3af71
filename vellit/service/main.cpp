// vellit: the field-bus coupler bridge. Loads its settings, connects to the
// broker shared with core, opens the MQTT server for the couplers and serves
// a diagnostic console; once the console has ended it waits for SIGINT or
// SIGTERM. It has no shutdown steps.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "vellit/service/config/config.h"
#include "vellit/service/console.h"
#include "vellit/service/engine.h"
#include "vellit/service/log.h"
#include "vellit/service/msg_parser.h"
#include "vellit/service/mqttCloud/mqtt_cloud.h"
#include "vellit/service/mqttProxy/server.h"

namespace {

std::string startTimeText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  std::tm local{};
  localtime_r(&secs, &local);
  char date[32];
  char zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z %Z", &local);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%06lld %s", date, static_cast<long long>(micros), zone);
  return out;
}

std::optional<std::string> environment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vellit;
  const auto start = std::chrono::steady_clock::now();
  Log("vellit_service ", kVersion, " started at", startTimeText(std::chrono::system_clock::now()));

  auto& settings = config::Config;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = shared::config::Init(config::kConfigFileName, config::Fields(settings), args, environment, LogLine);
      !st) {
    Log(st.message());
    return 1;
  }
  Log("config:", config::OneLine(settings));

  static engine_t gEngine;
  auto cloud = mqttCloud::cloudClient_t::Create(settings.MqttCloudConfig, gEngine, {});
  gEngine.SetCloudLink(cloud.get());
  cloud->Connect();

  auto server = mqttProxy::server_t::Start(settings.MqttProxyConfig, gEngine);
  if (!server) {
    Log("can't listen", server.message());
    std::_Exit(1);
  }

  Log("error reading stdin ", RunConsole(gEngine, start));
  Log("waiting for sigterm");
  Log("und ende -> os.Signal:", WaitForTerminationSignal());
  std::fflush(nullptr);
  std::_Exit(0);  // connections, sessions and retained topics stay as they are
}
