#pragma once
// One-time upload users of the reverse proxy, kept in its htpasswd file.
//
// Every change of the file is serialised by one process-wide mutex
// (`nginxMux`), so read-modify-writes never interleave inside `core`; the
// proxy reads the file on its own. Any thread may call these functions.
// The file path is a parameter for tests; `core` uses the default.

#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace core::helpers {

inline constexpr std::string_view kUploadPasswordFile = "vol/nginx/htpasswd-upload.conf";

// A new user with an 8-letter name and a 16-letter password, stored in the
// file; the result is BasicAuth of the two. It is handed out even when the
// user cannot be stored (SetNginxUser logs that): the upload then fails at
// the proxy, not here.
std::string NginxOTP(std::string_view file = kUploadPasswordFile);

// Sets the user's apr1 hash (new salt each time), replacing the user's line
// and keeping all others; the file is written whole with mode 0644. A file
// that is not in the htpasswd format makes the call fail. Failures are also
// logged at ERROR.
Status SetNginxUser(std::string_view user, std::string_view password,
                    std::string_view file = kUploadPasswordFile);

// Cuts the existing file to length 0, ending every upload user at once. A
// missing file stays missing (logged at WARNING).
void ClearNginxUsers(std::string_view file = kUploadPasswordFile);

}  // namespace core::helpers
