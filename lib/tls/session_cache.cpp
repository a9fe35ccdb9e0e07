/*
 * Keeps client sessions in a bounded map that hands each one out once: Get removes what it
 * returns, so eviction follows the order of storing. order_ holds the entries newest first and
 * index_ points into its nodes, so both change together under mu_. A list fits because its
 * iterators survive inserts and erases elsewhere.
 */
#include <list>

#include "lib/tls/config.h"

namespace tarvok::lib::tls {
namespace {

class LRUSessionCache : public ClientSessionCache {
 public:
  explicit LRUSessionCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::optional<ClientSession> Get(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    ClientSession s = std::move(it->second->second);
    order_.erase(it->second);
    index_.erase(it);
    return s;
  }

  void Put(const std::string& key, ClientSession session) override {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.emplace_front(key, std::move(session));
    index_[key] = order_.begin();
    while (order_.size() > capacity_) {
      // The key is read from the last node, so the index entry has to go before the node does.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  size_t capacity_;
  std::mutex mu_;
  std::list<std::pair<std::string, ClientSession>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, ClientSession>>::iterator> index_;
};

}  // namespace

std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity) {
  return std::make_shared<LRUSessionCache>(capacity);
}

}  // namespace tarvok::lib::tls
