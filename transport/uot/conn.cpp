/*
 * Turns a byte stream into a packet connection: a written packet becomes a header and payload in
 * one stream write, and a read cuts the next packet out of the stream by its length field. One
 * class serves client and server in both versions; the factories differ only in the connect mode,
 * the destination and whether an encoded request waits for the first write. Reads decode from a
 * buffer refilled as the decoder asks for more. Writes use none of that read state. On the server
 * the request has to be read off the stream before the connection is built on it.
 */
#include "transport/uot/conn.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/net/wrapper.h"
#include "transport/socks5/socks5.h"

namespace tarvok::transport::uot {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::ErrShortBuffer;
using lib::runtime::Status;

// The read side buffers what one stream read brings, so a header usually
// costs no read of its own.
constexpr size_t kReadChunk = 4096;

// One read and one write may be in flight at a time: a read keeps its cursors across suspensions,
// and a second write started before the first finishes would carry the request again.
class StreamPacketConn final : public net::StreamPacketBase<> {
 public:
  // request_bytes: the encoded version 2 request, empty for version 1.
  StreamPacketConn(std::shared_ptr<net::Conn> stream, bool connect, socks5::Addr destination,
                   std::vector<uint8_t> request_bytes)
      : StreamPacketBase(std::move(stream)),
        connect_(connect),
        destination_(std::move(destination)),
        pending_request_(std::move(request_bytes)) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    // The header, from the bytes buffered and as many stream reads as it takes.
    PacketHeader header;
    // The view is rebuilt on each pass because Fill may move or reallocate the buffer. With
    // nothing buffered the decoder first asks for one or two bytes, but Fill offers the stream the
    // whole free buffer, so a second pass often finds the complete header.
    for (;;) {
      auto view = std::span<const uint8_t>(rbuf_).subspan(r_, w_ - r_);
      auto decoded = connect_ ? DecodeConnectPacketHeader(view) : DecodePacketHeader(view);
      if (!decoded) co_return Fail(decoded.error());
      if (auto* h = std::get_if<PacketHeader>(&*decoded)) {
        header = std::move(*h);
        // Stepping over the header leaves r_ at the first payload byte, where both Skip and the
        // copy below start.
        r_ += header.header_size;
        break;
      }
      auto fill = Fill(std::get<NeedMore>(*decoded).total);
      auto st = co_await std::move(fill);
      if (!st) co_return Fail(st.error());
    }
    const size_t n = header.payload_size;
    if (n > buf.size()) {
      // Keep the stream framed for the next packet, then report this one.
      auto skip = Skip(n);
      auto st = co_await std::move(skip);
      if (!st) co_return Fail(Errorf("UoT read: {}", st.error()));
      co_return Fail(Errorf("UoT read: {}", ErrShortBuffer()));
    }
    // The payload may be only partly buffered. With a 9-byte IPv4 header, n = 1000 and 500 bytes
    // buffered, 491 are copied here and the other 509 are read straight into the caller's buffer.
    size_t have = std::min(n, w_ - r_);
    std::memcpy(buf.data(), rbuf_.data() + r_, have);
    r_ += have;
    // Reaching this branch means the buffer is drained (r_ equals w_), so a direct stream read
    // continues at exactly the next payload byte.
    if (have < n) {
      auto rest = net::ReadRest(*stream_, buf.subspan(have, n - have));
      if (auto st = co_await std::move(rest); !st) co_return Fail(Errorf("UoT read: {}", st.error()));
    }
    net::PacketInfo info;
    info.size = n;
    // A connect-mode header has no source, so the fixed destination stands in for it.
    info.from = ToUDPAddress(connect_ ? destination_ : header.source);
    co_return info;
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, net::Address to) override {
    std::vector<uint8_t> out;
    // Room for a family byte, an IPv6 address, and port plus length; a long domain name just makes
    // the vector grow.
    out.reserve(pending_request_.size() + 1 + 16 + 4 + b.size());
    out.insert(out.end(), pending_request_.begin(), pending_request_.end());
    Status header;
    if (connect_) {
      header = AppendConnectPacketHeader(out, b.size());
    } else {
      header = AppendPacketHeader(out, socks5::ParseAddrToSocksAddr(to), b.size());
    }
    // Failing here leaves the stream untouched and the request still pending, so a later packet
    // can carry it.
    if (!header) co_return Fail(header.error());
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
    auto write = stream_->Write(std::as_bytes(std::span(out)));
    auto written = co_await std::move(write);
    if (!written) co_return Fail(written.error());
    // Dropped only after a successful write, so that the request precedes the first packet and no
    // later one.
    pending_request_.clear();
    co_return b.size();
  }

 private:
  // Reads until at least total bytes are buffered; EOF passes as it comes.
  asio::awaitable<Status> Fill(size_t total) {
    // Moving the unread bytes to the front makes w_ count from the start of the message, as total
    // does. With r_ = 100 and w_ = 130, 30 bytes move and w_ becomes 30.
    if (r_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    if (rbuf_.size() < std::max(total, kReadChunk)) rbuf_.resize(std::max(total, kReadChunk));
    // Also keeps the unsigned total - w_ below from wrapping.
    if (w_ >= total) co_return Status();
    // Bytes buffered already belong to the message being read.
    auto filling = net::ReadMessagePart<size_t>(net::ConnReadSome{stream_.get()},
                                                std::as_writable_bytes(std::span(rbuf_).subspan(w_)),
                                                total - w_, w_ > 0);
    auto got = co_await std::move(filling);
    if (!got) co_return Fail(got.error());
    w_ += *got;
    co_return Status();
  }

  // Consumes n payload bytes, buffered or not.
  asio::awaitable<Status> Skip(size_t n) {
    size_t have = std::min(n, w_ - r_);
    r_ += have;
    n -= have;
    // Discards in pieces of at most 4096 bytes: if 8192 remain after the buffered part, two reads
    // drain them.
    std::vector<std::byte> sink(std::min(n, kReadChunk));
    while (n > 0) {
      const size_t part = std::min(n, sink.size());
      auto skipping = net::ReadRest(*stream_, std::span(sink).first(part));
      if (auto st = co_await std::move(skipping); !st) co_return Fail(st.error());
      n -= part;
    }
    co_return Status();
  }

  bool connect_ = false;
  socks5::Addr destination_;
  // The version 2 request until the first packet has carried it.
  std::vector<uint8_t> pending_request_;
  // Unread bytes are those from r_ up to w_, with r_ <= w_ <= rbuf_.size(); they may already hold
  // the start of later packets.
  std::vector<uint8_t> rbuf_;
  size_t r_ = 0;
  size_t w_ = 0;
};

}  // namespace

net::Address ToUDPAddress(const socks5::Addr& addr) {
  auto b = addr.Bytes();
  // The length has to match exactly, since the offsets below count from both ends of the bytes.
  if (b.empty() || socks5::AddrLen(b) != b.size()) return {};
  if (b[0] == socks5::kAtypDomainName) {
    // The domain form is type, length, name, port, so the name starts at offset 2 and the port is
    // the last two bytes: 0x01 0xBB gives 443.
    std::string host(reinterpret_cast<const char*>(b.data()) + 2, b[1]);
    uint16_t port = uint16_t(b[b.size() - 2] << 8 | b[b.size() - 1]);
    return net::Address::Domain("udp", std::move(host), port);
  }
  return net::Address::IP("udp", addr.UDPAddr());
}

std::shared_ptr<net::PacketConn> NewConn(std::shared_ptr<net::Conn> stream) {
  return std::make_shared<StreamPacketConn>(std::move(stream), false, socks5::Addr(),
                                            std::vector<uint8_t>());
}

Result<std::shared_ptr<net::PacketConn>> NewLazyConn(std::shared_ptr<net::Conn> stream,
                                                     Request request) {
  // Encoding up front reports a missing destination before a connection exists; nothing is written
  // yet.
  auto encoded = EncodeRequest(request);
  if (!encoded) return Fail(encoded.error());
  return std::make_shared<StreamPacketConn>(std::move(stream), request.connect,
                                            request.destination.Clone(), std::move(*encoded));
}

asio::awaitable<Result<Request>> ReadRequest(std::shared_ptr<net::Conn> stream) {
  auto reading_flag = socks5::ReadByte(stream);
  auto flag = co_await std::move(reading_flag);
  if (!flag) co_return Fail(flag.error());
  if (*flag > 1) co_return Fail("UoT request: bad connect flag");
  auto reading_addr = socks5::ReadOwnedAddr(stream);
  auto addr = co_await std::move(reading_addr);
  if (!addr) co_return Fail(addr.error());
  Request request;
  request.connect = *flag == 1;
  request.destination = std::move(*addr);
  co_return request;
}

// No request is pending here, so the server's first write starts directly with a packet header.
std::shared_ptr<net::PacketConn> NewServerConn(std::shared_ptr<net::Conn> stream,
                                               Request request) {
  return std::make_shared<StreamPacketConn>(std::move(stream), request.connect,
                                            request.destination.Clone(), std::vector<uint8_t>());
}

}  // namespace tarvok::transport::uot
