#include "lib/vmess/replay.h"

namespace tarvok::lib::vmess {

bool ReplaySet::Admit(std::span<const uint8_t> key, int64_t id_time, int64_t now) {
  std::string k(reinterpret_cast<const char*>(key.data()), key.size());
  std::lock_guard lock(mu_);
  Expire(now);
  if (!keys_.insert(k).second) return false;
  // Past this the time window refuses the request anyway. A second of slack
  // covers the window's inclusive edge.
  order_.push_back({id_time + kTimeWindowSeconds + 1, std::move(k)});
  return true;
}

size_t ReplaySet::Size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

void ReplaySet::Expire(int64_t now) {
  while (!order_.empty() && order_.front().expires < now) {
    keys_.erase(order_.front().key);
    order_.pop_front();
  }
}

}  // namespace tarvok::lib::vmess
