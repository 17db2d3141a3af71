/*
 * Fills a text in one pass from left to right: `text` shrinks to what is still unread while `out`
 * grows. Inserted values go straight to `out` and are not scanned again, so a value containing
 * "{{" stays literal. The first bad placeholder ends the call with an error, and the partial
 * output is dropped.
 */
#include "core/config/i18n/message_template.h"

#include <algorithm>
#include <cctype>

namespace core::i18n {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool isName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isalnum(ch) || ch == '_'; });
}

}  // namespace

Result<std::string> FillTemplate(std::string_view text, const Sub& data) {
  std::string out;
  while (true) {
    size_t open = text.find("{{");
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return Error{"template: unclosed action in \"" + std::string(text) + "\""};
    std::string_view action = trimmed(text.substr(open + 2, close - open - 2));
    // The dot test comes first because substr(1) throws on an empty action, as in "{{}}"; isName
    // then refuses a lone ".".
    if (!action.starts_with('.') || !isName(action.substr(1))) {
      return Error{"template: unsupported action {{" + std::string(action) + "}}"};
    }
    auto value = data.find(std::string(action.substr(1)));
    if (value == data.end()) return Error{"template: no value for {{" + std::string(action) + "}}"};
    // For "between {{.min}} and", open is 8 and close 14: "between " and the value are appended,
    // and 16 characters are removed.
    out.append(text.substr(0, open)).append(value->second);
    text.remove_prefix(close + 2);
  }
  out.append(text);
  return out;
}

}  // namespace core::i18n
