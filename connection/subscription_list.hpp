// A broker's subscription list: instrument texts in the order they were
// first added, each once. Adding or removing a text costs the same however
// long the list is, so that subscribing or unsubscribing one instrument per
// call, thousands of times, costs time in the instruments, not their square.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane {

class SubscriptionList {
 public:
  // Appends `text` unless it is listed; says whether it did.
  bool add(std::string_view text);
  // Takes `text` out if it is listed, keeping the order of the rest; says
  // whether it did.
  bool remove(std::string_view text);
  std::size_t size() const noexcept { return places_.size(); }
  bool empty() const noexcept { return places_.empty(); }
  // The listed texts, in order.
  std::vector<std::string> texts() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  // Packs the order once the holes outnumber the texts.
  void pack_if_sparse();

  // Each listed text and its place in order_. A node's text stays where it
  // is while the node lives, so order_ can point at it.
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> places_;
  // The texts by place; a removed text leaves a hole (null) until packed.
  std::vector<const std::string*> order_;
};

}  // namespace korvane
