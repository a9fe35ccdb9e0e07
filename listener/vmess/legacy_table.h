// The legacy (alterId) auth hashes a VMess server accepts: one per id of
// every legacy user (its own and its alternate ids) and per second of the
// time window around now, so a request's first 16 bytes name the user and
// the second it was made in.
//
//   LegacyTable t;
//   t.Reset({{primary, alter_1, ...}, ...}, now);   // on a user update
//   t.Advance(now);                                  // as the clock moves
//   if (auto m = t.Find(hash)) ...                   // m->user, m->time
//
// Moving with the clock hashes only the seconds that enter the window and
// drops the ones that leave it, so keeping the table costs one hash per id
// per second however wide the window is; only Reset hashes the window whole.
// Each second's hashes sit in one sorted block: 20 bytes per entry.
//
// Thread-safe: Find runs beside Reset and Advance.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/vmess/replay.h"
#include "lib/vmess/vmess.h"

namespace tarvok::listener::vmess {

class LegacyTable {
 public:
  using AuthBytes = std::array<uint8_t, 16>;
  struct Match {
    size_t user = 0;   // index into the users given to Reset
    int64_t time = 0;  // the unix second the hash was made for
  };

  // ahead: how far past the window the table reaches, so that a second is
  // there before it enters even when Advance comes late by up to that much.
  explicit LegacyTable(int64_t window = lib::vmess::kTimeWindowSeconds, int64_t ahead = 10)
      : window_(window), ahead_(ahead) {}

  // The ids of each user by user index (empty for users without legacy
  // ids), and the window filled around now.
  void Reset(std::vector<std::vector<lib::vmess::Uuid>> users, int64_t now);
  // The window moved to now: seconds from now - window to now + window +
  // ahead are held, the others dropped. A clock that jumps refills at most
  // the whole window.
  void Advance(int64_t now);

  std::optional<Match> Find(const AuthBytes& hash) const;

  // Seconds and entries held, and hashes made since construction (tests
  // and benchmarks).
  size_t Seconds() const;
  size_t Entries() const;
  uint64_t HashesMade() const { return hashes_.load(); }

 private:
  struct Entry {
    AuthBytes hash;
    uint32_t user;
  };
  struct Second {
    int64_t time = 0;
    std::vector<Entry> entries;  // sorted by hash
  };
  using Users = std::vector<std::vector<lib::vmess::Uuid>>;

  // The blocks of seconds from..to (inclusive), in order.
  std::vector<Second> Hash(const Users& users, int64_t from, int64_t to);
  void MoveTo(int64_t now);  // under update_mu_

  const int64_t window_;
  const int64_t ahead_;
  std::mutex update_mu_;  // one Reset or Advance at a time; held while hashing
  std::shared_ptr<const Users> users_;
  mutable std::mutex mu_;       // guards seconds_; never held while hashing
  std::deque<Second> seconds_;  // consecutive, in time order
  std::atomic<uint64_t> hashes_{0};
};

}  // namespace tarvok::listener::vmess
