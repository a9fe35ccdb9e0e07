// The fake-IP pool: one address of a private prefix per domain name, handed
// out upward from network + 4 and reused oldest first once the range is used
// up, and the way back from an address to its name.
//
//   198.18.0.0/16: gateway 198.18.0.1, first name 198.18.0.4, broadcast
//   198.18.255.255 (never handed out), 198.18.0.2 and .3 never handed out.
//
// Every operation is thread-safe; one lock serialises the pool's own state
// and its use of the store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "component/fakeip/store.h"
#include "constant/dns.h"
#include "constant/matcher.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::component::fakeip {

using lib::netip::Prefix;
using lib::runtime::Result;

// The reserved names under which a persistent pool records its state.
inline constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
inline constexpr std::string_view kCycleKey = "key-cycle-fake-ip";

// The most entries an in-memory store keeps, whatever the pool's size.
inline constexpr int kMaxMemoryStoreSize = 65536;

class Pool {
 public:
  // Use New.
  Pool(Addr gateway, Addr first, Addr last, Prefix ipnet, std::unique_ptr<Store> store);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The name's address (letter case folded), handing out the next one when it
  // has none. Never fails.
  Addr Lookup(std::string_view host);
  std::optional<std::string> LookBack(const Addr& ip);
  bool Exist(const Addr& ip);

  const Addr& Gateway() const { return gateway_; }
  // The prefix's last address.
  const Addr& Broadcast() const { return last_; }
  // The prefix as configured (host bits kept).
  const Prefix& IPNet() const { return ipnet_; }

  // Empties the store and starts again at the first address. A store error
  // is returned and leaves the pool as it was.
  Status FlushFakeIP();
  // Records the offset (and whether the range was used up) in a persistent
  // store; nothing for a memory store.
  void StoreState();
  // Takes over the old pool's in-memory table (offset and cycle excepted).
  void CloneFrom(Pool& old);
  // Reads the state a persistent pool saved (flushing a stored table of
  // another range); once only, later calls do nothing. New does it at once;
  // a pool made by NewUnrestored waits for its owner to call it.
  void Restore();

  // The address handed out most recently (first - 1 before any), for tests.
  Addr Offset();
  bool Persistent() const { return persistent_; }
  Store& StoreForTest() { return *store_; }

 private:
  friend Result<std::shared_ptr<Pool>> NewUnrestored(const Prefix&, int, bool);
  Addr Next();  // under mu_
  Status FlushLocked();
  void RestoreState();

  const Addr gateway_;
  const Addr first_;
  const Addr last_;
  const Prefix ipnet_;
  bool persistent_ = false;
  bool restored_ = false;  // under mu_

  std::mutex mu_;
  Addr offset_;
  bool cycle_ = false;
  std::unique_ptr<Store> store_;
};

// Fails with "ipnet don't have valid ip" when the prefix is invalid or holds
// no address past network + 3 below its last one (an IPv4 prefix needs /29 or
// shorter, IPv6 /125). With persistence the table is the cache file's
// ("fakeip" or "fakeip6"), and the saved state is restored. Otherwise it is
// kept in memory, sized to hold every address of the pool, at least `size`
// and at most kMaxMemoryStoreSize entries.
Result<std::shared_ptr<Pool>> New(const Prefix& prefix, int size, bool persistence);
// The same without touching the cache file yet: a configuration being parsed
// makes its pools this way, and restores them only when it is applied, so a
// parse that is never applied cannot flush the mappings of the running pool.
Result<std::shared_ptr<Pool>> NewUnrestored(const Prefix& prefix, int size, bool persistence);

// Decides which names get real addresses instead of fake ones.
struct Skipper {
  std::vector<std::shared_ptr<const constant::DomainMatcher>> Host;
  constant::FilterMode Mode = constant::FilterMode::kFilterBlackList;

  // Blacklist: true when a matcher matches; whitelist: true when none does.
  bool ShouldSkipped(std::string_view domain) const;
};

}  // namespace tarvok::component::fakeip
