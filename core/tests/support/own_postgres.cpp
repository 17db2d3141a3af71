/*
 * Runs a private PostgreSQL server through shell functions and suspends it with signals. Start and
 * Stop both go through run, which waits for the script and judges it by its exit code. Freeze
 * notes in frozen_ each process it stopped, and Thaw continues exactly those.
 */
#include "core/tests/support/own_postgres.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/child_process.h"

namespace core::test {
namespace {

constexpr const char* kUser = "kyv_outage";
constexpr const char* kPassword = "outage pass'word";

// The processes whose parent is `parent`, from /proc/<pid>/stat: its
// fourth field, after the name in parentheses.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name may itself hold parentheses, so the last one counts: "12 (a) b) S 7" gives state S
    // and parent 7.
    const auto close = stat.rfind(')');
    // A process that ended since the listing leaves no text to read and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

OwnPostgres::OwnPostgres() : port_(std::to_string(FreePort())) {
  char tmpl[] = "/tmp/own-postgres.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
}

OwnPostgres::~OwnPostgres() {
  // A stopped process cannot act on a shutdown request, so Thaw comes before Stop.
  Thaw();
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool OwnPostgres::run(const std::string& function) {
  // The values travel as positional parameters, so bash never parses the password's quote or
  // space. Only `function` is script text, which lets Start put a variable before the name.
  const std::string script = std::string("source '") + KYV_REPO_ROOT + "/scripts/lib/services.sh' && " + function +
                             " \"$1\" \"$2\" \"$3\" \"$4\"";
  const pid_t pid = StartLoggedChild({"/bin/bash", "-c", script, "own-postgres", dir_.string(), port_, kUser, kPassword},
                                     (dir_ / "control.log").string());
  if (pid <= 0) return false;
  // pg_ctl waits at most 60 s, then the script ends.
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool OwnPostgres::Start() { return run("PG_FSYNC=off pg_start"); }

void OwnPostgres::Stop() { (void)run("pg_stop"); }

bool OwnPostgres::Freeze() {
  std::ifstream in(dir_ / "data" / "postmaster.pid");
  pid_t postmaster = 0;
  if (!(in >> postmaster) || postmaster <= 0) return false;
  // The postmaster first, so that it starts no process meanwhile.
  if (::kill(postmaster, SIGSTOP) != 0) return false;
  frozen_.push_back(postmaster);
  for (pid_t child : childrenOf(postmaster)) {
    // A child that has ended meanwhile cannot be signalled and is not noted.
    if (::kill(child, SIGSTOP) == 0) frozen_.push_back(child);
  }
  return true;
}

void OwnPostgres::Thaw() {
  for (pid_t pid : frozen_) (void)::kill(pid, SIGCONT);
  // Emptied so that a second Thaw, such as the destructor's, signals nothing.
  frozen_.clear();
}

PostgresServer OwnPostgres::Server() const { return {"127.0.0.1", port_, kUser, kPassword}; }

std::string OwnPostgres::Log() const {
  std::ostringstream out;
  for (const char* file : {"control.log", "initdb.log", "server.log"}) {
    std::ifstream in(dir_ / file);
    out << "--- " << file << "\n" << in.rdbuf() << "\n";
  }
  return out.str();
}

}  // namespace core::test
