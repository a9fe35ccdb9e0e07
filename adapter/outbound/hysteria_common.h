// What the "hysteria" and "hysteria2" outbounds share: the packet dialer
// their QUIC sockets are opened with (the proxy's dial options and
// "dialer-proxy", the server resolved with its IP preference, ECH looked up
// into a per-dial copy of the TLS settings), the TLS settings themselves,
// and the packet connection a UDP session becomes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "transport/hysteria/utils/utils.h"

namespace tarvok::adapter::outbound::hysteria_common {

struct TLSOptions {
  std::string server_name;
  bool skip_cert_verify = false;
  std::string fingerprint, certificate, private_key;
  std::vector<std::string> alpn;  // used as given
};
// TLS 1.3 only; the GetTLSConfig errors are returned.
Result<std::shared_ptr<lib::tls::Config>> BuildTLS(const TLSOptions& o);

// The same from a proxy entry with the keys "sni" (default: the server),
// "skip-cert-verify", "fingerprint", "certificate", "private-key" and
// "alpn" (default: alpn).
template <typename Option>
Result<std::shared_ptr<lib::tls::Config>> BuildTLSOf(const Option& option, std::string alpn) {
  TLSOptions t;
  t.server_name = option.SNI.empty() ? option.Server : option.SNI;
  t.skip_cert_verify = option.SkipCertVerify;
  t.fingerprint = option.Fingerprint;
  t.certificate = option.Certificate;
  t.private_key = option.PrivateKey;
  t.alpn = option.ALPN.empty() ? std::vector<std::string>{std::move(alpn)} : option.ALPN;
  return BuildTLS(t);
}

class Dialer final : public transport::hysteria::utils::PacketDialer {
 public:
  Dialer(std::vector<component::dialer::Option> options, std::string dialer_proxy, constant::DNSPrefer prefer,
         std::optional<ECHConfig> ech);
  boost::asio::awaitable<Result<std::shared_ptr<common::net::PacketConn>>> ListenPacket(
      common::net::Address remote) override;
  boost::asio::awaitable<Result<common::net::Address>> RemoteAddr(std::string host_port) override;
  boost::asio::awaitable<Result<std::shared_ptr<const lib::quic::Config>>> PrepareConfig(
      std::shared_ptr<const lib::quic::Config> base) override;

 private:
  std::vector<component::dialer::Option> options_;
  std::string dialer_proxy_;
  constant::DNSPrefer prefer_;
  std::shared_ptr<const ECHConfig> ech_;
};

// A UDP session as a packet connection: Read/WriteTo carry host:port
// texts through the given functions.
using ReadFn = std::function<boost::asio::awaitable<Result<std::pair<std::vector<uint8_t>, std::string>>>()>;
using WriteFn = std::function<boost::asio::awaitable<Status>(std::span<const uint8_t>, std::string)>;
std::shared_ptr<common::net::PacketConn> NewSessionPacketConn(ReadFn read, WriteFn write, std::function<Status()> close,
                                                              std::function<Status(common::net::Deadline)> deadline,
                                                              common::net::Address local,
                                                              boost::asio::any_io_executor ex);

// The same for a session type with ReadFrom, WriteTo, Close and
// SetReadDeadline of that shape.
template <typename Session>
std::shared_ptr<common::net::PacketConn> NewSessionPacketConn(std::shared_ptr<Session> s,
                                                              boost::asio::any_io_executor ex) {
  return NewSessionPacketConn(
      [s]() { return s->ReadFrom(); },
      [s](std::span<const uint8_t> data, std::string addr) { return s->WriteTo(data, std::move(addr)); },
      [s]() { return s->Close(); }, [s](common::net::Deadline t) { return s->SetReadDeadline(t); }, s->LocalAddr(),
      std::move(ex));
}

// The destination host of m: its name, else its IP, else "<nil>".
std::string DestinationHost(const constant::Metadata& m);

// A negative value of a key that takes none.
Status NotNegative(std::string_view key, int64_t v);

}  // namespace tarvok::adapter::outbound::hysteria_common
