#pragma once
// A small HTTP/1.1 server on a loopback port, for tests: every request is
// recorded and answered by the handler the test gives (one connection at a
// time, "Connection: close", bodies by Content-Length). The Grafana and
// time-series stand-ins stand on it.
//
// Test code only. The object owns its socket and the thread that serves it;
// the destructor stops the thread. The handler runs on that thread; the
// other members may be called from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/lib/http/testing/http_exchange.h"
#include "shared/result/result.h"

namespace core::http::test {

class HttpStandIn {
 public:
  using Handler = std::function<StandInReply(const StandInRequest&)>;

  // Listens on `host` (a loopback address) and `port`, 0 for a free one.
  static Result<std::unique_ptr<HttpStandIn>> Start(Handler handler, const std::string& host = "127.0.0.1",
                                                    int port = 0);
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  int Port() const { return port_; }
  const std::string& Host() const { return host_; }
  // "http://<host>:<port>"
  std::string BaseUrl() const;
  std::vector<StandInRequest> Requests();

 private:
  explicit HttpStandIn(Handler handler) : handler_(std::move(handler)) {}
  void serve();
  void handle(int connection);

  Handler handler_;
  std::string host_;
  int listener_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<StandInRequest> requests_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace core::http::test
