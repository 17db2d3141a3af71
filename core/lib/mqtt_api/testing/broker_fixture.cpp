/*
 * Gives tests an MQTT environment on the loopback address: free ports, mosquitto processes of
 * their own, clients, and inboxes that collect deliveries. An OwnBroker takes its port and writes
 * its configuration when constructed; Start launches the process and returns once the port accepts
 * connections, and after Stop it can be started again on the same port. Deliveries reach an Inbox
 * on the client's side while the test waits on it, and RetainedOn builds on both to read what a
 * broker retains.
 */
#include "core/lib/mqtt_api/testing/broker_fixture.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

namespace core::test {
namespace {

// Probes with a real connection, closed at once without sending anything: it succeeds only when a
// process listens on the port.
bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port below the kernel's range for outgoing connections (32768 and up),
// so that no test's churn of client sockets takes it before it is listened on.
int unusedPort() {
  // Needs no lock of its own: FreePort, the one caller, holds its mutex around each call.
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> inRange(20000, 32767);
  for (;;) {
    const int port = inRange(pick);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding fails while another socket holds the port. The close releases it again, so the
    // result is a candidate, not a reservation.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
}

}  // namespace

// The process id keeps test processes running side by side apart, the counter the calls within
// one: "gateway-4242-1", then "gateway-4242-2".
std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

int FreePort() {
  // Two calls before either port is listened on could get the same one.
  static std::mutex mu;
  static std::unordered_set<int> given;
  std::lock_guard lock(mu);
  int port = unusedPort();
  // Draws again at most 63 times; after that a port given before is accepted, so the loop ends
  // even when most of the range is used up.
  for (int tries = 1; given.count(port) && tries < 64; ++tries) port = unusedPort();
  given.insert(port);
  return port;
}

// Listens without accepting: the kernel completes connections into the backlog, so a client gets
// connected and then hears nothing.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  // The port was left 0 for the bind, which has the kernel choose one; this reads back which.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

std::string SilentListener::Address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

// The handler keeps a plain pointer to this inbox, so the inbox must outlive the client that
// delivers to it.
mqtt_client::MessageHandler Inbox::Handler() {
  return [this](mqtt_client::Client&, const mqtt_client::Delivery& d) { Add(d); };
}

void Inbox::Add(const mqtt_client::Delivery& d) {
  std::lock_guard lock(mu_);
  items_.push_back(d);
  changed_.notify_all();
}

// `n` is the total received so far, not the number still to come: with three in, WaitFor(3)
// returns true at once. False means the limit passed first.
bool Inbox::WaitFor(std::size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return items_.size() >= n; });
}

// Returns a copy taken under the lock, so the caller can read it while deliveries go on.
std::vector<mqtt_client::Delivery> Inbox::Items() {
  std::lock_guard lock(mu_);
  return items_;
}

std::unique_ptr<mqtt_client::Client> ConnectClient(const std::string& address, const std::string& id,
                                                   const std::string& username, const std::string& password,
                                                   std::size_t maxTasks, const std::string& source) {
  auto c = mqtt_client::Client::Connect({.address = address,
                                         .sourceAddress = source,
                                         .clientId = id,
                                         .username = username,
                                         .password = password,
                                         .maxTasks = maxTasks,
                                         .taskWaits = mqtt_client::TaskPool::Waits::kSuspend},
                                        nullptr, nullptr);
  // A failed connection marks the test as failed but doesn't end it, so callers must check for
  // null.
  EXPECT_TRUE(c.ok()) << c.message();
  return c.ok() ? std::move(c.value()) : nullptr;
}

std::map<std::string, std::string> RetainedOn(const std::string& address, const std::vector<std::string>& topics,
                                              const std::string& username, const std::string& password) {
  Inbox inbox;  // before the reader, which may deliver until it ends
  auto reader = ConnectClient(address, UniqueName("retained"), username, password);
  if (!reader) return {};
  // One delivery group keeps the broker's order here: once the marker is
  // in, every earlier one is.
  const std::string group = "retained";
  for (const auto& t : topics) EXPECT_TRUE(reader->Subscribe(t, 1, inbox.Handler(), group));
  const std::string marker = UniqueName("test/retained-marker");
  EXPECT_TRUE(reader->Publish(marker, "x", 1, true));
  EXPECT_TRUE(reader->Subscribe(marker, 1, inbox.Handler(), group));
  std::map<std::string, std::string> out;
  // With two retained messages, n = 1 and 2 read those and n = 3 meets the marker. If a delivery
  // stays out past WaitFor's limit, the loop ends too and what came so far is returned.
  for (std::size_t n = 1; inbox.WaitFor(n); ++n) {
    const auto next = inbox.Items()[n - 1];
    if (next.topic == marker) break;
    // Messages published live meanwhile are not marked retained and are left out.
    if (next.retained) out[next.topic] = next.payload;
  }
  // An empty retained payload deletes the marker from the broker, so it leaves no trace for later
  // readers.
  EXPECT_TRUE(reader->Publish(marker, "", 1, true));
  return out;
}

// Writes a configuration for mosquitto's dynamic security plugin that allows everything by default
// but denies anonymous clients the given subscription patterns. Returns the broker configuration
// lines that load it, or nullopt where the plugin is not installed.
std::optional<std::string> RefusingSubscriptions(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& patterns) {
  const std::filesystem::path plugin = "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so";
  if (!std::filesystem::exists(plugin)) return std::nullopt;
  std::string acls;
  for (const auto& p : patterns) {
    // Patterns go into the JSON as they are, so they must not contain quotes or backslashes.
    acls += std::string(acls.empty() ? "" : ",") + R"({"acltype": "subscribePattern", "topic": ")" + p +
            R"(", "allow": false})";
  }
  const auto file = dir / "dynsec.json";
  std::ofstream(file) << R"({"defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true,)"
                      << R"( "subscribe": true, "unsubscribe": true}, "clients": [],)"
                      << R"( "groups": [{"groupname": "anonymous", "roles": [{"rolename": "refused"}]}],)"
                      << R"( "anonymousGroup": "anonymous", "roles": [{"rolename": "refused", "acls": [)" << acls
                      << "]}]}";
  // A broker started as root reads the plugin's file as user mosquitto.
  namespace fs = std::filesystem;
  fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(file, fs::perms::others_read, fs::perm_options::add);
  return "allow_anonymous true\nplugin " + plugin.string() + "\nplugin_opt_config_file " + file.string() + "\n";
}

OwnBroker::OwnBroker() : OwnBroker("allow_anonymous true\n") {}

OwnBroker::OwnBroker(const std::string& extraConfig) : port_(FreePort()) {
  // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
  // literal.
  char tmpl[] = "/tmp/own-broker.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  // The temporary stream closes at the end of the statement, so the file is complete before Start
  // can run.
  std::ofstream(dir_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                         << "persistence false\n" << extraConfig;
}

OwnBroker::~OwnBroker() {
  // The broker must be gone first, as it still writes its log into the directory.
  Stop();
  std::filesystem::remove_all(dir_);
}

bool OwnBroker::Start() {
  if (pid_ > 0) return true;
  auto conf = (dir_ / "mosquitto.conf").string();
  auto log = (dir_ / "mosquitto.log").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Appending keeps the output of earlier runs, so Log covers every start of this broker.
    std::freopen(log.c_str(), "a", stdout);
    std::freopen(log.c_str(), "a", stderr);
    ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 100 probes 50 ms apart give the broker about 5 seconds to listen.
  for (int i = 0; i < 100; ++i) {
    if (listening(port_)) return true;
    int status = 0;
    // The child has already ended, for example with 127 when mosquitto could not be executed. This
    // call has reaped it, so pid_ is reset to keep Stop from signalling a process id that may be
    // reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Still running but not listening: ended here, so a failed Start leaves no process behind.
  Stop();
  return false;
}

// Blocks until the process has ended, so its listening socket is closed before a next Start. Does
// nothing when no broker runs.
void OwnBroker::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a paused broker must be able to end
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// A stopped process keeps its sockets open: clients see a broker that falls silent, not a closed
// connection.
void OwnBroker::Pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void OwnBroker::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// On SIGHUP mosquitto reads its configuration again while it keeps running.
void OwnBroker::Reload() {
  if (pid_ > 0) ::kill(pid_, SIGHUP);
}

std::string OwnBroker::Address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

// Empty before the first Start, when there is no log file yet.
std::string OwnBroker::Log() const {
  std::ostringstream s;
  s << std::ifstream(dir_ / "mosquitto.log").rdbuf();
  return s.str();
}

}  // namespace core::test
