#pragma once
// What core puts right on disk below its working directory before anything
// else uses it: the folders it shares with the installation's other
// programs (reverse proxy, OPC UA server, broker, manager container), made
// when missing so that a fresh installation takes the first upload, one-time
// upload user, trust-list entry and key file, and a certificate renewal that
// the last run left unfinished (certificate_files.h).
//
// Runs once, on the main thread, before the services start.

#include <filesystem>

namespace core::startup {

// An existing folder is left as it is; a missing one is made with mode 0755
// (its missing parents too), whatever the umask. Failures are logged at
// ERROR and start-up goes on: the actions that need the folder then report
// their own failure.
void PrepareInstallationFiles(const std::filesystem::path& root = ".");

}  // namespace core::startup
