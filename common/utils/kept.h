// State shared by key among its holders and kept a while after the last
// holder lets go, so that one re-created with the same key takes up what its
// predecessor left: a server rebuilt on a reload keeps the replay memory of
// the keys it still serves.
//
// Every value in use is found again while a holder has it; of the values no
// holder has, only the `spare` most recently asked for stay, so a process
// that changes its keys again and again keeps a bounded number. The key is
// text the caller derives from what the state belongs to (a digest of the
// secrets, never the secrets themselves). Thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"

namespace tarvok::common::utils {

// A key for Kept from the texts the state belongs to: their SHA-256, each
// text length-prefixed so that no two lists of texts share a key.
inline std::string KeptKey(std::initializer_list<std::string_view> parts) {
  std::vector<uint8_t> material;
  for (std::string_view p : parts) {
    for (int i = 0; i < 8; ++i) material.push_back(uint8_t(uint64_t(p.size()) >> (8 * i)));
    material.insert(material.end(), p.begin(), p.end());
  }
  auto digest = lib::crypto::Sha256(material);
  lib::crypto::Cleanse(material);
  return std::string(digest.begin(), digest.end());
}

template <typename T>
class Kept {
 public:
  explicit Kept(size_t spare) : spare_(spare) {}

  // The value kept under key, or make() kept from now on.
  template <typename Make>
  std::shared_ptr<T> Get(std::string_view key, Make make) {
    std::lock_guard lock(mu_);
    std::string k(key);
    std::shared_ptr<T> value;
    if (auto it = live_.find(k); it != live_.end()) value = it->second.lock();
    if (!value) value = make();
    Touch(k, value);
    return value;
  }

 private:
  void Touch(const std::string& key, const std::shared_ptr<T>& value) {
    std::erase_if(recent_, [&](const auto& e) { return e.first == key; });
    recent_.emplace_back(key, value);
    if (recent_.size() > spare_) recent_.pop_front();
    live_[key] = value;
    std::erase_if(live_, [](const auto& e) { return e.second.expired(); });
  }

  std::mutex mu_;
  const size_t spare_;
  std::unordered_map<std::string, std::weak_ptr<T>> live_;
  // Strong references, the most recently asked for last.
  std::deque<std::pair<std::string, std::shared_ptr<T>>> recent_;
};

}  // namespace tarvok::common::utils
