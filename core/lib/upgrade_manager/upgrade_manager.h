#pragma once
// The data migrations that an installation needs when it moves up from an
// older version, and the record of the version of the last start
// (setting `core_version`). Migrate runs once per start, in the start-up
// thread, after the schema is up to date and before any service answers.

#include <string_view>

#include "core/app/version.h"

namespace core::upgrade_manager {

// Runs every migration that is due, then stores the current version. Nothing
// here stops the start: failures are logged at ERROR.
void Migrate();

// The version stored by the last start; 0.0.0 when none is stored, and, after
// an ERROR entry, when the stored text is not up to three integers.
app::VersionTriple PreviousVersion();

// True when previous < target <= current: a migration runs once, at the first
// start of a version that includes it, and never after a downgrade.
bool MigrateTo(app::VersionTriple target, app::VersionTriple previous, app::VersionTriple current = app::Version);

}  // namespace core::upgrade_manager
