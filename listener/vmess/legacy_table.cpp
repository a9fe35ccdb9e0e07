/*
 * Keeps one sorted block of HMAC-MD5 tags per second in a deque and looks up a received tag in it.
 * Reset and Advance both end in MoveTo, which trims the deque to the wanted range, has Hash build
 * the absent seconds and splices them on at either end. Writers take update_mu_ first and mu_ only
 * for short steps inside it, so lookups wait for deque edits but not for hashing.
 */
#include "listener/vmess/legacy_table.h"

#include <algorithm>
#include <cstring>

#include "lib/crypto/hash.h"

namespace tarvok::listener::vmess {

namespace crypto = lib::crypto;

std::vector<LegacyTable::Second> LegacyTable::Hash(const Users& users, int64_t from, int64_t to) {
  std::vector<Second> out;
  // An empty range, such as 971 to 970, is how MoveTo asks for nothing at one end.
  if (to < from) return out;
  out.resize(static_cast<size_t>(to - from + 1));
  size_t ids = 0;
  for (const auto& u : users) ids += u.size();
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].time = from + static_cast<int64_t>(i);
    out[i].entries.reserve(ids);
  }
  // One keyed HMAC per id serves all its seconds (LegacyAuthHash, without
  // keying it again for each).
  uint8_t tag[crypto::kMaxHashSize];
  for (size_t u = 0; u < users.size(); ++u) {
    for (const lib::vmess::Uuid& id : users[u]) {
      crypto::Hmac mac(crypto::HashAlgorithm::kMd5, id);
      for (auto& second : out) {
        // Most significant byte first: b = 0 shifts by 56, b = 7 by 0.
        uint8_t t[8];
        for (int b = 0; b < 8; ++b)
          t[b] = static_cast<uint8_t>(static_cast<uint64_t>(second.time) >> (56 - 8 * b));
        mac.Update(t);
        mac.Final(tag);
        Entry e;
        std::memcpy(e.hash.data(), tag, e.hash.size());
        e.user = static_cast<uint32_t>(u);
        second.entries.push_back(e);
      }
    }
  }
  hashes_.fetch_add(ids * out.size());
  for (auto& second : out) {
    std::sort(second.entries.begin(), second.entries.end(),
              [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  }
  return out;
}

void LegacyTable::Reset(std::vector<std::vector<lib::vmess::Uuid>> users, int64_t now) {
  std::lock_guard update(update_mu_);
  users_ = std::make_shared<const Users>(std::move(users));
  {
    // Held blocks carry indexes into the previous users, so none may survive the swap; emptying
    // the deque also makes MoveTo hash the full range.
    std::lock_guard lock(mu_);
    seconds_.clear();
  }
  MoveTo(now);
}

void LegacyTable::Advance(int64_t now) {
  std::lock_guard update(update_mu_);
  MoveTo(now);
}

void LegacyTable::MoveTo(int64_t now) {
  if (!users_) return;
  const int64_t lo = now - window_;
  const int64_t hi = now + window_ + ahead_;
  // have_hi below have_lo marks an empty deque.
  int64_t have_lo = 0, have_hi = -1;
  {
    std::lock_guard lock(mu_);
    while (!seconds_.empty() && seconds_.front().time < lo) seconds_.pop_front();
    while (!seconds_.empty() && seconds_.back().time > hi) seconds_.pop_back();
    if (!seconds_.empty()) {
      have_lo = seconds_.front().time;
      have_hi = seconds_.back().time;
    }
  }
  // Only update_mu_ changes seconds_, so what is missing stays missing
  // while it is hashed outside mu_.
  std::vector<Second> before, after;
  if (have_hi < have_lo) {
    after = Hash(*users_, lo, hi);
  } else {
    // With window 30 and ahead 10, going from 1000 to 1001 drops 970 and hashes just 1041; going
    // back to 995 instead drops 1036 to 1040 and hashes 965 to 969.
    before = Hash(*users_, lo, have_lo - 1);
    after = Hash(*users_, have_hi + 1, hi);
  }
  std::lock_guard lock(mu_);
  // Pushed newest first, so the oldest ends up in front.
  for (auto it = before.rbegin(); it != before.rend(); ++it) seconds_.push_front(std::move(*it));
  for (auto& s : after) seconds_.push_back(std::move(s));
}

std::optional<LegacyTable::Match> LegacyTable::Find(const AuthBytes& hash) const {
  std::lock_guard lock(mu_);
  for (const auto& second : seconds_) {
    // Binary search relies on the order Hash sorted by.
    auto it = std::lower_bound(second.entries.begin(), second.entries.end(), hash,
                               [](const Entry& e, const AuthBytes& h) { return e.hash < h; });
    if (it != second.entries.end() && it->hash == hash) return Match{it->user, second.time};
  }
  return std::nullopt;
}

size_t LegacyTable::Seconds() const {
  std::lock_guard lock(mu_);
  return seconds_.size();
}

size_t LegacyTable::Entries() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& s : seconds_) n += s.entries.size();
  return n;
}

}  // namespace tarvok::listener::vmess
