/*
 * Gives outbounds their shared defaults and wraps the connections they open. Settings go through
 * StreamBaseOption or PacketBaseOption into Base, which refuses the dial and listen operations
 * until a subclass overrides them, and DialOptions turns the same settings into dialer options.
 * Opened connections leave through NewConn or NewPacketConn, which add deadline emulation where no
 * system socket lies beneath and start the chain with the adapter's name. The wrappers copy the
 * texts they need, so they keep no reference to the adapter.
 */
#include "adapter/outbound/base.h"

#include "adapter/outbound/option.h"

#include <boost/json/object.hpp>

#include "common/net/rawconn.h"
#include "common/net/wrappers.h"
#include "common/utils/uuid.h"
#include "component/resolver/resolver.h"
#include "lib/runtime/runtime.h"

namespace tarvok::adapter::outbound {

namespace net = common::net;

// XUDP is not among the arguments and stays false; an adapter that wants it sets it on the result.
BaseOption StreamBaseOption(const BasicOption& basic, std::string name, std::string addr,
                            constant::AdapterType type, bool udp) {
  BaseOption base;
  base.Name = std::move(name);
  base.Addr = std::move(addr);
  base.Type = type;
  base.UDP = udp;
  base.TFO = basic.TFO;
  base.MPTCP = basic.MPTCP;
  base.Interface = basic.Interface;
  base.RoutingMark = basic.RoutingMark;
  base.Prefer = constant::NewDNSPrefer(basic.IPVersion);
  return base;
}

BaseOption PacketBaseOption(const BasicOption& basic, std::string name, std::string addr,
                            constant::AdapterType type, bool udp, bool fast_open) {
  BaseOption base = StreamBaseOption(basic, std::move(name), std::move(addr), type, udp);
  // Overwrites what StreamBaseOption copied: an entry with TFO and MPTCP both true ends with both
  // false unless the caller passes fast_open.
  base.TFO = fast_open;
  base.MPTCP = false;
  return base;
}
namespace asio = boost::asio;

const Error& ErrNoSupport() {
  // Allocated once and never destroyed, so the reference stays valid even while other static
  // objects are torn down at exit.
  static const Error& e = *new Error(Error::Sentinel("no support"));
  return e;
}

Base::Base(BaseOption opt)
    : name_(std::move(opt.Name)),
      addr_(std::move(opt.Addr)),
      iface_(std::move(opt.Interface)),
      tp_(opt.Type),
      udp_(opt.UDP),
      xudp_(opt.XUDP),
      tfo_(opt.TFO),
      mp_tcp_(opt.MPTCP),
      rmark_(opt.RoutingMark),
      prefer_(opt.Prefer) {}

// This and the four operations after it ignore their arguments and report the refusal through the
// awaited result, not by throwing.
boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Base::DialContext(
    Context, std::shared_ptr<constant::Metadata>) {
  co_return Fail(ErrNoSupport());
}
boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Base::DialContextWithDialer(
    Context, std::shared_ptr<constant::Dialer>, std::shared_ptr<constant::Metadata>) {
  co_return Fail(ErrNoSupport());
}
boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Base::ListenPacketContext(
    Context, std::shared_ptr<constant::Metadata>) {
  co_return Fail(ErrNoSupport());
}
boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>>
Base::ListenPacketWithDialer(Context, std::shared_ptr<constant::Dialer>,
                             std::shared_ptr<constant::Metadata>) {
  co_return Fail(ErrNoSupport());
}
// The passed connection is not closed here; only this call's reference to it is dropped.
boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> Base::StreamConnContext(
    Context, std::shared_ptr<net::Conn>, std::shared_ptr<constant::Metadata>) {
  co_return Fail(ErrNoSupport());
}

// Calls Id(), so the first serialisation may be what creates the UUID.
Result<boost::json::object> Base::ToJSON() const {
  boost::json::object o;
  o["id"] = Id();
  o["type"] = std::string(constant::String(tp_));
  return o;
}

// DialerProxy keeps its default because Base does not store that setting; an adapter that has one
// adds it in its override, as AnyTLS does.
constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo info;
  info.XUDP = xudp_;
  info.TFO = tfo_;
  info.MPTCP = mp_tcp_;
  info.Interface = iface_;
  info.RoutingMark = rmark_;
  return info;
}

std::string Base::Id() const {
  // call_once lets several threads ask at the same time: one writes id_, the others wait, and
  // afterwards it is only read. An adapter whose Id is never asked for makes no UUID.
  std::call_once(id_once_, [this] { id_ = common::utils::NewUUIDV6().String(); });
  return id_;
}

std::vector<component::dialer::Option> Base::DialOptions() const {
  namespace dialer = component::dialer;
  std::vector<dialer::Option> opts;
  // An empty interface name and a routing mark of 0 both mean "not set" and add no option.
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(rmark_));
  // Adds at most one family option. The flag of WithOnlySingleStack picks the family: true for
  // IPv4, false for IPv6. With mark 5, kIPv6Only and TFO set, the result is three options: the
  // mark, single stack false, then TFO.
  switch (prefer_) {
    case constant::DNSPrefer::kIPv4Only:
      opts.push_back(dialer::WithOnlySingleStack(true));
      break;
    case constant::DNSPrefer::kIPv6Only:
      opts.push_back(dialer::WithOnlySingleStack(false));
      break;
    case constant::DNSPrefer::kIPv4Prefer:
      opts.push_back(dialer::WithPreferIPv4());
      break;
    case constant::DNSPrefer::kIPv6Prefer:
      opts.push_back(dialer::WithPreferIPv6());
      break;
    // Dual stack adds nothing and leaves the dialer's own default in force.
    case constant::DNSPrefer::kDualStack:
      break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  if (mp_tcp_) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

boost::asio::awaitable<Status> Base::ResolveUDP(Context ctx,
                                                std::shared_ptr<constant::Metadata> m) {
  // A known address wins: Host is not looked up again, even when both are set.
  if (m->DstIP.IsValid()) co_return Status{};
  auto resolving = component::resolver::ResolveIP(std::move(ctx), m->Host);
  auto ip = co_await std::move(resolving);
  if (!ip) co_return Fail(Errorf("can't resolve ip: {}", ip.error()));
  // m is shared with the caller, which reads the address from it afterwards.
  m->DstIP = *ip;
  co_return Status{};
}

// ---- connection wrappers --------------------------------------------------

namespace {

// Cuts at the last colon, so the colons inside an IPv6 host do no harm: "[::1]:443" gives "[::1]",
// then "::1" without its brackets. Text with no colon gives an empty string.
std::string HostOf(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = hostport.substr(0, colon);
  // The size is tested first because front() and back() need a non-empty string, and ":443" leaves
  // an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// The stream wrapper: data calls return the inner connection's awaitable directly, and only the
// chain, the destination text and AddRef are its own work.
class OutboundConn final : public constant::Conn, public RefAdder {
 public:
  OutboundConn(std::shared_ptr<net::Conn> inner, std::string adapter_addr)
      : inner_(std::move(inner)), adapter_addr_(std::move(adapter_addr)) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> b) override {
    return inner_->Read(b);
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    return inner_->Write(b);
  }
  boost::asio::awaitable<Status> ReadBuffer(common::buf::Buffer* b) override {
    return inner_->ReadBuffer(b);
  }
  boost::asio::awaitable<Status> WriteBuffer(common::buf::Buffer b) override {
    return inner_->WriteBuffer(std::move(b));
  }
  Status Close() override { return inner_->Close(); }
  net::Address LocalAddr() const override { return inner_->LocalAddr(); }
  net::Address RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return inner_->Executor(); }
  // A borrowed pointer; ownership stays with inner_. The two Replaceable answers are true because
  // reads and writes pass through here unchanged.
  net::Endpoint* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.Append(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  // Prefers the real peer, as host name and then as IP. If the peer address is missing or can't be
  // converted, the host of the adapter's configured address is used, so "server:443" gives
  // "server".
  std::string RemoteDestination() const override {
    auto ra = inner_->RemoteAddr();
    if (ra.Valid()) {
      constant::Metadata m;
      if (m.SetRemoteAddr(ra)) {
        if (!m.Host.empty()) return m.Host;
        if (m.DstIP.IsValid()) return m.DstIP.String();
      }
    }
    return HostOf(adapter_addr_);
  }
  void AddRef(std::shared_ptr<const void> ref) override {
    // Each call wraps the current connection once more, so earlier references are kept. inner_ is
    // replaced without a lock, so this must not run alongside other calls on the object.
    inner_ = net::NewRefConn(inner_, std::move(ref));
  }

 private:
  std::shared_ptr<net::Conn> inner_;
  std::string adapter_addr_;
  constant::Chain chain_;
};

class OutboundPacketConn final : public constant::PacketConn, public RefAdder {
 public:
  OutboundPacketConn(std::shared_ptr<net::packet::EnhancePacketConn> inner,
                     std::string adapter_name, std::string adapter_addr, ResolveUDPFn resolve)
      : inner_(std::move(inner)),
        adapter_name_(std::move(adapter_name)),
        conn_id_(common::utils::NewUUIDV4().String()),
        adapter_addr_(std::move(adapter_addr)),
        resolve_(std::move(resolve)) {}

  boost::asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> b) override {
    return inner_->ReadFrom(b);
  }
  boost::asio::awaitable<Result<net::packet::LentPacket>> WaitReadFrom() override {
    return inner_->WaitReadFrom();
  }
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b,
                                                  net::Address to) override {
    return inner_->WriteTo(b, std::move(to));
  }
  boost::asio::awaitable<Status> ResolveUDP(Context ctx,
                                            std::shared_ptr<constant::Metadata> m) override {
    // resolve_ must hold a function: calling an empty std::function throws.
    return resolve_(std::move(ctx), std::move(m));
  }
  Status Close() override { return inner_->Close(); }
  net::Address LocalAddr() const override {
    return net::NewCustomAddr(adapter_name_, conn_id_, inner_->LocalAddr());
  }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return inner_->Executor(); }
  net::Endpoint* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.Append(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  // Unlike the stream wrapper, this never asks the socket for a peer, since one packet socket can
  // send to many addresses.
  std::string RemoteDestination() const override { return HostOf(adapter_addr_); }
  void AddRef(std::shared_ptr<const void> ref) override {
    inner_ = net::NewRefPacketConn(inner_, std::move(ref));
  }

 private:
  std::shared_ptr<net::packet::EnhancePacketConn> inner_;
  std::string adapter_name_;
  std::string conn_id_;
  std::string adapter_addr_;
  ResolveUDPFn resolve_;
  constant::Chain chain_;
};

// Tests for raw socket access as a capability, not for a concrete type; NewConn and NewPacketConn
// use the answer to choose deadline emulation.
bool IsSystemSocket(const net::Endpoint* e) {
  return net::CapabilityCast<const net::RawConnAccessor>(e) != nullptr;
}

}  // namespace

std::shared_ptr<constant::Conn> NewConn(std::shared_ptr<net::Conn> c,
                                        const constant::ProxyAdapter& adapter) {
  // The deadline layer goes inside OutboundConn, whose SetDeadline calls simply forward to it.
  if (!IsSystemSocket(c.get())) c = net::NewDeadlineConn(std::move(c));
  auto out = std::make_shared<OutboundConn>(std::move(c), adapter.Addr());
  out->AppendToChains(adapter);
  return out;
}

std::shared_ptr<constant::PacketConn> NewPacketConn(std::shared_ptr<net::PacketConn> pc,
                                                    const constant::ProxyAdapter& adapter,
                                                    ResolveUDPFn resolve) {
  // Has to be asked before pc is moved into the enhanced wrapper on the next line.
  bool system = IsSystemSocket(pc.get());
  auto enhanced = net::NewEnhancePacketConn(std::move(pc));
  if (!system) enhanced = net::NewDeadlineEnhancePacketConn(std::move(enhanced));
  auto out = std::make_shared<OutboundPacketConn>(std::move(enhanced), adapter.Name(),
                                                  adapter.Addr(), std::move(resolve));
  out->AppendToChains(adapter);
  return out;
}

// The adapter must outlive this coroutine, because its address and preference are read after the
// first suspension. The socket is opened last, so a failed lookup leaves nothing to close.
asio::awaitable<Result<Base::ServerPacket>> Base::ListenServerPacket(
    Context ctx, std::shared_ptr<constant::Dialer> dialer, std::shared_ptr<constant::Metadata> m) {
  // ResolveUDP is virtual, so an adapter's own way of resolving applies here too.
  auto resolve = ResolveUDP(ctx, m);
  if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
  auto lookup = ResolveUDPAddr(ctx, "udp", Addr(), Prefer());
  auto server = co_await std::move(lookup);
  if (!server) co_return Fail(server.error());
  // The local address is left empty; the resolved server address tells the dialer where the
  // packets will go.
  auto listen = dialer->ListenPacket(ctx, "udp", "", server->AddrPort());
  auto pc = co_await std::move(listen);
  if (!pc) co_return Fail(pc.error());
  // The server address is returned with the socket because packet writes need a target each time.
  co_return ServerPacket{std::move(*pc), std::move(*server)};
}

}  // namespace tarvok::adapter::outbound
