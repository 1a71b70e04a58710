#include "connection/subscription_list.hpp"

#include <utility>

namespace korvane {

bool SubscriptionList::add(std::string_view text) {
  if (places_.find(text) != places_.end()) return false;
  // Room first, so that whatever throws, throws before the list changes;
  // doubling, since reserve() gives exactly what it is asked for.
  if (order_.size() == order_.capacity()) order_.reserve(2 * order_.size() + 16);
  const auto placed = places_.emplace(std::string(text), order_.size()).first;
  order_.push_back(&placed->first);
  return true;
}

bool SubscriptionList::remove(std::string_view text) {
  const auto found = places_.find(text);
  if (found == places_.end()) return false;
  order_[found->second] = nullptr;
  places_.erase(found);
  pack_if_sparse();
  return true;
}

std::vector<std::string> SubscriptionList::texts() const {
  std::vector<std::string> out;
  out.reserve(places_.size());
  for (const std::string* text : order_) {
    if (text != nullptr) out.push_back(*text);
  }
  return out;
}

void SubscriptionList::pack_if_sparse() {
  // Packing costs the length of the order; waiting until half of it is
  // holes keeps that at a constant share per removal.
  if (order_.size() < 2 * places_.size() + 16) return;
  std::size_t next = 0;
  for (const std::string* text : order_) {
    if (text == nullptr) continue;
    places_.find(*text)->second = next;
    order_[next++] = text;
  }
  order_.resize(next);
}

}  // namespace korvane
