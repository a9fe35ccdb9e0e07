// What the QUIC upstreams (DNS-over-QUIC and DNS-over-HTTPS on HTTP/3)
// share: their QUIC settings, the dial on a single-use endpoint that owns a
// socket from the upstream's DNS dialer, and the rule for which connection
// failures are worth a new connection and another try. Internal to dns/.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/quic/transport.h"
#include "dns/dialer.h"
#include "lib/quic/connection.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::dns {

// True when err is, or wraps, a failure after which a new connection is
// likely to work: a clean application close (code 0), an idle time-out, a
// stateless reset or a transport close without an error.
bool IsQUICRetryError(const lib::runtime::Error& err);

// The QUIC settings of one upstream: a 20 s keep-alive, and the TLS
// session cache that resumption (and 0-RTT, where allowed) draws on. Copies
// handed out are never changed; Renew starts over with an empty cache.
class QUICSettings {
 public:
  QUICSettings();
  std::shared_ptr<const lib::quic::Config> Current() const;
  // The TLS settings a connection uses with these settings: tls with this
  // upstream's session cache.
  std::shared_ptr<lib::tls::Config> WithSessionCache(const lib::tls::Config& tls) const;
  void Renew();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const lib::quic::Config> cfg_;
  std::shared_ptr<lib::tls::ClientSessionCache> sessions_;
};

// Opens a UDP socket with dialer's ListenPacket for address (an IP literal
// and a port) and dials it on a transport that owns the socket: closing the
// connection closes the socket. cfg carries the TLS settings (server name,
// ALPN). Bounded by ctx; its cancellation is the error then. When the
// server refused the 0-RTT data the resumed session offered, settings (if
// given) are renewed: the tickets it keeps are of no use with that server.
boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<common::quic::Connection>>> DialQUIC(
    lib::runtime::Context ctx, DNSDialer& dialer, const std::string& address,
    std::shared_ptr<const lib::quic::Config> cfg, QUICSettings* settings = nullptr);

// Resolves host:port through dialer by opening a connected UDP socket
// (nothing is sent on it) and returns its remote address as text.
boost::asio::awaitable<lib::runtime::Result<std::string>> ResolveUDP(lib::runtime::Context ctx,
                                                                     DNSDialer& dialer,
                                                                     const std::string& address);

}  // namespace tarvok::dns
