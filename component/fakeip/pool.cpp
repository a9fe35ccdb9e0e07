/*
 * Hands out fake addresses by stepping an offset through the range and keeps name and address
 * linked both ways in a store. Lookup asks the store first and advances the offset only for an
 * unknown name; once the range has wrapped, each step evicts the address's former holder.
 * NewUnrestored checks the prefix and picks the store, and Restore must run before the first
 * lookup of a persistent pool, since it overwrites the offset.
 */
#include "component/fakeip/pool.h"

#include <algorithm>
#include <array>

namespace tarvok::component::fakeip {

namespace {

const Error& ErrInvalidIPNet() {
  // Never freed, so the reference stays valid during static destruction too.
  static const Error& e = *new Error(Error::Sentinel("ipnet don't have valid ip"));
  return e;
}

// The prefix's address with every host bit set.
Addr LastAddr(const Prefix& p) {
  const Addr& a = p.Addr();
  std::array<uint8_t, 16> b = a.As16();
  const int base = a.Is4() ? 96 : 0;
  for (int bit = base + p.Bits(); bit < 128; ++bit) b[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  if (a.Is4()) return Addr::From4({b[12], b[13], b[14], b[15]});
  return Addr::From16(b);
}

Addr Add(Addr a, int n) {
  for (int i = 0; i < n && a.IsValid(); ++i) a = a.Next();
  return a;
}

// How many addresses a pool of this prefix hands out, capped at cap: all
// but network, gateway, network + 2, network + 3 and the last one.
int64_t PoolAddresses(const Prefix& p, int64_t cap) {
  const int host_bits = p.Addr().BitLen() - p.Bits();
  // Also keeps the shift below in range, since an IPv6 prefix can have up to 128 host bits.
  if (host_bits > 20) return cap;
  return std::min<int64_t>((int64_t{1} << host_bits) - 5, cap);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// offset_ is built from the member first_, declared before it, because the parameter has been
// moved from by then. Starting one below makes the first step land on first_.
Pool::Pool(Addr gateway, Addr first, Addr last, Prefix ipnet, std::unique_ptr<Store> store)
    : gateway_(std::move(gateway)),
      first_(std::move(first)),
      last_(std::move(last)),
      ipnet_(std::move(ipnet)),
      offset_(first_.Prev()),
      store_(std::move(store)) {}

Addr Pool::Lookup(std::string_view host) {
  std::lock_guard lock(mu_);
  const std::string name = Lower(host);
  if (auto ip = store_->GetByHost(name)) return *ip;
  Addr ip = Next();
  store_->PutByIP(ip, name);
  store_->PutByHost(name, ip);
  return ip;
}

Addr Pool::Next() {
  offset_ = offset_.Next();
  if (!(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  // Before a wrap an address can still be taken, for example by entries CloneFrom copied without
  // the offset.
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  return offset_;
}

std::optional<std::string> Pool::LookBack(const Addr& ip) {
  std::lock_guard lock(mu_);
  return store_->GetByIP(ip);
}

bool Pool::Exist(const Addr& ip) {
  std::lock_guard lock(mu_);
  return store_->Exist(ip);
}

Status Pool::FlushFakeIP() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

Status Pool::FlushLocked() {
  if (auto st = store_->FlushFakeIP(); !st) return st;
  cycle_ = false;
  offset_ = first_.Prev();
  return {};
}

void Pool::StoreState() {
  if (!persistent_) return;
  std::lock_guard lock(mu_);
  store_->PutByHost(std::string(kOffsetKey), offset_);
  // Restoring tests only whether this key exists; the address stored with it is not used.
  if (cycle_) store_->PutByHost(std::string(kCycleKey), offset_);
}

void Pool::Restore() { RestoreState(); }

void Pool::RestoreState() {
  std::lock_guard lock(mu_);
  if (!persistent_ || restored_) return;
  restored_ = true;
  if (store_->GetByHost(std::string(kCycleKey))) cycle_ = true;
  if (auto saved = store_->GetByHost(std::string(kOffsetKey))) {
    if (ipnet_.Contains(*saved)) {
      offset_ = *saved;
    } else {
      // The range changed: the old table is of no use.
      (void)FlushLocked();
    }
    return;
  }
  // Entries without a saved offset give no hint where to continue, so the table is dropped.
  if (store_->Exist(first_)) (void)FlushLocked();
}

void Pool::CloneFrom(Pool& old) {
  if (&old == this) return;
  // Locks both mutexes without deadlock even if two pools clone from each other at once. The check
  // above avoids locking one mutex twice.
  std::scoped_lock lock(mu_, old.mu_);
  old.store_->CloneTo(*store_);
}

Addr Pool::Offset() {
  std::lock_guard lock(mu_);
  return offset_;
}

Result<std::shared_ptr<Pool>> New(const Prefix& prefix, int size, bool persistence) {
  auto pool = NewUnrestored(prefix, size, persistence);
  if (pool) (*pool)->Restore();
  return pool;
}

Result<std::shared_ptr<Pool>> NewUnrestored(const Prefix& prefix, int size, bool persistence) {
  if (!prefix.IsValid()) return lib::runtime::Fail(ErrInvalidIPNet());
  const Addr network = prefix.Masked().Addr();
  const Addr gateway = network.Next();
  const Addr first = Add(network, 4);
  const Addr last = LastAddr(prefix);
  // A /30 fails here: first is network + 4, but last is network + 3.
  if (!first.IsValid() || !(first < last)) return lib::runtime::Fail(ErrInvalidIPNet());

  std::unique_ptr<Store> store;
  if (persistence) {
    store = std::make_unique<CachefileStore>(CacheFileTable(prefix.Addr().Is6()));
  } else {
    // A store smaller than the pool would forget the names of live fake
    // addresses long before the pool reuses them.
    const int64_t addresses = PoolAddresses(prefix, kMaxMemoryStoreSize);
    const int bound = static_cast<int>(std::max<int64_t>(std::min<int64_t>(size, kMaxMemoryStoreSize), addresses));
    store = std::make_unique<MemoryStore>(bound);
  }
  auto pool = std::make_shared<Pool>(gateway, first, last, prefix, std::move(store));
  // Must be set before Restore(), which does nothing on a pool that is not persistent.
  pool->persistent_ = persistence;
  return pool;
}

bool Skipper::ShouldSkipped(std::string_view domain) const {
  const bool matched = std::any_of(Host.begin(), Host.end(), [&](const auto& m) {
    // A null matcher counts as no match. With no matchers at all, a whitelist skips every name.
    return m && m->MatchDomain(domain);
  });
  return Mode == constant::FilterMode::kFilterWhiteList ? !matched : matched;
}

}  // namespace tarvok::component::fakeip
