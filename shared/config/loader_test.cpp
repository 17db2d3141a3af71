/*
 * Runs the settings loader from its sources to the filled record. The load helper makes a new
 * Record, writes a temporary file if the test gives content, answers environment lookups from a
 * map, calls Init and returns record, status and log lines in one Outcome. Tests compare these
 * with what the priority of the sources demands, often in tables of cases. The printing test calls
 * PrettyPrint directly.
 */
#include "shared/config/loader.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace shared::config {
namespace {

// The initial values are the defaults under test; a field that no source sets must still hold its
// value after the load.
struct Record {
  std::string url = "tcp://localhost:1883";
  std::string password;
  bool mock = false;
  bool strict = false;
  std::uint32_t limit = 256;
};

// One field of each target kind. The table points into r, so r must stay alive and in place while
// the table is used.
Fields fieldsOf(Record& r) {
  return {{"Group_t", Group{"Group_t"}},
          {"Url", &r.url},
          {"Password", &r.password, true},
          {"Mock", &r.mock},
          {"Strict", OnlyTrue{&r.strict}},
          {"Limit", &r.limit}};
}

struct Outcome {
  Record record;
  core::Status status;
  std::vector<std::string> log;
  // Needs the whole line to match, unlike logMentions, which finds text anywhere in a line. The
  // looser form suits the secrets, which must not appear even as part of a line.
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  bool logMentions(const std::string& text) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

// A file in the temporary directory that exists as long as this object. The process id and a
// counter keep names apart between parallel test runs and between files of one run.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& content)
      : path_(std::filesystem::temp_directory_path() /
              ("loader_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_))) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // anyone reads it. Binary mode keeps "\r\n" as written.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~ConfigFile() { std::filesystem::remove(path_); }
  std::string Path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

Outcome load(std::vector<std::string> args, const std::optional<std::string>& fileContent = std::nullopt,
         std::map<std::string, std::string> env = {}) {
  Outcome run;
  // Declared outside the if so that the file is still there when Init reads it.
  std::optional<ConfigFile> file;
  // Without content the path must fail to open, which the loader logs and accepts.
  std::string fileName = "/nonexistent/vellit_service.config";
  if (fileContent) {
    file.emplace(*fileContent);
    fileName = file->Path();
  }
  // Points into run.record, so Init fills the Outcome that is returned. The table isn't used after
  // that call.
  auto fields = fieldsOf(run.record);
  run.status = Init(
      fileName, fields, args,
      [&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      [&](const std::string& line) { run.log.push_back(line); });
  return run;
}

TEST(ConfigLoader, DefaultsStandWithoutAnySource) {
  Outcome run = load({});
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(run.record.url, "tcp://localhost:1883");
  EXPECT_FALSE(run.record.mock);
  EXPECT_EQ(run.record.limit, 256u);
  EXPECT_TRUE(run.logMentions("err Reading Config File:"));
  EXPECT_TRUE(run.logged("4. merge config=default+os.Environ+configFile+cmdLine "));
}

TEST(ConfigLoader, BoolArguments) {
  struct Case {
    std::string arg;
    bool expected;
  };
  // "no" and the empty value count as true, because a plain bool is false only for "0" and
  // "false". The bare key is stored as "true" by the argument reader.
  for (const Case& c : std::vector<Case>{{"Mock", true},
                                         {"Mock=FALSE", false},
                                         {"Mock=false", false},
                                         {"Mock=0", false},
                                         {"Mock=no", true},
                                         {"Mock=", true},
                                         {"Mock=true", true}}) {
    Outcome run = load({c.arg});
    ASSERT_TRUE(run.status.ok()) << c.arg;
    EXPECT_EQ(run.record.mock, c.expected) << c.arg;
  }
}

TEST(ConfigLoader, OnlyTrueSwitch) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool expected;
  };
  // The same inputs as for a plain bool can give the opposite result: "yes" and an empty value
  // leave this switch off. The last two cases have no argument and take the value from the
  // environment.
  for (const Case& c : std::vector<Case>{{{"Strict"}, {}, true},
                                         {{"Strict=TRUE"}, {}, true},
                                         {{"Strict=yes"}, {}, false},
                                         {{"Strict="}, {}, false},
                                         {{}, {{"Strict", ""}}, false},
                                         {{}, {{"Strict", "True"}}, true}}) {
    Outcome run = load(c.args, std::nullopt, c.env);
    ASSERT_TRUE(run.status.ok());
    EXPECT_EQ(run.record.strict, c.expected) << (c.args.empty() ? "env" : c.args[0]);
  }
}

TEST(ConfigLoader, SourcesOverrideInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    std::string url;
  };
  // Empty text is treated differently by source: an argument or an environment variable sets an
  // empty url, while the file reader drops the pair and lets the environment value through. Blanks
  // are likewise trimmed in the file but kept in an argument.
  const std::vector<Case> cases = {
      {"environment over default", {}, std::nullopt, {{"Url", "tcp://env:1"}}, "tcp://env:1"},
      {"file over environment", {}, "Url=tcp://file:1\n", {{"Url", "tcp://env:1"}}, "tcp://file:1"},
      {"argument over file", {"Url=tcp://arg:1"}, "Url=tcp://file:1\n", {{"Url", "tcp://env:1"}}, "tcp://arg:1"},
      {"empty argument wins", {"Url="}, "Url=tcp://file:1\n", {}, ""},
      {"empty file value is skipped", {}, "Url=\n", {{"Url", "tcp://env:1"}}, "tcp://env:1"},
      {"empty environment value counts", {}, std::nullopt, {{"Url", ""}}, ""},
      {"later argument wins", {"Url=a", "Url=b"}, std::nullopt, {}, "b"},
      {"later file line wins", {}, "Url=a\nUrl=b\n", {}, "b"},
      {"file values and keys trimmed", {}, "  Url  =  tcp://x:2 \r\n", {}, "tcp://x:2"},
      {"value keeps its second equals sign", {}, "Url=b=c", {}, "b=c"},
      {"comment line skipped", {}, "   #Url=x\n", {}, "tcp://localhost:1883"},
      {"line without equals ignored", {}, "Url\nunknown=1\n", {}, "tcp://localhost:1883"},
      {"argument value not trimmed", {"Url= x "}, std::nullopt, {}, " x "},
  };
  for (const Case& c : cases) {
    Outcome run = load(c.args, c.file, c.env);
    ASSERT_TRUE(run.status.ok()) << c.name;
    EXPECT_EQ(run.record.url, c.url) << c.name;
  }
}

TEST(ConfigLoader, EmptyEnvironmentValueMakesABoolTrue) {
  // The variable is set, though empty, so it replaces the default false, and ParseBool reads empty
  // text as true.
  Outcome run = load({}, std::nullopt, {{"Mock", ""}});
  EXPECT_TRUE(run.record.mock);
}

TEST(ConfigLoader, FileNameFromArguments) {
  ConfigFile file("Url=tcp://named:1\n");
  // load passes its nonexistent path, and the argument must replace it before the file step.
  Outcome run = load({"config_file_name=" + file.Path()});
  EXPECT_EQ(run.record.url, "tcp://named:1");
  EXPECT_TRUE(run.logged("start Reading " + file.Path()));

  // The bare key replaces the path of the temporary file with an empty name. Nothing can be
  // opened, so the url keeps its default.
  Outcome noName = load({"config_file_name"}, "Url=tcp://unused:1\n");
  ASSERT_TRUE(noName.status.ok());
  EXPECT_EQ(noName.record.url, "tcp://localhost:1883");
  EXPECT_TRUE(noName.logMentions("err Reading Config File:"));
}

TEST(ConfigLoader, FatalArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Keys match in exact case, so "url" is unknown. A text field needs a value, unlike a bool. The
  // last number is one above the largest 32-bit value, 4294967295, and must be refused instead of
  // wrapping to 0.
  for (const Case& c : std::vector<Case>{{{"url=x"}, "invalid argument:url"},
                                         {{"Url"}, "invalid argument - missing value for key=Url"},
                                         {{"Limit=12x"}, "invalid value for key=Limit"},
                                         {{"Limit=4294967296"}, "invalid value for key=Limit"}}) {
    Outcome run = load(c.args);
    ASSERT_FALSE(run.status.ok()) << c.args[0];
    EXPECT_EQ(run.status.message(), c.message);
  }
}

TEST(ConfigLoader, UnknownKeyListsAllowedKeysButNeverItsValue) {
  // The mistyped key is where a secret could leak: no field matches it, so no mask applies, and
  // the error must quote the key alone.
  Outcome run = load({"Pasword=hunter2"});
  ASSERT_FALSE(run.status.ok());
  EXPECT_TRUE(run.logged("invalid argument:Pasword"));
  EXPECT_TRUE(run.logged("allowed keys:"));
  EXPECT_TRUE(run.logged("config_file_name"));
  for (const char* key : {"Group_t", "Url", "Password", "Mock", "Strict", "Limit"}) EXPECT_TRUE(run.logged(key)) << key;
  EXPECT_FALSE(run.logMentions("hunter2"));
}

TEST(ConfigLoader, PasswordIsMaskedInEveryPrintout) {
  // Each source holds a different secret, so a leak shows where it came from. The environment
  // value loses to the others and must stay out of the log as well.
  Outcome run = load({"Password=argsecret"}, "Password=filesecret\n", {{"Password", "envsecret"}});
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(run.record.password, "argsecret");
  for (const char* secret : {"argsecret", "filesecret", "envsecret"}) EXPECT_FALSE(run.logMentions(secret)) << secret;
  EXPECT_TRUE(run.logMentions(kMask));
}

TEST(ConfigLoader, RecordAndMapsPrintAsTabIndentedJson) {
  Record r;
  auto fields = fieldsOf(r);
  // Fields print in table order with bools and numbers unquoted, and the group is left out. The
  // password is empty here and is masked all the same, so the printout doesn't tell whether one is
  // set.
  EXPECT_EQ(PrettyPrint(fields),
            "{\n\t\"Url\": \"tcp://localhost:1883\",\n\t\"Password\": \"********\",\n\t\"Mock\": false,\n\t\"Strict\": false,\n\t\"Limit\": 256\n}");
  // No map at all, as when the file could not be opened, prints differently from an empty map's
  // braces.
  EXPECT_EQ(PrettyPrint(fields, std::nullopt), "null");
  // The keys come out sorted, because Values is an ordered map.
  EXPECT_EQ(PrettyPrint(fields, Values{{"b", "2"}, {"a", "1"}}), "{\n\t\"a\": \"1\",\n\t\"b\": \"2\"\n}");
}

TEST(ConfigLoader, GroupValueIsNotApplied) {
  // The group's name is a known key, so the argument is accepted. Applying it only logs a line and
  // leaves the status good.
  Outcome run = load({"Group_t=x"});
  ASSERT_TRUE(run.status.ok());
  EXPECT_TRUE(run.logged("ToDo handle Type = Group_t"));
}

TEST(ConfigLoader, OverlongFileLineIsFatal) {
  // "Url=" takes 4 bytes, so the line is exactly 65535 long. The '\r' makes it 65536 while
  // reading, and it must be removed before the length is checked.
  Outcome atLimit = load({}, "Url=" + std::string(65535 - 4, 'x') + "\r\n");
  ASSERT_TRUE(atLimit.status.ok()) << atLimit.status.message();
  EXPECT_EQ(atLimit.record.url.size(), 65535u - 4);

  // One byte more and no '\r' to remove: the line stays at 65536 and the load fails.
  Outcome over = load({}, "Url=" + std::string(65536 - 4, 'x') + "\n");
  EXPECT_FALSE(over.status.ok());
}

}  // namespace
}  // namespace shared::config
