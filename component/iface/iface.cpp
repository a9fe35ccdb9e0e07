#include "component/iface/iface.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tarvok::component::iface {

namespace netip = lib::netip;

const Error& ErrIfaceNotFound() {
  static const Error& err = *new Error(Error::Sentinel("interface not found"));
  return err;
}

const Error& ErrAddrNotFound() {
  static const Error& err = *new Error(Error::Sentinel("addr not found"));
  return err;
}

namespace {

constexpr std::chrono::seconds kTableLifetime{20};

// Longest-prefix lookup over the few prefixes a machine has; a linear walk
// beats any trie at this size.
class PrefixTable {
 public:
  void Insert(const netip::Prefix& p, const Interface* iface) {
    netip::Prefix key = p.Masked();
    for (auto& e : entries_) {
      if (e.first == key) {
        e.second = iface;
        return;
      }
    }
    entries_.emplace_back(key, iface);
  }

  const Interface* Lookup(const netip::Addr& addr) const {
    const Interface* best = nullptr;
    int best_bits = -1;
    for (const auto& [prefix, iface] : entries_) {
      if (prefix.Bits() > best_bits && prefix.Contains(addr)) {
        best = iface;
        best_bits = prefix.Bits();
      }
    }
    return best;
  }

 private:
  std::vector<std::pair<netip::Prefix, const Interface*>> entries_;
};

struct Table {
  std::shared_ptr<const InterfaceMap> by_name;
  // Every listed interface; by_addr and prefixes point into it.
  std::vector<std::unique_ptr<const Interface>> all;
  std::unordered_map<netip::Addr, const Interface*> by_addr;
  PrefixTable prefixes;
};

using TablePtr = std::shared_ptr<const Table>;

std::optional<netip::Prefix> ToPrefix(const detail::SystemAddress& a) {
  netip::Addr ip = a.ip;
  int bits = 0;
  if (!a.is_network) {
    ip = ip.Unmap();
    bits = ip.BitLen();
  } else {
    bits = detail::MaskBits(a.mask);
    if (a.mask.size() == 4) ip = ip.Unmap();
  }
  ip = ip.WithZone("");
  if (!ip.IsValid() || bits > ip.BitLen()) return std::nullopt;
  return netip::Prefix(ip, bits);
}

Result<TablePtr> BuildTable(detail::Lister lister) {
  auto listed = lister();
  if (!listed) return std::unexpected(listed.error());

  auto by_name = std::make_shared<InterfaceMap>();
  auto table = std::make_shared<Table>();
  for (auto& sys : *listed) {
    if (!sys.addresses) continue;
    auto iface = std::make_unique<Interface>();
    iface->Index = sys.index;
    iface->MTU = sys.mtu;
    iface->Name = sys.name;
    iface->HardwareAddr = std::move(sys.hardware_addr);
    iface->Flags = sys.flags;
    for (const auto& a : *sys.addresses) {
      if (auto p = ToPrefix(a)) iface->Addresses.push_back(*p);
    }
    // A later interface of the same name replaces an earlier one here and,
    // key by key, in the address and prefix entries below.
    (*by_name)[iface->Name] = *iface;
    if (iface->Up()) {
      for (const auto& p : iface->Addresses) {
        table->by_addr[p.Addr()] = iface.get();
        table->prefixes.Insert(p, iface.get());
      }
    }
    table->all.push_back(std::move(iface));
  }
  table->by_name = std::move(by_name);
  return TablePtr(std::move(table));
}

std::atomic<detail::Lister> g_lister{nullptr};

detail::Lister CurrentLister() {
  auto l = g_lister.load(std::memory_order_acquire);
  return l ? l : &detail::ListSystemInterfaces;
}

// The table holder: one load at a time, joined by the callers that arrive
// while it runs; a table is reused until kTableLifetime after its load.
class Cache {
 public:
  Result<TablePtr> Get() {
    std::unique_lock lock(mu_);
    if (table_ && Clock::now() - loaded_at_ < kTableLifetime) return table_;
    if (loading_) {
      const uint64_t load = load_seq_;
      done_.wait(lock, [&] { return finished_seq_ >= load; });
      // The outcome of the load this caller waited for (or of a later one);
      // it answers this call even when it was not kept.
      return last_outcome_;
    }
    loading_ = true;
    const uint64_t load = ++load_seq_;
    const uint64_t flushes = flush_seq_;
    lock.unlock();

    Result<TablePtr> built = BuildTable(CurrentLister());

    lock.lock();
    loading_ = false;
    finished_seq_ = load;
    last_outcome_ = built;
    if (built && flushes == flush_seq_) {
      table_ = *built;
      loaded_at_ = Clock::now();
    }
    done_.notify_all();
    return built;
  }

  void Flush() {
    std::lock_guard lock(mu_);
    table_.reset();
    ++flush_seq_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  std::mutex mu_;  // guards everything below; never held during a load
  std::condition_variable done_;
  TablePtr table_;  // the kept table, null when none
  Clock::time_point loaded_at_;
  bool loading_ = false;
  uint64_t load_seq_ = 0;      // loads started
  uint64_t finished_seq_ = 0;  // the latest load finished
  uint64_t flush_seq_ = 0;
  // The outcome of the latest finished load, for the callers that joined it.
  Result<TablePtr> last_outcome_;
};

Cache& GlobalCache() {
  static Cache* cache = new Cache();
  return *cache;
}

Result<netip::Prefix> Pick(const Interface& iface, const netip::Addr& destination,
                           bool (*accept)(const netip::Addr&)) {
  std::optional<netip::Prefix> fallback;
  for (const auto& p : iface.Addresses) {
    if (!accept(p.Addr())) continue;
    if (!fallback && !p.Addr().IsLinkLocalUnicast()) {
      fallback = p;
      if (!destination.IsValid()) break;
    }
    if (destination.IsValid() && p.Contains(destination)) return p;
  }
  if (fallback) return *fallback;
  return std::unexpected(ErrAddrNotFound());
}

}  // namespace

Result<netip::Prefix> Interface::PickIPv4Addr(const netip::Addr& destination) const {
  return Pick(*this, destination, [](const netip::Addr& a) { return a.Is4(); });
}

Result<netip::Prefix> Interface::PickIPv6Addr(const netip::Addr& destination) const {
  return Pick(*this, destination, [](const netip::Addr& a) { return a.IsValid() && !a.Is4(); });
}

Result<Interface> ResolveInterface(std::string_view name) {
  auto table = GlobalCache().Get();
  if (!table) return std::unexpected(table.error());
  auto it = (*table)->by_name->find(name);
  if (it == (*table)->by_name->end()) return std::unexpected(ErrIfaceNotFound());
  return it->second;
}

Result<Interface> ResolveInterfaceByAddr(const netip::Addr& addr) {
  auto table = GlobalCache().Get();
  if (!table) return std::unexpected(table.error());
  if (auto it = (*table)->by_addr.find(addr); it != (*table)->by_addr.end()) return *it->second;
  if (const Interface* iface = (*table)->prefixes.Lookup(addr)) return *iface;
  return std::unexpected(ErrIfaceNotFound());
}

Result<bool> IsLocalIp(const netip::Addr& addr) {
  auto table = GlobalCache().Get();
  if (!table) return std::unexpected(table.error());
  return (*table)->by_addr.contains(addr);
}

Result<std::shared_ptr<const InterfaceMap>> Interfaces() {
  auto table = GlobalCache().Get();
  if (!table) return std::unexpected(table.error());
  return (*table)->by_name;
}

void FlushCache() { GlobalCache().Flush(); }

namespace detail {

void SetListerForTesting(Lister lister) {
  g_lister.store(lister, std::memory_order_release);
  FlushCache();
}

int MaskBits(const std::vector<uint8_t>& mask) {
  int bits = 0;
  size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xff; ++i) bits += 8;
  if (i == mask.size()) return bits;
  const uint8_t b = mask[i];
  const int ones = std::countl_one(b);
  // The rest of this byte and every later byte must be zero.
  if (static_cast<uint8_t>(b << ones) != 0) return 0;
  for (size_t j = i + 1; j < mask.size(); ++j) {
    if (mask[j] != 0) return 0;
  }
  return bits + ones;
}

}  // namespace detail

}  // namespace tarvok::component::iface
