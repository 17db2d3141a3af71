#include "core/app/views/text_member.h"

#include <algorithm>

namespace core::views {
namespace {

bool plain(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

}  // namespace

bool WrapInTextMember(std::string_view key, std::string& text) {
  if (!plain(key) || !plain(text)) return false;
  const std::string head = "{\"" + std::string(key) + "\":\"";
  // In place when the buffer has room (a parsed text usually has), else
  // one move to a buffer of the whole size.
  text.reserve(head.size() + text.size() + 2);
  text.insert(0, head);
  text += "\"}";
  return true;
}

}  // namespace core::views
