#pragma once
// The database layer's logger: statements at DEBUG, sensitive ones replaced
// whole by "<Sensitive data redacted>". Stateless; any thread.

#include <source_location>
#include <string>
#include <vector>

namespace core::log {

inline constexpr const char* kRedactedText = "<Sensitive data redacted>";

class DbWrapper {
 public:
  // Logs the statement text and its parameter values as one list "[a b c]".
  // `where` names the code that issued the statement.
  static void Print(const std::vector<std::string>& values,
                    std::source_location where = std::source_location::current());

  // Each value that mentions a sensitive name becomes kRedactedText.
  static std::vector<std::string> Redact(const std::vector<std::string>& values);
};

}  // namespace core::log
