#pragma once
// The API service with which clients log in and out, resume a session, and
// with which a "super_admin" account is set up by a signed reset key:
// auth/login, auth/relogin, auth/logout, auth/disconnect, auth/reset/show,
// auth/reset/verify and auth/reset/use. Only logout needs a session.
//
// A client id holds at most one session. A login removes the client's
// earlier sessions before it checks the credentials, so a refused login
// (wrong credentials, or refused while backing off) leaves the client
// logged out; a relogin takes the token of any stored session that has not
// expired. While an account
// backs off after failed logins (account_back_off.h), a login from a client
// id that holds a session of it does not wait for the account's turns.
// Runs in every mode.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> AuthenticationService(mqtt_client::Client& client);

}  // namespace core::services
