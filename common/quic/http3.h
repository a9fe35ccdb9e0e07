// HTTP/3 over a driver connection: the lib/http3 session pumped on the
// connection's strand. Requests and responses are whole messages (headers
// and a body in memory), enough for the DNS and test clients that use it.
//
//   auto client = H3Client::Make(conn);   // after the handshake ("h3")
//   auto resp = co_await client->RoundTrip({headers, body});
//
//   co_await ServeH3(conn, handler);       // until the connection ends
#pragma once

#include <functional>

#include "common/quic/transport.h"
#include "lib/http3/session.h"

namespace tarvok::common::quic {

struct H3Message {
  lib::http3::Headers headers;
  std::vector<uint8_t> body;
};

class H3Pump;

class H3Client {
 public:
  static boost::asio::awaitable<Result<std::shared_ptr<H3Client>>> Make(std::shared_ptr<Connection> c);
  ~H3Client();
  boost::asio::awaitable<Result<H3Message>> RoundTrip(H3Message request,
                                                      net::Deadline deadline = net::kNoDeadline);

 private:
  explicit H3Client(std::shared_ptr<H3Pump> p) : pump_(std::move(p)) {}
  std::shared_ptr<H3Pump> pump_;
};

// Answers every request on c with handler until the connection ends.
using H3Handler = std::function<H3Message(const H3Message& request)>;
boost::asio::awaitable<Status> ServeH3(std::shared_ptr<Connection> c, H3Handler handler);
// The same with an answer that may wait (a reverse proxy asking its
// upstream): requests are answered concurrently, each handler coroutine
// running on the connection's strand.
using H3AsyncHandler = std::function<boost::asio::awaitable<H3Message>(H3Message request)>;
boost::asio::awaitable<Status> ServeH3Async(std::shared_ptr<Connection> c, H3AsyncHandler handler);

// For protocols that share the connection with HTTP/3 (their own frames on
// bidirectional streams): claim looks at the first bytes of each
// bidirectional stream the peer opens; none asks for more (up to 8
// bytes), true takes the stream away from HTTP/3 and hands it, with the
// bytes read so far, to on_claimed.
struct H3StreamClaim {
  std::function<std::optional<bool>(std::span<const uint8_t> first)> claim;
  std::function<void(std::shared_ptr<Stream> stream, std::vector<std::byte> first)> on_claimed;
};
boost::asio::awaitable<Status> ServeH3Async(std::shared_ptr<Connection> c, H3AsyncHandler handler,
                                            H3StreamClaim claim);

}  // namespace tarvok::common::quic
