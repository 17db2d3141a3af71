#pragma once
// A PostgreSQL server of the test's own, which the test may stop and start
// again (a database outage): scripts/lib/services.sh's pg_start and pg_stop
// on a fresh folder and a free loopback port, as scripts/test starts the
// shared one.
//
// Test code only; belongs to the test's thread. The destructor thaws a
// frozen server, stops it and removes its folder.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/tests/support/services.h"

namespace core::test {

class OwnPostgres {
 public:
  OwnPostgres();
  ~OwnPostgres();
  OwnPostgres(const OwnPostgres&) = delete;
  OwnPostgres& operator=(const OwnPostgres&) = delete;

  // Makes the cluster on the first call, starts it and waits until it
  // accepts connections; false when it does not (see Log).
  bool Start();
  // Ends it ("fast": open connections are cut) and waits for its end.
  void Stop();
  // Stops the server's processes (SIGSTOP), as a stalled disk or a paused
  // machine does: connections are neither refused nor answered. False when
  // its processes were not found.
  bool Freeze();
  // Lets them go on (SIGCONT); nothing when not frozen.
  void Thaw();
  // Its address and account; the database "postgres" is there from the start.
  PostgresServer Server() const;
  std::string Log() const;

 private:
  // Runs a function of services.sh with the folder, port and account.
  bool run(const std::string& function);

  std::filesystem::path dir_;
  std::string port_;
  std::vector<pid_t> frozen_;
};

}  // namespace core::test
