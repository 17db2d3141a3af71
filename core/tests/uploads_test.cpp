// Uploads of real sizes behind the shipped broker (accounts, ACL, the client
// id plugin) with `core` in cloud mode, as an installation runs it: a user's run of pictures, one
// right after the other, is answered picture by picture; a phone photo of
// 5 MiB is stored whole, and eight such photos of eight users sent at the
// same moment, to factories or to tools, are each stored or answered "busy"; a request over a size limit is answered
// "bad_request" naming the limit, by core below the broker's limit and by
// the broker above it; a flooder beyond the pace hears "busy", a bounded
// number of times.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "core/app/helpers/base64.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/site_test_support.h"
#include "core/app/models/tool_backup.h"
#include "core/app/models/user.h"
#include "core/app/services/request_budget.h"
#include "core/startup/core_process.h"
#include "core/tests/support/api_asker.h"
#include "core/tests/support/services.h"
#include "core/tests/support/shipped_broker.h"
#include "core/tests/support/shipped_core.h"

namespace core::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using services::RequestBudget;

constexpr std::size_t kMiB = 1 << 20;

// A picture of `bytes` random bytes as its upload request's payload.
std::string imageUpload(std::size_t bytes) {
  std::string picture(bytes, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(picture.data()), static_cast<int>(bytes)), 1);
  return Json{{"body", {{"image", helpers::Base64Encode(picture)}}}}.dump();
}

std::string imagePath(const models::Factory& factory) { return "factories/" + std::to_string(factory.id) + "/image"; }

// The tools whose pictures the tests send, known to core from its table of
// tools before any gateway reports them.
constexpr int kPictureTools = 8;
std::string toolMac(int i) { return "0a:00:00:00:00:0" + std::to_string(i); }

class Uploads : public models::test::DbTest {
 protected:
  void SetUp() override {
    KYV_REQUIRE_POSTGRES();
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto admin = models::NewUser("admin@example.com", kPassword);
    admin.role = "super_admin";
    admin.locale = "en";
    ASSERT_TRUE(admin.Save());
    for (int i = 0; i < kPictureTools; ++i) {
      models::Tool tool;
      tool.macAddress = toolMac(i);
      ASSERT_TRUE(models::SaveToolBackup(tool));
    }
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    core_ = CoreBehind(broker_, "cloud");
    core_->Start();
    ASSERT_TRUE(core_->WaitForLine("Services started.", 0, 60s)) << core_->Output();
    ui_ = ui("ui");
    ASSERT_EQ(ui_->AskBody("auth/login", {{"email", admin.email}, {"password", kPassword}}, 30s)["status"], "ok")
        << core_->Output();
  }
  void TearDown() override {
    ui_.reset();
    core_.reset();
    DbTest::TearDown();
  }

  std::unique_ptr<ApiAsker> ui(const std::string& prefix) {
    return std::make_unique<ApiAsker>(broker_.Address(), prefix, "ui", broker_.Password("ui"));
  }

  static constexpr const char* kPassword = "admin password";
  ShippedBroker broker_;
  std::unique_ptr<CoreProcess> core_;
  std::unique_ptr<ApiAsker> ui_;
};

TEST_F(Uploads, EightPicturesOfAMegabyteOneAfterTheOtherAreEachStored) {
  std::vector<models::Factory> factories;
  std::vector<int> sent;
  for (int i = 0; i < 8; ++i) factories.push_back(models::test::MakeFactory(UniqueName("werk")));
  for (const auto& f : factories) sent.push_back(ui_->Send(imagePath(f) + "/update", imageUpload(kMiB)));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    auto reply = ui_->Reply(sent[i], imagePath(factories[i]) + "/update", 60s);
    ASSERT_TRUE(reply.is_object()) << "unanswered\n" << broker_.Log() << core_->Output();
    EXPECT_EQ(reply["status"], "ok") << reply.dump();
  }
}

TEST_F(Uploads, APhonePhotoOfFiveMebibytesIsStoredWhole) {
  const auto factory = models::test::MakeFactory(UniqueName("werk"));
  const std::string upload = imageUpload(5 * kMiB);
  auto reply = ui_->Ask(imagePath(factory) + "/update", upload, 60s);
  ASSERT_TRUE(reply.is_object()) << "unanswered\n" << broker_.Log() << core_->Output();
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  auto shown = ui_->Ask(imagePath(factory) + "/show", R"({"body":{}})", 60s);
  ASSERT_TRUE(shown.is_object()) << core_->Output();
  EXPECT_EQ(shown["body"]["image"], Json::parse(upload)["body"]["image"]);
}

TEST_F(Uploads, EightUsersPhotosSentAtTheSameMomentAreEachStoredOrAnsweredBusy) {
  // Where the i-th user's photo goes, and the text stored there.
  struct Target {
    const char* name;
    std::function<std::string(int)> resource;  // its update's
    std::function<std::string(ApiAsker&, int)> stored;
  };
  std::vector<models::Factory> factories;
  for (int i = 0; i < kPictureTools; ++i) factories.push_back(models::test::MakeFactory(UniqueName("werk")));
  const Target targets[] = {
      {"factory pictures", [&](int i) { return imagePath(factories[i]) + "/update"; },
       [&](ApiAsker& asker, int i) {
         auto shown = asker.Ask(imagePath(factories[i]) + "/show", R"({"body":{}})", 60s);
         return shown.is_object() ? shown["body"].value("image", "") : "";
       }},
      {"tool pictures", [](int i) { return "tools/" + toolMac(i) + "/images/top/update"; },
       [&](ApiAsker&, int i) {
         std::string file = toolMac(i);
         std::erase(file, ':');
         std::ifstream in(core_->Dir() / "data/tool_images" / ("tool_" + file + "_top"));
         return std::string(std::istreambuf_iterator<char>(in), {});
       }},
  };
  struct Sender {
    std::unique_ptr<ApiAsker> asker;
    std::string upload;
    int sent = 0;
  };
  std::vector<Sender> senders;
  for (int i = 0; i < kPictureTools; ++i) {
    auto user = models::NewUser("user" + std::to_string(i) + "@example.com", kPassword);
    user.role = "super_admin";
    user.locale = "en";
    ASSERT_TRUE(user.Save());
    // Each on a host of its own: the broker paces each address.
    auto asker = std::make_unique<ApiAsker>(broker_.Address(), "user" + std::to_string(i), "ui", broker_.Password("ui"),
                                            "127.0.0." + std::to_string(2 + i));
    ASSERT_EQ(asker->AskBody("auth/login", {{"email", user.email}, {"password", kPassword}}, 30s)["status"], "ok");
    senders.push_back({std::move(asker), imageUpload(5 * kMiB)});
  }
  for (const auto& target : targets) {
    SCOPED_TRACE(target.name);
    for (int i = 0; i < kPictureTools; ++i) senders[i].sent = senders[i].asker->Send(target.resource(i), senders[i].upload);
    int stored = 0;
    for (int i = 0; i < kPictureTools; ++i) {
      auto& s = senders[i];
      SCOPED_TRACE(s.asker->Id());
      auto reply = s.asker->Reply(s.sent, target.resource(i), 120s);
      ASSERT_TRUE(reply.is_object()) << "unanswered\n" << broker_.Log() << core_->Output();
      ASSERT_TRUE(reply["status"] == "ok" || reply["status"] == "busy") << reply.dump();
      if (reply["status"] != "ok") continue;
      ++stored;
      EXPECT_EQ(target.stored(*s.asker, i), Json::parse(s.upload)["body"]["image"].get<std::string>());
    }
    EXPECT_GE(stored, 1);
  }
}

TEST_F(Uploads, ARequestOverASizeLimitIsAnsweredBadRequestNamingTheLimit) {
  const auto factory = models::test::MakeFactory(UniqueName("werk"));
  struct Case {
    const char* name;
    std::size_t bytes;
    const char* limit;
  } cases[] = {
      {"over core's limit (app.max_request_bytes)", 9 * kMiB, "larger than the limit of 8454144 bytes"},
      {"over the broker's limit", 20 * kMiB, "larger than the limit of 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uploader = ui("uploader");
    auto reply = uploader->Ask(imagePath(factory) + "/update", imageUpload(c.bytes * 3 / 4), 60s);
    ASSERT_TRUE(reply.is_object()) << "unanswered\n" << broker_.Log() << core_->Output();
    EXPECT_EQ(reply["status"], "bad_request") << reply.dump();
    EXPECT_NE(reply["body"]["errors"].get<std::string>().find(c.limit), std::string::npos) << reply.dump();
  }
}

TEST_F(Uploads, AFlooderBeyondThePaceHearsBusyABoundedNumberOfTimes) {
  auto flooder = ui("flooder");
  const std::string large = R"({"extra":")" + std::string(1'000'000, 'x') + R"(","body":{"token":"nobody"}})";
  constexpr int kFlood = 48;  // three times the burst
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> sent;
  for (int i = 0; i < kFlood; ++i) sent.push_back(flooder->Send("auth/relogin", large));
  // Its later small request is answered once the flood's answers are out.
  const auto last = flooder->Ask("auth/relogin", R"({"body":{"token":"nobody"}})", 60s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int busy = 0, answered = 0;
  for (int n : sent) {
    auto reply = flooder->Reply(n, "auth/relogin", 0s);
    if (reply.is_null()) continue;
    ++answered;
    busy += reply["status"] == "busy";
  }
  EXPECT_GT(busy, 0) << answered << " answered";
  // The broker's answers and core's, each within the client id's answers.
  const double bound = 2 * (RequestBudget::kAnswers.capacity + RequestBudget::kAnswers.perSecond * seconds);
  EXPECT_LE(busy, bound) << seconds << " s";
  EXPECT_TRUE(last.is_object()) << core_->Output();
  // Another client is answered meanwhile.
  EXPECT_EQ(ui("other")->Ask("auth/relogin", R"({"body":{"token":"nobody"}})", 60s)["status"], "unauthorized")
      << core_->Output();
}

}  // namespace
}  // namespace core::test
