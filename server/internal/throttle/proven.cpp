#include "throttle/proven.h"

#include <algorithm>

namespace halvo::throttle {

Proven::Proven(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void Proven::prove(const Key& address) {
  if (auto it = byKey_.find(address); it != byKey_.end()) {
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  if (order_.size() >= capacity_) {
    byKey_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(address);
  byKey_.emplace(address, std::prev(order_.end()));
}

}  // namespace halvo::throttle
