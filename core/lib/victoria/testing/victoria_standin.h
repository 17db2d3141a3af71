#pragma once
// A stand-in of the VictoriaMetrics store for tests: series seeded by the
// test (a metric name and labels), removed by the deletion API with the
// store's own selector rules (label matchers =, !=, =~, !~; regular
// expressions match the whole value). It listens on port 8428 of a loopback
// address of its own (127.x.y.z), so that several can run at once; Host()
// is the value of `victoria_host`. A selector it cannot read is answered
// 400, as the store does; FailWith makes every request fail.
//
// Test code only; any thread may call the members.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/lib/http/testing/http_standin.h"
#include "shared/result/result.h"

namespace core::victoria::test {

struct Series {
  std::string name;
  std::map<std::string, std::string> labels;
  bool operator==(const Series&) const = default;
};

class VictoriaStandIn {
 public:
  static Result<std::unique_ptr<VictoriaStandIn>> Start();

  std::string Host() const { return http_->Host(); }
  void Seed(Series series);
  std::vector<Series> Stored();
  void FailWith(long status);
  std::vector<http::test::StandInRequest> Requests() { return http_->Requests(); }

 private:
  VictoriaStandIn() = default;
  http::test::StandInReply answer(const http::test::StandInRequest& request);

  std::mutex mu_;
  std::vector<Series> series_;  // guarded by mu_
  long failWith_ = 0;           // guarded by mu_
  std::unique_ptr<http::test::HttpStandIn> http_;
};

}  // namespace core::victoria::test
