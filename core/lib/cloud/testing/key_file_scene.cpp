/*
 * Builds a temporary working directory and a scripted engine for a test, and undoes the changes in
 * the destructor. Start saves the global configuration and the current directory before it changes
 * them. Reloads needs a successful Start, since it dereferences the engine.
 */
#include "core/lib/cloud/testing/key_file_scene.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "core/lib/cloud/gateway_psk.h"

namespace core::cloud::test {

namespace fs = std::filesystem;

Status KeyFileScene::Start() {
  saved_ = config::Env;
  char tmpl[] = "/tmp/gateway-keys.XXXXXX";
  if (!::mkdtemp(tmpl)) return Error{"could not make a working directory"};
  dir_ = tmpl;
  // mkdtemp creates the directory with mode 0700; this widens it to 0755.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  previous_ = fs::current_path();
  fs::current_path(dir_);
  auto engine = docker::test::DockerStandIn::Start();
  if (!engine) return Error{engine.message()};
  engine_ = std::move(*engine);
  config::Env.App.DockerSocket = engine_->SocketPath();
  config::Env.Cloud.AppName = "kyv";
  engine_->On("GET", "/containers/json",
              {200, R"([{"Id":"a","Image":"web","Names":["/kyv_web_1"]},
                        {"Id":"b","Image":"mosquitto","Names":["/kyv_mqtt-broker_1"]},
                        {"Id":"c","Image":"mosquitto","Names":["/kyv_mqtt-broker_2"]}])"});
  return Status();
}

KeyFileScene::~KeyFileScene() {
  engine_.reset();
  if (!previous_.empty()) fs::current_path(previous_);
  if (!dir_.empty()) fs::remove_all(dir_);
  // Start sets `previous_` just before its first change to the configuration, so an empty path
  // means there is nothing to restore.
  if (!previous_.empty()) config::Env = saved_;
}

std::string KeyFileScene::KeyFile() const {
  std::ifstream in(dir_ / kGatewayPSKFile, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t KeyFileScene::Reloads() {
  std::size_t n = 0;
  for (const auto& r : engine_->Requests())
    if (r.method == "POST" && r.target == kBrokerSignal) ++n;
  return n;
}

}  // namespace core::cloud::test
