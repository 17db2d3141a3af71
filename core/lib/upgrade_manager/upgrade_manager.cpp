/*
 * Compares the version stored by the last start with the running one, runs the listed migrations
 * that fall between them, and then stores the running version. The old version is read first
 * because the final write replaces it. A migration reports failure only to the log and the version
 * is stored all the same, so the next start does not try it again.
 */
#include "upgrade_manager.h"

#include <charconv>
#include <functional>
#include <string>
#include <vector>

#include "core/app/models/connect.h"
#include "core/app/models/db.h"
#include "core/app/models/query.h"
#include "core/app/models/settings.h"
#include "core/lib/log/log.h"

namespace core::upgrade_manager {
namespace {

// Marks every graph of each kind for a new dashboard, one update per kind.
void updateDashboards() {
  struct Kind {
    const char* type;
    const char* failure;
  };
  // Each kind has its own statement and message, so a failure of one leaves the others to run.
  for (const auto& k : {Kind{"sensor", "Could not migrate sensor graphs!"}, Kind{"tool", "Could not migrate tool graphs!"},
                        Kind{"sensor_evaluation", "Could not migrate evaluation graphs!"}}) {
    auto st = models::Query("graphs")
                  .Where(R"("type" = ?)", {std::string(k.type)})
                  .Update(R"("regenerate" = true, "updated_at" = ?)", {models::values::Encode(models::Now())});
    if (auto done = models::DB().Exec(st.sql, st.params); !done) log::Error("{} {}", k.failure, done.message());
  }
}

struct Migration {
  app::VersionTriple version;
  std::function<void()> run;
};

// Migrate runs the entries in list order, so a new one belongs after those it builds on.
const std::vector<Migration>& migrations() {
  static const std::vector<Migration> all{{{2, 0, 57}, updateDashboards}};
  return all;
}

bool parsePart(std::string_view text, int& out) {
  // from_chars accepts no plus sign, so a leading one is dropped: "+5" gives 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be used up: "7a" stops at the "a" and fails, as do an empty part and a
  // number too large for int.
  return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

app::VersionTriple PreviousVersion() {
  auto stored = models::GetSetting(models::kCoreVersion);
  if (!stored) return {};
  std::vector<std::string_view> parts;
  std::string_view rest = *stored;
  for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
    parts.push_back(rest.substr(0, dot));
  parts.push_back(rest);
  app::VersionTriple v;
  int* fields[] = {&v.Major, &v.Minor, &v.Patch};
  // More than three parts fail here, which keeps fields[i] in bounds below. Fewer leave the later
  // fields as they were: "2.0" reads as 2.0.0.
  bool ok = parts.size() <= 3;
  for (size_t i = 0; ok && i < parts.size(); ++i) ok = parsePart(parts[i], *fields[i]);
  if (ok) return v;
  log::Error("Could not read previous version {}. Falling back to 0.0.0", *stored);
  // A fresh triple, because v may be half filled: "2.x.1" has already set Major to 2.
  return {};
}

bool MigrateTo(app::VersionTriple target, app::VersionTriple previous, app::VersionTriple current) {
  // From 2.0.56 to 2.1.7 the target 2.0.57 is due; from 2.0.57 it is not, as previous must be
  // strictly lower.
  return previous < target && target <= current;
}

void Migrate() {
  app::VersionTriple previous = PreviousVersion();
  for (const auto& m : migrations()) {
    if (!MigrateTo(m.version, previous)) continue;
    log::Notice("Running migrations for version {}", m.version.Text());
    m.run();
  }
  if (auto s = models::SetSetting(models::kCoreVersion, app::Version.Text()); !s)
    log::Error("Could not persist current version! {}", s.message());
}

}  // namespace core::upgrade_manager
