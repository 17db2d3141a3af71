// The engine operations against a stand-in of the engine on a unix socket.

#include "core/lib/docker/docker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/config/config.h"
#include "core/lib/docker/testing/docker_standin.h"
#include "core/lib/log/log.h"

namespace core::docker {
namespace {

using test::DockerStandIn;
using test::EngineReply;

// Every log line of the program.
struct Lines {
  // Held by the logger's sink and by the fixture whenever they touch `lines`.
  std::mutex mu;
  std::vector<std::string> lines;
};

// The static's initialiser runs once, so SetUp can call this before each test without installing a
// second sink.
Lines& logLines() {
  static Lines* l = [] {
    auto* made = new Lines();  // lives as long as the program, as the logger's sink
    log::SetupLogger("DEBUG", [made](std::string_view line) {
      std::lock_guard lock(made->mu);
      made->lines.emplace_back(line);
    });
    return made;
  }();
  return *l;
}

class DockerTest : public ::testing::Test {
 protected:
  // The lines outlive a single test, so they are cleared here; otherwise exact counts such as 1u
  // would include lines from earlier tests.
  void SetUp() override {
    Lines& l = logLines();
    {
      std::lock_guard lock(l.mu);
      l.lines.clear();
    }
    auto started = DockerStandIn::Start();
    ASSERT_TRUE(started) << started.message();
    engine_ = std::move(*started);
    // The code under test reads this setting at each request, so assigning it is enough to lead it
    // to this test's socket.
    config::Env.App.DockerSocket = engine_->SocketPath();
  }
  void TearDown() override { config::Env.App.DockerSocket.clear(); }

  DockerStandIn& engine() { return *engine_; }
  // Counts lines that hold `text`, not occurrences: a line holding it twice adds one.
  std::size_t logged(const std::string& text) {
    Lines& l = logLines();
    std::lock_guard lock(l.mu);
    return std::count_if(l.lines.begin(), l.lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // The requests are copied into the fixture, so the returned reference stays valid until the next
  // call. When none came, an empty one is added, so the test fails on its expectations instead of
  // indexing an empty vector.
  const test::EngineRequest& only() {
    requests_ = engine().Requests();
    EXPECT_EQ(requests_.size(), 1u);
    if (requests_.empty()) requests_.push_back({});
    return requests_[0];
  }

 private:
  std::unique_ptr<DockerStandIn> engine_;
  std::vector<test::EngineRequest> requests_;
};

TEST_F(DockerTest, ImportImageUploadsTheArchiveAndNamesTheImage) {
  const auto archive = std::filesystem::path(engine().SocketPath()).parent_path() / "image.tar";
  // The length is given because the content has a zero byte inside: 3 + 1 + 4 = 8. Without it the
  // string would end after "tar".
  std::ofstream(archive, std::ios::binary) << std::string("tar\0data", 8);
  // The body is two JSON objects in a row, which is not one valid document, so the name has to be
  // found by searching the text.
  engine().On("POST", "/images/load",
              {200, R"({"stream":"Loading layer 1/2\n"}{"stream":"Loaded image: kyv/gateway-update:2.4.1\n"})"});
  EXPECT_EQ(ImportImage(archive.string()), "kyv/gateway-update:2.4.1");
  const auto& r = only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/images/load");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-tar");
  EXPECT_EQ(r.body, std::string("tar\0data", 8));
  EXPECT_EQ(logged("Loading docker image from " + archive.string()), 1u);
}

TEST_F(DockerTest, ImportImageFailures) {
  struct Case {
    EngineReply reply;
    std::string logged;
  } cases[] = {
      {{500, R"({"message":"unexpected EOF"})"}, R"(Could not load docker image: {"message":"unexpected EOF"})"},
      {{200, R"({"stream":"Loaded image ID: sha256:abc\n"})"}, "Could not load docker image: "},
  };
  const auto archive = std::filesystem::path(engine().SocketPath()).parent_path() / "image.tar";
  std::ofstream(archive) << "x";
  for (const auto& c : cases) {
    engine().On("POST", "/images/load", c.reply);
    // A difference is compared because the second case's text is also part of the first case's log
    // line: the count goes from 1 to 2 there.
    const auto before = logged(c.logged);
    EXPECT_EQ(ImportImage(archive.string()), "");
    EXPECT_EQ(logged(c.logged), before + 1) << c.logged;
  }
  // The missing file fails while the request is being prepared, so the engine is not asked.
  EXPECT_EQ(ImportImage((archive.parent_path() / "missing.tar").string()), "");
}

TEST_F(DockerTest, CreateContainerPostsTheBodyAndGivesTheId) {
  const std::string body = R"({"Image":"kyv/update:1","HostConfig":{"Binds":["/a:/b"]}})";
  EXPECT_EQ(CreateContainer(body), "4fa6e0f0c6786287e131c3852c58a2e01cc697a68231826813597e4994f1d6e2");
  const auto& r = only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/containers/create");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.body, body);

  engine().On("POST", "/containers/create", {404, R"({"message":"No such image: kyv/update:1"})"});
  EXPECT_EQ(CreateContainer(body), "");
  EXPECT_EQ(logged(R"(Could not create docker container: {"message":"No such image: kyv/update:1"})"), 1u);
  // An "Id" that is present but empty must fail like a missing one, since an empty result already
  // means failure to the caller.
  engine().On("POST", "/containers/create", {201, R"({"Id":""})"});
  EXPECT_EQ(CreateContainer(body), "");
}

TEST_F(DockerTest, StartAndRestartSucceedOnlyWithoutAnAnswer) {
  struct Case {
    const char* action;
    bool (*call)(const std::string&);
    const char* info;
    const char* failure;
  } cases[] = {
      {"start", StartContainer, "Starting docker container with ID/Name opcua", "Could not start docker container:"},
      {"restart", RestartContainer, "Restarting docker container with ID/Name opcua",
       "Could not restart docker container:"},
  };
  for (const auto& c : cases) {
    const std::string target = std::string("/containers/opcua/") + c.action;
    EXPECT_TRUE(c.call("opcua")) << c.action;
    auto requests = engine().Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().target, target);
    EXPECT_EQ(requests.back().body, "{}");
    // Counted before the calls below, which log the same line again.
    EXPECT_EQ(logged(c.info), 1u);

    engine().On("POST", target, {304, ""});  // already so: nothing to say
    EXPECT_TRUE(c.call("opcua")) << c.action;
    engine().On("POST", target, {404, R"({"message":"No such container: opcua"})"});
    EXPECT_FALSE(c.call("opcua")) << c.action;
    // The failure text differs between the two actions, so the count stays 1 in both rounds.
    EXPECT_EQ(logged(std::string(c.failure) + R"( {"message":"No such container: opcua"})"), 1u) << c.action;
  }
}

TEST_F(DockerTest, SignalsGoAsAQuery) {
  EXPECT_TRUE(SendSignal("mosquitto", "SIGHUP"));
  const auto& r = only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/containers/mosquitto/kill?signal=SIGHUP");
  engine().On("POST", "/containers/gone/kill?signal=SIGHUP", {404, R"({"message":"No such container: gone"})"});
  EXPECT_EQ(SendSignal("gone", "SIGHUP").message(), R"({"message":"No such container: gone"})");
}

TEST_F(DockerTest, NamesThatWouldChangeThePathAreRefused) {
  // Each name is empty or holds a character outside the permitted set, such as '/', '?', a blank
  // or '%'.
  for (const std::string bad : {"", "../images/load", "a/b", "x?signal=KILL", "a b", "a%2Fb"}) {
    EXPECT_FALSE(StartContainer(bad)) << bad;
    EXPECT_FALSE(RestartContainer(bad)) << bad;
    EXPECT_FALSE(SendSignal(bad, "SIGHUP")) << bad;
  }
  // The container name is valid here, so the refusal comes from the signal check.
  EXPECT_FALSE(SendSignal("mosquitto", "HUP&all=1"));
  // Proves that the refusals come before sending, not from the engine.
  EXPECT_TRUE(engine().Requests().empty());
}

TEST_F(DockerTest, ListContainersReadsTheEntries) {
  engine().On("GET", "/containers/json",
              {200, R"([{"Id":"abc","Image":"eclipse-mosquitto:2","Names":["/mosquitto"],"State":"running"},)"
                    R"({"Id":"def","Image":"nginx","Names":["/proxy","/web"]}])"});
  auto list = ListContainers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Id, "abc");
  EXPECT_EQ(list[0].Image, "eclipse-mosquitto:2");
  EXPECT_EQ(list[0].Names, std::vector<std::string>{"/mosquitto"});
  EXPECT_EQ(list[1].Names, (std::vector<std::string>{"/proxy", "/web"}));
  // Checked before the second listing, because only() expects exactly one recorded request.
  const auto& r = only();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/containers/json");

  // The status is 200, so this passes the status check and fails at parsing, which has a log line
  // of its own.
  engine().On("GET", "/containers/json", {200, "not json"});
  EXPECT_TRUE(ListContainers().empty());
  EXPECT_EQ(logged("Could not parse docker response:"), 1u);
}

TEST_F(DockerTest, AnEngineThatIsNotThereIsAFailure) {
  // Replaces the path set by SetUp, so connecting fails and the errors come from the transfer
  // instead of an engine's answer.
  config::Env.App.DockerSocket = "/nonexistent/docker.sock";
  EXPECT_TRUE(ListContainers().empty());
  EXPECT_EQ(logged("Could not list docker containers:"), 1u);
  EXPECT_FALSE(StartContainer("opcua"));
  EXPECT_EQ(CreateContainer("{}"), "");
  EXPECT_FALSE(SendSignal("mosquitto", "SIGHUP"));
}

}  // namespace
}  // namespace core::docker
