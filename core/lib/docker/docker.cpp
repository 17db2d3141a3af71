/*
 * Turns container operations into engine API calls, and the engine's answers into plain results.
 * Names and signals are checked before they become part of a request's target, then call sends the
 * request and the answer is judged by its status, its body or both. StartContainer and
 * RestartContainer share containerAction, while the other operations read their own answers. The
 * socket path is taken from the configuration at each call, so a changed setting applies from the
 * next request on.
 */
#include "core/lib/docker/docker.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app/helpers/json_helpers/json_shape.h"
#include "core/config/config.h"
#include "core/lib/docker/curl/unix_http.h"
#include "core/lib/log/log.h"

namespace core::docker {
namespace {

using Json = nlohmann::json;

// An image archive of the gateway software is large and the devices slow.
constexpr std::chrono::seconds kLoadTimeout{600};

// The cast is needed because isalnum is undefined for negative values, which a plain char above
// 127 can be. "a/b" is refused at '/', "a%2Fb" at '%'.
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

bool validName(const std::string& name) { return !name.empty() && std::all_of(name.begin(), name.end(), nameChar); }

// "SIGHUP" passes; "HUP&all=1" fails at '&', which would otherwise start a second query parameter.
bool validSignal(const std::string& signal) {
  return !signal.empty() && std::all_of(signal.begin(), signal.end(), [](char c) {
    return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c));
  });
}

Result<curl::HttpResponse> call(curl::HttpRequest request) {
  log::Debug("Docker engine request: {} {}", request.method, request.target);
  return curl::Send(config::Env.App.GetDockerSocket(), request);
}

// What the engine said: its answer's body, or why there was none.
std::string said(const Result<curl::HttpResponse>& r) { return r ? r->body : r.message(); }

// The limit is 400 so that 304, the answer for a container already in the wanted state, counts as
// success.
bool failed(const Result<curl::HttpResponse>& r) { return !r || r->status >= 400; }

// The engine's JSON; discarded when it is none or too deep to read safely.
Json parsed(const std::string& body) {
  if (!helpers::CheckJsonShape(body, curl::kMaxResponseBytes)) return Json(Json::value_t::discarded);
  // With exceptions switched off, bad text gives a discarded value, so callers must test
  // is_discarded before they use the result.
  return Json::parse(body, nullptr, false);
}

// POST /containers/<container>/<action> with "{}"; the engine answers
// nothing when it did it (or had done it already).
bool containerAction(const std::string& container, const std::string& action, const char* failure) {
  if (!validName(container)) {
    log::Error("{} invalid container name", failure);
    return false;
  }
  auto r = call({.method = "POST",
                 .target = "/containers/" + container + "/" + action,
                 .headers = {"Content-Type: application/json"},
                 .body = "{}"});
  // A good status alone is not enough: text in the body also counts as a failure and is logged as
  // its reason. 204 with an empty body gives true.
  if (failed(r) || !r->body.empty()) {
    log::Error("{} {}", failure, said(r));
    return false;
  }
  return true;
}

// The image name that follows "Loaded image:" in the engine's progress
// stream, whose line ends come escaped inside its JSON.
std::string loadedImage(const std::string& output) {
  constexpr std::string_view kMarker = "Loaded image:";
  const auto marker = output.find(kMarker);
  // The colon belongs to the marker, so "Loaded image ID: sha256:abc" does not match and gives an
  // empty name.
  if (marker == std::string::npos) return {};
  std::string name;
  // In "Loaded image: kyv/update:latest\n" the blank after the marker is skipped while the name is
  // empty, then characters are kept up to the backslash, which gives "kyv/update:latest".
  for (std::size_t i = marker + kMarker.size(); i < output.size(); ++i) {
    const char c = output[i];
    if (std::isspace(static_cast<unsigned char>(c)) && name.empty()) continue;
    // A blank, the JSON text's end or its escaped line end ends the name.
    if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\\') break;
    name += c;
  }
  return name;
}

}  // namespace

std::string ImportImage(const std::string& path) {
  log::Info("Loading docker image from {}", path);
  auto r = call({.method = "POST",
                 .target = "/images/load",
                 .headers = {"Content-Type: application/x-tar"},
                 .bodyFile = path,
                 .timeout = kLoadTimeout});
  if (failed(r)) {
    log::Error("Could not load docker image: {}", said(r));
    return {};
  }
  // A status of 200 does not prove that an image was loaded, so a stream without a name is a
  // failure too and is logged whole.
  std::string name = loadedImage(r->body);
  if (name.empty()) log::Error("Could not load docker image: {}", r->body);
  return name;
}

std::string CreateContainer(const std::string& body) {
  auto r = call({.method = "POST",
                 .target = "/containers/create",
                 .headers = {"Content-Type: application/json"},
                 .body = body});
  if (!r) {
    log::Error("Could not create docker container: {}", r.message());
    return {};
  }
  Json answer = parsed(r->body);
  // The status is not looked at, because an error answer such as {"message":"..."} has no "Id" and
  // fails here anyway. The order matters: value throws on anything but an object, and get needs
  // the string check before it.
  if (answer.is_discarded() || !answer.is_object() || !answer.value("Id", Json()).is_string() ||
      answer["Id"].get<std::string>().empty()) {
    log::Error("Could not create docker container: {}", r->body);
    return {};
  }
  return answer["Id"].get<std::string>();
}

bool StartContainer(const std::string& container) {
  log::Info("Starting docker container with ID/Name {}", container);
  return containerAction(container, "start", "Could not start docker container:");
}

bool RestartContainer(const std::string& container) {
  log::Info("Restarting docker container with ID/Name {}", container);
  return containerAction(container, "restart", "Could not restart docker container:");
}

Status SendSignal(const std::string& container, const std::string& signal) {
  if (!validName(container)) return Error{"invalid container name"};
  if (!validSignal(signal)) return Error{"invalid signal name"};
  auto r = call({.method = "POST", .target = "/containers/" + container + "/kill?signal=" + signal});
  if (failed(r)) return Error{said(r)};
  return {};
}

std::vector<ContainerListEntry> ListContainers() {
  auto r = call({.method = "GET", .target = "/containers/json"});
  if (failed(r)) {
    log::Error("Could not list docker containers: {}", said(r));
    return {};
  }
  std::vector<ContainerListEntry> out;
  Json list = parsed(r->body);
  if (list.is_discarded() || !list.is_array()) {
    log::Error("Could not parse docker response: {}", "not a JSON list");
    return out;
  }
  for (const auto& item : list) {
    // One odd entry does not cost the rest of the list: a non-object is skipped, and an "Id" or
    // "Image" that is missing or not a string stays empty.
    if (!item.is_object()) continue;
    ContainerListEntry e;
    if (auto id = item.value("Id", Json()); id.is_string()) e.Id = id.get<std::string>();
    if (auto image = item.value("Image", Json()); image.is_string()) e.Image = image.get<std::string>();
    // Names keep the engine's leading slash, as in "/mosquitto", so callers must compare with it.
    for (const auto& name : item.value("Names", Json::array())) {
      if (name.is_string()) e.Names.push_back(name.get<std::string>());
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace core::docker
