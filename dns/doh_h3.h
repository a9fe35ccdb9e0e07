// DNS-over-HTTPS on HTTP/3: the transport over our QUIC driver and the
// probe that decides, when HTTP/1.1 or HTTP/2 is allowed as well, whether a
// QUIC handshake beats a TLS handshake to the server. Internal to dns/.
#pragma once

#include <memory>
#include <string>

#include "component/ca/config.h"
#include "dns/doh_transport.h"
#include "dns/quic_dial.h"

namespace tarvok::dns {

struct H3TransportOptions {
  std::shared_ptr<DNSDialer> dialer;
  // Where every connection goes (the probe's address: an IP and a port),
  // whatever the request names.
  std::string address;
  // TLS: server name, ALPN "h3", verification.
  std::shared_ptr<const lib::tls::Config> tls;
  // The upstream's QUIC settings, read at each dial.
  std::shared_ptr<QUICSettings> quic;
};

// Requests go on one cached connection, dialled on first use and again
// after it failed; EarlyData() is true, as QUIC dials here allow 0-RTT.
std::shared_ptr<DoHTransport> NewHTTP3Transport(H3TransportOptions opt);

struct ProbeOptions {
  std::shared_ptr<DNSDialer> dialer;
  std::string host_port;  // the URL's host and port
  std::string addr;       // the upstream's URL text, for errors
  // The TLS settings of the upstream (ALPN list included); the probe drops
  // their session cache and custom verification.
  std::shared_ptr<const component::ca::Config> tls;
  std::shared_ptr<QUICSettings> quic;
  bool race = true;  // false: HTTP/3 alone is allowed, nothing to race
};

// The address HTTP/3 should dial, or why HTTP/2 should be used: the QUIC
// failure when it came first, "TLS was faster than QUIC, prefer it" when a
// TLS handshake completed first. A TLS failure that comes first leaves the
// choice to HTTP/3.
boost::asio::awaitable<lib::runtime::Result<std::string>> ProbeHTTP3(lib::runtime::Context ctx, ProbeOptions opt);

// The QUIC form of TLS settings: converted, with the server name set to
// the host part of host_port.
lib::runtime::Result<std::shared_ptr<lib::tls::Config>> QUICTLS(const component::ca::Config& tls,
                                                                  const std::string& host_port);

}  // namespace tarvok::dns
