// The HTTP side of a DNS-over-HTTPS upstream, behind one seam: the client
// hands a GET to a transport and gets the status and the body back. The
// transport of this file speaks HTTP/1.1 (cleartext or TLS) and HTTP/2 (TLS
// with ALPN "h2"), keeping a small pool of connections per upstream; others
// (HTTP/3) implement the same interface. Internal to dns/.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dns/dialer.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::component::tls {
class TLSContext;
}

namespace tarvok::dns {

// The largest response body a transport reads; a longer one fails the
// exchange instead of filling memory (a DNS message never needs more).
inline constexpr size_t kMaxDoHBodySize = 65535;

struct DoHRequest {
  std::string method;     // "GET"
  std::string scheme;     // "https" or "http"
  std::string authority;  // Host / :authority
  std::string target;     // path and query
  std::vector<std::pair<std::string, std::string>> headers;
};

struct DoHResponse {
  int status = 0;
  // The body, or why it could not be read whole (at most kMaxDoHBodySize).
  lib::runtime::Result<std::vector<uint8_t>> body;
};

class DoHTransport {
 public:
  virtual ~DoHTransport() = default;
  // Sends req and reads the reply. The round trip ends with ctx: its
  // deadline bounds every read and write. Fails when the request cannot be
  // sent or no response head arrives.
  virtual boost::asio::awaitable<lib::runtime::Result<DoHResponse>> RoundTrip(lib::runtime::Context ctx,
                                                                             DoHRequest req) = 0;
  // Closes the connections that carry no request now.
  virtual void CloseIdleConnections() = 0;
  // Takes no more requests: later round trips fail with ErrClosed(); the
  // ones under way finish, and their connections close after them.
  virtual lib::runtime::Status Close() = 0;
  // True when requests may travel as early data (the client then asks for
  // a 0-RTT GET).
  virtual bool EarlyData() const { return false; }
};

struct HttpTransportOptions {
  std::shared_ptr<DNSDialer> dialer;
  std::string address;  // host:port to dial
  // TLS settings; null: cleartext HTTP/1.1. Their ALPN list decides
  // between HTTP/1.1 and HTTP/2.
  std::shared_ptr<const component::tls::TLSContext> tls;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(300);
  size_t max_conns_per_host = 2;
  size_t max_idle_conns = 2;
  // An HTTP/2 connection silent this long is pinged.
  std::chrono::nanoseconds ping_after = std::chrono::seconds(30);
};

std::shared_ptr<DoHTransport> NewHttpTransport(HttpTransportOptions opt);

}  // namespace tarvok::dns
