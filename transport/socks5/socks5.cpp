#include "transport/socks5/socks5.h"

#include <algorithm>
#include <vector>

namespace tarvok::transport::socks5 {

namespace {

namespace asio = boost::asio;
using common::net::Conn;
using lib::runtime::ErrEOF;
using lib::runtime::ErrShortBuffer;
using lib::runtime::ErrUnexpectedEOF;

constexpr uint8_t kVersion5 = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthUserPass = 2;
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kUserPassFailure = 1;

// Fills buf completely: a stream that ends before the first byte fails with
// EOF, one that ends later with "unexpected EOF".
asio::awaitable<Status> ReadFull(std::shared_ptr<Conn> conn, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn->Read(std::as_writable_bytes(buf.subspan(got)));
    if (!n) {
      if (got > 0 && Is(n.error(), ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Status();
}

asio::awaitable<Status> WriteAll(std::shared_ptr<Conn> conn, std::span<const uint8_t> bytes) {
  auto n = co_await conn->Write(std::as_bytes(bytes));
  if (!n) co_return Fail(n.error());
  co_return Status();
}

void Append(std::vector<uint8_t>& out, std::string_view s) {
  out.push_back(uint8_t(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

const Error& ErrAuthFailed() {
  static const Error& e = *new Error(Error::Sentinel("auth failed"));
  return e;
}

asio::awaitable<Result<uint8_t>> ReadByte(std::shared_ptr<Conn> conn) {
  uint8_t b = 0;
  auto st = co_await ReadFull(conn, std::span(&b, 1));
  if (!st) co_return Fail(st.error());
  co_return b;
}

asio::awaitable<Result<Addr>> ReadAddr(std::shared_ptr<Conn> conn, std::span<uint8_t> buf) {
  if (buf.size() < kMaxAddrLen) co_return Fail(ErrShortBuffer());
  if (auto st = co_await ReadFull(conn, buf.first(1)); !st) co_return Fail(st.error());
  size_t len = 0;
  switch (buf[0]) {
    case kAtypIPv4:
    case kAtypIPv6:
      len = AddrLen(buf.first(1));
      break;
    case kAtypDomainName:
      if (auto st = co_await ReadFull(conn, buf.subspan(1, 1)); !st) co_return Fail(st.error());
      len = AddrLen(buf.first(2));
      break;
    default:
      co_return Fail(ErrAddressNotSupported());
  }
  const size_t have = buf[0] == kAtypDomainName ? 2 : 1;
  if (auto st = co_await ReadFull(conn, buf.subspan(have, len - have)); !st) {
    co_return Fail(st.error());
  }
  co_return Addr::View(buf.first(len));
}

asio::awaitable<Result<Addr>> ReadAddr0(std::shared_ptr<Conn> conn) {
  auto type = co_await ReadByte(conn);
  if (!type) co_return Fail(type.error());
  std::vector<uint8_t> out;
  size_t have = 1;
  switch (*type) {
    case kAtypIPv4:
    case kAtypIPv6:
      out.resize(AddrLen(std::span(&*type, 1)));
      out[0] = *type;
      break;
    case kAtypDomainName: {
      auto n = co_await ReadByte(conn);
      if (!n) co_return Fail(n.error());
      out.resize(size_t(*n) + 4);
      out[0] = *type;
      out[1] = *n;
      have = 2;
      break;
    }
    default:
      co_return Fail(ErrAddressNotSupported());
  }
  if (auto st = co_await ReadFull(conn, std::span(out).subspan(have)); !st) {
    co_return Fail(st.error());
  }
  co_return Addr::Own(std::move(out));
}

asio::awaitable<Result<ServerRequest>> ServerHandshake(
    std::shared_ptr<Conn> conn, std::shared_ptr<const component::auth::Authenticator> authenticator) {
  std::vector<uint8_t> storage(kMaxAddrLen);
  std::span<uint8_t> buf(storage);
  ServerRequest req;

  // Greeting: version (not checked) and the offered methods.
  if (auto st = co_await ReadFull(conn, buf.first(2)); !st) co_return Fail(st.error());
  const size_t nmethods = buf[1];
  if (auto st = co_await ReadFull(conn, buf.first(nmethods)); !st) co_return Fail(st.error());
  // A client that can only authenticate is let in with any credentials.
  if (!authenticator && nmethods == 1 && buf[0] == kAuthUserPass) {
    authenticator = component::auth::AlwaysValid();
  }

  if (!authenticator) {
    const uint8_t reply[] = {kVersion5, kAuthNone};
    if (auto st = co_await WriteAll(conn, reply); !st) co_return Fail(st.error());
  } else {
    const uint8_t reply[] = {kVersion5, kAuthUserPass};
    if (auto st = co_await WriteAll(conn, reply); !st) co_return Fail(st.error());
    static constexpr uint8_t kFailure[] = {kUserPassVersion, kUserPassFailure};
    // Sub-negotiation version (not checked) and user name length.
    if (auto st = co_await ReadFull(conn, buf.first(2)); !st) co_return Fail(st.error());
    const size_t ulen = buf[1];
    if (ulen == 0) {
      (void)co_await WriteAll(conn, kFailure);
      co_return Fail(ErrAuthFailed());
    }
    if (auto st = co_await ReadFull(conn, buf.first(ulen)); !st) co_return Fail(st.error());
    std::string user(reinterpret_cast<const char*>(buf.data()), ulen);
    if (auto st = co_await ReadFull(conn, buf.first(1)); !st) co_return Fail(st.error());
    const size_t plen = buf[0];
    if (plen == 0) {
      (void)co_await WriteAll(conn, kFailure);
      co_return Fail(ErrAuthFailed());
    }
    if (auto st = co_await ReadFull(conn, buf.first(plen)); !st) co_return Fail(st.error());
    std::string pass(reinterpret_cast<const char*>(buf.data()), plen);
    if (!authenticator->Verify(user, pass)) {
      (void)co_await WriteAll(conn, kFailure);
      co_return Fail(ErrAuthFailed());
    }
    static constexpr uint8_t kSuccess[] = {kUserPassVersion, 0};
    if (auto st = co_await WriteAll(conn, kSuccess); !st) co_return Fail(st.error());
    req.user = std::move(user);
  }

  // Request: version and reserved byte are not checked.
  if (auto st = co_await ReadFull(conn, buf.first(3)); !st) co_return Fail(st.error());
  req.command = buf[1];
  auto target = co_await ReadAddr(conn, buf);
  if (!target) co_return Fail(target.error());
  req.target = target->Clone();

  if (req.command != kCmdConnect && req.command != kCmdUDPAssociate) {
    co_return Fail(ErrCommandNotSupported());
  }
  // The bound address is where the client reached us; for UDP ASSOCIATE the
  // relay listens on the same address.
  Addr bound = ParseAddrToSocksAddr(conn->LocalAddr());
  if (!bound) co_return Fail(ErrAddressNotSupported());
  std::vector<uint8_t> reply = {kVersion5, 0, 0};
  reply.insert(reply.end(), bound.Bytes().begin(), bound.Bytes().end());
  if (auto st = co_await WriteAll(conn, reply); !st) co_return Fail(st.error());
  co_return req;
}

asio::awaitable<Result<Addr>> ClientHandshake(std::shared_ptr<Conn> conn, Addr target,
                                              uint8_t command,
                                              std::optional<Credentials> credentials) {
  std::vector<uint8_t> storage(kMaxAddrLen);
  std::span<uint8_t> buf(storage);

  const uint8_t greeting[] = {kVersion5, 1, credentials ? kAuthUserPass : kAuthNone};
  if (auto st = co_await WriteAll(conn, greeting); !st) co_return Fail(st.error());
  if (auto st = co_await ReadFull(conn, buf.first(2)); !st) co_return Fail(st.error());
  if (buf[0] != kVersion5) co_return Fail("SOCKS version error");

  switch (buf[1]) {
    case kAuthUserPass: {
      if (!credentials) co_return Fail(ErrAuthFailed());
      std::vector<uint8_t> msg = {kUserPassVersion};
      Append(msg, credentials->username);
      Append(msg, credentials->password);
      if (auto st = co_await WriteAll(conn, msg); !st) co_return Fail(st.error());
      if (auto st = co_await ReadFull(conn, buf.first(2)); !st) co_return Fail(st.error());
      if (buf[1] != 0) co_return Fail("rejected username/password");
      break;
    }
    case kAuthNone:
      break;
    default:
      co_return Fail("SOCKS need auth");
  }

  std::vector<uint8_t> request = {kVersion5, command, 0};
  request.insert(request.end(), target.Bytes().begin(), target.Bytes().end());
  if (auto st = co_await WriteAll(conn, request); !st) co_return Fail(st.error());

  // Version, reply code (not examined) and reserved byte, then the bound address.
  if (auto st = co_await ReadFull(conn, buf.first(3)); !st) co_return Fail(st.error());
  auto bound = co_await ReadAddr(conn, buf);
  if (!bound) co_return Fail(bound.error());
  co_return bound->Clone();
}

}  // namespace tarvok::transport::socks5
