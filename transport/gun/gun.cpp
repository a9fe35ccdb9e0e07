// Message framing and the stream connection of both sides.
#include "transport/gun/gun.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "common/buf/buffer.h"
#include "lib/runtime/runtime.h"
#include "transport/gun/conn_internal.h"

namespace tarvok::transport::gun {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;

// An empty name is replaced before the path is built, so "" and "GunService" lead to the same
// path.
std::string ServicePath(std::string_view service_name) {
  if (service_name.empty()) service_name = "GunService";
  return "/" + std::string(service_name) + "/Tun";
}

namespace detail {

namespace {

// Counts groups of seven bits, and zero still takes one byte: 127 gives 1, 128 gives 2 and 16384
// gives 3.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Allocated once and not freed, so the reference stays valid even while static objects are being
// destroyed.
const Error& ErrInvalidLength() {
  static const Error& kErr = *new Error(Error::Sentinel("invalid length"));
  return kErr;
}

// What the message reader reads a header with: the longest header and a
// little more. Payload is read straight into the caller's buffer, so a
// larger one would only be memory every idle stream holds.
constexpr size_t kReadBuffer = 32;

// Reads keep their place in a message between calls, so one task at a time may read. Writes keep
// no state here: each builds a whole message and hands it to the tunnel in one call.
class GunConn final : public net::Conn {
 public:
  explicit GunConn(std::shared_ptr<Tunnel> t) : t_(std::move(t)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override;
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override;
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override;
  Status Close() override {
    // Only the first call reaches the tunnel; later ones report success whatever the first
    // returned.
    if (closed_.exchange(true)) return {};
    return t_->Close();
  }
  net::Address LocalAddr() const override { return t_->LocalAddr(); }
  net::Address RemoteAddr() const override { return t_->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override {
    t_->SetReadDeadline(t);
    return {};
  }
  // Writes only queue into the HTTP/2 session; a deadline has nothing to
  // cut short there.
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return t_->Executor(); }

 private:
  // Bytes from the buffer, else one body read straight into p.
  asio::awaitable<Result<size_t>> ReadSome(std::span<std::byte> p);
  // Lets net::ReadMessagePart pull payload through ReadSome. It holds a bare pointer, so it may
  // only be used while the Read that made it is running.
  struct BufferedReadSome {
    GunConn* conn;
    asio::awaitable<Result<size_t>> operator()(std::span<std::byte> p) const { return conn->ReadSome(p); }
  };
  // One message, header included, once the request is open.
  asio::awaitable<Status> WriteFramed(common::buf::Buffer buf);

  std::shared_ptr<Tunnel> t_;
  std::atomic<bool> closed_{false};
  // The reading task's.
  std::array<std::byte, kReadBuffer> rbuf_;
  // The unread bytes of rbuf_ lie from roff_ up to rlen_; when the two are equal the buffer is
  // empty and may be refilled.
  size_t roff_ = 0;
  size_t rlen_ = 0;
  HeaderDecoder header_;
  // Payload bytes of the current message not yet handed out; at zero the next Read starts with a
  // header.
  uint64_t remain_ = 0;
};

// Bytes that arrived together with a header come before anything the tunnel still holds, so the
// buffer has to be drained first.
asio::awaitable<Result<size_t>> GunConn::ReadSome(std::span<std::byte> p) {
  if (roff_ < rlen_) {
    size_t n = std::min(p.size(), rlen_ - roff_);
    std::memcpy(p.data(), rbuf_.data() + roff_, n);
    roff_ += n;
    co_return n;
  }
  auto read = t_->ReadBody(p);
  co_return co_await std::move(read);
}

asio::awaitable<Result<size_t>> GunConn::Read(std::span<std::byte> p) {
  auto ready = t_->Ready();
  auto st = co_await std::move(ready);
  if (!st) co_return Fail(st.error());
  // In the middle of a message no header is expected: 10000 bytes read through a 4096-byte buffer
  // come as 4096, 4096 and 1808, and only the first of these calls parses a header.
  if (remain_ == 0) {
    for (;;) {
      if (roff_ == rlen_) {
        auto read = t_->ReadBody(rbuf_);
        auto n = co_await std::move(read);
        if (!n) {
          // A cut inside the length is a bad length, one inside the prefix
          // a cut message; between messages the body's own end (or error)
          // is the answer.
          if (header_.InLength()) co_return Fail(ErrInvalidLength());
          if (header_.Started() && Is(n.error(), lib::runtime::ErrEOF())) {
            co_return Fail(lib::runtime::ErrUnexpectedEOF());
          }
          co_return Fail(n.error());
        }
        roff_ = 0;
        rlen_ = *n;
        continue;
      }
      // Feeding stops at the last length byte, so payload behind it stays in rbuf_ for ReadSome.
      auto fed = header_.Feed(uint8_t(rbuf_[roff_++]));
      if (!fed) co_return Fail(fed.error());
      if (*fed) {
        remain_ = **fed;
        break;
      }
    }
    // An empty message is a successful read of zero bytes, not the end of the stream.
    if (remain_ == 0) co_return size_t{0};
  }
  // Clipping to remain_ keeps a read from running into the next message's header.
  size_t n = size_t(std::min<uint64_t>(p.size(), remain_));
  // The payload continues the message whose header was read.
  auto full = net::ReadMessagePart<void>(BufferedReadSome{this}, p.first(n), n, true);
  auto filled = co_await std::move(full);
  if (!filled) co_return Fail(filled.error());
  remain_ -= n;
  co_return n;
}

asio::awaitable<Result<size_t>> GunConn::Write(std::span<const std::byte> p) {
  size_t head = HeaderSize(p.size());
  auto buf = common::buf::Buffer::New(head + p.size());
  auto room = buf.Extend(head + p.size());
  PutHeader(std::span(reinterpret_cast<uint8_t*>(room.data()), head), p.size());
  // memcpy must not be given the null pointer an empty span may hold, even for zero bytes.
  if (!p.empty()) std::memcpy(room.data() + head, p.data(), p.size());
  auto write = WriteFramed(std::move(buf));
  auto written = co_await std::move(write);
  if (!written) co_return Fail(written.error());
  co_return p.size();
}

asio::awaitable<Status> GunConn::WriteBuffer(common::buf::Buffer buf) {
  size_t len = buf.Len();
  size_t head = HeaderSize(len);
  // The header goes into the headroom to spare a copy of the payload. A 127-byte payload needs 7
  // bytes there and a 128-byte one 8; with less room, Write copies everything into a new buffer.
  if (buf.Headroom() < head) {
    auto write = Write(buf.Bytes());
    auto written = co_await std::move(write);
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
  auto room = buf.ExtendHeader(head);
  PutHeader(std::span(reinterpret_cast<uint8_t*>(room.data()), head), len);
  auto write = WriteFramed(std::move(buf));
  co_return co_await std::move(write);
}

// The buffer is taken by value, so it lives in the coroutine frame for as long as WriteBody works
// on its bytes.
asio::awaitable<Status> GunConn::WriteFramed(common::buf::Buffer buf) {
  auto opened = t_->Opened();
  auto st = co_await std::move(opened);
  if (!st) co_return st;
  auto write = t_->WriteBody(buf.Bytes());
  co_return co_await std::move(write);
}

}  // namespace

Result<std::optional<uint64_t>> HeaderDecoder::Feed(uint8_t b) {
  if (skipped_ < 6) {
    ++skipped_;
    return std::optional<uint64_t>();
  }
  // After the failure below the count stays at 10, so further bytes fail here too and the shift
  // stays within 64 bits.
  if (varint_bytes_ == 10) return Fail(ErrInvalidLength());
  // The lowest seven bits come first: 80 01 gives 0 + (1 << 7) = 128.
  value_ |= uint64_t(b & 0x7F) << (7 * varint_bytes_);
  ++varint_bytes_;
  if (b & 0x80) {
    if (varint_bytes_ == 10) return Fail(ErrInvalidLength());
    return std::optional<uint64_t>();
  }
  uint64_t v = value_;
  // Cleared before returning, so the next byte opens a new header and Started() is false between
  // messages.
  skipped_ = 0;
  varint_bytes_ = 0;
  value_ = 0;
  return std::optional<uint64_t>(v);
}

size_t HeaderSize(size_t n) { return 6 + VarintSize(n); }

void PutHeader(std::span<uint8_t> out, size_t n) {
  size_t v = VarintSize(n);
  // The gRPC length also covers the field tag and the varint: for 128 bytes it is 1 + 2 + 128 =
  // 131, or 0x83.
  uint32_t grpc_len = uint32_t(1 + v + n);
  out[0] = 0;
  out[1] = uint8_t(grpc_len >> 24);
  out[2] = uint8_t(grpc_len >> 16);
  out[3] = uint8_t(grpc_len >> 8);
  out[4] = uint8_t(grpc_len);
  out[5] = 0x0A;
  uint64_t x = n;
  for (size_t i = 0; i < v; ++i) {
    // The high bit marks that more length bytes follow, so the last one goes without it.
    out[6 + i] = uint8_t(x & 0x7F) | (i + 1 < v ? 0x80 : 0);
    x >>= 7;
  }
}

std::shared_ptr<net::Conn> NewGunConn(std::shared_ptr<Tunnel> tunnel) {
  return std::make_shared<GunConn>(std::move(tunnel));
}

asio::any_io_executor CallerExecutor() {
  if (auto ex = lib::runtime::CurrentExecutor()) return *ex;
  return lib::runtime::Runtime::Default().Next();
}

}  // namespace detail

}  // namespace tarvok::transport::gun
