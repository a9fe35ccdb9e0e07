/*
 * Runs the SOCKS5 codecs over a connection and turns their end state into a Result. Each handshake
 * or address read keeps its codec in the coroutine frame, lends it to PumpCodec by pointer, awaits
 * the pump, and only after success takes the result out. The pump's error is passed on unchanged,
 * and the connection is left open.
 */
#include "transport/socks5/socks5.h"

#include <algorithm>
#include <vector>

namespace tarvok::transport::socks5 {

namespace {

namespace asio = boost::asio;
using common::net::Conn;
using common::net::ReadFull;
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
  // Checked before anything is read, so a buffer that is too small costs no bytes of the stream.
  if (buf.size() < kMaxAddrLen) co_return Fail(ErrShortBuffer());
  AddrCodec codec;
  auto pump = common::net::PumpCodec(std::move(conn), &codec);
  if (auto st = co_await std::move(pump); !st) co_return Fail(st.error());
  auto bytes = codec.View().Bytes();
  // The codec's view points into the codec, which ends with this coroutine, so the bytes move to
  // the caller's buffer and the returned view refers to that.
  std::copy(bytes.begin(), bytes.end(), buf.begin());
  co_return Addr::View(buf.first(bytes.size()));
}

asio::awaitable<Result<Addr>> ReadOwnedAddr(std::shared_ptr<Conn> conn) {
  AddrCodec codec;
  auto pump = common::net::PumpCodec(std::move(conn), &codec);
  if (auto st = co_await std::move(pump); !st) co_return Fail(st.error());
  co_return codec.Take();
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
