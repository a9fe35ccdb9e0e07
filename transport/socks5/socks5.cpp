#include "transport/socks5/socks5.h"

#include <algorithm>
#include <vector>

namespace tarvok::transport::socks5 {

namespace {

namespace asio = boost::asio;
using common::net::Conn;
using common::net::ReadFull;
using common::net::ReadRest;
using lib::runtime::ErrShortBuffer;

}  // namespace

asio::awaitable<Result<uint8_t>> ReadByte(std::shared_ptr<Conn> conn) {
  uint8_t b = 0;
  auto read = ReadFull(*conn, std::span(&b, 1));
  auto st = co_await std::move(read);
  if (!st) co_return Fail(st.error());
  co_return b;
}

asio::awaitable<Result<Addr>> ReadAddr(std::shared_ptr<Conn> conn, std::span<uint8_t> buf) {
  if (buf.size() < kMaxAddrLen) co_return Fail(ErrShortBuffer());
  auto read_type = ReadFull(*conn, buf.first(1));
  if (auto st = co_await std::move(read_type); !st) co_return Fail(st.error());
  size_t len = 0;
  switch (buf[0]) {
    case kAtypIPv4:
    case kAtypIPv6:
      len = AddrLen(buf.first(1));
      break;
    case kAtypDomainName: {
      auto read_len = ReadRest(*conn, buf.subspan(1, 1));
      if (auto st = co_await std::move(read_len); !st) co_return Fail(st.error());
      len = AddrLen(buf.first(2));
      break;
    }
    default:
      co_return Fail(ErrAddressNotSupported());
  }
  const size_t have = buf[0] == kAtypDomainName ? 2 : 1;
  auto read_rest = ReadRest(*conn, buf.subspan(have, len - have));
  if (auto st = co_await std::move(read_rest); !st) {
    co_return Fail(st.error());
  }
  co_return Addr::View(buf.first(len));
}

asio::awaitable<Result<Addr>> ReadAddr0(std::shared_ptr<Conn> conn) {
  auto read_type = ReadByte(conn);
  auto type = co_await std::move(read_type);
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
      uint8_t n = 0;
      auto read_len = ReadRest(*conn, std::span(&n, 1));
      if (auto st = co_await std::move(read_len); !st) co_return Fail(st.error());
      out.resize(size_t(n) + 4);
      out[0] = *type;
      out[1] = n;
      have = 2;
      break;
    }
    default:
      co_return Fail(ErrAddressNotSupported());
  }
  auto read_rest = ReadRest(*conn, std::span(out).subspan(have));
  if (auto st = co_await std::move(read_rest); !st) {
    co_return Fail(st.error());
  }
  co_return Addr::Own(std::move(out));
}

asio::awaitable<Result<ServerRequest>> ServerHandshake(
    std::shared_ptr<Conn> conn, std::shared_ptr<const component::auth::Authenticator> authenticator) {
  ServerCodec codec(std::move(authenticator), ParseAddrToSocksAddr(conn->LocalAddr()));
  auto pump = common::net::PumpCodec(conn, &codec);
  auto st = co_await std::move(pump);
  if (!st) co_return Fail(st.error());
  co_return codec.TakeRequest();
}

asio::awaitable<Result<Addr>> ClientHandshake(std::shared_ptr<Conn> conn, Addr target,
                                              uint8_t command,
                                              std::optional<Credentials> credentials) {
  ClientCodec codec(target, command, std::move(credentials));
  auto pump = common::net::PumpCodec(conn, &codec);
  auto st = co_await std::move(pump);
  if (!st) co_return Fail(st.error());
  co_return codec.Bound();
}

}  // namespace tarvok::transport::socks5
