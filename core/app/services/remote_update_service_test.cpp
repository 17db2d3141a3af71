/*
 * Exercises the firmware service from both sides: an administrator lists and uploads, a fieldbus
 * client downloads. Files are placed in the upload folder directly, then either loaded into the
 * store or named in an upload request. The checks cover replies as well as what is left on disk,
 * since an upload must vanish from the folder whether it is accepted or refused.
 */
#include "core/app/services/remote_update_service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/app/helpers/base64.h"
#include "core/app/helpers/files.h"
#include "core/app/services/upload_test_support.h"
#include "core/lib/firmware/firmware.h"

namespace core::services {
namespace {

namespace fs = std::filesystem;
using test::Json;

using test::kOk;
const std::string kMetadata = R"({"VersionSoftware":"2.1.0","VersionHardware":"hw1","SHA256SUM":"ab12"})";
// The metadata is the first line of the file and is served as part of it. The lengths are 70 + 1 +
// 20 = 91 bytes, which the piecewise download below relies on for its last step.
const std::string kStored = kMetadata + "\nFIRMWARE-IMAGE-BYTES";

// Cloud mode; "admin-ui" administers the store and the coupler bridge
// ("vellit", a built-in user of role fieldbus) downloads as a gateway does.
class RemoteUpdateServiceTest : public test::UploadServiceTest {
 protected:
  void SetUp() override {
    UploadServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("cloud");
    service_ = RemoteUpdateService(client());
    Start(*service_);
  }

  void store(const std::string& content) {
    upload("stored", content);
    // Loads straight into the store, so the list and download tests do not depend on the upload
    // route.
    ASSERT_TRUE(firmware::Load("vol/uploads/stored"));
  }
  Json download(const Json& body) { return ask("vellit", "remote_update/download", body); }
  Json show() { return ask("admin-ui", "remote_update/show"); }

  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(RemoteUpdateServiceTest, ShowListsTheStoredFirmware) {
  EXPECT_EQ(show(), (Json{{"status", "ok"}, {"body", {{"remoteUpdates", nullptr}}}}));
  store(kStored);
  // Put into the store folder without Load, which would refuse it. The list must still show it,
  // with empty metadata fields, rather than fail or leave it out.
  upload("firmware/broken", "not json\n");
  Json reply = show();
  ASSERT_EQ(reply["status"], "ok");
  Json listed = reply["body"]["remoteUpdates"];
  ASSERT_EQ(listed.size(), 2u);
  // The order of the list is not part of the contract, so the entries are swapped if needed.
  if (listed[0]["VersionHardware"] != "hw1") std::swap(listed[0], listed[1]);
  EXPECT_EQ(listed[0], Json::parse(kMetadata));
  EXPECT_EQ(listed[1], (Json{{"VersionSoftware", ""}, {"VersionHardware", ""}, {"SHA256SUM", ""}}));
}

TEST_F(RemoteUpdateServiceTest, AnUploadReplacesTheFirmwareOfItsHardware) {
  // Same hardware as the upload that follows but other content, so the final comparison proves a
  // replacement.
  store(R"({"VersionSoftware":"1.0","VersionHardware":"hw1","SHA256SUM":"00"})" "\nOLD");
  // Creates a credential first, so that there is one for the upload to end.
  grantCredential("remote_update/otp");
  upload("8d1e", kStored);
  // The name is sent with a folder, yet the file taken is vol/uploads/8d1e: only the last part of
  // the name counts.
  EXPECT_EQ(ask("admin-ui", "remote_update/upload", {{"file", "tmp/8d1e"}}), kOk);
  EXPECT_TRUE(credentialsEnded());
  EXPECT_FALSE(fs::exists("vol/uploads/8d1e"));
  EXPECT_EQ(helpers::FileContent("vol/uploads/firmware/hw1"), kStored);
}

TEST_F(RemoteUpdateServiceTest, AnUploadTheStoreRefusesIsRemoved) {
  // One case for each refusal: a first line that is not JSON, metadata without SHA256SUM, and a
  // hardware version that would lead out of the store folder when used as a file name.
  const struct {
    std::string content, errors;
  } cases[] = {
      {"garbage\nIMAGE", "could not parse firmware metadata: the first line is not JSON"},
      {R"({"VersionSoftware":"1","VersionHardware":"hw1"})" "\nIMAGE", "firmware metadata is incomplete"},
      {R"({"VersionSoftware":"1","VersionHardware":"../../x","SHA256SUM":"s"})" "\nIMAGE",
       "firmware hardware version is not a plain file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errors);
    upload("u", c.content);
    EXPECT_EQ(ask("admin-ui", "remote_update/upload", {{"file", "u"}}), Refused("server_error", c.errors));
    EXPECT_TRUE(Removed("vol/uploads/u"));
  }
  // The store folder is not even created when nothing has been accepted.
  EXPECT_FALSE(fs::exists("vol/uploads/firmware"));
  EXPECT_FALSE(fs::exists("x"));
}

TEST_F(RemoteUpdateServiceTest, BadUploadNamesAreRefused) {
  expectUploadNameRefusals("remote_update/upload", Json::object(), "update file not found");
}

TEST_F(RemoteUpdateServiceTest, TheCredentialIsHandedOutEvenWhenItCannotBeStored) {
  expectCredentialWithoutPasswordFolder("remote_update/otp");
}

TEST_F(RemoteUpdateServiceTest, DownloadsServeAnyPieceOfTheStoredFile) {
  store(kStored);
  const auto size = static_cast<int64_t>(kStored.size());
  // With 91 bytes stored, offset 88 and length 10 give the last three bytes, and offsets 91 and
  // 141 give an empty piece with status ok. A negative offset counts as the start, without
  // shortening the piece.
  const struct {
    int64_t offset, length;
    std::string piece;
  } cases[] = {
      {0, size + 100, kStored},
      {0, 0, ""},
      {3, 4, kStored.substr(3, 4)},
      {-4, 5, kStored.substr(0, 5)},
      {size - 3, 10, kStored.substr(kStored.size() - 3)},
      {size, 10, ""},
      {size + 50, 10, ""},
  };
  for (const auto& c : cases) {
    Json reply = download({{"VersionHardware", "hw1"}, {"Offset", c.offset}, {"Length", c.length}});
    EXPECT_EQ(reply, (Json{{"status", "ok"},
                           {"body",
                            {{"Chunk", helpers::Base64Encode(c.piece)},
                             {"Offset", c.offset},
                             {"Length", c.piece.size()},
                             {"VersionSoftware", "2.1.0"},
                             {"VersionHardware", "hw1"},
                             {"SHA256SUM", "ab12"}}}}))
        << c.offset << "+" << c.length;
  }

  // A gateway's download: consecutive pieces until one comes back short.
  std::string fetched;
  // 91 bytes are exactly 13 pieces of 7, so the end only shows in a fourteenth piece of length 0.
  // Stopping at the thirteenth would need the file size, which the replies do not give.
  for (int64_t offset = 0;;) {
    // The keys are in lower case here, unlike in the other requests, and must be accepted as well.
    Json body = download({{"versionhardware", "hw1"}, {"offset", offset}, {"length", 7}})["body"];
    fetched += *helpers::Base64Decode(body["Chunk"].get<std::string>());
    // Advances by the length reported in the reply, not by the 7 asked for.
    offset += body["Length"].get<int64_t>();
    if (body["Length"] != 7) break;
  }
  EXPECT_EQ(fetched, kStored);
}

// Offset and Length are signed 32-bit numbers whose fraction is cut off.
TEST_F(RemoteUpdateServiceTest, OffsetAndLengthAreSigned32BitWithTheFractionCutOff) {
  store(kStored);
  // The fraction is cut toward zero before the range and sign are checked. So 2147483647.9 still
  // fits as 2147483647, and a Length of -0.5 becomes 0 and is not refused as negative.
  const struct {
    Json offset, length;
    int32_t echoed;  // the Offset of the reply
    std::string piece;
  } taken[] = {
      {3.9, 4.7, 3, kStored.substr(3, 4)},
      {-2.5, 2.99, -2, kStored.substr(0, 2)},
      {0.5, -0.5, 0, ""},
      {1e1, 2.0, 10, kStored.substr(10, 2)},
      {INT32_MAX, 3, INT32_MAX, ""},
      {INT32_MIN, 3, INT32_MIN, kStored.substr(0, 3)},
      {2147483647.9, 3, INT32_MAX, ""},
      {-2147483648.9, 3, INT32_MIN, kStored.substr(0, 3)},
  };
  for (const auto& c : taken) {
    SCOPED_TRACE(c.offset.dump() + "+" + c.length.dump());
    Json reply = download({{"VersionHardware", "hw1"}, {"Offset", c.offset}, {"Length", c.length}});
    ASSERT_EQ(reply["status"], "ok") << reply.dump();
    EXPECT_EQ(reply["body"]["Offset"], c.echoed);
    EXPECT_EQ(reply["body"]["Chunk"], helpers::Base64Encode(c.piece));
    EXPECT_EQ(reply["body"]["Length"], c.piece.size());
  }

  // Values just outside the range and far outside it, as integers and as floating point. A plain
  // cast to 32 bits would turn 4294967296 into 0 and accept it, so the refusal shows that the
  // range is checked first.
  const struct {
    const char* key;
    Json value;
  } refused[] = {
      {"Offset", 2147483648LL}, {"Offset", -2147483649LL}, {"Offset", 2147483648.0}, {"Offset", 1e300},
      {"Length", 4294967296LL}, {"Length", UINT64_MAX},    {"Length", -1e10},
  };
  for (const auto& c : refused) {
    // The other fields are valid, so the error can only name the key that is replaced next.
    Json body = {{"VersionHardware", "hw1"}, {"Offset", 0}, {"Length", 3}};
    body[c.key] = c.value;
    EXPECT_EQ(download(body),
              Refused("bad_request", {{c.key, "must be a whole number from -2147483648 to 2147483647"}}))
        << c.key << " " << c.value.dump();
  }
}

TEST_F(RemoteUpdateServiceTest, APieceIsNeverLargerThanOneMebibyte) {
  // The file is longer than the limit by more than ten bytes, so the piece is cut by the limit and
  // not by the end of the file.
  store(kMetadata + "\n" + std::string(firmware::kMaxChunk + 10, 'x'));
  Json reply = download({{"VersionHardware", "hw1"}, {"Offset", 0}, {"Length", INT32_MAX}});
  EXPECT_EQ(reply["body"]["Length"], firmware::kMaxChunk);
}

TEST_F(RemoteUpdateServiceTest, DownloadRefusals) {
  store(kStored);
  // A folder where a firmware file would be: the lookup finds it, but reading it fails. That leads
  // to server_error below instead of not_found.
  fs::create_directories("vol/uploads/firmware/folder");
  // A Length sent as text is refused, not converted. Hardware versions that contain a path are
  // answered as not found, even where "../firmware/hw1" would lead back to the stored file.
  const struct {
    Json body;
    Json reply;
  } cases[] = {
      {Json::object(), Refused("bad_request", "Parameter 'VersionHardware' is missing")},
      {{{"VersionHardware", "hw1"}, {"Length", "9"}}, Refused("bad_request", "'Length' is string, not an integer")},
      {{{"VersionHardware", "hw1"}, {"Length", -1}}, Refused("bad_request", "Parameter 'Length' must not be negative")},
      {{{"VersionHardware", "hw9"}, {"Length", 5}}, Refused("not_found", "Could not find firmware for Hardware hw9")},
      {{{"VersionHardware", "../firmware/hw1"}, {"Length", 5}},
       Refused("not_found", "Could not find firmware for Hardware ../firmware/hw1")},
      {{{"VersionHardware", ".."}, {"Length", 5}}, Refused("not_found", "Could not find firmware for Hardware ..")},
  };
  for (const auto& c : cases) EXPECT_EQ(download(c.body), c.reply) << c.body.dump();

  Json unreadable = download({{"VersionHardware", "folder"}, {"Length", 5}});
  EXPECT_EQ(unreadable["status"], "server_error");
  EXPECT_EQ(unreadable["body"]["errors"], "Could not read firmware file") << unreadable.dump();
  // The client gets only the short text. The cause that follows the colon goes to the log.
  EXPECT_TRUE(Logged("Could not read firmware file: "));
}

TEST_F(RemoteUpdateServiceTest, AdministratorsUploadAndGatewaysDownload) {
  // A client without a session is unauthorized, while one that is signed in but lacks the right is
  // forbidden. Each role is tried on the other's routes: the administrator may not download, and
  // the fieldbus client may neither upload nor list.
  const struct {
    std::string clientId, path, status;
  } cases[] = {
      {"plain-ui", "remote_update/show", "forbidden"},   {"plain-ui", "remote_update/otp", "forbidden"},
      {"plain-ui", "remote_update/upload", "forbidden"}, {"admin-ui", "remote_update/download", "forbidden"},
      {"vellit", "remote_update/upload", "forbidden"},   {"vellit", "remote_update/show", "forbidden"},
      {"nobody", "remote_update/download", "unauthorized"},
  };
  for (const auto& c : cases) {
    // The body holds the fields of both upload and download, so one request fits all the paths and
    // the refusal comes from the hooks.
    EXPECT_EQ(ask(c.clientId, c.path, {{"file", "u"}, {"VersionHardware", "hw1"}})["status"], c.status)
        << c.clientId << " " << c.path;
  }
}

}  // namespace
}  // namespace core::services
