// gun: one proxy stream as one HTTP/2 request shaped like a bidirectional
// streaming gRPC call. Each write is one gRPC message holding a one-field
// protocol-buffers record (field 1, bytes); reads return the payloads,
// never more than one message's per read. Many client streams of one
// outbound share the HTTP/2 connections of a TransportWrap.
//
//   auto t = NewHTTP2Client(dial, tls, "chrome", nullptr, nullptr);
//   auto c = StreamGunWithTransport(t, {.ServiceName = "svc", .Host = "example.com"});
//   co_await c->Write(bytes);                    // the request is already on its way
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/ca/config.h"
#include "component/tls/http.h"
#include "lib/runtime/context.h"
#include "transport/vmess/tls_hooks.h"

namespace tarvok::transport::gun {

using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

struct Config {
  std::string ServiceName{};  // empty: "GunService"
  std::string Host{};         // the request's authority
  std::string ClientFingerprint{};
};

// "/" + service name (as is, no escaping) + "/Tun".
std::string ServicePath(std::string_view service_name);

// The stream connections of both sides: Read, Write, WriteBuffer
// (FrontHeadroom 16 bytes), Close; a read deadline fails reads only.
inline constexpr size_t kFrontHeadroom = 16;

using DialFunc = std::function<boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>>(
    Context ctx, std::string network, std::string address)>;

class TransportWrap;

// The HTTP/2 transport of one outbound: connections come from dial (under
// a 5-second limit, with TLS unless tls is null) and carry many streams.
// With TLS other than REALITY the negotiated protocol must be "h2", else
// "http2: unexpected ALPN protocol %s, want %s".
std::shared_ptr<TransportWrap> NewHTTP2Client(DialFunc dial,
                                              std::shared_ptr<const component::ca::Config> tls,
                                              std::string client_fingerprint,
                                              std::shared_ptr<const vmess::ECHClient> ech,
                                              std::shared_ptr<const vmess::RealityClient> reality);

// A stream on the transport; the request starts in the background at once.
// Failures of the set-up (dial, TLS, a response status other than 200:
// "gun: unexpected status: %s") come from Read, and from Write once the
// request is gone. Close stops a set-up that is still waiting.
std::shared_ptr<common::net::Conn> StreamGunWithTransport(std::shared_ptr<TransportWrap> t,
                                                          Config cfg);

// A one-off transport over conn with one stream; closing the stream closes
// conn.
std::shared_ptr<common::net::Conn> StreamGunWithConn(
    std::shared_ptr<common::net::Conn> conn, std::shared_ptr<const component::ca::Config> tls,
    Config cfg, std::shared_ptr<const vmess::ECHClient> ech,
    std::shared_ptr<const vmess::RealityClient> reality);

// Closes the transport once: its streams fail and its connections are
// closed forcibly. Later calls do nothing.
Status CloseTransport(const std::shared_ptr<TransportWrap>& t);

// The server side: an HTTP handler (for component::tls::ServeHTTP2) that
// passes each tunnel request as a stream connection to handler, which owns
// it until it returns. Requests for other paths, methods or content types
// go to fallback (null: 404).
using ConnHandler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<common::net::Conn> conn)>;
component::tls::Handler NewServerHandler(std::string service_name, ConnHandler handler,
                                         component::tls::Handler fallback);

namespace detail {

// The 6 + V bytes in front of a payload of n bytes.
size_t HeaderSize(size_t n);
// Writes them into out (HeaderSize(n) bytes).
void PutHeader(std::span<uint8_t> out, size_t n);

// Reads a message header a byte at a time: the 6 bytes before the length
// are not looked at, the length is a varint of at most 10 bytes ("invalid
// length" otherwise).
class HeaderDecoder {
 public:
  // Nothing until the header is complete; then its payload length, and the
  // decoder is ready for the next header.
  Result<std::optional<uint64_t>> Feed(uint8_t b);
  bool Started() const { return skipped_ > 0; }
  bool InLength() const { return skipped_ == 6; }

 private:
  size_t skipped_ = 0;
  size_t varint_bytes_ = 0;
  uint64_t value_ = 0;
};

}  // namespace detail

}  // namespace tarvok::transport::gun
