// mosquitto plugin (interface version 5): a client id bound to an account
// (bound_client_ids.h) is refused at CONNECT to every other account, before
// the broker looks for an existing session of that id, so an impostor can
// neither act under it nor push its owner off the broker. A client that got
// past CONNECT with such an id anyway (a TLS-PSK listener, where the broker
// asks no plugin at CONNECT) is denied every topic.
//
// Each client id's requests to core (<client id>/<request id>/req/core/...)
// are paced as core paces them (request_pace.h); a publication beyond the
// pace is denied, which drops it (QoS 0) before it is queued towards core,
// so the broker never forwards one client's flood in turn with the others'
// requests. The sender hears why, as core would have answered it ("busy",
// or "bad_request" for a request larger than the burst), while its answers
// last (refusal_reply.h). A NOTICE names a refusing client id, at most once
// per few seconds. No publication larger than its topic's limit
// (publication_limit.h) is taken on; the broker's max_packet_size closes a
// connection that sends a packet far larger.
//
// Options (mosquitto.conf):
//   plugin_opt_password_file PATH   the broker's password_file
//   plugin_opt_psk_file PATH        the broker's psk_file
// Each account file is read at start (a failure stops the broker) and again
// whenever it changed, checked at every CONNECT and at a configuration
// reload; while a changed file cannot be read, its last names stay bound.
//
// For our own callbacks the broker's answer is: refuse, or defer to the
// password and ACL files, which still decide for every other client and
// every publication within its pace.

#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bound_client_ids.h"
#include "publication_limit.h"
#include "refusal_reply.h"
#include "request_pace.h"

namespace {

using kyv::broker::BoundClientIds;
using kyv::broker::RequestPace;

struct Plugin {
  mosquitto_plugin_id_t* id;
  BoundClientIds bound;
  RequestPace pace{};
};

void refresh(BoundClientIds& bound) {
  if (auto st = bound.Refresh(); !st.ok())
    mosquitto_log_printf(MOSQ_LOG_WARNING, "id_binding: keeping the last account names: %s", st.message().c_str());
}

// True when the client's id is bound to another account than its login.
bool impostor(const BoundClientIds& bound, mosquitto* client) {
  const char* id = mosquitto_client_id(client);
  return id != nullptr && !bound.Admits(id, mosquitto_client_username(client));
}

int onBasicAuth(int, void* eventData, void* userData) {
  auto& plugin = *static_cast<Plugin*>(userData);
  auto* event = static_cast<mosquitto_evt_basic_auth*>(eventData);
  try {
    refresh(plugin.bound);
    if (!impostor(plugin.bound, event->client)) return MOSQ_ERR_PLUGIN_DEFER;
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "id_binding: refused client id \"%s\" to account \"%s\"",
                         mosquitto_client_id(event->client), event->username ? event->username : "");
  } catch (...) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "id_binding: check failed, client refused");
  }
  return MOSQ_ERR_AUTH;
}

// The broker's answer to a refused request; only to its sender, and only on
// the sender's own reply topic (a request under another's id goes unanswered:
// the ACL denies it after us).
void answer(const char* id, std::string_view topic, const std::string& reply) {
  if (!topic.starts_with(id) || topic.size() <= std::strlen(id) || topic[std::strlen(id)] != '/') return;
  const std::string replyTopic = kyv::broker::ReplyTopic(topic);
  mosquitto_broker_publish_copy(id, replyTopic.c_str(), static_cast<int>(reply.size()), reply.data(), 0, false,
                                nullptr);
}

// Who sends, as a client cannot change at will: its account and address.
std::string senderOf(mosquitto* client) {
  const char* user = mosquitto_client_username(client);
  const char* address = mosquitto_client_address(client);
  return std::string(user ? user : "") + "@" + (address ? address : "");
}

// A publication of a request to core beyond its sender's pace is denied.
// Paced by the sender's own client id and by its account and address: a
// publication under another's id (which the ACL denies after us) costs
// only the sender's pace.
int paceRequest(RequestPace& pace, const mosquitto_evt_acl_check& event) {
  const char* id = mosquitto_client_id(event.client);
  if (id == nullptr) return MOSQ_ERR_ACL_DENIED;
  const std::size_t bytes = std::strlen(event.topic) + event.payloadlen;
  const auto decision = pace.Take(id, senderOf(event.client), bytes, RequestPace::Clock::now());
  if (decision.verdict == RequestPace::Verdict::kPass) return MOSQ_ERR_PLUGIN_DEFER;
  if (decision.notice) {
    mosquitto_log_printf(MOSQ_LOG_NOTICE,
                         "id_binding: refusing requests to core of client id \"%s\" (or of its account and "
                         "address) beyond %zu KiB/s (%zu KiB at once)",
                         id, RequestPace::kBytesPerSecond >> 10, RequestPace::kBurstBytes >> 10);
  }
  if (decision.verdict == RequestPace::Verdict::kBusy) answer(id, event.topic, kyv::broker::BusyReply());
  if (decision.verdict == RequestPace::Verdict::kTooLarge)
    answer(id, event.topic, kyv::broker::TooLargeReply(bytes, RequestPace::kBurstBytes));
  return MOSQ_ERR_ACL_DENIED;
}

int onAclCheck(int, void* eventData, void* userData) {
  auto& plugin = *static_cast<Plugin*>(userData);
  auto* event = static_cast<mosquitto_evt_acl_check*>(eventData);
  try {
    if (impostor(plugin.bound, event->client)) return MOSQ_ERR_ACL_DENIED;
    if (event->access != MOSQ_ACL_WRITE || event->topic == nullptr) return MOSQ_ERR_PLUGIN_DEFER;
    // Gateways' streams and core's requests to gateways pass with this look at the topic and size only.
    if (kyv::broker::IsRequestToCore(event->topic)) return paceRequest(plugin.pace, *event);
    return event->payloadlen > kyv::broker::LargestPublication(event->topic) ? MOSQ_ERR_ACL_DENIED
                                                                             : MOSQ_ERR_PLUGIN_DEFER;
  } catch (...) {
    return MOSQ_ERR_ACL_DENIED;
  }
}

int onReload(int, void*, void* userData) {
  try {
    refresh(static_cast<Plugin*>(userData)->bound);
  } catch (...) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "id_binding: account files not read again");
  }
  return MOSQ_ERR_SUCCESS;
}

struct Callback {
  int event;
  MOSQ_FUNC_generic_callback function;
};
constexpr Callback kCallbacks[] = {
    {MOSQ_EVT_BASIC_AUTH, onBasicAuth},
    {MOSQ_EVT_ACL_CHECK, onAclCheck},
    {MOSQ_EVT_RELOAD, onReload},
};

void unregister(Plugin& plugin) {
  for (const auto& c : kCallbacks) mosquitto_callback_unregister(plugin.id, c.event, c.function, nullptr);
}

}  // namespace

extern "C" {

int mosquitto_plugin_version(int supportedCount, const int* supported) {
  for (int i = 0; i < supportedCount; ++i) {
    if (supported[i] == 5) return 5;
  }
  return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t* id, void** userData, mosquitto_opt* options, int optionCount) {
  try {
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < optionCount; ++i) {
      std::string_view key = options[i].key;
      if (key != "password_file" && key != "psk_file") {
        mosquitto_log_printf(MOSQ_LOG_ERR, "id_binding: unknown option plugin_opt_%s", options[i].key);
        return MOSQ_ERR_INVAL;
      }
      files.emplace_back(options[i].value);
    }
    auto plugin = std::make_unique<Plugin>(Plugin{id, BoundClientIds(std::move(files))});
    if (auto st = plugin->bound.Refresh(); !st.ok()) {
      mosquitto_log_printf(MOSQ_LOG_ERR, "id_binding: %s", st.message().c_str());
      return MOSQ_ERR_INVAL;
    }
    for (const auto& c : kCallbacks) {
      if (mosquitto_callback_register(id, c.event, c.function, nullptr, plugin.get()) != MOSQ_ERR_SUCCESS) {
        unregister(*plugin);
        return MOSQ_ERR_UNKNOWN;
      }
    }
    *userData = plugin.release();
    return MOSQ_ERR_SUCCESS;
  } catch (...) {
    return MOSQ_ERR_NOMEM;
  }
}

int mosquitto_plugin_cleanup(void* userData, mosquitto_opt*, int) {
  std::unique_ptr<Plugin> plugin(static_cast<Plugin*>(userData));
  if (plugin) unregister(*plugin);
  return MOSQ_ERR_SUCCESS;
}

}  // extern "C"
