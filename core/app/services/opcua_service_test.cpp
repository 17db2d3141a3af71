#include "core/app/services/opcua_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/app/helpers/files.h"
#include "core/app/services/upload_test_support.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/tests/support/services.h"
#include "core/tests/support/simulator/gateway_services.h"

namespace core::services {
namespace {

namespace fs = std::filesystem;
using simulator::Script;
using test::Json;

using test::kOk;

// A client certificate in DER as openssl makes it, read once per program.
const std::string& certificate() {
  // A static filled by a lambda runs openssl once, however many tests ask; the reference stays
  // valid until the program ends.
  static const std::string der = [] {
    // The process id keeps test programs that run at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("opcua-cert-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                "-subj /CN=opcua-client -days 1 -outform DER -out " + (dir / "c.der").string() +
                                " -keyout " + (dir / "k.pem").string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string bytes = helpers::FileContent((dir / "c.der").string());
    fs::remove_all(dir);
    return bytes;
  }();
  return der;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type and keeps the permission and set-id bits: 0100644 of a regular file
  // becomes 0644.
  return st.st_mode & 07777;
}

// The service in a working directory with a trust-list folder, and the
// gateway's field-bus service played by the stand-in.
class OPCUAServiceTest : public test::UploadServiceTest {
 protected:
  void SetUp() override {
    UploadServiceTest::SetUp();
    // A skip or a fatal failure returns only from the base set-up, so without this check the rest
    // would run on a half-made fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    setMode("standalone");
    fs::create_directories("vol/opcua_trustlist");
    fs::create_directories("data");
    auto started = simulator::GatewayServices::Start(*core::test::BrokerAddress(), client().ClientId());
    ASSERT_TRUE(started) << started.message();
    gateway_ = std::move(*started);
    // The field-bus functions take no client argument, so the process-wide one is set before the
    // service can get a request.
    mqtt_api::SetClient(&client());
    service_ = OPCUAService(client());
    Start(*service_);
  }
  void TearDown() override {
    gateway_.reset();
    // Cleared before the base fixture tears down, as the pointer refers to the client of that
    // fixture.
    mqtt_api::SetClient(nullptr);
    UploadServiceTest::TearDown();
  }

  Json updateTrustlist(const std::string& file, const std::string& originalFilename) {
    return ask("admin-ui", "opcua/trustlist/update", {{"file", file}, {"originalFilename", originalFilename}});
  }
  Json updateApp(const Json& body) { return ask("admin-ui", "fieldbus/app/update", body); }
  Json showApp() { return ask("admin-ui", "fieldbus/app/show"); }

  std::unique_ptr<simulator::GatewayServices> gateway_;
  std::shared_ptr<MQTTServiceMethods> service_;
};

TEST_F(OPCUAServiceTest, ACertificateJoinsTheTrustListUnderItsOwnName) {
  ASSERT_FALSE(certificate().empty());
  // Folders are dropped, the last extension gives way to ".der", and other characters become
  // underscores, byte by byte. In "My Cert (2)" the blank and the bracket after "Cert" give two,
  // and "ü" also gives two, being two bytes in UTF-8.
  const struct {
    std::string originalFilename, entry;
  } cases[] = {
      {"client.cert.pem", "client.cert.der"},
      {"client", "client.der"},
      {"certs/client.crt", "client.der"},
      {"../../../etc/evil.pem", "evil.der"},
      {"My Cert (2).pem", "My_Cert__2_.der"},
      {"Zertifikat-Müller.der", "Zertifikat-M__ller.der"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.originalFilename);
    // Needed in every round, because each update ends the credential.
    grantCredential("opcua/trustlist/otp");
    upload("9f2c", certificate());
    EXPECT_EQ(updateTrustlist("9f2c", c.originalFilename), kOk);
    const std::string entry = "vol/opcua_trustlist/" + c.entry;
    EXPECT_EQ(helpers::FileContent(entry), certificate());
    EXPECT_EQ(modeOf(entry), 0644u);
    EXPECT_TRUE(Removed("vol/uploads/9f2c"));
    EXPECT_TRUE(credentialsEnded());
  }
  // Counts files in subfolders too, so a name that kept its folder would show. The six cases leave
  // five files.
  std::size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator("vol/opcua_trustlist")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 5u);  // client.der was written twice
  EXPECT_FALSE(fs::exists("etc"));
}

TEST_F(OPCUAServiceTest, OnlyCertificatesWithANameAreTaken) {
  const std::string der = certificate();
  // The replies show the order of the checks: with both names empty, the file path is the one
  // reported. Rows refused for a name keep their upload, while rows refused for their content lose
  // it. One byte too many or too few is enough for a refusal, so the file must be exactly one
  // certificate. The 300-character name exceeds the 255 bytes that common file systems allow.
  const struct {
    const char* name;
    std::string content, file, originalFilename;
    Json reply;
    bool removed;  // the upload, once its name was taken
  } cases[] = {
      {"both names empty", der, "", "", Refused("bad_request", "file path is invalid"), false},
      {"no certificate name", der, "u", "", Refused("bad_request", "file name is invalid"), false},
      {"nothing left of the name", der, "u", "certs/.pem", Refused("bad_request", "file name is invalid"), false},
      {"a name no file system takes", der, "u", std::string(300, 'c') + ".pem",
       Refused("bad_request", "file name is invalid"), false},
      {"PEM text", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", "u", "c.pem",
       Refused("bad_request", "file is not a DER X.509 certificate"), true},
      {"trailing bytes", der + "x", "u", "c.der", Refused("bad_request", "file is not a DER X.509 certificate"),
       true},
      {"cut short", der.substr(0, der.size() - 1), "u", "c.der",
       Refused("bad_request", "file is not a DER X.509 certificate"), true},
      {"empty", "", "u", "c.der", Refused("bad_request", "file is not a DER X.509 certificate"), true},
      {"huge", std::string(200 * 1024, '0'), "u", "c.der",
       Refused("bad_request", "file is not a DER X.509 certificate"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grantCredential("opcua/trustlist/otp");
    upload("u", c.content);
    EXPECT_EQ(updateTrustlist(c.file, c.originalFilename), c.reply);
    EXPECT_TRUE(credentialsEnded());
    if (c.removed) {
      EXPECT_TRUE(Removed("vol/uploads/u"));
    } else {
      EXPECT_TRUE(fs::exists("vol/uploads/u"));
    }
  }
  // No refused row may leave a file behind, not even a partial one.
  EXPECT_TRUE(fs::is_empty("vol/opcua_trustlist"));
}

TEST_F(OPCUAServiceTest, BadUploadNamesAreRefused) {
  expectUploadNameRefusals("opcua/trustlist/update", {{"originalFilename", "c.pem"}}, "trustlist file not found");
  EXPECT_TRUE(fs::is_empty("vol/opcua_trustlist"));
}

TEST_F(OPCUAServiceTest, TheCredentialIsHandedOutEvenWhenItCannotBeStored) {
  expectCredentialWithoutPasswordFolder("opcua/trustlist/otp");
}

TEST_F(OPCUAServiceTest, AnUnwritableTrustListIsAServerError) {
  // Works because the folder is still empty. A missing folder makes the write fail for any user,
  // whereas permission bits would not stop root.
  fs::remove("vol/opcua_trustlist");
  upload("u", certificate());
  Json reply = updateTrustlist("u", "c.der");
  EXPECT_EQ(reply["status"], "server_error");
  const std::string errors = reply["body"]["errors"];
  // The path goes to the log only.
  EXPECT_EQ(errors, "Could not write certificate");
  // The log has the detail that the reply leaves out, here the path of the entry.
  EXPECT_TRUE(Logged("Could not write certificate: "));
  EXPECT_TRUE(Logged("vol/opcua_trustlist/c.der"));
  EXPECT_TRUE(Removed("vol/uploads/u"));
}

TEST_F(OPCUAServiceTest, TheFieldbusApplicationSwitchesThroughTheLocalService) {
  // Without a file the current application is "ethercat", the name that the switch below replaces.
  EXPECT_EQ(showApp(), (Json{{"status", "ok"}, {"body", {{"app", "ethercat"}}}}));  // no file yet
  EXPECT_EQ(updateApp({{"app", "profinet"}}), kOk);
  EXPECT_EQ(helpers::FileContent("data/app.txt"), "profinet");
  auto got = gateway_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].gateway, "");
  EXPECT_EQ(got[0].service + " " + got[0].resource + " " + got[0].action, "fieldbus fieldbus switch");
  EXPECT_EQ(showApp()["body"]["app"], "profinet");

  EXPECT_EQ(updateApp({{"app", "profinet"}}), kOk);  // the current one: nothing to switch
  EXPECT_EQ(gateway_->Requests().size(), 1u);
}

TEST_F(OPCUAServiceTest, OnlyTheTwoApplicationsAreValid) {
  // A missing `app` and an empty one both count as blank. Case matters, and a number or an array
  // is checked as its JSON text, so even ["profinet"] is an unknown name.
  const struct {
    Json body;
    std::string message;
  } cases[] = {
      {Json::object(), "cannot be blank"},
      {{{"app", ""}}, "cannot be blank"},
      {{{"app", "modbus"}}, "must be a valid value"},
      {{{"app", "ETHERCAT"}}, "must be a valid value"},
      {{{"app", 5}}, "must be a valid value"},
      {{{"app", {"profinet"}}}, "must be a valid value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updateApp(c.body), Refused("bad_request", {{"app", c.message}})) << c.body.dump();
  }
  EXPECT_TRUE(gateway_->Requests().empty());
  EXPECT_FALSE(fs::exists("data/app.txt"));
}

TEST_F(OPCUAServiceTest, AFailedSwitchPutsThePreviousApplicationBack) {
  const struct {
    const char* name;
    Script script;
  } cases[] = {
      {"refused", Script{.status = "error", .body = {{"errors", "no such application"}}}},
      {"no answer within 3 s", Script{.silent = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->On("fieldbus", "switch", c.script);
    Json reply = updateApp({{"app", "profinet"}});
    EXPECT_EQ(reply["status"], "server_error");
    EXPECT_TRUE(reply["body"]["errors"].is_string() && !reply["body"]["errors"].get<std::string>().empty());
    // No file existed before the first round, so "ethercat" is here because the failed switch
    // wrote back the name it had read. The second round needs this too: with "profinet" left as
    // the current name there would be nothing to switch, and the reply would be "ok".
    EXPECT_EQ(helpers::FileContent("data/app.txt"), "ethercat");
  }
}

TEST_F(OPCUAServiceTest, OnlyAdministratorsMayChangeThePlantInterfaces) {
  // The same body goes to all four, though it does not fit the trust-list update. "forbidden"
  // rather than "bad_request" there shows that the user is checked before the body.
  for (const char* path : {"opcua/trustlist/otp", "opcua/trustlist/update", "fieldbus/app/show",
                           "fieldbus/app/update"}) {
    EXPECT_EQ(ask("plain-ui", path, {{"app", "profinet"}})["status"], "forbidden") << path;
  }
}

}  // namespace
}  // namespace core::services
