/*
 * Posts dashboard documents to Grafana and turns the replies into an id and a link. Upload runs
 * the chain: RequestDashboardCreation sends through Request, DecodeCreateDashboardResponse reads
 * the body, and embedPath cuts the url in it down to what the link needs. The first step that
 * fails ends the chain, and its message reaches the caller. Address and credentials are read from
 * the configuration at each request, so a change takes effect at the next one.
 */
#include "core/lib/grafana/client.h"

#include <vector>

#include "core/config/config.h"
#include "core/lib/log/log.h"

namespace core::grafana {
namespace {

// The url's parts after the first three, joined by "/".
std::optional<std::string> embedPath(const std::string& url) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = url.find('/', start);
    parts.push_back(url.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() <= 3) return std::nullopt;
  std::string path;
  for (std::size_t i = 3; i < parts.size(); ++i) path += (i > 3 ? "/" : "") + parts[i];
  // "/grafana/d/" has a fourth part, but an empty one, and so passes the count above.
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace

Result<http::Response> Request(const std::string& method, const std::string& path, const std::string& body) {
  // Address and path are joined as they are, so the path has to bring its own leading slash.
  return http::Send({
      .method = method,
      .url = config::Env.App.GrafanaUrl + path,
      .headers = {"Accept: application/json", "Content-Type: application/json",
                  "Authorization: Basic " + config::Env.App.GrafanaAuth},
      .body = body,
  });
}

Result<std::string> RequestDashboardCreation(const std::string& document) {
  auto response = Request("POST", "/api/dashboards/db", document);
  if (!response) return Error{response.message()};
  if (response->status < 200 || response->status > 299) {
    // The body goes to the log alone; the returned error carries just the status.
    log::Error("Grafana response body: {}", response->body);
    return Error{"request not successful: status " + std::to_string(response->status)};
  }
  return std::move(response->body);
}

Result<CreateDashboardResponse> DecodeCreateDashboardResponse(const std::string& body) {
  // With false as the third argument a syntax error gives a discarded value instead of an
  // exception.
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return Error{"Grafana's reply is not a JSON object"};
  const auto id = reply.find("id");
  const auto url = reply.find("url");
  // The parser stores non-negative integers as unsigned, so the full 64-bit range passes while -1
  // and 1.5 are refused.
  if (id == reply.end() || !id->is_number_unsigned()) return Error{"Grafana's reply has no dashboard id"};
  if (url == reply.end() || !url->is_string()) return Error{"Grafana's reply has no dashboard url"};
  CreateDashboardResponse decoded{.id = id->get<uint64_t>(), .url = url->get<std::string>()};
  // These fields are optional: one that is missing or of another type keeps its default.
  for (const auto& [key, value] : reply.items()) {
    if (key == "status" && value.is_string()) decoded.status = value.get<std::string>();
    if (key == "uid" && value.is_string()) decoded.uid = value.get<std::string>();
    if ((key == "version" || key == "Version") && value.is_number_integer()) decoded.version = value.get<int64_t>();
  }
  return decoded;
}

std::optional<std::string> EmbedDashboardUrl(const CreateDashboardResponse& reply) {
  auto path = embedPath(reply.url);
  if (!path) return std::nullopt;
  return "/d/" + *path + "?_place=holder";
}

std::optional<std::string> EmbedPanelUrl(const CreateDashboardResponse& reply) {
  auto path = embedPath(reply.url);
  if (!path) return std::nullopt;
  return "/d/" + *path + "?panelId=1&fullscreen";
}

Result<models::Dashboard> Upload(const nlohmann::json& document, Embed embed) {
  auto body = RequestDashboardCreation(document.dump());
  if (!body) return Error{body.message()};
  auto reply = DecodeCreateDashboardResponse(*body);
  if (!reply) return Error{reply.message()};
  auto link = embed == Embed::Panel ? EmbedPanelUrl(*reply) : EmbedDashboardUrl(*reply);
  // Grafana has already accepted the upload here; the error means that no link could be made from
  // its reply.
  if (!link) return Error{"Grafana's dashboard url \"" + reply->url + "\" gives no link"};
  return models::Dashboard{.id = reply->id, .url = *link};
}

}  // namespace core::grafana
