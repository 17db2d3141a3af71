/*
 * Serves the store's deletion endpoint over HTTP from an in-memory list of series. A request
 * reaches answer(), which parses the match[] selector into matchers and erases the series that
 * satisfy all of them. Tests fill the list with Seed and read it back with Stored. The list and
 * the forced status are shared with the request handler, so each access takes mu_.
 */
#include "core/lib/victoria/testing/victoria_standin.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <regex>

namespace core::victoria::test {
namespace {

struct Matcher {
  std::string label;
  std::string op;
  std::string value;
};

// `{label op "value", ...}`; none when the text is not a selector.
std::optional<std::vector<Matcher>> parseSelector(const std::string& text) {
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && text[i] == ' ') ++i;
  };
  if (text.empty() || text[i++] != '{') return std::nullopt;
  std::vector<Matcher> matchers;
  for (;;) {
    skipBlanks();
    // The closing brace has to be the last character, so `{a="b"} or {c="d"}` yields none rather
    // than its first half. `{}` yields an empty list, which matches every series.
    if (i < text.size() && text[i] == '}') return ++i == text.size() ? std::optional(matchers) : std::nullopt;
    Matcher m;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) m.label += text[i++];
    skipBlanks();
    while (i < text.size() && (text[i] == '=' || text[i] == '!' || text[i] == '~')) m.op += text[i++];
    skipBlanks();
    if (m.label.empty() || (m.op != "=" && m.op != "!=" && m.op != "=~" && m.op != "!~")) return std::nullopt;
    if (i >= text.size() || text[i++] != '"') return std::nullopt;
    while (i < text.size() && text[i] != '"') {
      // The backslash is dropped and the character after it taken as is, so `\"` puts a quote into
      // the value instead of ending it.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      m.value += text[i++];
    }
    if (i++ >= text.size()) return std::nullopt;
    matchers.push_back(m);
    skipBlanks();
    if (i < text.size() && text[i] == ',') ++i;
  }
}

bool matches(const Series& s, const std::vector<Matcher>& matchers) {
  for (const Matcher& m : matchers) {
    // A label the series lacks compares as the empty string, so `{host!="a"}` also selects series
    // without a host.
    std::string value;
    if (m.label == "__name__") {
      value = s.name;
    } else if (auto it = s.labels.find(m.label); it != s.labels.end()) {
      value = it->second;
    }
    bool ok;
    if (m.op == "=" || m.op == "!=") {
      ok = (value == m.value) == (m.op == "=");
    } else {
      ok = std::regex_match(value, std::regex(m.value)) == (m.op == "=~");
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<VictoriaStandIn>> VictoriaStandIn::Start() {
  std::unique_ptr<VictoriaStandIn> v(new VictoriaStandIn());
  std::random_device seed;
  std::uniform_int_distribution<int> octet(1, 254);
  std::string error;
  // The port is fixed, so a taken address can only be avoided by drawing another; after 20
  // failures the last error is returned.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string host = "127." + std::to_string(octet(seed)) + "." + std::to_string(octet(seed)) + "." +
                             std::to_string(octet(seed));
    // The handler's raw pointer stays valid when `v` is returned, because only the unique_ptr
    // moves, not the object.
    auto http = http::test::HttpStandIn::Start([raw = v.get()](const auto& r) { return raw->answer(r); }, host, 8428);
    if (http) {
      v->http_ = std::move(*http);
      return v;
    }
    error = http.message();
  }
  return Error{error};
}

void VictoriaStandIn::Seed(Series series) {
  std::lock_guard lock(mu_);
  series_.push_back(std::move(series));
}

std::vector<Series> VictoriaStandIn::Stored() {
  std::lock_guard lock(mu_);
  return series_;
}

void VictoriaStandIn::FailWith(long status) {
  std::lock_guard lock(mu_);
  failWith_ = status;
}

http::test::StandInReply VictoriaStandIn::answer(const http::test::StandInRequest& request) {
  std::lock_guard lock(mu_);
  // Checked before method and path, so a forced status answers any request; 0 means none is
  // forced.
  if (failWith_ != 0) return {failWith_, R"({"status":"error"})"};
  if (request.method != "GET" || request.Path() != "/api/v1/admin/tsdb/delete_series") return {404, ""};
  auto matchers = parseSelector(request.Query("match[]"));
  if (!matchers) return {400, R"({"status":"error","error":"cannot parse match[]"})"};
  std::erase_if(series_, [&](const Series& s) { return matches(s, *matchers); });
  return {204, ""};
}

}  // namespace core::victoria::test
