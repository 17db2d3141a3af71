#pragma once
// Grafana's HTTP API as core uses it: every request authorised with basic
// authentication as Grafana's administrator (Env.App.GrafanaAuth, set by
// Setup), dashboard uploads with overwrite, and the embed links the user
// interface opens, relative to Grafana's one-segment path prefix.
//
// Stateless; any thread, once Setup has written the credentials.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app/models/dashboards.h"
#include "core/lib/http/http_client.h"
#include "shared/result/result.h"

namespace core::grafana {

// Grafana's built-in administrator.
inline constexpr const char* kAdminLogin = "admin";

// Grafana's reply to a dashboard upload; core uses id and url.
struct CreateDashboardResponse {
  uint64_t id = 0;
  std::string status{};
  std::string uid{};
  std::string url{};  // "/<prefix>/d/<uid>/<slug>"
  int64_t version = 0;
};

// `method` on grafana_url followed by `path`, with the JSON and
// authorisation headers; the answer whatever its status, or the transport
// error.
Result<http::Response> Request(const std::string& method, const std::string& path, const std::string& body);

// POSTs the document to /api/dashboards/db: the reply body on a status of
// 200..299, else "request not successful: status <code>" (the body logged).
Result<std::string> RequestDashboardCreation(const std::string& document);

Result<CreateDashboardResponse> DecodeCreateDashboardResponse(const std::string& body);

// The reply url without its first three "/"-separated parts: "/d/<rest>"
// with "?_place=holder" (whole dashboard) or "?panelId=1&fullscreen"
// (panel 1); none when nothing is left.
std::optional<std::string> EmbedDashboardUrl(const CreateDashboardResponse& reply);
std::optional<std::string> EmbedPanelUrl(const CreateDashboardResponse& reply);

enum class Embed { Dashboard, Panel };
// Uploads the document and answers Grafana's id with the embed link.
Result<models::Dashboard> Upload(const nlohmann::json& document, Embed embed);

}  // namespace core::grafana
