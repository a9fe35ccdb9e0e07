/*
 * Puts the session layer on a multiplexed stream: converts addresses to and from their SOCKS form,
 * reads and writes the short request and status messages, and wraps streams as TCP connections or
 * UDP flows. A client wrapper exists only once its request has been written, and it takes the
 * server's status off the stream at its first read. A server wrapper sends that status in front of
 * its first data. Messages are read with no surplus, since payload follows them directly on the
 * same stream.
 */
#include "transport/mux/streams.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace tarvok::transport::mux {

namespace asio = boost::asio;
using common::net::Deadline;
using common::net::ReadFull;
using common::net::ReadRest;
using lib::mux::session::Decoded;
using lib::mux::session::SocksAddr;
using lib::mux::session::StreamRequest;
using lib::mux::session::StreamResponse;
using lib::runtime::Error;
using lib::runtime::Fail;

// Turns an endpoint into the form that goes on the wire. The port is set up front because both
// kinds of address need it.
Result<SocksAddr> ToSocksAddr(const Address& a) {
  SocksAddr out;
  out.port = a.Port();
  if (a.IsIP()) {
    const auto ip = a.AddrPort().Addr().Unmap();
    if (ip.Is4()) {
      out.type = SocksAddr::kIPv4;
      const auto b = ip.As4();
      // IPv4 fills only the first four bytes of the 16-byte array, which is where FromSocksAddr
      // looks for them.
      std::copy(b.begin(), b.end(), out.ip.begin());
    } else {
      out.type = SocksAddr::kIPv6;
      out.ip = ip.As16();
    }
    return out;
  }
  if (a.IsDomain() && !a.Host().empty()) {
    // A SOCKS domain is preceded by a one-byte length, so 255 is the most it can express.
    if (a.Host().size() > 255) return Fail("domain name too long: " + a.Host());
    out.type = SocksAddr::kDomain;
    out.host = a.Host();
    return out;
  }
  return Fail("destination has neither host nor IP");
}

Address FromSocksAddr(const SocksAddr& a, std::string network) {
  switch (a.type) {
    case SocksAddr::kIPv4:
      return Address::IP(std::move(network), lib::netip::Addr::From4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}),
                         a.port);
    case SocksAddr::kIPv6:
      return Address::IP(std::move(network), lib::netip::Addr::From16(a.ip).Unmap(), a.port);
    // Whatever is not one of the two IP types is taken as a domain.
    default:
      return Address::Domain(std::move(network), a.host, a.port);
  }
}

namespace {

// Reads a decodable value byte by byte from a stream that holds nothing
// else for us yet (every such value is short and bounded by its decoder).
template <typename T, typename Decoder>
asio::awaitable<Result<T>> ReadDecoded(Conn& c, Decoder decode, size_t first) {
  // `first` must not exceed the shortest valid encoding, because bytes read beyond the value would
  // be taken from the payload behind it. After that the buffer grows by one byte per round and is
  // decoded again from its start, until the decoder reports a value or an error.
  std::vector<uint8_t> buf(first);
  auto head = ReadFull(c, buf);
  auto st = co_await std::move(head);
  if (!st) co_return Fail(st.error());
  for (;;) {
    auto d = decode(std::span<const uint8_t>(buf));
    if (!d) co_return Fail(d.error());
    if (*d) co_return std::move((*d)->value);
    uint8_t b;
    auto more = ReadRest(c, std::span(&b, 1));
    auto next = co_await std::move(more);
    if (!next) co_return Fail(next.error());
    buf.push_back(b);
  }
}

// Forwards everything but Read and Write to the stream it wraps.
class StreamWrapper : public Conn, public common::net::WriteCloser {
 public:
  // Shares ownership of the stream, so the raw pointer that Upstream returns stays valid for as
  // long as the wrapper does.
  explicit StreamWrapper(std::shared_ptr<Conn> s) : stream_(std::move(s)) {}
  Status Close() override { return stream_->Close(); }
  Status CloseWrite() override {
    // Half-closing depends on the wrapped stream; where it lacks the capability the caller gets an
    // error and the stream is left open.
    auto* wc = common::net::FindCapability<common::net::WriteCloser>(stream_.get());
    return wc ? wc->CloseWrite() : Fail("close write not supported");
  }
  Status SetReadDeadline(Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return stream_->SetWriteDeadline(t); }
  Address LocalAddr() const override { return stream_->LocalAddr(); }
  Address RemoteAddr() const override { return stream_->RemoteAddr(); }
  asio::any_io_executor Executor() const override { return stream_->Executor(); }
  common::net::Endpoint* Upstream() const override { return stream_.get(); }

 protected:
  std::shared_ptr<Conn> stream_;
};

// The client's end of a TCP stream. Writes pass straight through without waiting for the server's
// status, so a refusal by the server shows up as an error from Read.
class ClientConn final : public StreamWrapper, public common::net::OwnDeadlines {
 public:
  using StreamWrapper::StreamWrapper;
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    // The status is consumed once, ahead of the first payload; otherwise its bytes would reach the
    // caller as data. It comes from the same stream, so a read deadline set on this connection
    // covers it too.
    if (!response_read_) {
      auto status = ReadStreamResponse(*stream_);
      auto st = co_await std::move(status);
      if (!st) co_return Fail(st.error());
      response_read_ = true;
    }
    auto reading = stream_->Read(buf);
    co_return co_await std::move(reading);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto writing = stream_->Write(buf);
    co_return co_await std::move(writing);
  }

 private:
  bool response_read_ = false;  // reader side only
};

// The server's end of a TCP stream. The first Write or HandshakeFailure decides what the client
// sees as status, and responded_ makes sure that only one of them does.
class ServerConn final : public StreamWrapper,
                         public common::net::HandshakeFailureReporter,
                         public common::net::OwnDeadlines {
 public:
  using StreamWrapper::StreamWrapper;
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto reading = stream_->Read(buf);
    co_return co_await std::move(reading);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    // The flag is claimed before the write suspends, so an overlapping call already finds it
    // taken. Status and payload share one buffer and one write: 10 bytes of payload go out as 11.
    if (!responded_.exchange(true)) {
      std::vector<std::byte> first(buf.size() + 1);
      first[0] = std::byte{lib::mux::session::kStatusSuccess};
      std::memcpy(first.data() + 1, buf.data(), buf.size());
      auto writing = stream_->Write(first);
      auto n = co_await std::move(writing);
      if (!n) co_return Fail(n.error());
      // Reports the caller's own bytes, without the added status byte.
      co_return buf.size();
    }
    auto writing = stream_->Write(buf);
    co_return co_await std::move(writing);
  }
  asio::awaitable<Status> HandshakeFailure(Error err) override {
    // Once a status has gone out, a second one would be read by the client as payload, so the
    // failure is dropped and success returned.
    if (responded_.exchange(true)) co_return Status();
    auto writing = WriteStreamResponse(*stream_, StreamResponse{.ok = false, .message = err.Message()});
    co_return co_await std::move(writing);
  }

 private:
  // Atomic because Write and HandshakeFailure may compete for the first reply.
  std::atomic<bool> responded_{false};
};

// A UDP flow: [16-bit length][payload] per datagram, or with the address
// in front of each one when every datagram names its own.
class FlowConn final : public PacketConn {
 public:
  // `client` decides which side reads the status and which one sends it; `packet_addr` decides
  // whether each datagram carries an address. Both stay fixed for the life of the flow.
  FlowConn(std::shared_ptr<Conn> stream, Address destination, bool client, bool packet_addr)
      : stream_(std::move(stream)),
        destination_(std::move(destination)),
        client_(client),
        packet_addr_(packet_addr) {}

  asio::awaitable<Result<common::net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    // As with TCP, the server's status precedes the first datagram and is taken off once.
    if (client_ && !response_read_) {
      auto status = ReadStreamResponse(*stream_);
      auto st = co_await std::move(status);
      if (!st) co_return Fail(st.error());
      response_read_ = true;
    }
    // Without addresses in the frames, each datagram is reported as coming from the flow's fixed
    // destination.
    Address from = destination_;
    if (packet_addr_) {
      auto reading = ReadDecoded<SocksAddr>(*stream_, lib::mux::session::DecodeSocksAddr, 1);
      auto addr = co_await std::move(reading);
      if (!addr) co_return Fail(addr.error());
      from = FromSocksAddr(*addr, "udp");
    }
    uint8_t len[2];
    auto head = ReadFull(*stream_, len);
    auto st = co_await std::move(head);
    if (!st) co_return Fail(st.error());
    // Big-endian length: 0x01 0x2C means 300 bytes of payload.
    const size_t n = (size_t(len[0]) << 8) | len[1];
    std::vector<uint8_t> payload(n);
    auto body = ReadRest(*stream_, payload);
    auto got = co_await std::move(body);
    if (!got) co_return Fail(got.error());
    // The payload has been read in full by now, so a short buffer cuts off this datagram but the
    // next read still starts at a frame boundary. With 300 bytes received and room for 100, 100
    // are returned and 200 dropped.
    const size_t k = std::min(n, buf.size());
    std::memcpy(buf.data(), payload.data(), k);
    co_return common::net::PacketInfo{.size = k, .from = std::move(from)};
  }

  // Builds the whole frame first and sends it in one write. `to` matters only when datagrams carry
  // addresses; otherwise it is ignored and the flow's destination applies.
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, Address to) override {
    // The length field has 16 bits; 65536 would be written as 0 and the receiver would lose the
    // frame boundaries.
    if (buf.size() > 65535) co_return Fail("datagram too large");
    std::vector<uint8_t> frame;
    // Only an estimate for status, address and length; a long domain simply makes the vector grow.
    frame.reserve(buf.size() + 2 + 32);
    // The status is only placed in the frame here. If the address turns out to be unusable below,
    // nothing is sent and responded_ stays false, so the next datagram still carries it.
    if (!client_ && !responded_) frame.push_back(lib::mux::session::kStatusSuccess);
    if (packet_addr_) {
      auto addr = ToSocksAddr(to);
      if (!addr) co_return Fail(addr.error());
      auto st = lib::mux::session::EncodeSocksAddr(*addr, frame);
      if (!st) co_return Fail(st.error());
    }
    frame.push_back(uint8_t(buf.size() >> 8));
    frame.push_back(uint8_t(buf.size()));
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    frame.insert(frame.end(), p, p + buf.size());
    auto writing = stream_->Write(std::as_bytes(std::span(frame)));
    auto n = co_await std::move(writing);
    if (!n) co_return Fail(n.error());
    // Set only after the write succeeded. A client sets it too, but the check above ignores it
    // there.
    responded_ = true;
    co_return buf.size();
  }

  Status Close() override { return stream_->Close(); }
  Status SetReadDeadline(Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return stream_->SetWriteDeadline(t); }
  Address LocalAddr() const override { return stream_->LocalAddr(); }
  asio::any_io_executor Executor() const override { return stream_->Executor(); }
  common::net::Endpoint* Upstream() const override { return stream_.get(); }

 private:
  std::shared_ptr<Conn> stream_;
  const Address destination_;
  const bool client_;
  const bool packet_addr_;
  // Neither flag is atomic, so at most one ReadFrom and one WriteTo may be in progress at a time.
  bool response_read_ = false;  // reader side only
  bool responded_ = false;      // writer side only
};

}  // namespace

asio::awaitable<Result<StreamRequest>> ReadStreamRequest(Conn& c) {
  // Flags and the address type come first.
  auto reading = ReadDecoded<StreamRequest>(c, lib::mux::session::DecodeStreamRequest, 3);
  co_return co_await std::move(reading);
}

// Succeeds only for a positive status, so callers need not tell a refusal from a failed read: both
// arrive as an error.
asio::awaitable<Status> ReadStreamResponse(Conn& c) {
  auto reading = ReadDecoded<StreamResponse>(c, lib::mux::session::DecodeStreamResponse, 1);
  auto r = co_await std::move(reading);
  if (!r) co_return Fail(r.error());
  if (!r->ok) co_return Fail("remote error: " + r->message);
  co_return Status();
}

// `r` is taken by value so that it lives in the coroutine frame, and the encoded bytes are a local
// that outlasts the awaited write.
asio::awaitable<Status> WriteStreamResponse(Conn& c, StreamResponse r) {
  const auto bytes = lib::mux::session::EncodeStreamResponse(r);
  auto writing = c.Write(std::as_bytes(std::span(bytes)));
  auto n = co_await std::move(writing);
  if (!n) co_return Fail(n.error());
  co_return Status();
}

namespace {
// A request that cannot be encoded fails before anything is written to the stream.
asio::awaitable<Status> WriteRequest(Conn& stream, StreamRequest request) {
  auto bytes = lib::mux::session::EncodeStreamRequest(request);
  if (!bytes) co_return Fail(bytes.error());
  auto writing = stream.Write(std::as_bytes(std::span(*bytes)));
  auto n = co_await std::move(writing);
  if (!n) co_return Fail(n.error());
  co_return Status();
}
}  // namespace

// Takes over the stream: it is closed if the request cannot be sent, and otherwise belongs to the
// returned connection. Success means the request was written, not that the server accepted it;
// that is learned from the first Read.
asio::awaitable<Result<std::shared_ptr<Conn>>> NewClientConn(std::shared_ptr<Conn> stream,
                                                             SocksAddr destination) {
  StreamRequest request{.destination = std::move(destination)};
  auto writing = WriteRequest(*stream, std::move(request));
  auto st = co_await std::move(writing);
  if (!st) {
    (void)stream->Close();
    co_return Fail(st.error());
  }
  co_return std::shared_ptr<Conn>(std::make_shared<ClientConn>(std::move(stream)));
}

asio::awaitable<Result<std::shared_ptr<PacketConn>>> NewClientPacketConn(
    std::shared_ptr<Conn> stream, SocksAddr destination) {
  // Has to be derived before destination is moved into the request on the next line.
  Address dest = FromSocksAddr(destination, "udp");
  StreamRequest request{.udp = true, .destination = std::move(destination)};
  auto writing = WriteRequest(*stream, std::move(request));
  auto st = co_await std::move(writing);
  if (!st) {
    (void)stream->Close();
    co_return Fail(st.error());
  }
  // The flow is a client's and its datagrams carry no address, so all of them belong to this one
  // destination.
  co_return std::shared_ptr<PacketConn>(
      std::make_shared<FlowConn>(std::move(stream), std::move(dest), true, false));
}

std::shared_ptr<Conn> NewServerConn(std::shared_ptr<Conn> stream) {
  return std::make_shared<ServerConn>(std::move(stream));
}

// The client's request chooses the framing: with packet_addr set, each datagram names its own
// address and the request's destination is not used for them.
std::shared_ptr<PacketConn> NewServerPacketConn(std::shared_ptr<Conn> stream,
                                                StreamRequest request) {
  return std::make_shared<FlowConn>(std::move(stream), FromSocksAddr(request.destination, "udp"),
                                    false, request.packet_addr);
}

}  // namespace tarvok::transport::mux

namespace tarvok::transport::mux {

// The server sends a stream status ahead of this answer, so ReadStreamResponse has to be called on
// the stream first.
boost::asio::awaitable<Result<lib::mux::session::BrutalResponse>> ReadBrutalResponse(Conn& c) {
  auto reading = ReadDecoded<lib::mux::session::BrutalResponse>(
      c, lib::mux::session::DecodeBrutalResponse, 1);
  co_return co_await std::move(reading);
}

// Eight bytes are fetched before the first decoding attempt, the width of the uint64_t it yields.
boost::asio::awaitable<Result<uint64_t>> ReadBrutalRequest(Conn& c) {
  auto reading = ReadDecoded<uint64_t>(c, lib::mux::session::DecodeBrutalRequest, 8);
  co_return co_await std::move(reading);
}

}  // namespace tarvok::transport::mux
