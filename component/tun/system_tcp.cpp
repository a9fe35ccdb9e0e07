// The "system" TCP path: the kernel's TCP terminates the client's
// connections. A client segment C -> D is rewritten to B:p -> A:L, where A
// is the device's address, L the port of a kernel listener on A, B the
// address after A and p a port that names the session; the listener's
// segments A:L -> B:p are rewritten back to D -> C. The accepted connection
// is handed to the inbound with C and D.
#include <map>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/tcp.h"
#include "component/tun/stack_internal.h"
#include "lib/runtime/runtime.h"

namespace tarvok::component::tun::detail {

namespace {

namespace asio = boost::asio;
namespace ns = lib::netstack;
using Clock = std::chrono::steady_clock;
using lib::netip::Addr;

// Sessions whose connection ended keep their mapping this long for the
// segments still in flight (the closing handshake).
constexpr auto kLinger = std::chrono::seconds(60);
// A SYN that the kernel never turned into a connection.
constexpr auto kEmbryonic = std::chrono::seconds(60);
// Sessions without a segment for this long are taken for dead.
constexpr auto kIdle = std::chrono::hours(2);
constexpr uint16_t kFirstPort = 10000;

struct Session {
  AddrPort client;
  AddrPort destination;
  uint16_t port = 0;
  Clock::time_point created;
  Clock::time_point last;
  bool accepted = false;
  bool done = false;
  Clock::time_point done_at;
};

struct Family {
  Addr address;  // A
  Addr source;   // B
  uint16_t listen_port = 0;
  std::shared_ptr<common::net::Listener> listener;
  std::map<std::pair<AddrPort, AddrPort>, std::shared_ptr<Session>> by_flow;
  std::map<uint16_t, std::shared_ptr<Session>> by_port;
  uint16_t next_port = kFirstPort;
};

class SystemTcp final : public TcpPath, public std::enable_shared_from_this<SystemTcp> {
 public:
  explicit SystemTcp(const StackContext& ctx) : ctx_(ctx) {}

  Status Start() override {
    for (const auto* list : {&ctx_.inet4_address, &ctx_.inet6_address}) {
      if (list->empty()) continue;
      auto fam = std::make_unique<Family>();
      fam->address = list->front().Addr();
      fam->source = fam->address.Next();
      auto l = common::net::ListenTCP(ctx_.ex, common::net::Address::IP("tcp", fam->address, 0));
      if (!l) return lib::runtime::Fail(lib::runtime::Errorf("system stack listen on {}: {}", fam->address.String(), l.error()));
      fam->listener = *l;
      fam->listen_port = (*l)->Addr().Port();
      Family* raw = fam.get();
      families_[fam->address.Is4() ? 0 : 1] = std::move(fam);
      lib::runtime::Spawn(ctx_.ex, AcceptLoop(shared_from_this(), raw));
    }
    return {};
  }

  void Input(std::vector<uint8_t> packet, const ns::IPPacket& ip) override {
    Family* fam = families_[ip.version == 4 ? 0 : 1].get();
    if (fam == nullptr || closed_) return;
    // The kernel checks the checksum itself once the segment is rewritten.
    auto seg = ns::ParseTCP(ip, ns::ChecksumMode::kPartial);
    if (!seg) return;
    const auto now = Clock::now();
    if (ip.src == fam->address && seg->src_port == fam->listen_port) {
      auto it = fam->by_port.find(seg->dst_port);
      if (it == fam->by_port.end()) return;
      Session& s = *it->second;
      s.last = now;
      if (ns::RewriteEndpoints(packet, s.destination, s.client)) (void)ctx_.output->Write(packet);
      return;
    }
    const AddrPort client(ip.src, seg->src_port);
    const AddrPort destination(ip.dst, seg->dst_port);
    auto it = fam->by_flow.find({client, destination});
    std::shared_ptr<Session> s;
    if (it != fam->by_flow.end()) {
      s = it->second;
    } else {
      // Only an opening segment starts a session; segments of flows that
      // have none (ended, or never opened here) are dropped.
      if ((seg->flags & (ns::kSYN | ns::kACK)) != ns::kSYN) return;
      s = NewSession(*fam, client, destination, now);
      if (!s) return;
    }
    s->last = now;
    if (ns::RewriteEndpoints(packet, AddrPort(fam->source, s->port), AddrPort(fam->address, fam->listen_port))) {
      (void)ctx_.output->Write(packet);
    }
  }

  void Sweep(Clock::time_point now) override {
    for (auto& fam : families_) {
      if (!fam) continue;
      for (auto it = fam->by_port.begin(); it != fam->by_port.end();) {
        const Session& s = *it->second;
        const bool expired = (s.done && now - s.done_at > kLinger) ||
                             (!s.accepted && now - s.created > kEmbryonic) || now - s.last > kIdle;
        if (expired) {
          fam->by_flow.erase({s.client, s.destination});
          it = fam->by_port.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void Close() override {
    closed_ = true;
    for (auto& fam : families_) {
      if (fam && fam->listener) (void)fam->listener->Close();
    }
  }

 private:
  std::shared_ptr<Session> NewSession(Family& fam, const AddrPort& client, const AddrPort& destination,
                                      Clock::time_point now) {
    const size_t span = 65536 - kFirstPort;
    if (fam.by_port.size() >= span) return nullptr;
    while (fam.by_port.contains(fam.next_port) || fam.next_port < kFirstPort) {
      fam.next_port = fam.next_port == 65535 ? kFirstPort : static_cast<uint16_t>(fam.next_port + 1);
    }
    auto s = std::make_shared<Session>();
    s->client = client;
    s->destination = destination;
    s->port = fam.next_port;
    s->created = s->last = now;
    fam.next_port = fam.next_port == 65535 ? kFirstPort : static_cast<uint16_t>(fam.next_port + 1);
    fam.by_port[s->port] = s;
    fam.by_flow[{client, destination}] = s;
    return s;
  }

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<SystemTcp> self, Family* fam) {
    auto backoff = std::chrono::milliseconds(5);
    while (!self->closed_) {
      auto next = fam->listener->Accept(lib::runtime::Runtime::Default().Next());
      auto conn = co_await std::move(next);
      if (!conn) {
        if (self->closed_ || Is(conn.error(), lib::runtime::ErrClosed())) co_return;
        asio::steady_timer wait(self->ctx_.ex, backoff);
        auto waited = wait.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(waited);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
        continue;
      }
      backoff = std::chrono::milliseconds(5);
      const auto remote = (*conn)->RemoteAddr().AddrPort();
      auto it = fam->by_port.find(remote.Port());
      if (remote.Addr().Unmap() != fam->source || it == fam->by_port.end()) {
        // Someone reached the listener directly rather than through the
        // device.
        (void)(*conn)->Close();
        continue;
      }
      it->second->accepted = true;
      lib::runtime::Spawn((*conn)->Executor(), Serve(self, it->second, *conn));
    }
  }

  static asio::awaitable<void> Serve(std::shared_ptr<SystemTcp> self, std::shared_ptr<Session> s,
                                     std::shared_ptr<common::net::Conn> conn) {
    auto served = self->ctx_.handler->NewConnection(conn, s->client, s->destination);
    co_await std::move(served);
    asio::post(self->ctx_.ex, [self, s] {
      s->done = true;
      s->done_at = Clock::now();
    });
  }

  StackContext ctx_;
  std::unique_ptr<Family> families_[2];
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<TcpPath> NewSystemTcp(const StackContext& ctx) { return std::make_shared<SystemTcp>(ctx); }

}  // namespace tarvok::component::tun::detail
