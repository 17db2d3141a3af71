/*
 * Runs real programs, mostly small sh scripts, and compares the text and status that come back.
 * The first tests cover plain outcomes, full pipes, the working directory and the environment; the
 * later ones cover time-out, output cap and stop request. These need Linux, as the check for a
 * dead process reads /proc.
 */
#include "core/app/helpers/exec_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <thread>
#include <string>

#include "core/app/helpers/test_support.h"

namespace core::helpers {
namespace {

// A small script run by sh as a program of its own (ExecCommand itself never uses a shell).
Command script(const std::string& text) { return {.program = "sh", .args = {"-c", text}}; }

// The message is compared whole. A success has an empty message, so an empty expected error also
// stands for an ok status.
TEST(ExecCommand, OutcomesAndWhichStreamIsGiven) {
  struct Case {
    const char* name;
    Command command;
    std::string text;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"success gives stdout", script("echo out; echo err >&2"), "out\n", ""},
      {"failure gives stderr", script("echo partial; echo failed >&2; exit 3"), "failed\n", "exit status 3"},
      {"killed", script("kill -9 $$"), "", "signal: 9"},
      {"missing program", {.program = "no-such-program-kyv"}, "", "exec no-such-program-kyv: No such file or directory"},
      {"arguments are not interpreted",
       {.program = "printf", .args = {"%s|", "a b", "$HOME", ";false", "*"}}, "a b|$HOME|;false|*|", ""},
      {"standard input is empty", {.program = "cat"}, "", ""},
  };
  for (const Case& c : cases) {
    CommandOutput out = ExecCommand(c.command);
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(out.status.ok(), c.error.empty()) << c.name;
    EXPECT_EQ(out.status.message(), c.error) << c.name;
  }
}

// A pipe holds 64 KiB by default on Linux. A reader that took one stream to its end before the
// other would leave the program blocked on the full pipe, and both would wait forever.
TEST(ExecCommand, BothStreamsFullDoNotBlock) {
  // More than a pipe holds on both streams, stderr first.
  CommandOutput out = ExecCommand(script("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; exit 1"));
  EXPECT_EQ(out.text.size(), 300000u);
  EXPECT_EQ(out.status.message(), "exit status 1");
  out = ExecCommand(script("head -c 300000 /dev/zero >&2; head -c 400000 /dev/zero"));
  EXPECT_TRUE(out.status.ok());
  // The sizes differ, so this also shows that standard output was returned and not the 300000
  // bytes of standard error.
  EXPECT_EQ(out.text.size(), 400000u);
}

TEST(ExecCommand, WorkingDirectoryAndEnvironment) {
  testing::TempDir dir;
  CommandOutput pwd = ExecCommand({.program = "pwd", .workingDir = dir.path()});
  EXPECT_EQ(pwd.text, dir.path() + "\n");
  // The directory change happens in the child before the exec, and its failure comes back from
  // posix_spawnp, so pwd does not run in some other folder.
  CommandOutput noDir = ExecCommand({.program = "pwd", .workingDir = dir.file("missing")});
  EXPECT_FALSE(noDir.status.ok());

  setenv("KYV_INHERITED", "inherited", 1);
  setenv("KYV_REPLACED", "old", 1);
  // The grep counts the entries of that name. A result of 1 shows that the inherited entry was
  // dropped, not merely followed by a second one.
  Command env = script("echo $KYV_INHERITED $KYV_REPLACED $KYV_ADDED; env | grep -c ^KYV_REPLACED=");
  env.env = {{"KYV_REPLACED", "new"}, {"KYV_ADDED", "added"}};
  EXPECT_EQ(ExecCommand(env).text, "inherited new added\n1\n");
  unsetenv("KYV_INHERITED");
  unsetenv("KYV_REPLACED");
}

// Whether the process is gone (or a zombie nobody reaped yet).
bool ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The line reads "pid (name) state ...". The name may itself hold spaces or parentheses, so the
  // state letter is found from the last ")".
  auto state = line.rfind(')');
  return state != std::string::npos && line.compare(state, 3, ") Z") == 0;
}

TEST(ExecCommand, LimitsKillTheProgramAndWhatItStarted) {
  testing::TempDir dir;
  const std::string pidFile = dir.file("child.pid");
  struct Case {
    const char* name;
    Command command;
    std::string error;  // empty: success
  };
  // A limit given as nullopt stays off. Where both are set, the one not under test is wide enough
  // to stay out of the way.
  auto limited = [](const std::string& text, std::optional<std::chrono::milliseconds> timeout,
                    std::optional<std::size_t> maxBytes) {
    Command c = script(text);
    c.timeout = timeout;
    c.maxOutputBytes = maxBytes;
    return c;
  };
  using std::chrono::milliseconds;
  std::stop_source stopped;
  // Requested before the start: the program is still spawned, but the first look at the limits
  // reports the stop and the group is killed.
  stopped.request_stop();
  Command stoppedCommand = script("sleep 60");
  stoppedCommand.stop = stopped.get_token();
  // The cases reach the limits in different places. A silent or too talkative program is caught
  // while its pipes are read; one that closed both pipes ends the reading normally and is caught
  // in the wait for its exit.
  const Case cases[] = {
      {"stop requested", stoppedCommand, "stopped"},
      {"within both limits", limited("echo fine", milliseconds(20000), 100), ""},
      {"hangs", limited("sleep 60 & echo $! > " + pidFile + "; wait", milliseconds(300), std::nullopt),
       "timed out after 300 ms"},
      {"hangs silently after output", limited("echo partial; sleep 60", milliseconds(300), 1000),
       "timed out after 300 ms"},
      {"closes its output and goes on", limited("exec >&- 2>&-; sleep 60", milliseconds(300), 1000),
       "timed out after 300 ms"},
      {"writes too much on stdout", limited("head -c 100000 /dev/zero; sleep 60", std::nullopt, 1000),
       "output exceeds 1000 bytes"},
      {"writes too much on stderr", limited("head -c 100000 /dev/zero >&2; sleep 60", milliseconds(60000), 1000),
       "output exceeds 1000 bytes"},
  };
  for (const Case& c : cases) {
    CommandOutput out = ExecCommand(c.command);
    EXPECT_EQ(out.status.message(), c.error) << c.name;
  }
  // The "hangs" case wrote the process id of its background sleep here. That sleep is a child of
  // the shell, so only a kill of the whole group reaches it.
  std::ifstream pidText(pidFile);
  std::string child;
  ASSERT_TRUE(std::getline(pidText, child)) << "the hanging script started its child";
  bool gone = false;
  // ExecCommand reaps only the program it started, so the grandchild may vanish a little later. It
  // gets up to 500 looks 10 ms apart, about 5 seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ended(child);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the child of the killed program was killed with it";
}

// A stop that comes after the program closed its output still ends it.
TEST(ExecCommand, AStopEndsAProgramThatClosedItsOutput) {
  testing::TempDir dir;
  const std::string closed = dir.file("closed");
  std::stop_source stop;
  Command c = script("exec >&- 2>&-; touch " + closed + "; sleep 60");
  c.stop = stop.get_token();
  // ExecCommand blocks this thread, so the stop has to come from another one. The script creates
  // the file after closing both streams, which makes it the signal that no more output can follow.
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && !std::ifstream(closed).good(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Sent even if the file never appeared within about 10 seconds, so that ExecCommand does not
    // sit out the whole sleep.
    stop.request_stop();
  });
  CommandOutput out = ExecCommand(c);
  stopper.join();
  EXPECT_EQ(out.status.message(), "stopped");
}

}  // namespace
}  // namespace core::helpers
