#pragma once
// The `core` program as a child process, for tests: a working directory of
// its own with config/config.yml and the message catalogues, its standard
// output as lines and its standard error as text.
//
// Test code only. Owned by the test's thread; reader threads of its own
// collect the output and end with the child.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/services.h"

namespace core::test {

class CoreProcess {
 public:
  struct Setup {
    std::string brokerAddress;
    std::string brokerUsername{};  // empty: no login
    std::string brokerPassword{};
    std::string operationMode;
    bool catalogues = true;  // copy the repository's config/i18n
    // The database it connects to; by default the test program's own.
    std::optional<PostgresServer> database = Postgres();
    std::string databaseName = Postgres() ? TestDatabaseName() : "";
    std::string logLevel = "info";
    bool stressTest = false;  // cloud.stress_test
    std::string maxQueuedRequestBytes{};  // app.max_queued_request_bytes; empty: the default
    std::string grafanaUrl{};         // app.grafana_url; empty: no Grafana
    std::string grafanaSetupPause{};  // app.grafana_setup_pause; empty: the default
    std::size_t addressSpaceBytes = 0;  // its address-space limit (RLIMIT_AS) from exec on; 0: none
  };

  explicit CoreProcess(const Setup& setup);
  ~CoreProcess();  // kills a child still running
  // Another `core` in this one's working directory, with its configuration
  // and files, not yet started. The directory stays this one's, which must
  // outlive the successor.
  std::unique_ptr<CoreProcess> Successor() const;
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  void Start();
  void Signal(int signal);

  // The index of the first output line at or after `from` that holds `text`.
  std::optional<std::size_t> WaitForLine(const std::string& text, std::size_t from = 0,
                                         std::chrono::seconds limit = std::chrono::seconds(60));
  // The exit status, or nullopt when it did not exit normally in time; once
  // it has exited, its output has been read to the end (up to 5 s more).
  std::optional<int> WaitForExit(std::chrono::seconds limit = std::chrono::seconds(60));

  // Resident memory of the running child in bytes; 0 when it is not running.
  std::size_t ResidentBytes();
  // Threads of the running child; 0 when it is not running.
  std::size_t Threads();
  // Limits the running child's address space (RLIMIT_AS) to what it maps
  // now and `beyond` bytes more; false when that could not be set.
  bool LimitAddressSpace(std::size_t beyond);
  bool Running();

  std::string Output();
  std::string Errors();
  // Its working directory, there from construction on.
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  explicit CoreProcess(std::filesystem::path dir);
  void read(int fd, bool isStdout);
  // The number after `field` in /proc/<pid>/status; 0 when none.
  std::size_t statusNumber(const std::string& field);

  std::filesystem::path dir_;
  bool ownsDir_ = true;
  std::size_t addressSpaceBytes_ = 0;
  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string errors_;
  int openStreams_ = 0;  // guarded by mu_: the pipes not yet at their end
  std::vector<std::thread> readers_;
};

}  // namespace core::test
