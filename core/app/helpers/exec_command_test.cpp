#include "core/app/helpers/exec_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/app/helpers/test_support.h"

namespace core::helpers {
namespace {

// A small script run by sh as a program of its own (ExecCommand itself never uses a shell).
Command script(const std::string& text) { return {.program = "sh", .args = {"-c", text}}; }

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

TEST(ExecCommand, BothStreamsFullDoNotBlock) {
  // More than a pipe holds on both streams, stderr first.
  CommandOutput out = ExecCommand(script("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero; exit 1"));
  EXPECT_EQ(out.text.size(), 300000u);
  EXPECT_EQ(out.status.message(), "exit status 1");
  out = ExecCommand(script("head -c 300000 /dev/zero >&2; head -c 400000 /dev/zero"));
  EXPECT_TRUE(out.status.ok());
  EXPECT_EQ(out.text.size(), 400000u);
}

TEST(ExecCommand, WorkingDirectoryAndEnvironment) {
  testing::TempDir dir;
  CommandOutput pwd = ExecCommand({.program = "pwd", .workingDir = dir.path()});
  EXPECT_EQ(pwd.text, dir.path() + "\n");
  CommandOutput noDir = ExecCommand({.program = "pwd", .workingDir = dir.file("missing")});
  EXPECT_FALSE(noDir.status.ok());

  setenv("KYV_INHERITED", "inherited", 1);
  setenv("KYV_REPLACED", "old", 1);
  Command env = script("echo $KYV_INHERITED $KYV_REPLACED $KYV_ADDED; env | grep -c ^KYV_REPLACED=");
  env.env = {{"KYV_REPLACED", "new"}, {"KYV_ADDED", "added"}};
  EXPECT_EQ(ExecCommand(env).text, "inherited new added\n1\n");
  unsetenv("KYV_INHERITED");
  unsetenv("KYV_REPLACED");
}

}  // namespace
}  // namespace core::helpers
