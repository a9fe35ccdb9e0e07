// The server side of the WebSocket carrier: the 101 answer from inside an
// HTTP/1.1 handler, taking the connection over, and the early data a
// client carried in Sec-WebSocket-Protocol.
#include <fmt/format.h>

#include "common/net/wrappers.h"
#include "common/websocket/frame.h"
#include "common/websocket/handshake.h"
#include "transport/vmess/websocket.h"

namespace tarvok::transport::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace ws = common::websocket;
using lib::runtime::Errorf;
using lib::runtime::Fail;

// The fallback word keeps the reason phrase filled for codes not listed here.
const char* StatusText(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Collects status and headers, sends them in Flush and gives the connection away in Hijack. Flush
// must come before Hijack: afterwards conn_ is null, and both calls fail.
class HTTP1ResponseWriter final : public HTTPResponseWriter {
 public:
  explicit HTTP1ResponseWriter(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {}

  Fields& ResponseHeader() override { return header_; }
  void WriteHeader(int status) override {
    // The first status set wins; 0 means none was set yet, and Flush then sends 200.
    if (status_ == 0) status_ = status;
  }
  asio::awaitable<Status> Flush() override {
    if (!conn_) co_return Fail(lib::runtime::ErrClosed());
    if (sent_) co_return Status{};
    // Set before the write, so the head is not sent a second time even when the write fails.
    sent_ = true;
    int status = status_ == 0 ? 200 : status_;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
    for (const auto& [name, value] : header_.All()) AppendField(head, name, value);
    head += "\r\n";
    auto write = conn_->Write(std::as_bytes(std::span(head)));
    auto written = co_await std::move(write);
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
  Result<std::shared_ptr<net::Conn>> Hijack() override {
    if (!conn_) return Fail("http: connection has been hijacked");
    // Moving the pointer out leaves conn_ null, which is how later calls see that the connection
    // is gone.
    return std::move(conn_);
  }

 private:
  std::shared_ptr<net::Conn> conn_;
  Fields header_;
  int status_ = 0;
  bool sent_ = false;
};

}  // namespace

// A sentinel that callers recognise with Is. It is allocated once and not deleted, so the
// reference stays valid during static destruction.
const Error& ErrNoHijack() {
  static const Error& kErr = *new Error(Error::Sentinel("invalid connection, maybe HTTP/2"));
  return kErr;
}

std::shared_ptr<HTTPResponseWriter> NewHTTP1ResponseWriter(std::shared_ptr<net::Conn> conn) {
  return std::make_shared<HTTP1ResponseWriter>(std::move(conn));
}

// The match on "websocket" is exact, letter case included. A request with "WebSocket" and no key
// is therefore treated as the framed kind.
bool IsV2rayHttpUpdate(const RequestHead& r) {
  return r.header.Get("Upgrade") == "websocket" && !r.header.Has("Sec-WebSocket-Key");
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> StreamUpgradedWebsocketConn(
    std::shared_ptr<HTTPResponseWriter> w, const RequestHead& r, UpgradeOptions options) {
  // Decides two things that must agree: whether an accept header is sent and whether the stream is
  // framed.
  bool raw = IsV2rayHttpUpdate(r);
  auto& h = w->ResponseHeader();
  h.Add("Connection", "upgrade");
  h.Add("Upgrade", "websocket");
  if (!raw) h.Add("Sec-Websocket-Accept", ws::SecAccept(r.header.Get("Sec-WebSocket-Key")));
  w->WriteHeader(101);
  auto flush = w->Flush();
  auto flushed = co_await std::move(flush);
  if (!flushed) co_return Fail(Errorf("flush response: {}", flushed.error()));
  auto taken = w->Hijack();
  if (!taken) {
    // Passed on as it is, without the prefix other hijack errors get.
    if (Is(taken.error(), ErrNoHijack())) co_return Fail(taken.error());
    co_return Fail(Errorf("hijack failed: {}", taken.error()));
  }
  std::shared_ptr<net::Conn> conn = std::move(*taken);
  // The false marks the server end, whose frames go out unmasked. In raw mode the connection stays
  // as it was taken.
  if (!raw) conn = net::NewDeadlineConn(detail::NewWebsocketConn(std::move(conn), false));
  // Early data only where the carrier was set up for it and the value could
  // be what a client put there; anything else is a subprotocol name.
  if (options.MaxEarlyData > 0) {
    auto protocol = r.header.Get("Sec-WebSocket-Protocol");
    if (!protocol.empty()) {
      auto early = ws::DecodeEarlyData(protocol);
      // The limit is known to be positive here, so the cast cannot turn a negative value into a
      // huge one. "early!" decodes to 6 bytes: accepted under a limit of 2048, left alone under 4.
      if (early && early->size() <= size_t(options.MaxEarlyData)) {
        auto bytes = std::as_bytes(std::span(*early));
        // The cache sits outside the framing, so the early bytes are read first and do not pass
        // through the frame decoder.
        conn = net::NewCachedConn(std::move(conn), std::vector<std::byte>(bytes.begin(), bytes.end()));
      }
    }
  }
  co_return conn;
}

}  // namespace tarvok::transport::vmess
