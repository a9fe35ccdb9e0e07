/*
 * Turns a carrier connection into a VMess stream: writes are sealed by the session and follow the
 * request header, reads are decoded from the session's response buffer. Two packet connections sit
 * on that stream, one for a single fixed destination and one that frames each datagram with its
 * own address. The openers at the end build the fitting stream and send the header at once, unless
 * it may wait for the first write. Buffers and flags have no lock, so one reader and one writer at
 * a time may use a connection.
 */
#include "transport/vmess/client.h"

#include <cstring>
#include <vector>

#include "common/net/read_waiter.h"
#include "common/net/wrapper.h"
#include "lib/runtime/runtime.h"

namespace tarvok::transport::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace vm = lib::vmess;
using lib::runtime::ErrEOF;

std::span<const uint8_t> U8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

// Has to be owned by a shared_ptr, since CloseWrite and Packets call shared_from_this. Reading
// uses pending_, ended_ and read_size_; writing uses wbuf_, wcap_ and sent_.
class ClientConn : public net::ConnWrapper,
                   public net::EarlyConn,
                   public net::WriteCloser,
                   public net::IdleTrimmer,
                   public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(std::shared_ptr<net::Conn> carrier, vm::ClientSession session)
      : ConnWrapper(std::move(carrier)), session_(std::move(session)),
        packet_(session_.Header().command == vm::Command::kUdp) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    // Must come before the loop: there a result of 0 from TakeBuffered means that nothing is
    // decoded yet, so an empty buffer would go on to wait for the carrier.
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      // A stream read takes every whole chunk already here, so a peer that
      // writes small chunks costs one read of ours per arrival, not per
      // chunk; a datagram read takes one datagram.
      auto taken = TakeBuffered(buf);
      if (!taken) co_return Fail(taken.error());
      if (*taken > 0) co_return *taken;
      // Checked only after TakeBuffered has nothing left, so payload that arrived together with
      // the end chunk is delivered before EOF.
      if (ended_) co_return Fail(ErrEOF());
      // Straight into the session's buffer; the read grows from a small
      // one while reads fill it, so an idle connection holds little.
      std::span<uint8_t> room = session_.PrepareResponse(read_size_);
      auto reading = inner_->Read(std::as_writable_bytes(room));
      auto n = co_await std::move(reading);
      if (!n) {
        // A prepared read is committed on failure too, with 0 bytes, so the session does not count
        // the unused room as received data.
        session_.CommitResponse(0);
        co_return Fail(n.error());
      }
      session_.CommitResponse(*n);
      // Only a read that filled all its room doubles the next one: 2048, 4096, 8192, 16384, then
      // 32768, where it stays. A short read leaves the size as it is.
      if (*n == read_size_ && read_size_ < kMaxReadSize) read_size_ *= 2;
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    const std::vector<uint8_t>& header = session_.RequestHeaderBytes();
    // Until a write has succeeded the header takes the front of the buffer; afterwards its share
    // is 0.
    const size_t head = sent_ ? 0 : header.size();
    const size_t need = head + session_.RequestBody().SealBound(buf.size());
    if (need > wcap_) {
      // Sealing writes every byte of it: no need to clear it first.
      wcap_ = (need + 4095) & ~size_t{4095};
      wbuf_ = std::make_unique_for_overwrite<uint8_t[]>(wcap_);
    }
    if (head > 0) std::memcpy(wbuf_.get(), header.data(), head);
    // SealBound gave an upper limit; the sealed length may be smaller, so total is computed from
    // what SealTo reports.
    auto sealed = session_.RequestBody().SealTo(U8(buf), std::span(wbuf_.get() + head, need - head));
    if (!sealed) co_return Fail(sealed.error());
    const size_t total = head + *sealed;
    // Nothing to send: the header has already left and sealing produced no bytes. Before the
    // header has left, an empty write does not stop here, which SendHeader relies on.
    if (total == 0) co_return size_t{0};
    auto writing = inner_->Write(std::as_bytes(std::span(wbuf_.get(), total)));
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return Fail(wrote.error());
    sent_ = true;
    // The caller counts its own payload, so the header and the sealing overhead are left out.
    co_return buf.size();
  }

  // A bulk upload seals every write into a buffer as large as the write;
  // it is kept while writes follow each other (a fresh one per write would
  // cost an allocation and page faults each time) and given back once the
  // copy feeding us waits for input.
  void TrimIdle() override {
    // A buffer of up to 64 KiB is kept. wcap_ has to drop to 0 together with the buffer: Write
    // allocates only when the need exceeds wcap_, and would otherwise write through a null
    // pointer.
    if (wcap_ > kKeepWriteBuffer) {
      wbuf_.reset();
      wcap_ = 0;
    }
  }

  // The buffer forms go through Read and Write: every byte passes the codec.
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override { return Conn::ReadBuffer(buf); }
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    return Conn::WriteBuffer(std::move(buf));
  }

  // With early this stays true until the first write has gone out; without it the opener has
  // already sent the header.
  bool NeedHandshake() const override { return !sent_; }

  // The end chunk goes out from a task of its own (CloseWrite cannot wait);
  // a raw body ("zero") has none, and the carrier's own half close ends it.
  Status CloseWrite() override {
    // A second call must not seal a second end chunk.
    if (write_closed_) return {};
    write_closed_ = true;
    // The task gets its own shared_ptr, so the connection outlives callers that drop it right
    // after CloseWrite.
    lib::runtime::Spawn(Executor(), FinishWrite(shared_from_this()));
    return {};
  }

  // Decoded payload into buf (see vm::TakeDecoded); the end chunk is
  // reported by ended_ once nothing before it is left.
  Result<size_t> TakeBuffered(std::span<std::byte> buf) {
    return vm::TakeDecoded(pending_, ended_, packet_, buf, [this] { return session_.NextResponse(); });
  }

  // Sends the header alone (a request that must leave before any payload).
  asio::awaitable<Status> SendHeader() {
    // An empty payload is enough: sent_ is still false, so Write puts the header into its buffer
    // and sends that.
    auto writing = Write({});
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return Fail(wrote.error());
    co_return Status();
  }

 private:
  static constexpr size_t kMaxReadSize = 32 * 1024;
  static constexpr size_t kKeepWriteBuffer = 64 * 1024;

  static asio::awaitable<void> FinishWrite(std::shared_ptr<ClientConn> self) {
    std::vector<uint8_t> out;
    // If nothing was ever written, the header still has to go out, and it goes in the same write
    // as the end chunk.
    if (!self->sent_) out = self->session_.RequestHeaderBytes();
    if (!self->session_.RequestBody().SealEnd(out)) co_return;
    // out is empty when the header has already left and the body has no end chunk; then only the
    // half close below remains.
    if (!out.empty()) {
      auto writing = self->inner_->Write(std::as_bytes(std::span(out)));
      auto wrote = co_await std::move(writing);
      if (!wrote) co_return;
      self->sent_ = true;
    }
    // Comes after the write, so a header still owed leaves before the carrier's sending side
    // closes. A carrier without WriteCloser is left open.
    if (!self->session_.RequestBody().Chunked()) {
      if (auto* wc = net::FindCapability<net::WriteCloser>(self->inner_.get())) (void)wc->CloseWrite();
    }
  }

  // Declared before packet_, which is initialised from this member's header. Members are
  // initialised in declaration order, and by then the constructor's parameter has been moved from.
  vm::ClientSession session_;
  const bool packet_;
  size_t read_size_ = 2048;
  std::unique_ptr<uint8_t[]> wbuf_;  // sealed bytes of a write, wcap_ long
  size_t wcap_ = 0;
  // Points into memory the session owns, so it has to be used up before the session's buffer is
  // filled again; Read asks the carrier for more only when TakeBuffered returns 0.
  std::span<const uint8_t> pending_;  // into the session's buffer
  bool ended_ = false;
  bool sent_ = false;
  bool write_closed_ = false;
};

// ---- packets ---------------------------------------------------------------

vm::mux::SocksAddr ToSocks(const net::Address& a) {
  // A name is passed on as a name, so the far side resolves it.
  if (!a.IsIP()) return vm::mux::SocksAddr::Domain(a.Host(), a.Port());
  vm::mux::SocksAddr s;
  lib::netip::Addr ip = a.AddrPort().Addr().Unmap();
  if (ip.Is4()) {
    s.type = vm::mux::SocksAddr::kIPv4;
    auto b = ip.As4();
    std::memcpy(s.ip.data(), b.data(), 4);
  } else {
    s.type = vm::mux::SocksAddr::kIPv6;
    s.ip = ip.As16();
  }
  s.port = a.Port();
  return s;
}

// The way back from ToSocks. A type that is neither IPv4 nor IPv6 is taken as a domain, and the
// network is always "udp".
net::Address FromSocks(const vm::mux::SocksAddr& s) {
  if (s.type == vm::mux::SocksAddr::kIPv4) {
    return net::Address::IP("udp", lib::netip::Addr::From4({s.ip[0], s.ip[1], s.ip[2], s.ip[3]}), s.port);
  }
  if (s.type == vm::mux::SocksAddr::kIPv6) return net::Address::IP("udp", lib::netip::Addr::From16(s.ip), s.port);
  return net::Address::Domain("udp", s.host, s.port);
}

using StreamPacketBase = net::StreamPacketBase<net::PacketConn, ClientConn>;

// Adds no framing of its own: one stream read is one datagram only because a kUdp session sets
// packet_ in ClientConn.
class OneDestinationPacketConn final : public StreamPacketBase {
 public:
  OneDestinationPacketConn(std::shared_ptr<ClientConn> stream, net::Address destination)
      : StreamPacketBase(std::move(stream)), destination_(std::move(destination)) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto reading = stream_->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) co_return Fail(n.error());
    co_return net::PacketInfo{*n, destination_};
  }

  // The request named the destination; the datagram goes there.
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, net::Address) override {
    auto writing = stream_->Write(buf);
    co_return co_await std::move(writing);
  }

 private:
  const net::Address destination_;
};

// Frames need not line up with stream reads. ReadFrom feeds whatever arrives into reader_, which
// gives a datagram once it has a complete one; WriteTo puts one frame into one stream write.
class XudpPacketConn final : public StreamPacketBase {
 public:
  XudpPacketConn(std::shared_ptr<ClientConn> stream, vm::mux::GlobalID id, net::Address first)
      : StreamPacketBase(std::move(stream)), id_(id), reader_(ToSocks(first)) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      // Asked before the stream, since one read can bring several frames; otherwise a datagram
      // already here would wait for the next arrival.
      auto next = reader_.Next();
      if (!next) co_return Fail(next.error());
      if (*next) {
        // A datagram longer than buf loses its tail: 1500 bytes read into 1000 return 1000, and
        // the next call starts with the next datagram.
        size_t n = std::min(buf.size(), (*next)->payload.size());
        if (n > 0) std::memcpy(buf.data(), (*next)->payload.data(), n);
        co_return net::PacketInfo{n, FromSocks((*next)->source)};
      }
      // Allocated at the first read that needs it, so a flow that only sends does not hold these 8
      // KiB.
      if (rbuf_.empty()) rbuf_.resize(8 * 1024);
      auto reading = stream_->Read(rbuf_);
      auto got = co_await std::move(reading);
      if (!got) co_return Fail(got.error());
      reader_.Feed(U8(std::span(rbuf_).first(*got)));
    }
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, net::Address to) override {
    // While opened_ is false the frame is built as the one that opens the flow.
    auto frame = vm::mux::EncodeXudpPacket(!opened_, id_, ToSocks(to), U8(buf));
    if (!frame) co_return Fail(frame.error());
    auto writing = stream_->Write(std::as_bytes(std::span(*frame)));
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return Fail(wrote.error());
    // Set only after the write succeeded, so after a failure the next datagram still tries to open
    // the flow.
    opened_ = true;
    co_return buf.size();
  }

 private:
  const vm::mux::GlobalID id_;
  vm::mux::XudpReader reader_;
  std::vector<std::byte> rbuf_;
  bool opened_ = false;
};

class UdpClientConn final : public ClientConn, public PacketSource {
 public:
  UdpClientConn(std::shared_ptr<net::Conn> carrier, vm::ClientSession session, net::Address destination)
      : ClientConn(std::move(carrier), std::move(session)), destination_(std::move(destination)) {}
  std::shared_ptr<net::PacketConn> Packets() const override {
    // Packets is const, so shared_from_this gives a pointer to const, while the packet connection
    // has to read and write. It shares ownership and keeps the stream alive.
    auto self = std::const_pointer_cast<ClientConn>(shared_from_this());
    return std::make_shared<OneDestinationPacketConn>(std::move(self), destination_);
  }

 private:
  const net::Address destination_;
};

class XudpClientConn final : public ClientConn, public PacketSource {
 public:
  XudpClientConn(std::shared_ptr<net::Conn> carrier, vm::ClientSession session, vm::mux::GlobalID id,
                 net::Address destination)
      : ClientConn(std::move(carrier), std::move(session)), id_(id), destination_(std::move(destination)) {}
  std::shared_ptr<net::PacketConn> Packets() const override {
    auto self = std::const_pointer_cast<ClientConn>(shared_from_this());
    // Every call starts with a fresh reader and an unopened flow, so the datagrams of one flow
    // have to go through a single packet connection.
    return std::make_shared<XudpPacketConn>(std::move(self), id_, destination_);
  }

 private:
  const vm::mux::GlobalID id_;
  const net::Address destination_;
};

// Shared last step of the three openers. If the header cannot be sent, the caller gets the error
// and no connection.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> Open(std::shared_ptr<ClientConn> c, bool early) {
  if (!early) {
    auto sending = c->SendHeader();
    if (auto st = co_await std::move(sending); !st) co_return Fail(st.error());
  }
  co_return std::shared_ptr<net::Conn>(std::move(c));
}

}  // namespace

vm::Address ToVmessAddress(const net::Address& a) {
  vm::Address out;
  out.port = a.Port();
  if (a.IsIP()) {
    // Exactly one of ip and domain is filled, and a mapped IPv4 address is reduced to plain IPv4
    // first.
    out.ip = a.AddrPort().Addr().Unmap();
  } else {
    out.domain = a.Host();
  }
  return out;
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> StreamConn(std::shared_ptr<net::Conn> carrier,
                                                               vm::ClientSession session, bool early) {
  auto c = std::make_shared<ClientConn>(std::move(carrier), std::move(session));
  auto opening = Open(std::move(c), early);
  co_return co_await std::move(opening);
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> PacketConn(std::shared_ptr<net::Conn> carrier,
                                                               vm::ClientSession session, bool early,
                                                               net::Address destination) {
  auto c = std::make_shared<UdpClientConn>(std::move(carrier), std::move(session), std::move(destination));
  auto opening = Open(std::move(c), early);
  co_return co_await std::move(opening);
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> XudpConn(std::shared_ptr<net::Conn> carrier,
                                                             vm::ClientSession session, bool early,
                                                             vm::mux::GlobalID global_id,
                                                             net::Address destination) {
  // destination serves only as the source for replies that name none; each write brings its own
  // address.
  auto c = std::make_shared<XudpClientConn>(std::move(carrier), std::move(session), global_id,
                                            std::move(destination));
  auto opening = Open(std::move(c), early);
  co_return co_await std::move(opening);
}

}  // namespace tarvok::transport::vmess
