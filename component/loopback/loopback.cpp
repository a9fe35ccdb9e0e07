#include "component/loopback/loopback.h"

#include <atomic>
#include <cstdlib>

#include <mutex>

#include "component/iface/iface.h"

namespace tarvok::component::loopback {

namespace netip = lib::netip;
using lib::runtime::Errorf;
using lib::runtime::Fail;

const Error& ErrReject() {
  static const Error& err = *new Error(Error::Sentinel("reject loopback connection"));
  return err;
}

namespace detail {
std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return std::nullopt;
}
}  // namespace detail

namespace {

bool SwitchedOff() {
  static const bool off = [] {
    const char* v = std::getenv("DISABLE_LOOPBACK_DETECTOR");
    return v != nullptr && detail::ParseBool(v).value_or(false);
  }();
  return off;
}

namespace asio = boost::asio;
using common::net::Address;
using common::net::Deadline;
using common::net::Endpoint;

// A hook that runs once, on the first Close or at destruction. Not
// std::call_once: glibc's once ends in a futex wake-up call every time,
// one system call per connection for nothing.
struct OnceHook {
  std::function<void()> fn;
  std::atomic<bool> done{false};
  void Run() {
    if (!done.exchange(true, std::memory_order_acq_rel)) fn();
  }
};

// Runs the hook once, on the first Close (before the wrapped connection is
// closed) or at destruction, whichever comes first; everything else, the
// chain included, is the wrapped connection's.
class CloseHookConn final : public constant::Conn {
 public:
  CloseHookConn(std::shared_ptr<constant::Conn> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_{std::move(hook)} {}
  // A connection dropped without Close must not leave its record behind.
  ~CloseHookConn() override { hook_.Run(); }

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    return inner_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    return inner_->Write(buf);
  }
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    return inner_->ReadBuffer(buf);
  }
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    return inner_->WriteBuffer(std::move(buf));
  }
  Status Close() override {
    hook_.Run();
    return inner_->Close();
  }
  Address LocalAddr() const override { return inner_->LocalAddr(); }
  Address RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  Endpoint* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  constant::Chain Chains() const override { return inner_->Chains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

 private:
  std::shared_ptr<constant::Conn> inner_;
  OnceHook hook_;
};

class CloseHookPacketConn final : public constant::PacketConn {
 public:
  CloseHookPacketConn(std::shared_ptr<constant::PacketConn> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_{std::move(hook)} {}
  ~CloseHookPacketConn() override { hook_.Run(); }

  asio::awaitable<Result<common::net::packet::LentPacket>> WaitReadFrom() override {
    return inner_->WaitReadFrom();
  }
  asio::awaitable<Result<common::net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    return inner_->ReadFrom(buf);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, Address to) override {
    return inner_->WriteTo(buf, std::move(to));
  }
  asio::awaitable<Result<Address>> ReadPacket(common::buf::Buffer* buf) override {
    return inner_->ReadPacket(buf);
  }
  asio::awaitable<Status> WritePacket(common::buf::Buffer buf, Address to) override {
    return inner_->WritePacket(std::move(buf), std::move(to));
  }
  asio::awaitable<Status> ResolveUDP(lib::runtime::Context ctx,
                                     std::shared_ptr<constant::Metadata> m) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(m));
  }
  Status Close() override {
    hook_.Run();
    return inner_->Close();
  }
  Address LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  Endpoint* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  constant::Chain Chains() const override { return inner_->Chains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

 private:
  std::shared_ptr<constant::PacketConn> inner_;
  OnceHook hook_;
};

// One end of a connection as an address and port, IPv4-mapped made plain;
// nullopt when it has no IP.
std::optional<netip::AddrPort> LocalAddrPort(const common::net::Address& local) {
  constant::Metadata m;
  if (!m.SetRemoteAddr(local)) return std::nullopt;
  netip::AddrPort ap = m.AddrPort();
  if (!ap.IsValid()) return std::nullopt;
  return ap;
}

}  // namespace

void Detector::Add(const Ends& e) {
  std::lock_guard lock(mu_);
  ++conn_ends_[e];
}

void Detector::Remove(const Ends& e) {
  std::lock_guard lock(mu_);
  auto it = conn_ends_.find(e);
  if (it != conn_ends_.end() && --it->second == 0) conn_ends_.erase(it);
}

bool Detector::Holds(const Ends& e) const {
  std::lock_guard lock(mu_);
  return conn_ends_.contains(e);
}

std::shared_ptr<constant::Conn> Detector::NewConn(std::shared_ptr<constant::Conn> conn) {
  if (disabled_) return conn;
  auto local = LocalAddrPort(conn->LocalAddr());
  if (!local) return conn;
  // A connection without an IP peer (a pipe) cannot come back in as itself.
  auto remote = LocalAddrPort(conn->RemoteAddr());
  if (!remote) return conn;
  const Ends ends{*local, *remote};
  Add(ends);
  auto self = shared_from_this();
  return std::make_shared<CloseHookConn>(std::move(conn), [self, ends] { self->Remove(ends); });
}

std::shared_ptr<constant::PacketConn> Detector::NewPacketConn(
    std::shared_ptr<constant::PacketConn> conn) {
  if (disabled_) return conn;
  auto ap = LocalAddrPort(conn->LocalAddr());
  if (!ap) return conn;
  const uint16_t port = ap->Port();
  packet_conn_map_.Store(port, true);
  auto self = shared_from_this();
  return std::make_shared<CloseHookPacketConn>(
      std::move(conn), [self, port] { self->packet_conn_map_.Delete(port); });
}

Status Detector::CheckConn(const constant::Metadata& m) const {
  if (disabled_) return {};
  const netip::AddrPort src = m.SourceAddrPort();
  if (!src.IsValid()) return {};
  const netip::AddrPort in(m.InIP.Unmap(), m.InPort);
  // Only a captured connection (TUN, redirect, transparent proxy) has the
  // socket's own remote end as its destination. A client of a proxy port
  // asks for a destination that one of our sockets from the same local port
  // may well be connected to: the kernel shares ephemeral ports between
  // sockets with different remote ends.
  const bool captured = m.Type == constant::Type::kTUN || m.Type == constant::Type::kREDIR ||
                        m.Type == constant::Type::kTPROXY;
  const netip::AddrPort dst = m.AddrPort();
  if ((in.IsValid() && Holds({src, in})) || (captured && dst.IsValid() && Holds({src, dst}))) {
    return Fail(Errorf("{} to: {}", ErrReject(), m.RemoteAddress()));
  }
  return {};
}

Status Detector::CheckPacketConn(const constant::Metadata& m) const {
  if (disabled_) return {};
  // Mapped sources are compared as the IPv4 addresses the table holds.
  const netip::Addr src = m.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  auto local = iface::IsLocalIp(src);
  if (!local) return Fail(local.error());
  if ((*local || src.IsLoopback()) && packet_conn_map_.Load(m.SrcPort)) {
    return Fail(Errorf("{} to: {}", ErrReject(), m.RemoteAddress()));
  }
  return {};
}

namespace {

// Every detector alive, for the checks that no single outbound can make.
struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<Detector>> detectors;
};
Registry& Detectors() {
  static Registry& r = *new Registry();
  return r;
}

}  // namespace

std::shared_ptr<Detector> NewDetector() {
  auto d = std::make_shared<Detector>(SwitchedOff());
  if (SwitchedOff()) return d;
  auto& r = Detectors();
  std::lock_guard lock(r.mu);
  std::erase_if(r.detectors, [](const std::weak_ptr<Detector>& w) { return w.expired(); });
  r.detectors.push_back(d);
  return d;
}

Status CheckAccepted(const common::net::Address& remote, const common::net::Address& local,
                     std::string_view destination) {
  if (SwitchedOff()) return {};
  auto src = LocalAddrPort(remote);
  auto dst = LocalAddrPort(local);
  if (!src || !dst) return {};
  std::vector<std::shared_ptr<Detector>> live;
  {
    auto& r = Detectors();
    std::lock_guard lock(r.mu);
    for (const auto& w : r.detectors) {
      if (auto d = w.lock()) live.push_back(std::move(d));
    }
  }
  for (const auto& d : live) {
    if (d->Holds({*src, *dst})) return Fail(Errorf("{} to: {}", ErrReject(), destination));
  }
  return {};
}

}  // namespace tarvok::component::loopback
