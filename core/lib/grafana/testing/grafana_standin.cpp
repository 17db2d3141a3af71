#include "core/lib/grafana/testing/grafana_standin.h"

#include <cctype>

#include "core/app/helpers/base64.h"

namespace core::grafana::test {
namespace {

using http::test::StandInReply;
using nlohmann::json;

StandInReply message(long status, const std::string& text) { return {status, json({{"message", text}}).dump()}; }

// Lowercases letters and digits and turns each run of other characters into one dash, with none at
// either end: "Tool A: (2)" becomes "tool-a-2".
std::string slug(const std::string& title) {
  std::string s;
  // Unsigned, because isalnum and tolower are undefined for negative values, which bytes above 127
  // could be as plain char.
  for (unsigned char c : title) {
    if (std::isalnum(c)) {
      s += static_cast<char>(std::tolower(c));
    } else if (!s.empty() && s.back() != '-') {
      s += '-';
    }
  }
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

}  // namespace

Result<std::unique_ptr<GrafanaStandIn>> GrafanaStandIn::Start(const std::string& password) {
  std::unique_ptr<GrafanaStandIn> g(new GrafanaStandIn());
  g->password_ = password;
  // The handler keeps a raw pointer; it stays valid when the unique_ptr is moved to the caller,
  // since the object itself does not move. The password is set before this, as requests may come
  // once the server runs.
  auto http = http::test::HttpStandIn::Start([raw = g.get()](const auto& r) { return raw->answer(r); });
  if (!http) return Error{http.message()};
  g->http_ = std::move(*http);
  return g;
}

std::string GrafanaStandIn::Password() {
  std::lock_guard lock(mu_);
  return password_;
}

int GrafanaStandIn::PasswordChanges() {
  std::lock_guard lock(mu_);
  return passwordChanges_;
}

std::map<uint64_t, json> GrafanaStandIn::Dashboards() {
  std::lock_guard lock(mu_);
  return dashboards_;
}

std::optional<json> GrafanaStandIn::DashboardTitled(const std::string& title) {
  std::lock_guard lock(mu_);
  for (const auto& [id, d] : dashboards_) {
    if (d.value("title", "") == title) return d;
  }
  return std::nullopt;
}

// The reply stays in force for every later upload; it is not used up by the first.
void GrafanaStandIn::ScriptUploads(long status, std::string body) {
  std::lock_guard lock(mu_);
  scriptedUpload_ = StandInReply{status, std::move(body)};
}

StandInReply GrafanaStandIn::answer(const http::test::StandInRequest& request) {
  std::lock_guard lock(mu_);
  const auto auth = request.headers.find("authorization");
  // Checked before method and path, so an unknown path with wrong credentials gives 401, not 404.
  if (auth == request.headers.end() || auth->second != "Basic " + helpers::BasicAuth("admin", password_)) {
    return message(401, "Invalid username or password");
  }
  const std::string path = request.Path();
  if (request.method == "GET" && path == "/grafana/api/user") return {200, R"({"id":1,"login":"admin"})"};
  if (request.method == "PUT" && path == "/grafana/api/user/password") {
    // Malformed text gives a discarded value, which is no object and so ends in the 400 below.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("oldPassword") || !body.contains("newPassword") ||
        !body["newPassword"].is_string()) {
      return message(400, "bad request data");
    }
    if (body["oldPassword"] != password_) return message(401, "Invalid old password");
    // Takes effect for the next request, which must already authenticate with the new password.
    password_ = body["newPassword"];
    ++passwordChanges_;
    return message(200, "User password changed");
  }
  if (request.method == "POST" && path == "/grafana/api/dashboards/db") {
    // Comes after the credential check, so a scripted success still needs the right password.
    if (scriptedUpload_) return *scriptedUpload_;
    return upload(request.body);
  }
  return message(404, "Not found");
}

// Runs with the mutex already held by answer and must not take it again.
StandInReply GrafanaStandIn::upload(const std::string& text) {
  const json body = json::parse(text, nullptr, false);
  if (!body.is_object() || !body.contains("dashboard") || !body["dashboard"].is_object() ||
      !body["dashboard"].contains("title") || !body["dashboard"]["title"].is_string()) {
    return message(400, "bad request data");
  }
  json dashboard = body["dashboard"];
  const bool overwrite = body.value("overwrite", false);
  const std::string title = dashboard["title"];
  std::optional<uint64_t> id;
  // A given id must belong to a stored dashboard. Without one, the title decides: a match is
  // replaced only with overwrite set, otherwise the answer is 412, and no match means a new id.
  if (dashboard.contains("id") && !dashboard["id"].is_null()) {
    if (!dashboard["id"].is_number_unsigned() || !dashboards_.contains(dashboard["id"].get<uint64_t>())) {
      return message(404, "Dashboard not found");
    }
    id = dashboard["id"].get<uint64_t>();
  } else {
    for (const auto& [storedId, d] : dashboards_) {
      if (d["title"] == title) id = storedId;
    }
    if (id && !overwrite) return {412, R"({"message":"A dashboard with the same name already exists","status":"name-exists"})"};
  }
  if (!id) id = nextId_++;
  // A new dashboard starts at version 1, and a stored version 3 becomes 4. contains comes first
  // because operator[] would insert an empty entry.
  const int version = dashboards_.contains(*id) ? dashboards_[*id].value("version", 0) + 1 : 1;
  // The uid comes from the upload, else from the stored dashboard, else from the id: 5 gives
  // "uid5". Links therefore survive an overwrite that names no uid.
  std::string uid = dashboard.value("uid", "");
  if (uid.empty()) uid = dashboards_.contains(*id) ? dashboards_[*id].value("uid", "") : "";
  if (uid.empty()) uid = "uid" + std::to_string(*id);
  // Written into the stored copy, as the next upload of this dashboard reads version and uid from
  // there.
  dashboard["id"] = *id;
  dashboard["uid"] = uid;
  dashboard["version"] = version;
  dashboards_[*id] = dashboard;
  const json reply = {{"id", *id},       {"slug", slug(title)},
                      {"status", "success"}, {"uid", uid},
                      {"url", "/grafana/d/" + uid + "/" + slug(title)}, {"version", version}};
  return {200, reply.dump()};
}

}  // namespace core::grafana::test
