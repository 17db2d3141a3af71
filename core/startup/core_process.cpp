/*
 * Runs the program under test in a temporary directory and gathers what it writes. The constructor
 * writes the configuration, Start forks and executes the binary, and one reader thread per pipe
 * collects output until the pipe ends. Readers and waiting callers share the collected text under
 * mu_, with changed_ signalling new lines and finished pipes. pid_ is used by the owning thread
 * alone; it is positive only while there is a child that has not been reaped.
 */
#include "core/startup/core_process.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace core::test {

CoreProcess::CoreProcess(const Setup& setup) : addressSpaceBytes_(setup.addressSpaceBytes) {
  char tmpl[] = "/tmp/core-process.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir_ / "config");
  std::ofstream yml(dir_ / "config/config.yml");
  // Single-quoted YAML: only a quote needs doubling.
  auto quoted = [](std::string v) {
    // Doubles each quote and resumes behind the pair, so the inserted one is not found again:
    // `it's` becomes `'it''s'`.
    for (std::size_t i = v.find('\''); i != std::string::npos; i = v.find('\'', i + 2)) v.insert(i, 1, '\'');
    return "'" + v + "'";
  };
  yml << "mqtt:\n  address: \"" << setup.brokerAddress << "\"\n";
  if (!setup.brokerUsername.empty()) {
    yml << "  username: " << quoted(setup.brokerUsername) << "\n  password: " << quoted(setup.brokerPassword) << "\n";
  }
  yml << "app:\n  log_level: \"" << setup.logLevel << "\"\n  operation_mode: \"" << setup.operationMode << "\"\n";
  if (!setup.maxQueuedRequestBytes.empty()) {
    yml << "  max_queued_request_bytes: \"" << setup.maxQueuedRequestBytes << "\"\n";
  }
  if (!setup.grafanaUrl.empty()) yml << "  grafana_url: " << quoted(setup.grafanaUrl) << "\n";
  if (!setup.grafanaSetupPause.empty()) yml << "  grafana_setup_pause: \"" << setup.grafanaSetupPause << "\"\n";
  if (setup.database) {
    const auto& db = *setup.database;
    yml << "database:\n  adapter: postgres\n  host: " << quoted(db.host) << "\n  port: " << quoted(db.port)
        << "\n  database: " << quoted(setup.databaseName) << "\n  username: " << quoted(db.user)
        << "\n  password: " << quoted(db.password) << "\n";
  }
  if (setup.stressTest) yml << "cloud:\n  stress_test: true\n";
  yml.close();
  if (setup.catalogues) {
    std::filesystem::copy(std::filesystem::path(KYV_REPO_ROOT) / "config/i18n", dir_ / "config/i18n");
  }
}

// addressSpaceBytes_ keeps its default of 0, so a successor starts without the limit its
// predecessor may have had.
CoreProcess::CoreProcess(std::filesystem::path dir) : dir_(std::move(dir)), ownsDir_(false) {}

std::unique_ptr<CoreProcess> CoreProcess::Successor() const {
  return std::unique_ptr<CoreProcess>(new CoreProcess(dir_));
}

CoreProcess::~CoreProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The readers return only when their pipes end, which follows the child's end, so the kill has
  // to come before the join.
  for (auto& r : readers_) r.join();
  if (ownsDir_) std::filesystem::remove_all(dir_);
}

// The child sets its directory and limit between fork and exec, so the test program keeps its own.
// A failed step ends the child with 126 (chdir), 125 (limit) or 127 (exec), which WaitForExit
// returns. The parent closes its copies of the write ends, since the readers would otherwise never
// see the pipes end.
void CoreProcess::Start() {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    const rlimit limit{.rlim_cur = addressSpaceBytes_, .rlim_max = addressSpaceBytes_};
    if (addressSpaceBytes_ > 0 && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
    ::execl(KYV_CORE_BINARY, KYV_CORE_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Set before the readers exist, so it needs no lock here.
  openStreams_ = 2;
  readers_.emplace_back([this, fd = out[0]] { read(fd, true); });
  readers_.emplace_back([this, fd = err[0]] { read(fd, false); });
}

void CoreProcess::read(int fd, bool isStdout) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    if (!isStdout) {
      errors_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    // A read can stop in mid-line: after "ab\ncd", "ab" becomes a line and "cd" waits in partial_
    // for its newline. Until then WaitForLine does not see it, though Output does.
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  --openStreams_;
  changed_.notify_all();
}

void CoreProcess::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<std::size_t> CoreProcess::WaitForLine(const std::string& text, std::size_t from,
                                                    std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  std::optional<std::size_t> found;
  // The condition is tested before any waiting, so a limit of 0 s just searches the lines
  // collected so far.
  changed_.wait_for(lock, limit, [&] {
    for (auto i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) {
        found = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<int> CoreProcess::WaitForExit(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped and its number may be reused, so it must not be signalled or waited
      // for again. Later calls return nullopt.
      pid_ = -1;
      // What it wrote last may still be in the pipes.
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, std::chrono::seconds(5), [this] { return openStreams_ == 0; });
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::size_t CoreProcess::statusNumber(const std::string& field) {
  if (pid_ <= 0) return 0;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stoul skips the leading blanks and stops at the unit, so the example yields 1234, which the
    // memory callers multiply by 1024.
    if (line.starts_with(field)) return std::stoul(line.substr(field.size()));  // "VmRSS:   1234 kB"
  }
  return 0;
}

std::size_t CoreProcess::ResidentBytes() { return statusNumber("VmRSS:") * 1024; }

std::size_t CoreProcess::Threads() { return statusNumber("Threads:"); }

bool CoreProcess::LimitAddressSpace(std::size_t beyond) {
  const std::size_t mapped = statusNumber("VmSize:") * 1024;
  rlimit limit{};
  if (mapped == 0 || ::prlimit(pid_, RLIMIT_AS, nullptr, &limit) != 0) return false;
  // Only the soft limit changes; the hard limit goes back as it was read.
  limit.rlim_cur = mapped + beyond;
  return ::prlimit(pid_, RLIMIT_AS, &limit, nullptr) == 0;
}

bool CoreProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG gives 0 while the child runs. Once it has ended, this call reaps it and uses up the
  // exit status, so a later WaitForExit returns nullopt.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}

std::string CoreProcess::Output() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out + partial_;
}

std::string CoreProcess::Errors() {
  std::lock_guard lock(mu_);
  return errors_;
}

}  // namespace core::test
