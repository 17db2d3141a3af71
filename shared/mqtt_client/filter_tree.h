#pragma once
// Values stored by MQTT topic filter ("+" one level, "#" this level and all
// below; a wildcard in the first level does not reach topics that start
// with "$", as brokers do), in a tree of filter levels, so that a topic is
// matched only against the filters that can match it, not against every
// filter.
//
// Threads: none of its own; the owner's lock guards it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core::mqtt_client {

template <typename V>
class FilterTree {
 public:
  // The filter's value, made empty when there was none.
  V& operator[](std::string_view filter) {
    Node* node = &root_;
    eachLevel(filter, [&](std::string_view level) {
      auto it = node->children.find(level);
      if (it == node->children.end()) it = node->children.emplace(std::string(level), Node{}).first;
      node = &it->second;
    });
    if (!node->value) node->value.emplace();
    return *node->value;
  }

  V* Find(std::string_view filter) {
    Node* node = &root_;
    eachLevel(filter, [&](std::string_view level) {
      if (!node) return;
      auto it = node->children.find(level);
      node = it == node->children.end() ? nullptr : &it->second;
    });
    return node && node->value ? &*node->value : nullptr;
  }

  void Erase(std::string_view filter) { erase(root_, filter, 0); }

  // fn(const V&) for each filter that matches `topic`.
  template <typename F>
  void EachMatch(std::string_view topic, F&& fn) const {
    // A wildcard in the first level does not reach "$" topics.
    const bool system = !topic.empty() && topic.front() == '$';
    match(root_, topic, 0, system, fn);
  }

 private:
  struct Node {
    std::map<std::string, Node, std::less<>> children;
    std::optional<V> value;
  };

  static constexpr auto kNone = std::string_view::npos;

  // The level of `text` that starts at `pos`, and where the next one starts
  // (kNone after the last).
  static std::pair<std::string_view, std::size_t> levelAt(std::string_view text, std::size_t pos) {
    const auto end = text.find('/', pos);
    if (end == kNone) return {text.substr(pos), kNone};
    return {text.substr(pos, end - pos), end + 1};
  }

  template <typename F>
  static void eachLevel(std::string_view filter, F&& fn) {
    for (std::size_t pos = 0; pos != kNone;) {
      const auto [level, next] = levelAt(filter, pos);
      fn(level);
      pos = next;
    }
  }

  // `pos`: where the topic's next level starts; kNone when none is left.
  template <typename F>
  static void match(const Node& node, std::string_view topic, std::size_t pos, bool noWildcards, F& fn) {
    if (!noWildcards) {
      // "a/#" also matches "a" itself.
      if (auto all = node.children.find("#"); all != node.children.end() && all->second.value) fn(*all->second.value);
    }
    if (pos == kNone) {
      if (node.value) fn(*node.value);
      return;
    }
    const auto [level, next] = levelAt(topic, pos);
    if (level == "+" || level == "#") return;  // never a topic's level
    if (auto exact = node.children.find(level); exact != node.children.end()) {
      match(exact->second, topic, next, false, fn);
    }
    if (noWildcards) return;
    if (auto any = node.children.find("+"); any != node.children.end()) match(any->second, topic, next, false, fn);
  }

  // Whether `node` is left empty, so its parent drops it.
  static bool erase(Node& node, std::string_view filter, std::size_t pos) {
    if (pos == kNone) {
      node.value.reset();
    } else {
      const auto [level, next] = levelAt(filter, pos);
      auto it = node.children.find(level);
      if (it != node.children.end() && erase(it->second, filter, next)) node.children.erase(it);
    }
    return !node.value && node.children.empty();
  }

  Node root_;
};

}  // namespace core::mqtt_client
