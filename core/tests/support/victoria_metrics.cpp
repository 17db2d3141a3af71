/*
 * Runs a VictoriaMetrics process for a test and talks to it over HTTP on the loopback address. The
 * constructor picks the port and makes the temporary directory; Start launches the process and
 * waits until it answers, so it has to come before Import and Query. Import flushes the samples
 * before it returns, so a Query may follow at once.
 */
#include "core/tests/support/victoria_metrics.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/lib/http/http_client.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/child_process.h"

namespace core::test {
namespace {

constexpr const char* kBinary = "/usr/bin/victoria-metrics";

}  // namespace

VictoriaMetricsServer::VictoriaMetricsServer() : port_(static_cast<uint16_t>(FreePort())) {
  char tmpl[] = "/tmp/kyv-victoria-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
}

VictoriaMetricsServer::~VictoriaMetricsServer() {
  // The process goes first, since it keeps its data and its log in the directory removed next.
  StopChild(pid_);
  std::filesystem::remove_all(dir_);
}

std::string VictoriaMetricsServer::Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string VictoriaMetricsServer::Start() {
  // A call after a successful start launches nothing; the empty string means success.
  if (pid_ > 0) return "";
  if (::access(kBinary, X_OK) != 0) return std::string(kBinary) + " is missing (scripts/install-deps installs it)";
  std::vector<std::string> args = {kBinary,
                                   "-storageDataPath=" + (dir_ / "data").string(),
                                   "-httpListenAddr=127.0.0.1:" + std::to_string(port_),
                                   "-retentionPeriod=100y",
                                   "-search.latencyOffset=0s",
                                   "-search.disableCache",
                                   "-loggerLevel=ERROR"};
  const auto log = (dir_ / "victoria.log").string();
  pid_ = StartLoggedChild(std::move(args), log);
  if (pid_ < 0) return "could not start victoria-metrics";
  // Generous: a loaded machine may take long to start it.
  for (int i = 0; i < 600; ++i) {
    auto health = http::Send({.url = Address() + "/health"});
    if (health && health->status == 200) return "";
    // Checked on each turn, so a process that ends early is reported without waiting out the 600
    // turns of 50 ms. The cleared pid_ lets Start be called again.
    if (!ChildRunning(pid_)) {
      pid_ = -1;
      return "victoria-metrics ended at start; see " + log;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "victoria-metrics did not answer within 30 s";
}

Status VictoriaMetricsServer::Import(const std::string& lines) {
  auto r = http::Send({.method = "POST", .url = Address() + "/api/v1/import/prometheus", .body = lines});
  if (!r) return Error{r.message()};
  if (r->status / 100 != 2) return Error{r->statusLine + ": " + r->body};
  // Makes the samples searchable now rather than within a second.
  auto flush = http::Send({.url = Address() + "/internal/force_flush"});
  if (!flush) return Error{flush.message()};
  return {};
}

Result<nlohmann::json> VictoriaMetricsServer::Query(const std::string& expression, int64_t atSeconds) {
  std::string url = Address() + "/api/v1/query?query=" + http::PercentEncode(expression);
  // Without a time parameter the server evaluates at its current time, so 0 means now and not the
  // epoch.
  if (atSeconds != 0) url += "&time=" + std::to_string(atSeconds);
  auto r = http::Send({.url = url});
  if (!r) return Error{r.message()};
  // With exceptions off, bad JSON gives a discarded value. The condition below checks for that
  // before it calls value(), which throws on anything but an object.
  auto answer = nlohmann::json::parse(r->body, nullptr, false);
  if (r->status != 200 || answer.is_discarded() || answer.value("status", "") != "success") {
    return Error{r->statusLine + ": " + r->body};
  }
  return answer["data"];
}

}  // namespace core::test
