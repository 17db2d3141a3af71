#include "core/lib/mqtt_api/request.h"

#include <deque>
#include <list>
#include <mutex>
#include <utility>

#include "shared/mqtt_client/task_condition.h"
#include "shared/mqtt_client/task_local.h"

#include "core/app/helpers/json_helpers/json_shape.h"
#include "core/app/helpers/process_stop.h"
#include "core/app/helpers/random.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/api_topic.h"
#include "core/lib/mqtt_api/cloud_topic.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/lib/mqtt_api/mqtt_error.h"

namespace core::mqtt_api {
namespace {

using Clock = std::chrono::steady_clock;

// A progress message is a few words; anything near this is not one.
constexpr std::size_t kMaxProgressBytes = 64 << 10;

Result<Progress> parseProgress(const std::string& payload) {
  if (auto shape = helpers::CheckJsonShape(payload, kMaxProgressBytes); !shape) return Error{shape.message()};
  Json values = Json::parse(payload, nullptr, false);
  if (values.is_discarded() || !values.is_object()) return Error{"not a JSON object"};
  return Progress(std::move(values));
}

// The task's, not the thread's: a suspended task's scopes go with it.
const mqtt_client::TaskLocal<CancelScope> innermostScope;

}  // namespace

struct Request::State {
  State(std::string request, std::string response, std::string body, int seconds, ProgressHandler handler)
      : requestTopic(std::move(request)),
        responseTopic(std::move(response)),
        progressTopic(responseTopic + "/progress"),
        payload(std::move(body)),
        timeout(seconds > 0 ? seconds : 1),
        onProgress(std::move(handler)) {}

  bool tracksProgress() const { return static_cast<bool>(onProgress); }

  // The end signal: the first reply or cancel decides.
  void end(Status why, const std::string* reply) {
    std::lock_guard lock(mu);
    if (closed || signal) return;
    if (reply) replyPayload = *reply;
    signal = std::move(why);
    changed.NotifyAll();
  }

  void resetTimeout() {
    std::lock_guard lock(mu);
    if (!timerRunning) return;
    deadline = Clock::now() + timeout;
    changed.NotifyAll();
  }

  void progressReceived(const std::string& text) {
    resetTimeout();
    auto progress = parseProgress(text);
    if (!progress) {
      log::Error("Could not parse progress data.");
      return;
    }
    std::lock_guard lock(mu);
    if (closed) {
      log::Warning("Progress is closed. Discarding.");
    } else if (queued.size() >= kProgressQueue) {
      log::Warning("Progress is not being read. Discarding.");
    } else {
      queued.push_back(std::move(*progress));
      changed.NotifyAll();
    }
  }

  // Waits for the end signal or the time-out, whichever comes first, and
  // hands queued progress to the caller meanwhile, in order, all of it
  // before the end. The one in the caller's hands has left the queue, so
  // ten more may wait meanwhile. A new broker connection has dropped the
  // subscriptions at the broker: they are made again, so a reply sent after
  // it still arrives.
  Status awaitEnd(const std::function<void()>& subscribeAgain) {
    std::unique_lock lock(mu);
    for (;;) {
      if (!queued.empty()) {
        Progress next = std::move(queued.front());
        queued.pop_front();
        lock.unlock();
        onProgress(next);
        lock.lock();
        continue;
      }
      if (signal) return *signal;
      if (reconnected) {
        reconnected = false;
        lock.unlock();
        subscribeAgain();
        lock.lock();
        continue;
      }
      if (Clock::now() >= deadline) return Error{kRequestTimedOut};
      changed.WaitUntil(lock, deadline);
    }
  }

  void connectionRenewed() {
    std::lock_guard lock(mu);
    reconnected = true;
    changed.NotifyAll();
  }

  const std::string requestTopic;
  const std::string responseTopic;
  const std::string progressTopic;
  const std::string payload;
  const std::chrono::seconds timeout;
  const ProgressHandler onProgress;

  std::mutex mu;  // guards everything below
  mqtt_client::TaskCondition changed;
  bool closed = false;
  std::optional<Status> signal;
  std::string replyPayload;
  bool timerRunning = false;
  Clock::time_point deadline{};
  std::deque<Progress> queued;
  bool reconnected = false;
};

namespace {

// The requests waiting for their reply, told of every new connection.
std::mutex waitingMu;
std::list<std::weak_ptr<Request::State>> waiting;  // guarded by waitingMu

class WaitingEntry {
 public:
  explicit WaitingEntry(const std::shared_ptr<Request::State>& state) {
    std::lock_guard lock(waitingMu);
    it_ = waiting.insert(waiting.end(), state);
  }
  ~WaitingEntry() {
    std::lock_guard lock(waitingMu);
    waiting.erase(it_);
  }
  WaitingEntry(const WaitingEntry&) = delete;
  WaitingEntry& operator=(const WaitingEntry&) = delete;

 private:
  std::list<std::weak_ptr<Request::State>>::iterator it_;
};

}  // namespace

void RenewRequestSubscriptions() {
  std::lock_guard lock(waitingMu);
  for (const auto& entry : waiting) {
    if (auto state = entry.lock()) state->connectionRenewed();
  }
}

Request::Request(mqtt_client::Client& client, std::string requestTopic, std::string responseTopic,
                 std::string payload, int timeoutSeconds, ProgressHandler onProgress)
    : client_(client),
      state_(std::make_shared<State>(std::move(requestTopic), std::move(responseTopic), std::move(payload),
                                     timeoutSeconds, std::move(onProgress))) {}

Request::~Request() = default;

void Request::Cancel() { state_->end(Error{kRequestCancelled}, nullptr); }

void Request::ResetTimeout() { state_->resetTimeout(); }

namespace {

// Runs its function when it goes out of scope: the clean-up of every way out.
template <typename F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

}  // namespace

CancelScope::CancelScope(std::stop_token stop) : stop_(std::move(stop)), outer_(innermostScope.Get()) {
  innermostScope.Set(this);
}

CancelScope::~CancelScope() { innermostScope.Set(outer_); }

std::stop_token CancelScope::Current() {
  const CancelScope* innermost = innermostScope.Get();
  return innermost ? innermost->stop_ : std::stop_token();
}

Request::Response Request::Send() {
  State& s = *state_;
  // Once the process stops, or the caller's work is called off, no request
  // goes out and a running one ends.
  std::stop_callback cancelAtStop(helpers::ProcessStopToken(), [this] { Cancel(); });
  const std::stop_token calledOff = CancelScope::Current();
  std::stop_callback cancelCalledOff(calledOff, [this] { Cancel(); });
  if (helpers::ProcessStopping() || calledOff.stop_requested()) return {"", Error{kRequestCancelled}};
  // Only waiting from here: the asker's other requests may run meanwhile.
  const mqtt_client::TaskPool::AwaitingAnswer awaiting;
  if (!awaiting.Admitted()) return {"", Error{kTooManyWaiting}};

  // End the request, drop its subscriptions and stop the timer.
  Finally cleanUp([&] {
    {
      std::lock_guard lock(s.mu);
      s.closed = true;
    }
    std::vector<std::string> topics{s.responseTopic};
    if (s.tracksProgress()) topics.push_back(s.progressTopic);
    if (Status st = client_.Unsubscribe(topics, s.timeout); !st) log::Warning("Could not unsubscribe: {}", st.message());
    {
      std::lock_guard lock(s.mu);
      s.timerRunning = false;
    }
  });

  std::weak_ptr<State> weak = state_;
  // One delivery group: progress sent before the response is handed over
  // before it, so none is dropped as late.
  const std::string& group = s.responseTopic;
  auto subscribeReply = [&] {
    return client_.Subscribe(
        s.responseTopic, 0,
        [weak](mqtt_client::Client&, const mqtt_client::Delivery& d) {
          if (auto state = weak.lock()) state->end(Status(), &d.payload);
        },
        group, s.timeout);
  };
  auto subscribeProgress = [&] {
    if (!s.tracksProgress()) return;
    Status sub = client_.Subscribe(
        s.progressTopic, 0,
        [weak](mqtt_client::Client&, const mqtt_client::Delivery& d) {
          if (auto state = weak.lock()) state->progressReceived(d.payload);
        },
        group, s.timeout);
    if (!sub) log::Error("Could not subscribe to progress: {}", sub.message());
  };
  const WaitingEntry listed(state_);
  Status st = subscribeReply();
  if (!st) return {"", st};
  {
    std::lock_guard lock(s.mu);
    s.timerRunning = true;
    s.deadline = Clock::now() + s.timeout;
  }
  subscribeProgress();
  if (st = client_.Publish(s.requestTopic, s.payload, 0, false, s.timeout); !st) return {"", st};
  // Once the signal is given, the reply's payload no longer changes.
  Status outcome = s.awaitEnd([&] {
    if (Status again = subscribeReply(); !again) log::Warning("Could not subscribe to reply: {}", again.message());
    subscribeProgress();
  });
  std::lock_guard lock(s.mu);
  return {outcome ? s.replyPayload : std::string(), outcome};
}

namespace {

Answer send(const std::string& gateway, const std::string& service, const std::string& resource,
            const std::string& action, const Json& body, int timeoutSeconds, ProgressHandler onProgress) {
  mqtt_client::Client* client = Client();
  if (!client) return {{}, Error{"no MQTT connection"}};
  auto payload = Message().ToJson(body);
  if (!payload) return {{}, payload.status()};

  const ApiTopic topic{.ClientId = client->ClientId(),
                       .RequestId = helpers::RandomUUID(),
                       .Request = true,
                       .Service = service,
                       .Resource = TopicLevels(resource),
                       .Action = action,
                       .Progress = false};
  auto text = [&](const ApiTopic& t) { return gateway.empty() ? t.String() : CloudTopic{t, gateway}.String(); };
  Request request(*client, text(topic), text(topic.ToResponse(false)), std::move(*payload), timeoutSeconds,
                  std::move(onProgress));
  auto response = request.Send();
  if (!response.error) return {{}, response.error};
  // The reply as far as it decodes, also when it does not decode whole.
  auto reply = Message::Decode(response.payload);
  if (!reply.error) return {std::move(reply.message), reply.error};
  if (reply.message.Status != "ok") {
    Status failed = Error{MqttError{reply.message.Status}.Error()};
    return {std::move(reply.message), failed};
  }
  return {std::move(reply.message), Status()};
}

}  // namespace

Answer RequestWithTimeout(const std::string& service, const std::string& resource, const std::string& action,
                          const Json& body, int timeoutSeconds, ProgressHandler onProgress) {
  return send("", service, resource, action, body, timeoutSeconds, std::move(onProgress));
}

Answer CloudRequestWithTimeout(const std::string& gateway, const std::string& service, const std::string& resource,
                               const std::string& action, const Json& body, int timeoutSeconds,
                               ProgressHandler onProgress) {
  return send(gateway, service, resource, action, body, timeoutSeconds, std::move(onProgress));
}

}  // namespace core::mqtt_api
