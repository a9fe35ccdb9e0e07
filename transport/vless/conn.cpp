/*
 * Frames VLESS on an existing stream. The client stream keeps its encoded request for the first
 * write and strips the response on the first read, while the server stream joins the response to
 * its first reply. After these one-time steps both pass data straight to the inner stream. The
 * packet connection sits on such a stream and puts a two-byte length before each datagram, so its
 * first read or write also triggers the step still pending below it.
 */
#include "transport/vless/conn.h"

#include <cstring>

#include "common/net/wrapper.h"
#include "common/pool/pool.h"
#include "common/utils/uuid.h"

namespace tarvok::transport::vless {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace pool = common::pool;
using net::ReadFull;
using net::ReadRest;
using net::WriteJoined;
using lib::runtime::ErrShortBuffer;

// Adds the reading half only; the request handed to the constructor is sent by the HeaderFirstConn
// base.
class ClientConn final : public net::HeaderFirstConn {
 public:
  using HeaderFirstConn::HeaderFirstConn;

  // The response is consumed by its own codec before buf is used, so the caller's data starts at
  // the first payload byte. If that step fails, the error is returned and nothing is read into
  // buf.
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (!received_) {
      auto response = ReadResponse();
      if (auto st = co_await std::move(response); !st) co_return Fail(st.error());
    }
    auto reading = inner_->Read(buf);
    co_return co_await std::move(reading);
  }

  // Has the same gate as Read. Either may be the first call, and the shared flag keeps the other
  // from parsing the response again.
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    if (!received_) {
      auto response = ReadResponse();
      if (auto st = co_await std::move(response); !st) co_return Fail(st.error());
    }
    auto reading = inner_->ReadBuffer(buf);
    co_return co_await std::move(reading);
  }

  // Until the response is consumed, reading around this object would hand the response bytes to
  // the caller as payload.
  bool ReaderReplaceable() const override { return received_; }

 private:
  // The codec lives only for this call, and received_ changes only after the pump has succeeded.
  asio::awaitable<Status> ReadResponse() {
    ResponseCodec codec;
    auto pump = net::PumpCodec(inner_, &codec);
    if (auto st = co_await std::move(pump); !st) co_return Fail(st.error());
    received_ = true;
    co_return Status();
  }

  bool received_ = false;  // touched by the reading direction only
};

// Changes only the first write; reads are left to ConnWrapper.
class ServerConn final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  // The count returned covers the caller's bytes alone: a first write of 100 bytes puts 102 on the
  // stream and returns 100.
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (written_) {
      auto writing = inner_->Write(buf);
      co_return co_await std::move(writing);
    }
    auto writing = WriteJoined(*inner_, std::as_bytes(std::span(kResponse)), buf);
    if (auto st = co_await std::move(writing); !st) co_return Fail(st.error());
    written_ = true;
    co_return buf.size();
  }

  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    // With too little headroom the response can't be placed in front of the payload, so Write
    // joins the two instead and sets written_ itself.
    if (!written_ && buf.Headroom() < kResponse.size()) {
      auto writing = Write(buf.Bytes());
      auto wrote = co_await std::move(writing);
      if (!wrote) co_return Fail(wrote.error());
      co_return Status();
    }
    if (!written_) {
      // The buffer grows forward over its headroom, so response and payload leave together without
      // moving the payload.
      std::memcpy(buf.ExtendHeader(kResponse.size()).data(), kResponse.data(), kResponse.size());
    }
    auto writing = inner_->WriteBuffer(std::move(buf));
    if (auto st = co_await std::move(writing); !st) co_return Fail(st.error());
    written_ = true;
    co_return Status();
  }

  bool ReaderReplaceable() const override { return true; }
  // Bypassing the writer before the response is out would send a reply without it.
  bool WriterReplaceable() const override { return written_; }

 private:
  bool written_ = false;
};

// Frames carry a length and payload but no address, so the peer address is fixed at construction.
class VlessPacketConn final : public net::StreamPacketBase<net::packet::EnhancePacketConn> {
 public:
  VlessPacketConn(std::shared_ptr<net::Conn> stream, net::Address from)
      : StreamPacketBase(std::move(stream)), from_(std::move(from)) {}

  // A frame of 1500 bytes read into a buffer of 1000 is drained into a pooled buffer and reported
  // as short buffer; one that fits is read straight into buf, and the rest of buf is left as it
  // was.
  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto header = ReadLength();
    auto length = co_await std::move(header);
    if (!length) co_return Fail(length.error());
    if (*length > buf.size()) {
      // The whole frame goes, so the stream stays in step with the frames.
      pool::Bytes sink = pool::Get(static_cast<int64_t>(*length));
      auto skipping = ReadRest(*stream_, sink.span());
      // The pooled buffer goes back before the result is checked, so both exits release it. A
      // stream error takes precedence over the short buffer, because the frame was then not fully
      // skipped.
      auto skipped = co_await std::move(skipping);
      (void)pool::Put(std::move(sink));
      if (!skipped) co_return Fail(skipped.error());
      co_return Fail(ErrShortBuffer());
    }
    auto body = ReadRest(*stream_, buf.first(*length));
    if (auto st = co_await std::move(body); !st) co_return Fail(st.error());
    co_return net::PacketInfo{*length, from_};
  }

  // Allocates after the length is known, so the frame fits. On success the storage moves into the
  // LentPacket; on failure it is returned to the pool here.
  asio::awaitable<Result<net::packet::LentPacket>> WaitReadFrom() override {
    auto header = ReadLength();
    auto length = co_await std::move(header);
    if (!length) co_return Fail(length.error());
    pool::Bytes storage = pool::Get(static_cast<int64_t>(*length));
    auto body = ReadRest(*stream_, storage.span());
    if (auto st = co_await std::move(body); !st) {
      (void)pool::Put(std::move(storage));
      co_return Fail(st.error());
    }
    co_return net::packet::LentPacket(std::move(storage), *length, from_);
  }

  // The address is ignored because the request already fixed the destination. The size check
  // matches what two length bytes can express, and without it a larger size would be cut to its
  // low 16 bits.
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, net::Address) override {
    if (buf.size() > kMaxPacketSize) co_return Fail("packet too large");
    // High byte first: 300 bytes give 1, 44, which ReadLength turns back into 1 * 256 + 44.
    const std::array<std::byte, 2> length = {static_cast<std::byte>(buf.size() >> 8),
                                             static_cast<std::byte>(buf.size())};
    auto writing = WriteJoined(*stream_, length, buf);
    if (auto st = co_await std::move(writing); !st) co_return Fail(st.error());
    co_return buf.size();
  }

 private:
  asio::awaitable<Result<size_t>> ReadLength() {
    std::array<std::byte, 2> head;
    auto reading = ReadFull(*stream_, head);
    if (auto st = co_await std::move(reading); !st) co_return Fail(st.error());
    co_return static_cast<size_t>(std::to_integer<unsigned>(head[0]) << 8 |
                                  std::to_integer<unsigned>(head[1]));
  }

  const net::Address from_;
};

bool IsVision(const std::optional<Addons>& addons) {
  return addons && addons->Flow == kFlowVision;
}

}  // namespace

// Nothing is sent here. An encoding error returns before a stream is built.
Result<std::shared_ptr<net::Conn>> Client::StreamConn(std::shared_ptr<net::Conn> carrier,
                                                      DstAddr dst) const {
  auto request = EncodeRequest(user_, addons_, dst);
  if (!request) return Fail(request.error());
  // carrier is copied, not moved, because Vision needs both the VLESS stream and the carrier
  // beneath it.
  auto conn = std::make_shared<ClientConn>(carrier, std::move(*request));
  if (IsVision(addons_)) return NewVisionConn(std::move(conn), std::move(carrier), user_);
  return std::shared_ptr<net::Conn>(std::move(conn));
}

Result<std::shared_ptr<const Client>> NewClient(std::string_view id, std::optional<Addons> addons) {
  auto uuid = common::utils::UUIDMap(id);
  if (!uuid) return Fail(uuid.error());
  return std::make_shared<const Client>(uuid->Bytes(), std::move(addons));
}

std::shared_ptr<net::packet::EnhancePacketConn> NewPacketConn(std::shared_ptr<net::Conn> stream,
                                                              net::Address from) {
  return std::make_shared<VlessPacketConn>(std::move(stream), std::move(from));
}

std::shared_ptr<net::Conn> NewServerConn(std::shared_ptr<net::Conn> stream) {
  return std::make_shared<ServerConn>(std::move(stream));
}

}  // namespace tarvok::transport::vless
