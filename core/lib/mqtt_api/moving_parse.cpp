#include "core/lib/mqtt_api/moving_parse.h"

#include <string>
#include <utility>
#include <vector>

namespace core::mqtt_api {
namespace {

using Json = nlohmann::ordered_json;

// Builds the tree as the parser reads it; each container is filled while it
// is the innermost, so the pointers into its parent stay valid meanwhile.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(MovingParsed& out) : out_(out) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    if (dynamic_cast<const Json::parse_error*>(&e)) out_.failedAt = position;
    return false;
  }

 private:
  // The new value's place: the root, the innermost array's end or the
  // innermost object's member under the last key.
  template <typename V>
  Json* place(V&& v) {
    if (open_.empty()) {
      out_.value = Json(std::forward<V>(v));
      return &out_.value;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(Json(std::forward<V>(v)));
      return &container.back();
    }
    Json& member = container[key_];
    member = Json(std::forward<V>(v));
    return &member;
  }
  template <typename V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(Json empty) {
    open_.push_back(place(std::move(empty)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  MovingParsed& out_;
  std::vector<Json*> open_;
  std::string key_;
};

}  // namespace

MovingParsed MovingParse(std::string_view text) {
  MovingParsed out;
  // The parser takes a NUL byte for the end of its input and would read
  // what follows as nothing; in JSON text it is never valid.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    out.failedAt = nul + 1;  // counted from 1, as the parser counts
    return out;
  }
  Builder builder(out);
  out.ok = Json::sax_parse(text, &builder);
  if (!out.ok) out.value = nullptr;
  return out;
}

}  // namespace core::mqtt_api
