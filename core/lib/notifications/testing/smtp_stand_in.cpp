/*
 * Runs a scripted mail server as a child process and reads what it did from files in a temporary
 * directory. The constructor picks the port and makes the directory; Start spawns the child and
 * polls its event file until it reports that it listens. Stop ends the child but leaves the files,
 * so events and log stay readable until destruction.
 */
#include "core/lib/notifications/testing/smtp_stand_in.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/child_process.h"

namespace core::notifications::test {
namespace {

// A file that does not exist yet reads as empty text, which lets Start poll before the child has
// written anything.
std::string slurp(const std::filesystem::path& p) {
  std::ostringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

}  // namespace

SMTPStandIn::SMTPStandIn(Options options)
    : options_(std::move(options)), port_(static_cast<uint16_t>(core::test::FreePort())) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/kyv-smtp-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
}

SMTPStandIn::~SMTPStandIn() {
  // The child goes first, since its event file and log lie in the directory removed next.
  Stop();
  std::filesystem::remove_all(dir_);
}

bool SMTPStandIn::Start() {
  if (pid_ > 0) return true;
  const auto cert = (dir_ / "server.crt").string(), key = (dir_ / "server.key").string();
  // A certificate from an earlier Start is used again.
  if (options_.starttls && !std::filesystem::exists(cert)) {
    std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                       "-subj /CN=kyv-test-smtp -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                       key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return false;
  }
  std::vector<std::string> args = {"/usr/bin/python3", KYV_SMTP_SERVER_SCRIPT, "--port", std::to_string(port_),
                                   "--events", (dir_ / "events.jsonl").string(), "--user", options_.user,
                                   "--password", options_.password};
  if (options_.starttls) args.insert(args.end(), {"--cert", cert, "--key", key});
  for (const auto& r : options_.refuse) args.insert(args.end(), {"--refuse", r});
  if (options_.stallDataSeconds > 0) args.insert(args.end(), {"--stall-data", std::to_string(options_.stallDataSeconds)});
  pid_ = core::test::StartLoggedChild(std::move(args), (dir_ / "stderr.log").string());
  if (pid_ < 0) return false;
  // At most 200 polls 50 ms apart, so about 10 s. A child that has exited ends the wait early, and
  // pid_ goes back to -1 so that a later Start spawns anew.
  for (int i = 0; i < 200; ++i) {
    if (!Events("listening").empty()) return true;
    if (!core::test::ChildRunning(pid_)) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return false;
}

void SMTPStandIn::Stop() {
  core::test::StopChild(pid_);
  pid_ = -1;
}

std::vector<nlohmann::json> SMTPStandIn::Events() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(slurp(dir_ / "events.jsonl"));
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

std::vector<nlohmann::json> SMTPStandIn::Events(const std::string& kind) const {
  std::vector<nlohmann::json> out;
  for (auto& e : Events())
    if (e.value("event", "") == kind) out.push_back(e);
  return out;
}

std::string SMTPStandIn::Log() const { return slurp(dir_ / "stderr.log"); }

}  // namespace core::notifications::test
