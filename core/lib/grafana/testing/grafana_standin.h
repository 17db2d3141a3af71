#pragma once
// A stand-in of Grafana's HTTP API for tests, on loopback under the path
// prefix "/grafana": it checks basic authentication as "admin" on every
// request (401 otherwise), changes the password (PUT /api/user/password,
// old password checked), answers GET /api/user, and stores uploaded
// dashboards (POST /api/dashboards/db) by id, or by title when the id is
// null, refusing a second one of the same title without overwrite and an
// unknown id, and answers as Grafana does: {"id", "uid", "url":
// "/grafana/d/<uid>/<slug>", "status", "version"}. ScriptUploads makes
// every upload answer as the test says.
//
// Test code only; any thread may call the members.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/lib/http/testing/http_standin.h"
#include "shared/result/result.h"

namespace core::grafana::test {

class GrafanaStandIn {
 public:
  static Result<std::unique_ptr<GrafanaStandIn>> Start(const std::string& password = "admin");

  // The value of grafana_url.
  std::string Url() const { return http_->BaseUrl() + "/grafana"; }
  std::string Password();
  int PasswordChanges();
  // Every stored dashboard object by id.
  std::map<uint64_t, nlohmann::json> Dashboards();
  std::optional<nlohmann::json> DashboardTitled(const std::string& title);
  // Every request, with the prefix.
  std::vector<http::test::StandInRequest> Requests() { return http_->Requests(); }
  void ScriptUploads(long status, std::string body);

 private:
  GrafanaStandIn() = default;
  http::test::StandInReply answer(const http::test::StandInRequest& request);
  http::test::StandInReply upload(const std::string& body);

  std::mutex mu_;
  std::string password_;                          // guarded by mu_
  int passwordChanges_ = 0;                       // guarded by mu_
  std::map<uint64_t, nlohmann::json> dashboards_;  // guarded by mu_
  uint64_t nextId_ = 1;                           // guarded by mu_
  std::optional<http::test::StandInReply> scriptedUpload_;  // guarded by mu_
  std::unique_ptr<http::test::HttpStandIn> http_;
};

}  // namespace core::grafana::test
