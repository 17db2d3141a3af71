#include "core/tests/support/own_postgres.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/tests/support/child_process.h"

namespace core::test {
namespace {

constexpr const char* kUser = "kyv_outage";
constexpr const char* kPassword = "outage pass'word";

}  // namespace

OwnPostgres::OwnPostgres() : port_(std::to_string(FreePort())) {
  char tmpl[] = "/tmp/own-postgres.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
}

OwnPostgres::~OwnPostgres() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool OwnPostgres::run(const std::string& function) {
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
