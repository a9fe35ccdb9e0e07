// The server's memory of the request headers it has accepted, so that a
// recorded request sent again is recognised as a replay. Entries are exact
// (no probabilistic filter: a fresh request is never taken for a replay,
// however many arrive) and live as long as the time inside them can still
// pass the server's time window, after which that window alone refuses
// them.
//
// Thread-safe: the connections of every worker share one set.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

namespace tarvok::lib::vmess {

// Requests whose time is further than this from the server's clock are
// refused before the replay set is asked, as deployed peers do.
inline constexpr int64_t kTimeWindowSeconds = 120;

class ReplaySet {
 public:
  // Records key (the full AEAD auth id, or what identifies a legacy
  // request) made at unix time id_time; false when it was recorded before
  // and has not expired. now is the server's unix time.
  bool Admit(std::span<const uint8_t> key, int64_t id_time, int64_t now);
  size_t Size() const;

 private:
  void Expire(int64_t now);

  struct Entry {
    int64_t expires;
    std::string key;
  };
  mutable std::mutex mu_;
  std::unordered_set<std::string> keys_;
  // In order of admission; expiry times are nearly ordered, so expiry
  // looks at the front and the rare later-expiring entry only waits longer.
  std::deque<Entry> order_;
};

// Whether a request made at id_time may be accepted at now.
inline bool WithinWindow(int64_t id_time, int64_t now) {
  return id_time >= now - kTimeWindowSeconds && id_time <= now + kTimeWindowSeconds;
}

}  // namespace tarvok::lib::vmess
