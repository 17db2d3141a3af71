// varrow beside the real core binary in standalone and cloud mode, on a
// broker of their own: an OPC UA session logs in with a core account, a wrong
// password is refused, and in cloud mode the press-mode request (which names
// no gateway) is refused by core. The OPC UA side runs in node-opcua-client
// (js/core_login.mjs); this test owns the database, the broker and core.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/app/models/db_test_support.h"
#include "core/app/models/user.h"
#include "core/lib/mqtt_api/testing/broker_fixture.h"
#include "core/startup/core_process.h"
#include "core/tests/support/services.h"

namespace varrow {
namespace {

using namespace std::chrono_literals;

class CoreLoginTest : public core::models::test::DbTest {
protected:
    void SetUp() override {
        KYV_REQUIRE_POSTGRES();
        DbTest::SetUp();
        auto u = core::models::NewUser("opcua-user@example.com", "opcua-secret");
        u.role = "admin";
        u.locale = "en";
        u.pressureUnit = "bar";
        u.temperatureUnit = "celsius";
        ASSERT_TRUE(u.Save());
        ASSERT_TRUE(broker_.Start());
    }

    // Runs the client script against core in `mode`; its exit status.
    int runClients(const std::string& mode) {
        core::test::CoreProcess core({.brokerAddress = broker_.Address(), .operationMode = mode});
        core.Start();
        EXPECT_TRUE(core.WaitForLine("Services started.", 0, 30s)) << core.Output();
        std::string command = "cd '" VARROW_JS_DIR "' && KYV_TEST_MQTT_ADDRESS='" + broker_.Address() +
                              "' VARROW_PROGRAM='" VARROW_PROGRAM_PATH "' CORE_MODE=" + mode +
                              " CORE_USER=opcua-user@example.com CORE_PASSWORD=opcua-secret node core_login.mjs";
        int status = std::system(command.c_str());
        if (status != 0) ADD_FAILURE() << core.Output();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    core::test::OwnBroker broker_;
};

TEST_F(CoreLoginTest, StandaloneLogsInWithACoreAccount) { EXPECT_EQ(runClients("standalone"), 0); }

TEST_F(CoreLoginTest, CloudLogsInAndRefusesAPressModeWithoutGateway) { EXPECT_EQ(runClients("cloud"), 0); }

}  // namespace
}  // namespace varrow
