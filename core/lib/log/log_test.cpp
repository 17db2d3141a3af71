/*
 * Drives the logger end to end by swapping standard output for a sink that collects lines, then
 * checks which entries pass, how they look and what is redacted. Threshold and sink are
 * process-wide state, so a fixture test that logs calls setLevel first and TearDown puts the
 * defaults back. FormatLine, ShortFunctionName and Redact are also called directly, since their
 * results come back as values and need no sink. The fatal case ends its process and therefore runs
 * as a death test.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/lib/log/db_wrapper.h"
#include "core/lib/log/log.h"

namespace core::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  // Clears earlier lines as well, so a loop can call it once per case and count from zero. The
  // sink has to copy each line, because the view points into a string local to Write.
  void setLevel(std::string_view level) {
    lines.clear();
    SetupLogger(level, [this](std::string_view l) { lines.emplace_back(l); });
  }
  // The sink holds `this`, so it must be gone before the fixture is destroyed; a later entry would
  // otherwise write into a dead vector.
  void TearDown() override { SetupLogger("", Sink{}); }
  std::vector<std::string> lines;
};

TEST_F(LogTest, ThresholdFromLevelNameInAnyCase) {
  struct Case { const char* name; bool debugShown; bool infoShown; bool warningShown; };
  for (const Case& c : {Case{"debug", true, true, true}, Case{"Debug", true, true, true},
                        Case{"DEBUG", true, true, true}, Case{"", false, true, true},
                        Case{"verbose", false, true, true}, Case{"warning", false, false, true},
                        Case{"critical", false, false, false}}) {
    // An empty or unknown name falls back to INFO, so "verbose" lets two of the three entries
    // through.
    setLevel(c.name);
    Debug("d");
    Info("i");
    Warning("w");
    // The flags add up as 0 or 1: "warning" gives 0 + 0 + 1 = 1 line.
    size_t expected = c.debugShown + c.infoShown + c.warningShown;
    EXPECT_EQ(lines.size(), expected) << "level " << c.name;
  }
}

// A free function gives the entry a predictable name; inside a TEST_F body the logger would report
// the method that the macro generates.
void namedFunction() { Notice("from {}", "here"); }

TEST_F(LogTest, LineFormat) {
  setLevel("debug");
  namedFunction();
  Info("plain {} {}", 1, "two");
  ASSERT_EQ(lines.size(), 2u);
  // Write takes the real clock and the local zone, so the pattern fixes only the shape of the time
  // stamp.
  std::regex notice(
      "^\x1b\\[32m\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d\\]\\[NOTI\\]\x1b\\[0m "
      "\\(namedFunction\\) from here$");
  EXPECT_TRUE(std::regex_match(lines[0], notice)) << lines[0];
  // INFO has no colour sequence, and so no reset either.
  EXPECT_EQ(lines[1].front(), '[');
  EXPECT_NE(lines[1].find("][INFO] ("), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find('\x1b'), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(") plain 1 two"));
}

TEST_F(LogTest, LevelTagsAndColours) {
  auto at = std::chrono::system_clock::time_point{};
  struct Case { Level level; const char* prefix; const char* tag; };
  for (const Case& c : {Case{Level::Critical, "\x1b[35m[", "[CRIT]\x1b[0m"}, Case{Level::Error, "\x1b[31m[", "[ERRO]\x1b[0m"},
                        Case{Level::Warning, "\x1b[33m[", "[WARN]\x1b[0m"}, Case{Level::Notice, "\x1b[32m[", "[NOTI]\x1b[0m"},
                        Case{Level::Info, "[", "[INFO]"}, Case{Level::Debug, "\x1b[36m[", "[DEBU]\x1b[0m"}}) {
    // The epoch prints differently in each zone, so only the text before and after the time stamp
    // is compared.
    std::string line = FormatLine(c.level, at, "f", "m");
    EXPECT_TRUE(line.starts_with(c.prefix)) << line;
    EXPECT_TRUE(line.ends_with(std::string(c.tag) + " (f) m")) << line;
  }
}

TEST_F(LogTest, ZoneOffsetAndMilliseconds) {
  // TZ belongs to the whole process, and localtime_r need not notice a change until tzset has run;
  // each setenv is therefore paired with it.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2024-03-05T13:07:09.042Z is 14:07:09.042 in Berlin.
  auto at = std::chrono::system_clock::time_point{std::chrono::milliseconds{1709644029042}};
  // 1709644029042 ms splits into 1709644029 s and 42 ms, padded to "042"; the offset of 3600 s
  // prints as +01:00.
  EXPECT_NE(FormatLine(Level::Info, at, "f", "m").find("[2024-03-05T14:07:09.042+01:00]"), std::string::npos);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_NE(FormatLine(Level::Info, at, "f", "m").find("[2024-03-05T13:07:09.042+00:00]"), std::string::npos);
  unsetenv("TZ");
  tzset();
}

TEST(ShortFunctionName, LastNameComponent) {
  struct Case { const char* signature; const char* name; };
  for (const Case& c : {
           // Qualifiers are stripped in repeated passes: "g(int) const & noexcept" loses "
           // noexcept", then " &", then " const", and only then ends with the parameter list. For
           // load<std::string>(...) the list goes first and the template arguments after it.
           Case{"void core::svc::MQTTService::Respond(const core::ApiTopic&)", "Respond"},
           Case{"int main()", "main"},
           Case{"void core::startup::Cloud()", "Cloud"},
           Case{"core::startup::Cloud()::<lambda(int)>", "Cloud"},
           Case{"void core::x::S::f() const", "f"},
           Case{"int core::x::S::g(int) const & noexcept", "g"},
           Case{"void core::x::S::h(T) const [with T = int]", "h"},
           Case{"core::x::run()::<lambda(auto:3)> mutable [with auto:3 = int]", "run"},
           Case{"void core::x::S::f() const::<lambda()>::<lambda()>", "f"},
           Case{"void f(T) [with T = int]", "f"},
           Case{"std::vector<int> core::x::load<std::string>(std::map<int, int>)", "load"},
       }) {
    EXPECT_EQ(ShortFunctionName(c.signature), c.name) << c.signature;
  }
}

TEST_F(LogTest, LogErrorsWritesMessageThenEachError) {
  setLevel("info");
  // The heading is written even when there are no errors to list.
  LogErrors("Could not save:", {});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" Could not save:"));
  LogErrors("Could not save:", {"first", "second"});
  // Lines are not cleared between the calls: 1 + 1 heading + 2 errors = 4, which puts the errors
  // at indexes 2 and 3.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].ends_with(" first"));
  EXPECT_TRUE(lines[3].ends_with(" second"));
  EXPECT_NE(lines[3].find("[ERRO]"), std::string::npos);
}

TEST_F(LogTest, DatabaseStatementsRedacted) {
  struct Case { std::vector<std::string> values; bool redacted; };
  // A name in a parameter redacts the statement too, as "smtp_config" shows. The search is
  // case-sensitive, so the "Token" row is expected in full.
  const Case cases[] = {
      {{R"(SELECT * FROM "users" WHERE "email" = $1)", "a@b.c"}, false},
      {{R"(UPDATE "users" SET "hashed_password" = $1)", "$2a$10$x"}, true},
      {{R"(SELECT * FROM "sessions" WHERE token = $1)", "abc"}, true},
      {{R"(SELECT * FROM "sessions" WHERE "Token" = $1)", "abc"}, false},
      {{R"(INSERT INTO "sensor_forecasts" ("value") VALUES ($1))", "3"}, true},
      {{R"(UPDATE "settings" SET "value" = $1 WHERE "key" = $2)", "{\"password\":\"x\"}", "smtp_config"}, true},
      {{R"(UPDATE "gateways" SET "psk" = $1)", "00ff"}, true},
      {{R"(SELECT 1)", "mqtt_proxy_broker"}, true},
      {{R"(SELECT 1)", "grafana_password"}, true},
  };
  for (const auto& c : cases) {
    setLevel("debug");
    DbWrapper::Print(c.values);
    ASSERT_EQ(lines.size(), 1u);
    // The text directly after ") " shows that no bracket or neighbouring value survived.
    bool redacted = lines[0].ends_with(") <Sensitive data redacted>");
    EXPECT_EQ(redacted, c.redacted) << lines[0];
    if (!c.redacted) {
      // Rebuilds the list form that Print produces, such as "[SELECT 1 x]" for two values.
      std::string expected = "[";
      for (size_t i = 0; i < c.values.size(); ++i) expected += (i ? " " : "") + c.values[i];
      EXPECT_TRUE(lines[0].ends_with(expected + "]")) << lines[0];
    }
  }
  setLevel("info");
  DbWrapper::Print({"SELECT 1"});
  EXPECT_TRUE(lines.empty());
}

TEST(DbWrapperRedact, KeepsLengthAndReplacesOnlySensitiveValues) {
  // Unlike Print, which joins everything into one value first, a direct call judges each element
  // alone, so "plain" survives between two redacted neighbours.
  auto out = DbWrapper::Redact({"SELECT token", "plain", "psk=1"});
  EXPECT_EQ(out, (std::vector<std::string>{kRedactedText, "plain", kRedactedText}));
}

TEST(FatalLog, EndsProcessWithStatusOne) {
  // The statement runs in a child process, so the test run itself survives the _exit.
  EXPECT_EXIT(Fatal("cannot go on: {}", 42), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace core::log
