#pragma once
// The operating mode `core` runs in. A plain value type; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace core::config {

class mode {
 public:
  // Standalone.
  mode() = default;

  // The mode named exactly (case-sensitive) "standalone", "slim" or "cloud";
  // nullopt for anything else.
  static std::optional<mode> Parse(std::string_view name);

  bool Standalone() const { return name_ == "standalone"; }
  bool Slim() const { return name_ == "slim"; }
  bool Cloud() const { return name_ == "cloud"; }

  // The name, as published on the operating-mode topic.
  const std::string& Name() const { return name_; }

  bool operator==(const mode&) const = default;

 private:
  explicit mode(std::string_view name) : name_(name) {}
  std::string name_ = "standalone";
};

}  // namespace core::config
