/*
 * Supplies the parts both Hysteria outbounds need around their QUIC clients. BuildTLS produces the
 * base TLS settings when a proxy is created. Dialer then serves the client: RemoteAddr resolves
 * the server, ListenPacket opens the socket and PrepareConfig adds ECH data to the settings. Once
 * a UDP session exists, SessionPacketConn presents it as an ordinary packet connection,
 * translating between address objects and host:port texts. Settings passed to PrepareConfig are
 * shared between dials, so they are treated as read-only.
 */
#include "adapter/outbound/hysteria_common.h"

#include "adapter/outbound/client.h"
#include "common/net/hostport.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/tls/fingerprint.h"

namespace tarvok::adapter::outbound::hysteria_common {

namespace asio = boost::asio;

// Two stages, each of which can fail: the certificate options are applied to a plain configuration
// first, then UConfig converts the result into the type the QUIC settings hold.
Result<std::shared_ptr<lib::tls::Config>> BuildTLS(const TLSOptions& o) {
  auto base = std::make_shared<component::ca::Config>();
  base->server_name = o.server_name;
  base->insecure_skip_verify = o.skip_cert_verify;
  base->next_protos = o.alpn;
  component::ca::Option opt;
  opt.TLSConfig = base;
  opt.Fingerprint = o.fingerprint;
  opt.Certificate = o.certificate;
  opt.PrivateKey = o.private_key;
  auto done = component::ca::GetTLSConfig(std::move(opt));
  if (!done) return Fail(done.error());
  auto tls = component::tls::UConfig(**done);
  if (!tls) return Fail(tls.error());
  (*tls)->min_version = 0x0304;
  return *tls;
}

Dialer::Dialer(std::vector<component::dialer::Option> options, std::string dialer_proxy, constant::DNSPrefer prefer,
               std::optional<ECHConfig> ech)
    : options_(std::move(options)), dialer_proxy_(std::move(dialer_proxy)), prefer_(prefer) {
  // Without ECH the pointer stays null, and PrepareConfig uses that as its test.
  if (ech) ech_ = std::make_shared<const ECHConfig>(std::move(*ech));
}

// Builds a fresh dialer from the stored options on each call, so calls share no socket or dialer
// state through this object.
asio::awaitable<Result<std::shared_ptr<common::net::PacketConn>>> Dialer::ListenPacket(common::net::Address remote) {
  std::shared_ptr<constant::Dialer> d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(options_));
  // Takes the direct dialer and the "dialer-proxy" name and returns the dialer to use; an error
  // from this choice ends the call before a socket is opened.
  auto server = detail::ServerDialer(std::move(d), dialer_proxy_);
  if (!server) co_return Fail(server.error());
  auto listen = (*server)->ListenPacket(Context{}, "udp", "", remote.AddrPort());
  auto pc = co_await std::move(listen);
  if (!pc) co_return Fail(pc.error());
  co_return std::shared_ptr<common::net::PacketConn>(*pc);
}

// Returns the lookup's result as it is, errors included, applying the IP preference given at
// construction.
asio::awaitable<Result<common::net::Address>> Dialer::RemoteAddr(std::string host_port) {
  auto resolve = ResolveUDPAddr(Context{}, "udp", std::move(host_port), prefer_);
  auto addr = co_await std::move(resolve);
  co_return addr;
}

// With no ECH the same pointer comes back, so callers must not assume they own the result.
// Otherwise base->tls must be non-null, because it is copied.
asio::awaitable<Result<std::shared_ptr<const lib::quic::Config>>> Dialer::PrepareConfig(
    std::shared_ptr<const lib::quic::Config> base) {
  if (!ech_) co_return base;
  // Concurrent dials share base: the lookup writes into copies only.
  auto cfg = std::make_shared<lib::quic::Config>(*base);
  // Copying the QUIC settings alone is not enough: cfg would still point at the same TLS object as
  // base, and the lookup would change it for other dials.
  auto tls = std::make_shared<lib::tls::Config>(*base->tls);
  // Writes through a raw pointer while suspended; the local tls keeps the object alive until the
  // await ends.
  auto handle = ech_->ClientHandle(Context{}, tls.get());
  auto st = co_await std::move(handle);
  if (!st) co_return Fail(st.error());
  // Attached only after the lookup succeeded, so a failed one never yields half-prepared settings.
  cfg->tls = tls;
  co_return std::shared_ptr<const lib::quic::Config>(cfg);
}

namespace {

// Holds functions rather than a session, so one class fits both protocols. In the template
// overload those functions capture the session's shared_ptr, which keeps it alive as long as this
// object.
class SessionPacketConn final : public common::net::PacketConn {
 public:
  SessionPacketConn(ReadFn read, WriteFn write, std::function<Status()> close,
                    std::function<Status(common::net::Deadline)> deadline, common::net::Address local,
                    asio::any_io_executor ex)
      : read_(std::move(read)),
        write_(std::move(write)),
        close_(std::move(close)),
        deadline_(std::move(deadline)),
        local_(std::move(local)),
        ex_(std::move(ex)) {}
  asio::awaitable<Result<common::net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto read = read_();
    auto got = co_await std::move(read);
    if (!got) co_return Fail(got.error());
    // Datagram semantics: what does not fit is dropped, not kept for the next read. A 1500-byte
    // packet read into 1200 bytes returns 1200 and loses 300.
    const size_t n = std::min(buf.size(), got->first.size());
    std::memcpy(buf.data(), got->first.data(), n);
    co_return common::net::PacketInfo{n, AddressOf(got->second)};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, common::net::Address to) override {
    auto write = write_({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()}, to.String());
    auto st = co_await std::move(write);
    if (!st) co_return Fail(st.error());
    // The write function reports only success or failure, so success counts as the whole buffer.
    co_return buf.size();
  }
  Status Close() override { return close_(); }
  common::net::Address LocalAddr() const override { return local_; }
  Status SetReadDeadline(common::net::Deadline t) override { return deadline_(t); }
  // Accepted but without effect: writes are not bounded by a deadline, and callers see success.
  Status SetWriteDeadline(common::net::Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  // A source host name gives a domain address (no IP).
  static common::net::Address AddressOf(const std::string& text) {
    auto hp = common::net::SplitHostPort(text);
    // A source that cannot be split, or whose port does not parse, becomes an empty address; the
    // read still succeeds and delivers its data.
    if (!hp) return {};
    auto port = common::net::ParsePort(hp->port);
    if (!port) return {};
    auto ip = common::net::Address::IP("udp", hp->host, *port);
    if (ip.Valid()) return ip;
    return common::net::Address::Domain("udp", hp->host, *port);
  }
  ReadFn read_;
  WriteFn write_;
  std::function<Status()> close_;
  std::function<Status(common::net::Deadline)> deadline_;
  common::net::Address local_;
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<common::net::PacketConn> NewSessionPacketConn(ReadFn read, WriteFn write, std::function<Status()> close,
                                                              std::function<Status(common::net::Deadline)> deadline,
                                                              common::net::Address local, asio::any_io_executor ex) {
  return std::make_shared<SessionPacketConn>(std::move(read), std::move(write), std::move(close), std::move(deadline),
                                             std::move(local), std::move(ex));
}

std::string DestinationHost(const constant::Metadata& m) {
  if (!m.Host.empty()) return m.Host;
  return m.DstIP.IsValid() ? m.DstIP.Unmap().String() : "<nil>";
}

// Zero is accepted, since callers use it for "not set". For "cwnd" and -1 the error reads "invalid
// cwnd: -1 is negative".
Status NotNegative(std::string_view key, int64_t v) {
  if (v < 0) return Fail(Errorf("invalid {}: {} is negative", key, v));
  return {};
}

}  // namespace tarvok::adapter::outbound::hysteria_common
