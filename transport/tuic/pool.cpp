/*
 * Routes each request to a client and lends that client a connect function that dials QUIC over
 * the dialer's transport. A request picks or makes a client, retries once on a new one when
 * streams run out, and wraps the result together with a reference to the pool. The connect
 * function captures the transport cache and not the pool, so it can finish on its own. Client
 * lists, cache and clock each have their own mutex, and none of them is held across a suspension.
 */
#include "transport/tuic/pool.h"

#include <list>
#include <map>
#include <mutex>

#include "common/net/wrapper.h"
#include "log/log.h"

namespace tarvok::transport::tuic {

namespace {

// The reusable transports, one per dialer.
struct Cache {
  std::mutex mu;
  struct Entry {
    std::shared_ptr<quic::Transport> transport;
    net::Address server;
  };
  std::map<std::string, Entry> entries;

  void CloseAll() {
    // The map is swapped out under the lock and its transports are closed after the lock is
    // released, so no Close runs with the mutex held. A second call finds an empty map and does
    // nothing.
    std::map<std::string, Entry> gone;
    {
      std::lock_guard lock(mu);
      gone.swap(entries);
    }
    for (auto& [key, e] : gone) (void)e.transport->Close();
  }
};

// All parameters are taken by value, so the coroutine frame owns them across every suspension,
// whatever becomes of the caller's copies.
boost::asio::awaitable<Result<std::shared_ptr<quic::Connection>>> CachedDial(
    std::shared_ptr<Cache> cache, std::string key, DialFunc dial, PrepareFunc prepare,
    std::shared_ptr<const lib::quic::Config> cfg, bool early) {
  // Runs for every new connection, also when the transport is cached already. A failure ends the
  // dial before any socket is opened.
  if (prepare) {
    auto preparing = prepare(cfg);
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return Fail(prepared.error());
    cfg = std::move(*prepared);
  }
  std::shared_ptr<quic::Transport> t;
  net::Address server;
  {
    // The lock covers just the lookup, because dial suspends. Two requests for one key can
    // therefore both miss and both open a socket; the emplace below settles which one stays.
    std::lock_guard lock(cache->mu);
    if (auto it = cache->entries.find(key); it != cache->entries.end()) {
      t = it->second.transport;
      server = it->second.server;
    }
  }
  if (!t) {
    auto dialing = dial();
    auto d = co_await std::move(dialing);
    if (!d) co_return Fail(d.error());
    if (!d->system_socket) {
      // Single use: closes with its connection.
      if (early) {
        auto owned = quic::Transport::DialOwnedEarly(d->pc, d->server, cfg);
        co_return co_await std::move(owned);
      }
      auto owned = quic::Transport::DialOwned(d->pc, d->server, cfg);
      co_return co_await std::move(owned);
    }
    auto fresh = quic::Transport::Make(d->pc);
    std::lock_guard lock(cache->mu);
    // emplace leaves an existing entry alone. If another request was first, the fresh transport is
    // closed, and transport and server are both taken from the winner's entry so that they belong
    // together.
    auto [it, inserted] = cache->entries.emplace(key, Cache::Entry{fresh, d->server});
    if (!inserted) (void)fresh->Close();
    t = it->second.transport;
    server = it->second.server;
  }
  if (early) {
    // The connection is usable at once when a ticket allows 0-RTT.
    auto connecting = t->DialEarly(server, cfg);
    co_return co_await std::move(connecting);
  }
  auto connecting = t->Dial(server, cfg);
  co_return co_await std::move(connecting);
}

class HoldConn final : public net::ConnWrapper {
 public:
  HoldConn(std::shared_ptr<net::Conn> c, std::shared_ptr<void> keep) : net::ConnWrapper(std::move(c)), keep_(std::move(keep)) {}
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<void> keep_;
};

class HoldPacketConn final : public net::PacketConnWrapper {
 public:
  HoldPacketConn(std::shared_ptr<net::PacketConn> c, std::shared_ptr<void> keep)
      : net::PacketConnWrapper(std::move(c)), keep_(std::move(keep)) {}

 private:
  std::shared_ptr<void> keep_;
};

// Must be owned by a shared_ptr, as NewPoolClient arranges: both request methods call
// shared_from_this to tie the pool's life to what they hand out.
class Pool final : public PoolClient, public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(ClientOption o) : o_(std::make_shared<const ClientOption>(std::move(o))) {
    log::Debugln("New TuicV{} PoolClient at {}", o_->version, static_cast<const void*>(this));
  }
  ~Pool() override {
    log::Debugln("Close Tuic PoolClient at {}", static_cast<const void*>(this));
    cache_->CloseAll();
  }

  boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialContext(Address dst, std::string key, DialFunc dial,
                                                                         PrepareFunc prepare) override {
    auto self = shared_from_this();
    auto connect = Connect(key, dial, prepare);
    auto client = Choose(false, key);
    auto first = client->DialContext(dst, connect);
    auto c = co_await std::move(first);
    // The retry goes straight to Make, since Choose could return the same full client again. An
    // error of the second attempt is returned as it is.
    if (!c && Is(c.error(), ErrTooManyOpenStreams())) {
      auto fresh = Make(false, key);
      auto retry = fresh->DialContext(dst, connect);
      c = co_await std::move(retry);
    }
    if (!c) co_return Fail(c.error());
    co_return std::shared_ptr<net::Conn>(std::make_shared<HoldConn>(std::move(*c), self));
  }

  boost::asio::awaitable<Result<std::shared_ptr<net::PacketConn>>> ListenPacket(std::string key, DialFunc dial,
                                                                                PrepareFunc prepare) override {
    auto self = shared_from_this();
    auto connect = Connect(key, dial, prepare);
    auto client = Choose(true, key);
    auto first = client->ListenPacket(connect);
    auto pc = co_await std::move(first);
    if (!pc && Is(pc.error(), ErrTooManyOpenStreams())) {
      auto fresh = Make(true, key);
      auto retry = fresh->ListenPacket(connect);
      pc = co_await std::move(retry);
    }
    if (!pc) co_return Fail(pc.error());
    co_return std::shared_ptr<net::PacketConn>(std::make_shared<HoldPacketConn>(std::move(*pc), self));
  }

  void SetClock(Clock now) override {
    std::lock_guard lock(clock_mu_);
    now_ = std::move(now);
  }
  size_t Clients(bool udp) const override {
    std::lock_guard lock(mu_[udp]);
    return lists_[udp].size();
  }
  size_t CachedTransports() const override {
    std::lock_guard lock(cache_->mu);
    return cache_->entries.size();
  }

 private:
  std::chrono::steady_clock::time_point Now() {
    // The clock function runs with clock_mu_ held, so it must not call SetClock.
    std::lock_guard lock(clock_mu_);
    return now_ ? now_() : std::chrono::steady_clock::now();
  }

  ConnectFunc Connect(const std::string& key, const DialFunc& dial, const PrepareFunc& prepare) {
    auto cache = cache_;
    return [cache, key, dial, prepare, early = o_->reduce_rtt](std::shared_ptr<const lib::quic::Config> cfg) {
      return CachedDial(cache, key, dial, prepare, std::move(cfg), early);
    };
  }

  std::shared_ptr<Client> Choose(bool udp, const std::string& key) {
    const auto now = Now();
    std::vector<std::shared_ptr<Client>> swept;
    std::shared_ptr<Client> best;
    {
      std::lock_guard lock(mu_[udp]);
      auto& list = lists_[udp];
      // New clients are pushed to the front and the comparison is strict, so the newest wins a
      // tie: with loads 2, 1, 1 from the front, the second is taken.
      for (auto& c : list) {
        if (c->DialerKey() != key) continue;
        if (!best || c->OpenStreams() < best->OpenStreams()) best = c;
      }
      // The sweep covers clients of every key on this list but spares the chosen one. The
      // comparison is strict, so a client idle for exactly kIdle stays.
      for (auto it = list.begin(); it != list.end();) {
        if (*it != best && (*it)->OpenStreams() == 0 && now - (*it)->LastVisited() > kIdle) {
          swept.push_back(*it);
          it = list.erase(it);
        } else {
          ++it;
        }
      }
      // Stamped while the lock is still held, so that a concurrent sweep can't take the client for
      // an idle one.
      if (best) best->SetLastVisited(now);
    }
    for (auto& c : swept) c->Close();
    if (best) return best;
    // Make locks the same mutex again, so it may be called just after the block above has released
    // it.
    return Make(udp, key);
  }

  std::shared_ptr<Client> Make(bool udp, const std::string& key) {
    auto c = NewClient(o_, udp, key);
    c->SetLastVisited(Now());
    std::lock_guard lock(mu_[udp]);
    lists_[udp].push_front(c);
    return c;
  }

  std::shared_ptr<const ClientOption> o_;
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
  // Indexed by the udp flag: 0 is TCP, 1 is UDP. mu_[i] guards lists_[i].
  mutable std::mutex mu_[2];
  std::list<std::shared_ptr<Client>> lists_[2];
  std::mutex clock_mu_;
  Clock now_;
};

}  // namespace

std::shared_ptr<PoolClient> NewPoolClient(ClientOption option) { return std::make_shared<Pool>(std::move(option)); }

}  // namespace tarvok::transport::tuic
