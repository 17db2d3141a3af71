/*
 * Serves one stored graph per user through two actions. show looks the graph up by the current
 * user's id, while update parses the CSV text into series and hands them to the installed
 * dashboard generator. Both build the reply with viewerBody, and each refusal publishes an error
 * and returns before that.
 */
#include "core/app/services/data_viewer_service.h"

#include "core/app/models/dashboards.h"
#include "core/app/models/graph.h"
#include "core/app/services/core_service.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"
#include "core/lib/graph_csv/graph_csv.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

// url, and start and end when the graph has them.
Json viewerBody(const models::Graph& graph) {
  Json body{{"url", graph.url}};
  // A time the graph lacks leaves its key out of the body; no null is sent.
  if (graph.start) body["start"] = *graph.start;
  if (graph.end) body["end"] = *graph.end;
  return body;
}

class dataViewerService final : public coreService {
 public:
  explicit dataViewerService(mqtt_client::Client& client) : coreService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorize());
  }
  void Register() override { SubscribeRoutes<dataViewerService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<dataViewerService>(*this, routes()); }

 private:
  static std::span<const Route<dataViewerService>> routes() {
    // Static because the returned span points into this array, which has to outlive the call.
    static const Route<dataViewerService> kRoutes[] = {
        {"show", CoreRequestFilter("data_viewer", "show"), &dataViewerService::show},
        {"update", CoreRequestFilter("data_viewer", "update"), &dataViewerService::update},
    };
    return kRoutes;
  }

  void show(const ApiTopic& topic, Message& request, Message& reply) {
    const auto* user = meta::Get<models::User>(request, meta::kCurrentUser);
    // A request without a user is given the same result as a user without a graph, so both get the
    // same reply.
    auto graph = user ? models::FindDataViewerGraph(user->id) : Result<models::Graph>(Error{models::kRecordNotFound});
    // Other failures come from the read itself: the client gets a fixed text, and the status is
    // passed along for the log.
    if (!graph && graph.message() != models::kRecordNotFound) {
      return PublishError(topic, reply, "not_found", "Could not fetch data viewer", graph.status());
    }
    if (!graph) return PublishError(topic, reply, "not_found", graph.message());
    reply.Body = viewerBody(*graph);
    PublishResponse(topic, reply);
  }

  void update(const ApiTopic& topic, Message& request, Message& reply) {
    auto csv = request.Body.find("csv");
    // find gives end() for a body that is not an object, so that case is refused here too. The
    // string check must stay ahead of get_ref, which throws on another type.
    if (csv == request.Body.end() || !csv->is_string()) {
      return PublishError(topic, reply, "bad_request", "Parameter 'csv' missing");
    }
    auto series = graph_csv::Parse(csv->get_ref<const std::string&>());
    if (!series) return PublishError(topic, reply, "bad_request", series.message());
    const auto* user = meta::Get<models::User>(request, meta::kCurrentUser);
    auto graph = user ? models::GenerateDataViewer(*models::InstalledDashboards(), *series, *user) : std::nullopt;
    if (!graph) return PublishServerError(topic, reply, Json("Could not update data viewer"));
    reply.Body = viewerBody(*graph);
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> DataViewerService(mqtt_client::Client& client) {
  return std::make_shared<dataViewerService>(client);
}

}  // namespace core::services
