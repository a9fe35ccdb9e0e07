/*
 * Carries the Trojan format over a live connection. On the client side the encoded request is
 * written at once or held for the first write; on the server side ReadRequest lets RequestCodec
 * steer the pump. After the request, TrojanPacketConn maps datagrams to frames: ReadFrom gathers a
 * header field by field, then the payload, and WriteTo sends a whole frame under a mutex. Reads
 * ask for exact field lengths, so each field or frame begins where the last one ended.
 */
#include "transport/trojan/conn.h"

#include <array>

#include "common/net/wrapper.h"
#include "lib/runtime/sync.h"

namespace tarvok::transport::trojan {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::ReadFull;
using net::ReadRest;

// Reads a SOCKS address into the front of buf (kMaxAddrLen bytes) one piece
// at a time, so nothing past it is consumed; returns its length. An
// unknown type fails with "read addr error".
asio::awaitable<Result<size_t>> ReadAddrInto(net::Conn& conn, std::span<uint8_t> buf) {
  // Only the first byte goes through ReadFull; the later fields use ReadRest, so that a stream
  // ending inside the address counts as cut and not as cleanly ended.
  auto type = ReadFull(conn, buf.first(1));
  if (auto st = co_await std::move(type); !st) co_return Fail(Error::Wrap("read addr error", st.error()));
  size_t len = socks5::AddrLen(buf.first(1));
  if (buf[0] == socks5::kAtypDomainName) {
    auto size = ReadRest(conn, buf.subspan(1, 1));
    if (auto st = co_await std::move(size); !st) {
      co_return Fail(Error::Wrap("read addr error", st.error()));
    }
    // With the length byte in, the full size is known: "a.test" takes 1 + 1 + 6 + 2 = 10 bytes.
    len = socks5::AddrLen(buf.first(2));
  }
  // Must come before the subtraction below, which would wrap for a length of 0.
  if (len == 0) co_return Fail("read addr error");
  size_t have = buf[0] == socks5::kAtypDomainName ? 2 : 1;
  auto rest = ReadRest(conn, buf.subspan(have, len - have));
  if (auto st = co_await std::move(rest); !st) co_return Fail(Error::Wrap("read addr error", st.error()));
  co_return len;
}

// ReadFrom takes no lock, so two readers at once would split one frame's fields between them;
// writers queue on write_mu_.
class TrojanPacketConn final : public net::StreamPacketBase<> {
 public:
  TrojanPacketConn(std::shared_ptr<net::Conn> conn, bool accept_domains)
      : StreamPacketBase(std::move(conn)), accept_domains_(accept_domains) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    // The 4 extra bytes hold the payload length and CR LF, so a header with the longest address
    // fits.
    std::array<uint8_t, socks5::kMaxAddrLen + 4> head;
    auto addr = ReadAddrInto(*stream_, head);
    auto addr_len = co_await std::move(addr);
    if (!addr_len) co_return Fail(addr_len.error());
    auto tail = ReadRest(*stream_, std::span(head).subspan(*addr_len, 4));
    if (auto st = co_await std::move(tail); !st) {
      co_return Fail(Error::Wrap("read length error", st.error()));
    }
    // The header is complete here, so a successful parse holds a value and can be dereferenced
    // twice. Its address is a view into head, which must stay alive while h is used.
    auto parsed = ParseFrameHeader(std::span(head).first(*addr_len + 4));
    if (!parsed) co_return Fail(parsed.error());
    const FrameHeader& h = **parsed;
    // The payload is left unread, so after this refusal the stream no longer stands at a frame
    // boundary.
    if (h.addr.data()[0] == socks5::kAtypDomainName && !accept_domains_) {
      co_return Fail("parse addr error");
    }
    net::PacketInfo info;
    info.from = ToAddress(h.addr, "udp");
    info.size = std::min(h.length, buf.size());
    auto body = ReadRest(*stream_, std::span(reinterpret_cast<uint8_t*>(buf.data()), info.size));
    if (auto st = co_await std::move(body); !st) {
      co_return Fail(Error::Wrap("read packet error", st.error()));
    }
    // The rest of a datagram longer than the buffer goes, so that the next
    // read starts at the next frame.
    if (size_t rest = h.length - info.size; rest > 0) {
      // At most 8192 bytes, since ParseFrameHeader has already refused longer payloads.
      std::vector<uint8_t> sink(rest);
      auto skip = ReadRest(*stream_, sink);
      if (auto st = co_await std::move(skip); !st) {
        co_return Fail(Error::Wrap("read packet error", st.error()));
      }
    }
    co_return info;
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, net::Address to) override {
    // Encoding comes before the lock, so a refused datagram neither waits for other writers nor
    // puts a byte on the stream.
    auto frame = EncodeFrame(socks5::ParseAddrToSocksAddr(to),
                             std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    if (!frame) co_return Fail(frame.error());
    auto locking = write_mu_.Lock();
    // The guard is held until the write has finished; interleaved frames would leave the reader
    // unable to find the next header.
    auto guard = co_await std::move(locking);
    if (!guard) co_return Fail(guard.error());
    auto writing = stream_->Write(std::as_bytes(std::span(*frame)));
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return Fail(wrote.error());
    // Counts the payload only, not the frame header.
    co_return buf.size();
  }

 private:
  const bool accept_domains_;
  lib::runtime::AsyncMutex write_mu_;
};

}  // namespace

net::Address ToAddress(const socks5::Addr& addr, std::string network) {
  auto bytes = addr.Bytes();
  if (bytes.empty()) return {};
  if (bytes[0] != socks5::kAtypDomainName) {
    auto ip = addr.UDPAddr();
    if (!ip.Addr().IsValid()) return {};
    return net::Address::IP(std::move(network), ip);
  }
  // Type, length byte and port add 4 to the name: "a.test" needs 10 bytes in all, with its port in
  // bytes 8 and 9.
  if (bytes.size() < 2 || bytes.size() != size_t{bytes[1]} + 4) return {};
  size_t n = bytes[1];
  uint16_t port = static_cast<uint16_t>(bytes[2 + n] << 8 | bytes[3 + n]);
  return net::Address::Domain(std::move(network),
                              std::string(reinterpret_cast<const char*>(bytes.data() + 2), n), port);
}

namespace {

class RequestConn final : public net::HeaderFirstConn {
 public:
  using HeaderFirstConn::HeaderFirstConn;

  bool ReaderReplaceable() const override { return true; }
};

}  // namespace

std::shared_ptr<net::Conn> NewRequestConn(std::shared_ptr<net::Conn> conn, uint8_t command,
                                          const socks5::Addr& target, std::string_view key) {
  return std::make_shared<RequestConn>(std::move(conn), EncodeRequest(key, command, target));
}

asio::awaitable<Status> WriteHeader(std::shared_ptr<net::Conn> conn, uint8_t command,
                                    socks5::Addr target, std::string key) {
  std::vector<uint8_t> header = EncodeRequest(key, command, target);
  auto writing = conn->Write(std::as_bytes(std::span(header)));
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return Fail(wrote.error());
  co_return Status();
}

asio::awaitable<Result<OwnedRequest>> ReadRequest(std::shared_ptr<net::Conn> conn, bool with_key,
                                                  RequestCodec::KeyCheck known) {
  RequestCodec codec(with_key, std::move(known));
  // The pump works on a pointer to codec, which lives in this coroutine's frame, so the pump has
  // to be awaited before returning.
  auto pump = net::PumpCodec(std::move(conn), &codec);
  if (auto st = co_await std::move(pump); !st) co_return Fail(st.error());
  co_return codec.Take();
}

std::shared_ptr<net::PacketConn> NewPacketConn(std::shared_ptr<net::Conn> conn, bool accept_domains) {
  return std::make_shared<TrojanPacketConn>(std::move(conn), accept_domains);
}

}  // namespace tarvok::transport::trojan
