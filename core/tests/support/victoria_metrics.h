#pragma once
// The real VictoriaMetrics server (Debian's victoria-metrics) for tests that
// check their queries: started on a free loopback port with a data folder
// of its own, stopped and removed with the object. Recent samples are
// searchable at once (no latency offset), so a test can seed and query.
//
// Test code only; owned by the test's thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "shared/result/result.h"

namespace core::test {

class VictoriaMetricsServer {
 public:
  VictoriaMetricsServer();
  ~VictoriaMetricsServer();
  VictoriaMetricsServer(const VictoriaMetricsServer&) = delete;
  VictoriaMetricsServer& operator=(const VictoriaMetricsServer&) = delete;

  // Empty once it answers its health check; otherwise why it does not.
  std::string Start();
  std::string Address() const;  // "http://127.0.0.1:<port>"

  // Stores samples given in the Prometheus text format, one per line:
  // name{label="value"} value [milliseconds].
  Status Import(const std::string& lines);
  // The `data` of an instant query at `atSeconds` (0: now); an error with
  // the server's answer when it refuses the expression.
  Result<nlohmann::json> Query(const std::string& expression, int64_t atSeconds = 0);

 private:
  std::filesystem::path dir_;
  uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace core::test
