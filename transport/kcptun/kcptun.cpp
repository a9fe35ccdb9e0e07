/*
 * Builds both ends of the tunnel on top of KcpSession and Pump. The client picks a slot in
 * rotation, dials and starts a session when the slot has no usable one, and opens a stream on that
 * slot's pump. The server reads one socket, sorts datagrams to sessions by peer address and passes
 * accepted streams to the handler. Both ends go through StartMux, and both constructors expect a
 * record that New has completed and checked. In the client, mu_ guards the state shared by
 * OpenStream, Close and the scavenger, while conn_mu_ lets one OpenStream at a time look at a slot
 * and fill it.
 */
#include "transport/kcptun/kcptun.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/rawconn.h"
#include "lib/crypto/secret.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "log/log.h"
#include "transport/kcptun/compstream.h"
#include "transport/kcptun/keepalive.h"
#include "transport/kcptun/session.h"
#include "transport/mux/pump.h"

namespace tarvok::transport::kcptun {
namespace {

using lib::runtime::Fail;
using Pump = transport::mux::Pump;
using TimePoint = std::chrono::steady_clock::time_point;

// An expired session can outlive its time by up to about this long, since expiry is noticed only
// on a tick.
constexpr auto kScavengeTick = std::chrono::seconds(5);
// Larger than any UDP payload, so a read does not cut a datagram short.
constexpr size_t kMaxDatagram = 65536;

// DSCP and both socket buffers on the UDP socket under pc. A connection
// with no system socket under it, or an option the socket refuses, is
// skipped without a message: the session works without them.
void ApplySocketOptions(PacketConn& pc, const Config& config) {
  auto* accessor = common::net::FindCapability<common::net::RawConnAccessor>(&pc);
  if (accessor == nullptr) return;
  auto raw = accessor->SyscallConn();
  if (!raw) return;
  (void)(*raw)->Control([&config](int fd) {
    if (config.SockBuf > 0) {
      // The option takes an int, so a larger 64-bit value is clamped: 4294967296 becomes
      // 2147483647, where a bare cast would give 0.
      int size = static_cast<int>(std::min<int64_t>(config.SockBuf, INT_MAX));
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    // DSCP is the traffic class's upper six bits; larger values fit no field.
    if (config.DSCP >= 0 && config.DSCP <= 63) {
      // For example, DSCP 46 gives 46 << 2 = 184; the low two bits stay zero.
      int tos = static_cast<int>(config.DSCP) << 2;
      // The IPv6 traffic class is tried only when the socket refuses the IPv4 option.
      if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
      }
    }
  });
}

struct Made {
  std::shared_ptr<Pump> pump;
  std::shared_ptr<KcpSession> kcp;
};

// Lays compression and the multiplexer over a KCP session. The multiplexer
// settings are checked first: a refusal closes the session.
Result<std::shared_ptr<Pump>> StartMux(const Config& config, std::shared_ptr<KcpSession> kcp, bool client) {
  auto ms = MuxSettingsOf(config);
  if (auto ok = VerifyMuxSettings(ms); !ok) {
    (void)kcp->Close();
    return Fail(ok.error());
  }
  std::shared_ptr<Conn> conn = kcp;
  // Layers go on from the bottom up: KCP, compression, keep-alive, multiplexer. Both peers need
  // the same NoComp, since nothing here negotiates it.
  if (!config.NoComp) conn = NewCompStream(kcp);
  conn = NewKeepAlive(conn, static_cast<uint8_t>(ms.version), ms.keepalive_interval, ms.keepalive_timeout);
  return Pump::Start(conn, lib::mux::smux::NewSession(SmuxConfig(ms, client)), {});
}

// The client passes own = true because each session has a dialed socket to itself; the server
// passes false because its sessions share the caller's socket. reserved must come from the link
// the session will use, so that the KCP settings fit its overhead.
SessionOptions OptionsOf(const Config& c, uint32_t conv, bool own, uint32_t reserved) {
  SessionOptions o;
  o.conv = conv;
  o.kcp = KcpSettings(c, reserved);
  o.ack_nodelay = c.AckNodelay;
  o.own_socket = own;
  return o;
}

// Must be held by a shared_ptr, because the scavenger task takes shared_from_this. That task keeps
// the client alive, so once it runs, dropping the last outside reference is not enough: Close has
// to end it.
class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(Config config, Block block, Clock clock)
      : config_(std::move(config)), block_(std::move(block)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    // The cast loses nothing because Check refuses a Conn above 65535. The count must be at least
    // 1, since OpenStream takes a remainder by it.
    numconn_ = static_cast<uint16_t>(config_.Conn);
    slots_.resize(numconn_);
    auto [ctx, cancel] = lib::runtime::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  boost::asio::awaitable<Result<std::shared_ptr<Conn>>> OpenStream(Context ctx, DialFunc dial) override {
    // Held across the dial, so two callers cannot both find the same slot empty and make two
    // sessions for it. The price is that other callers wait for a slow dial.
    auto locking = conn_mu_.Lock(ctx);
    auto guard = co_await std::move(locking);
    if (!guard) co_return Fail(guard.error());
    size_t index;
    Slot slot;
    {
      std::lock_guard lock(mu_);
      // Has to precede the slot lookup: Close leaves slots_ empty, and the index would then be out
      // of range.
      if (closed_) co_return Fail(ErrClientClosed());
      // Started on the first call, because the constructor has no executor and cannot use
      // shared_from_this yet.
      if (!started_) {
        started_ = true;
        if (config_.AutoExpire > 0) {
          // Fetching the executor completes at once without suspending, so mu_ is not held over a
          // real wait.
          auto executor = co_await boost::asio::this_coro::executor;
          lib::runtime::Spawn(executor, RunScavenger(shared_from_this()));
        }
      }
      index = rr_ % numconn_;
      slot = slots_[index];
    }
    auto now = clock_();
    // Expiry counts only with AutoExpire above 0. With 0, the stored expiry is the creation time
    // itself, and the slot would be replaced on nearly every use.
    bool need = !slot.pump || slot.pump->IsClosed() ||
                (config_.AutoExpire > 0 && now > slot.expiry);
    if (need) {
      auto making = CreateConn(ctx, dial);
      auto made = co_await std::move(making);
      std::lock_guard lock(mu_);
      if (!made) {
        slots_[index] = {};
        co_return Fail(made.error());
      }
      // Close may have run during the dial. It could not see the new pump, so the pump is closed
      // here or nobody would close it.
      if (closed_) {
        made->pump->Close();
        co_return Fail(ErrClientClosed());
      }
      slot = {made->pump, clock_() + std::chrono::seconds(config_.AutoExpire)};
      slots_[index] = slot;
      // The pump is listed here from birth, beside its slot, so replacing the slot later does not
      // lose it. With AutoExpire 60 and ScavengeTTL 600, a session made at second 0 leaves the
      // rotation after second 60 and is closed after second 660.
      if (config_.AutoExpire > 0) {
        // Kept by the scavenger, which never blocks this lock.
        scavenger_.push_back({slot.pump, slot.expiry + std::chrono::seconds(config_.ScavengeTTL)});
      }
    }
    {
      std::lock_guard lock(mu_);
      // Advanced only on success, so after a failed dial the next call tries the same slot again.
      // With three slots, successful calls use 0, 1, 2, 0.
      rr_++;
    }
    // Released before Open, which needs only the local copy of the slot; that copy also keeps the
    // pump alive.
    guard->Unlock();
    co_return slot.pump->Open();
  }

  void Close() override {
    std::vector<Slot> all;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // The lists are emptied under the lock and the pumps closed after it. A pump can be in both
      // lists, so Pump::Close must accept a second call.
      all.swap(slots_);
      all.insert(all.end(), scavenger_.begin(), scavenger_.end());
      scavenger_.clear();
    }
    // Wakes the scavenger from its wait, so that it ends and lets go of the client.
    cancel_();
    for (auto& s : all) {
      if (s.pump) s.pump->Close();
    }
  }

  void Scavenge() override {
    auto now = clock_();
    std::vector<std::shared_ptr<Pump>> expired;
    {
      // Entries closed by other means are just dropped, overdue ones are collected, and the rest
      // are kept. The overdue pumps are closed after the lock is released, so their shutdown never
      // runs under mu_.
      std::lock_guard lock(mu_);
      std::vector<Slot> keep;
      for (auto& s : scavenger_) {
        if (s.pump->IsClosed()) {
          log::Debugln("scavenger: session normally closed: {}", LocalOf(*s.pump));
        } else if (now > s.expiry) {
          log::Debugln("scavenger: session closed due to ttl: {}", LocalOf(*s.pump));
          expired.push_back(s.pump);
        } else {
          keep.push_back(std::move(s));
        }
      }
      scavenger_.swap(keep);
    }
    for (auto& p : expired) p->Close();
  }

  size_t LiveSessions() const override {
    std::lock_guard lock(mu_);
    std::vector<Pump*> seen;
    auto count = [&](const Slot& s) {
      // With AutoExpire on, a current session is in both lists, so pumps are told apart by address
      // and counted once.
      if (s.pump && !s.pump->IsClosed() && std::find(seen.begin(), seen.end(), s.pump.get()) == seen.end()) {
        seen.push_back(s.pump.get());
      }
    };
    for (const auto& s : slots_) count(s);
    for (const auto& s : scavenger_) count(s);
    return seen.size();
  }

  const Config& Settings() const override { return config_; }

 private:
  // In slots_ the expiry is when the session leaves the rotation; in scavenger_ it is when the
  // session is closed, ScavengeTTL seconds later.
  struct Slot {
    std::shared_ptr<Pump> pump;
    TimePoint expiry{};
  };

  static std::string LocalOf(const Pump& p) {
    auto* c = p.Underlying();
    return c ? c->LocalAddr().String() : std::string();
  }

  boost::asio::awaitable<Result<Made>> CreateConn(Context ctx, DialFunc dial) {
    auto dialing = dial(ctx);
    auto dialed = co_await std::move(dialing);
    if (!dialed) co_return Fail(dialed.error());
    ApplySocketOptions(*dialed->socket, config_);
    uint8_t raw[8];
    if (auto r = lib::crypto::RandomBytes(raw); !r) co_return Fail(r.error());
    // The conversation id is the last four random bytes, low byte first: 01 02 03 04 gives
    // 0x04030201.
    uint32_t conv = uint32_t(raw[4]) | uint32_t(raw[5]) << 8 | uint32_t(raw[6]) << 16 | uint32_t(raw[7]) << 24;
    auto link = lib::kcp::DatagramLink::New(block_.cipher, static_cast<size_t>(config_.DataShard),
                                            static_cast<size_t>(config_.ParityShard));
    // No session owns the socket yet, so it is closed here. Once Start has run, closing the
    // session takes care of it, and StartMux does that on refusal.
    if (!link) {
      (void)dialed->socket->Close();
      co_return Fail(link.error());
    }
    // Read before the link is moved into the session.
    uint32_t reserved = static_cast<uint32_t>(link->Reserved());
    auto kcp = KcpSession::Start(dialed->socket, dialed->server, std::move(*link),
                                 OptionsOf(config_, conv, true, reserved));
    auto pump = StartMux(config_, kcp, true);
    if (!pump) co_return Fail(pump.error());
    co_return Made{*pump, kcp};
  }

  static boost::asio::awaitable<void> RunScavenger(std::shared_ptr<ClientImpl> self) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor);
    // The cancel callback may run on another thread, and a timer is not thread-safe, so the
    // cancellation is posted to the timer's executor.
    auto reg = self->ctx_.OnCancel([timer, executor] {
      boost::asio::post(executor, [timer] { timer->cancel(); });
    });
    while (!self->ctx_.Err()) {
      timer->expires_after(kScavengeTick);
      // Taking the error code keeps a cancelled wait from throwing; the context check after the
      // wait then ends the loop without another pass.
      boost::system::error_code ec;
      auto tick = timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_await std::move(tick);
      if (self->ctx_.Err()) break;
      self->Scavenge();
    }
  }

  Config config_;
  Block block_;
  Clock clock_;
  lib::runtime::AsyncMutex conn_mu_;  // serialises the slot check and session creation
  mutable std::mutex mu_;              // guards the fields below; never held across an await
  std::vector<Slot> slots_;
  std::vector<Slot> scavenger_;
  uint16_t numconn_ = 1;
  uint16_t rr_ = 0;
  bool started_ = false;
  bool closed_ = false;
  Context ctx_;
  lib::runtime::CancelFunc cancel_;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(Config config, Block block) : config_(std::move(config)), block_(std::move(block)) {}

  boost::asio::awaitable<Status> Serve(std::shared_ptr<PacketConn> socket, Handler handler) override {
    // Used to test datagrams from unknown peers without opening a session for each. It also proves
    // the cipher and shard counts before the first read, and the links made later with the same
    // arguments rely on that.
    auto probe = lib::kcp::DatagramLink::New(block_.cipher, static_cast<size_t>(config_.DataShard),
                                             static_cast<size_t>(config_.ParityShard));
    if (!probe) co_return Fail(probe.error());
    ApplySocketOptions(*socket, config_);
    // Keyed by the peer's address text, so one address has one session at a time.
    std::map<std::string, std::shared_ptr<KcpSession>> sessions;
    std::vector<std::byte> buf(kMaxDatagram);
    std::vector<uint8_t> copy;
    size_t since_purge = 0;
    Status end;
    for (;;) {
      auto reading = socket->ReadFrom(buf);
      auto got = co_await std::move(reading);
      if (!got) {
        end = Fail(got.error());
        break;
      }
      std::span<uint8_t> datagram(reinterpret_cast<uint8_t*>(buf.data()), got->size);
      auto key = got->from.String();
      // Closed sessions are swept out once per 1024 datagrams. Until then the IsClosed test below
      // treats them as absent, and a new session may take over the entry.
      if (++since_purge >= 1024) {
        since_purge = 0;
        std::erase_if(sessions, [](const auto& kv) { return kv.second->IsClosed(); });
      }
      auto it = sessions.find(key);
      if (it != sessions.end() && !it->second->IsClosed()) {
        it->second->Feed(datagram);
        continue;
      }
      // A new peer: only a datagram that passes the check and carries a
      // KCP segment opens a session; its conversation id is the session's.
      copy.assign(datagram.begin(), datagram.end());
      // Works on a copy, leaving the received bytes as they were for the new session's Feed.
      auto packets = probe->Open(copy);
      std::optional<uint32_t> conv;
      for (const auto& p : packets) {
        if ((conv = lib::kcp::PacketConv(p.bytes))) break;
      }
      if (!conv) continue;
      auto link = lib::kcp::DatagramLink::New(block_.cipher, static_cast<size_t>(config_.DataShard),
                                              static_cast<size_t>(config_.ParityShard));
      uint32_t reserved = static_cast<uint32_t>(link->Reserved());
      auto session = KcpSession::Start(socket, got->from, std::move(*link), OptionsOf(config_, *conv, false, reserved));
      sessions[key] = session;
      // The session gets the raw datagram and decodes it through its own link; the probe's result
      // served only to find the id.
      session->Feed(datagram);
      // Runs as a task of its own, so waiting for streams does not hold up the read loop.
      lib::runtime::Spawn(socket->Executor(), ServeSession(config_, session, handler));
    }
    for (auto& [k, s] : sessions) (void)s->Close();
    co_return end;
  }

  const Config& Settings() const override { return config_; }

 private:
  // Static, with its arguments taken by value, because the task can outlive the Serve call that
  // spawned it.
  static boost::asio::awaitable<void> ServeSession(Config config, std::shared_ptr<KcpSession> kcp, Handler handler) {
    auto pump = StartMux(config, kcp, false);
    if (!pump) co_return;  // the session is closed already
    for (;;) {
      auto accepting = (*pump)->Accept();
      auto stream = co_await std::move(accepting);
      if (!stream) break;
      // Posted instead of called, so the handler does not run inside the accept loop.
      boost::asio::post(kcp->Executor(), [handler, s = *stream] { handler(s); });
    }
    (*pump)->Close();
    (void)kcp->Close();
  }

  Config config_;
  Block block_;
};

}  // namespace

const Error& ErrClientClosed() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // destroyed.
  static const Error& e = *new Error(Error::Sentinel("kcptun: client closed"));
  return e;
}

// The order matters: defaults first, then Check on the completed record, then the cipher built
// from it. config is a copy, so the caller's record stays as it was and Settings shows the
// completed one.
Result<std::shared_ptr<Client>> Client::New(Config config, Clock clock) {
  config.FillDefaults();
  if (auto ok = config.Check(); !ok) return Fail(ok.error());
  auto block = NewBlock(config);
  if (!block) return Fail(block.error());
  return std::make_shared<ClientImpl>(std::move(config), std::move(*block), std::move(clock));
}

Result<std::shared_ptr<Server>> Server::New(Config config) {
  config.FillDefaults();
  if (auto ok = config.Check(); !ok) return Fail(ok.error());
  auto block = NewBlock(config);
  if (!block) return Fail(block.error());
  return std::make_shared<ServerImpl>(std::move(config), std::move(*block));
}

}  // namespace tarvok::transport::kcptun
