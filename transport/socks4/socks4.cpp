#include "transport/socks4/socks4.h"

#include <fmt/format.h>

namespace tarvok::transport::socks4 {

namespace {

namespace asio = boost::asio;
using common::net::Conn;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

asio::awaitable<Status> ReadFull(std::shared_ptr<Conn> conn, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn->Read(std::as_writable_bytes(buf.subspan(got)));
    if (!n) {
      if (got > 0 && Is(n.error(), lib::runtime::ErrEOF())) {
        co_return lib::runtime::Fail(lib::runtime::ErrUnexpectedEOF());
      }
      co_return lib::runtime::Fail(n.error());
    }
    got += *n;
  }
  co_return Status{};
}

asio::awaitable<Result<std::string>> readUntilNull(std::shared_ptr<Conn> conn) {
  std::string out;
  for (;;) {
    uint8_t b = 0;
    auto st = co_await ReadFull(conn, std::span(&b, 1));
    if (!st) co_return lib::runtime::Fail(st.error());
    if (b == 0) co_return out;
    if (out.size() >= kMaxFieldLen) co_return lib::runtime::Fail("socks4 field too long");
    out.push_back(static_cast<char>(b));
  }
}

// 0.0.0.1 to 0.0.0.255: the SOCKS4a marker.
bool isReservedIP(const uint8_t* ip) { return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0; }

}  // namespace

const Error& ErrVersionMismatched() {
  static const Error& e = *new Error(Error::Sentinel("version code mismatched"));
  return e;
}
const Error& ErrCommandNotSupported() {
  static const Error& e = *new Error(Error::Sentinel("command not supported"));
  return e;
}
const Error& ErrRequestRejected() {
  static const Error& e = *new Error(
      Error::Sentinel("request rejected because the client program and identd report different user-ids"));
  return e;
}

asio::awaitable<HandshakeResult> ServerHandshake(
    std::shared_ptr<Conn> conn, std::shared_ptr<const component::auth::Authenticator> authenticator) {
  HandshakeResult r;
  uint8_t head[8];
  if (auto st = co_await ReadFull(conn, head); !st) {
    r.err = st.error();
    co_return r;
  }
  if (head[0] != 4) {
    r.err = ErrVersionMismatched();
    co_return r;
  }
  r.request.command = head[1];
  if (head[1] != kCmdConnect) {
    r.err = ErrCommandNotSupported();
    co_return r;
  }
  auto user = co_await readUntilNull(conn);
  if (!user) {
    r.err = user.error();
    co_return r;
  }
  r.request.user = *user;
  std::string host;
  if (isReservedIP(head + 4)) {
    auto name = co_await readUntilNull(conn);
    if (!name) {
      r.err = name.error();
      co_return r;
    }
    host = *name;
  }
  uint16_t port = static_cast<uint16_t>(head[2] << 8 | head[3]);
  if (host.empty()) host = fmt::format("{}.{}.{}.{}", head[4], head[5], head[6], head[7]);
  r.request.addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                       : fmt::format("{}:{}", host, port);
  uint8_t code = kRequestGranted;
  if (authenticator && !authenticator->Verify(r.request.user, "")) {
    code = kRequestRejected;
    r.err = ErrRequestRejected();
  }
  uint8_t reply[8] = {0, code, head[2], head[3], head[4], head[5], head[6], head[7]};
  auto n = co_await conn->Write(std::as_bytes(std::span(reply)));
  if (!n && !r.err) r.err = n.error();
  co_return r;
}

}  // namespace tarvok::transport::socks4
