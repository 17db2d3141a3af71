/*
 * Checks the key file's exact text and the number of broker reloads after each change, with
 * gateways in a test database and a scripted container engine in the broker's place. The scene
 * must be started before the file is touched, as the tests reach it by its relative path. Some
 * rows are written by plain SQL to get past the models' own rules. The last test runs a real
 * broker and publishes with mosquitto_pub to see which keys it admits.
 */
#include "core/lib/cloud/gateway_psk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/app/models/db_test_support.h"
#include "core/app/models/site_test_support.h"
#include "core/lib/cloud/testing/key_file_scene.h"
#include "core/lib/mosquitto/reload.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"

namespace core::cloud {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Used with regex_match, which must cover the whole text: exactly 64 digits, with no line feed
// after them.
const std::regex kKey("[0-9a-f]{64}");

// Runs SQL past the models and their rules. A failure here leaves only this helper; the calling
// test is marked as failed but goes on.
void exec(const std::string& sql, const models::Params& params = {}) {
  auto done = models::DB().Exec(sql, params);
  ASSERT_TRUE(done) << done.message();
}

// Gateways and the key file's scene (testing/key_file_scene.h).
class GatewayPSKTest : public models::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip or a fatal failure in the base set-up only returns from it, so the rest has to be
    // stopped here.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(scene_.Start().ok());
    auto factory = models::test::MakeFactory("Werk");
    // Every gateway of these tests needs a location, and the location needs a factory.
    location_ = models::test::MakeLocation("Halle", factory.id).id;
  }

  std::string keyFile() { return scene_.KeyFile(); }
  // Makes the folder, since a test may write before any rebuild has, and replaces the old text.
  // The stream is a temporary that closes at the end of its statement, so the text is written out
  // before the next call.
  void writeKeyFile(const std::string& text) {
    fs::create_directories(fs::path(kGatewayPSKFile).parent_path());
    std::ofstream(kGatewayPSKFile, std::ios::binary) << text;
  }
  // The running total since the scene's start, not the reloads since the last look.
  std::size_t reloads() { return scene_.Reloads(); }

  test::KeyFileScene scene_;
  uint64_t location_ = 0;
};

TEST_F(GatewayPSKTest, TheRebuildWritesEveryGatewayAndKeysThoseWithout) {
  auto keyed = models::test::MakeGateway("gw-keyed", location_);
  // A key set by hand, so that the test can tell a kept key from a new one.
  keyed.psk = std::string(64, 'a');
  ASSERT_TRUE(models::SaveGateway(keyed).ok());
  models::test::MakeGateway("gw-new", location_);

  ASSERT_TRUE(RepairPSKFile().ok());  // the folder is made too
  auto fresh = models::FindGateway("gw-new");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(std::regex_match(fresh->psk, kKey)) << fresh->psk;
  // The key read back from the row stands in the file too, so the two agree. The lines follow the
  // order in which the gateways were made.
  EXPECT_EQ(keyFile(), "gw-keyed:" + keyed.psk + "\ngw-new:" + fresh->psk + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(kGatewayPSKFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(reloads(), 1u);

  // A second rebuild keeps the stored keys.
  ASSERT_TRUE(RepairPSKFile().ok());
  EXPECT_EQ(models::FindGateway("gw-new")->psk, fresh->psk);
  // The broker is told again even though the text has not changed.
  EXPECT_EQ(reloads(), 2u);
}

TEST_F(GatewayPSKTest, ABrokenRegistryLeavesTheFileOrTheGatewayOut) {
  // An empty registry gives an empty file.
  writeKeyFile("stale:" + std::string(64, 'b') + "\n");
  ASSERT_TRUE(RepairPSKFile().ok());
  EXPECT_EQ(keyFile(), "");

  // A row whose identifier would break the line format is left out.
  models::test::MakeGateway("gw-1", location_);
  exec(R"(INSERT INTO "gateways" ("identifier", "name", "is_repeater", "location_id", "created_at", "updated_at")
          VALUES ('bad:one', 'x', false, $1, now(), now()))",
       {std::to_string(location_)});
  TakeLog();  // the statement above, as the database logger wrote it
  ASSERT_TRUE(RepairPSKFile().ok());
  // gw-1's line alone (its random key may hold the letters "bad" itself).
  const std::string written = keyFile();
  EXPECT_TRUE(written.starts_with("gw-1:")) << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  // The warning tells of the skipped row but must not repeat its identifier.
  EXPECT_TRUE(Logged("Skipped a row of gateways"));
  EXPECT_FALSE(Logged("bad:one"));

  // The rows cannot be read: the file stays as it is, and no reload.
  const std::string before = keyFile();
  // Taken just before the failing repair, so that a single extra reload would show.
  const auto signalled = reloads();
  exec(R"(ALTER TABLE "gateways" RENAME TO "gateways_away")");
  // An expectation, not an assertion: the test has to go on and give the table its name back.
  EXPECT_FALSE(RepairPSKFile().ok());
  exec(R"(ALTER TABLE "gateways_away" RENAME TO "gateways")");
  EXPECT_EQ(keyFile(), before);
  EXPECT_EQ(reloads(), signalled);
}

// Rows written straight into the database, past the registry's rules, never
// reach a topic, the key file or a log line; each is skipped with a WARNING.
TEST_F(GatewayPSKTest, RowsPastTheRulesAreSkippedEverywhere) {
  models::test::MakeGateway("gw-good", location_);
  // The first five rows break the rules by their identifiers, "ui" even with a well-formed key;
  // the last two have a good identifier and a bad key. 63 digits and a line feed make 64
  // characters, so a check of the length alone would let that key pass.
  struct Row {
    std::string identifier, psk;
  } rows[] = {
      {"gw-line\nbreak", ""},
      {"gw/level", ""},
      {"core", ""},  // a broker account's name
      {"ui", std::string(64, 'd')},
      {"Gw-Upper", ""},
      {"gw-key-line", std::string(63, 'e') + "\n"},
      {"gw-key-short", "abc"},
  };
  for (const auto& r : rows) {
    exec(R"(INSERT INTO "gateways" ("identifier", "name", "is_repeater", "psk", "location_id", "created_at", "updated_at")
            VALUES ($1, 'x', false, $2, $3, now(), now()))",
         {r.identifier, r.psk, std::to_string(location_)});
  }
  TakeLog();
  auto all = models::AllGateways();
  ASSERT_TRUE(all.ok()) << all.message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().identifier, "gw-good");
  auto locations = models::GatewayLocationIDs();
  ASSERT_TRUE(locations.ok());
  for (const auto& [identifier, location] : *locations) {
    // The list of locations may still hold the two rows whose key alone is bad.
    EXPECT_TRUE(identifier == "gw-good" || identifier.starts_with("gw-key-")) << identifier;
  }
  for (const auto& r : rows) {
    EXPECT_FALSE(models::FindGateway(r.identifier)) << r.identifier;
  }

  ASSERT_TRUE(RepairPSKFile().ok());
  const std::string file = keyFile();
  EXPECT_TRUE(file.starts_with("gw-good:")) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
  int skipped = 0;
  for (std::string l : TakeLog()) {
    // Drops the line feed that ends the entry; one found after that would come from inside the
    // message, as from the identifier "gw-line\nbreak".
    if (l.ends_with('\n')) l.pop_back();
    skipped += l.find("[WARN]") != std::string::npos && l.find("Skipped a row of gateways") != std::string::npos;
    EXPECT_EQ(l.find("break"), std::string::npos) << l;
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
  }
  // At least one warning for each of the seven rows; there may be more, since the table is read
  // several times and each reading can report them again.
  EXPECT_GE(skipped, static_cast<int>(std::size(rows)));
}

TEST_F(GatewayPSKTest, AddAndDeleteChangeOnlyTheirGatewaysLines) {
  // Without the file (the start-up's rebuild makes it) nothing is added.
  EXPECT_FALSE(AddGatewayPSK("gw-early").ok());
  EXPECT_FALSE(fs::exists(kGatewayPSKFile));
  EXPECT_EQ(reloads(), 0u);

  // "ab" is the beginning of "abc", so the deletion below would take both lines if it compared the
  // identifier without its colon.
  writeKeyFile("ab:" + std::string(64, '1') + "\n");
  auto abc = AddGatewayPSK("abc");
  ASSERT_TRUE(abc) << abc.message();
  EXPECT_TRUE(std::regex_match(*abc, kKey));
  auto ab = AddGatewayPSK("ab");  // a second line of ab
  ASSERT_TRUE(ab);
  EXPECT_NE(*ab, *abc);
  EXPECT_EQ(keyFile(), "ab:" + std::string(64, '1') + "\nabc:" + *abc + "\nab:" + *ab + "\n");
  // One reload for each of the two successful adds; the refused one before them added none.
  EXPECT_EQ(reloads(), 2u);

  ASSERT_TRUE(DeleteGatewayPSK("ab").ok());
  EXPECT_EQ(keyFile(), "abc:" + *abc + "\n");
  // A gateway without a line: the file stays and the broker still rereads it.
  ASSERT_TRUE(DeleteGatewayPSK("zz").ok());
  EXPECT_EQ(keyFile(), "abc:" + *abc + "\n");
  // Two adds and two deletions make four, the one that found no line included.
  EXPECT_EQ(reloads(), 4u);
  // No temporary file is left beside it.
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(fs::path(kGatewayPSKFile).parent_path()))
    entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"gateways_psk"}));

  // Both operations must refuse each of these; the file is compared once after the loop.
  for (const std::string bad : {"", "a:b", "a\nb", "a\rb"}) {
    EXPECT_FALSE(AddGatewayPSK(bad).ok()) << bad;
    EXPECT_FALSE(DeleteGatewayPSK(bad).ok()) << bad;
  }
  EXPECT_EQ(keyFile(), "abc:" + *abc + "\n");
}

TEST_F(GatewayPSKTest, ConcurrentAddsAllLand) {
  // The file has to exist, even if empty, because adding does not create it.
  writeKeyFile("");
  constexpr int kGateways = 8;
  std::vector<std::thread> adders;
  for (int i = 0; i < kGateways; ++i)
    adders.emplace_back([i] { EXPECT_TRUE(AddGatewayPSK("gw-" + std::to_string(i)).ok()); });
  for (auto& t : adders) t.join();
  std::set<std::string> owners;
  std::istringstream lines(keyFile());
  for (std::string l; std::getline(lines, l);) owners.insert(l.substr(0, l.find(':')));
  // Had two adds started from the same old text, one line would have been overwritten and fewer
  // than eight owners would be left.
  EXPECT_EQ(owners.size(), static_cast<std::size_t>(kGateways));
}

TEST_F(GatewayPSKTest, TheBrokerContainerIsTheFirstOfItsNameAndAFailedReloadKeepsTheChange) {
  // The engine gives names with a leading slash, the result comes without it.
  // "other_mqtt-broker_1" has the wrong beginning, and "_2" is chosen over "_1" because it is
  // listed first, not because of its number.
  const std::vector<docker::ContainerListEntry> listed = {
      {{"a", "web"}, {"/kyv_web_1"}},
      {{"b", "mosquitto"}, {"/other_mqtt-broker_1"}},
      {{"c", "mosquitto"}, {"/kyv_mqtt-broker_2"}},
      {{"d", "mosquitto"}, {"/kyv_mqtt-broker_1"}},
  };
  EXPECT_EQ(mosquitto::FindCloudMosquitto(listed), "kyv_mqtt-broker_2");
  EXPECT_EQ(mosquitto::FindCloudMosquitto({}), "");

  // The engine answers but lists no broker, so the reload fails before any signal is sent.
  scene_.Engine().On("GET", "/containers/json", {200, R"([{"Id":"a","Names":["/kyv_web_1"]}])"});
  EXPECT_EQ(mosquitto::Reload().message(), "could not find cloud MQTT broker container");
  writeKeyFile("");
  auto key = AddGatewayPSK("gw-1");
  ASSERT_TRUE(key);
  EXPECT_EQ(keyFile(), "gw-1:" + *key + "\n");
  EXPECT_TRUE(Logged("Failed to reload mosquitto: could not find cloud MQTT broker container"));

  scene_.Engine().On("GET", "/containers/json", {200, R"([{"Id":"b","Names":["/kyv_mqtt-broker_1"]}])"});
  // Now the container is found but the signal is refused, the second way a reload can fail; the
  // deletion must succeed all the same.
  scene_.Engine().On("POST", test::kBrokerSignal, {500, R"({"message":"cannot kill"})"});
  EXPECT_FALSE(mosquitto::Reload().ok());
  EXPECT_TRUE(DeleteGatewayPSK("gw-1").ok());
  EXPECT_EQ(keyFile(), "");
}

// mosquitto_pub over TLS-PSK: its exit status (-1 when it hangs).
int publishWithKey(int port, const std::string& identity, const std::string& key) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child's output is thrown away, as only its exit status counts. If mosquitto_pub cannot
    // be started the status is 127, which looks like a refusal; the test therefore expects an
    // accepted key first.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string p = std::to_string(port);
    ::execlp("mosquitto_pub", "mosquitto_pub", "-h", "127.0.0.1", "-p", p.c_str(), "--psk-identity",
             identity.c_str(), "--psk", key.c_str(), "-i", identity.c_str(), "-t", "hello", "-m", "x",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // WNOHANG returns at once while the child is running, which lets the loop keep its 20 s limit.
    // A child ended by a signal counts as -1 too.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// True once publishing with the key gives `accepted`; the broker rereads
// its key file some time after the signal.
bool eventually(int port, const std::string& identity, const std::string& key, bool accepted) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    // Serves both directions: with `accepted` false it waits until publishing fails. One attempt
    // may itself take up to 20 s, so the whole wait can last longer than the limit above.
    if ((publishWithKey(port, identity, key) == 0) == accepted) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(GatewayPSKTest, ARealBrokerAdmitsARegisteredKeyOnly) {
  // Makes the file before the broker is given its path and before a key is added, which needs it
  // too.
  ASSERT_TRUE(RepairPSKFile().ok());
  const int pskPort = core::test::FreePort();
  // The broker gets the full path, because the constant is relative to the working directory.
  core::test::OwnBroker broker("allow_anonymous true\nlistener " + std::to_string(pskPort) +
                               " 127.0.0.1\npsk_hint kyv\npsk_file " + (scene_.Dir() / kGatewayPSKFile).string() + "\n");
  ASSERT_TRUE(broker.Start()) << broker.Log();

  auto key = AddGatewayPSK("gw-1");
  ASSERT_TRUE(key);
  ASSERT_EQ(reloads(), 2u);  // after the rebuild's and the add's change
  broker.Reload();  // what the engine does with the signal
  EXPECT_TRUE(eventually(pskPort, "gw-1", *key, true)) << broker.Log();
  std::string wrong = *key;
  // Changes one digit and keeps the key well formed, so the broker can refuse it only because it
  // does not match.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  // Tried only after the right key was admitted; before that, a refusal could just mean that the
  // file had not been reread yet.
  EXPECT_NE(publishWithKey(pskPort, "gw-1", wrong), 0);
  // The right key under an identifier that has no line in the file.
  EXPECT_NE(publishWithKey(pskPort, "gw-2", *key), 0);

  ASSERT_TRUE(DeleteGatewayPSK("gw-1").ok());
  broker.Reload();
  // The broker may admit the old key until it has reread the file, so the test waits for the
  // refusal.
  EXPECT_TRUE(eventually(pskPort, "gw-1", *key, false)) << broker.Log();
}

}  // namespace
}  // namespace core::cloud
