// Vision frames and the inner-TLS inspection on any bytes: reading frames
// never crashes or hands out more than arrived, the reshaped pieces cover
// the buffer exactly within their bounds, and inspection only ever counts
// down.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "transport/vless/vision/conn.h"

namespace vision = tarvok::transport::vless::vision;
namespace net = tarvok::common::net;

namespace {

// Plays the fuzz input as both the connection and the layer beneath Vision. The next input byte
// picks the size of a read, 1 + byte % 97, so a byte of 100 allows 4 bytes. Writes are dropped and
// the layer reports nothing held back. The input is viewed, not copied, so it must outlive the
// object.
class Script final : public net::Conn, public net::SecureLayer {
 public:
  Script(std::span<const uint8_t> in, boost::asio::any_io_executor ex) : in_(in), ex_(std::move(ex)) {}
  boost::asio::awaitable<vision::Result<size_t>> Read(std::span<std::byte> b) override {
    if (in_.empty()) co_return tarvok::lib::runtime::Fail(tarvok::lib::runtime::ErrEOF());
    // Short reads, to split frames anywhere.
    size_t n = std::min({b.size(), in_.size(), size_t{1} + in_[0] % 97});
    std::memcpy(b.data(), in_.data(), n);
    in_ = in_.subspan(n);
    co_return n;
  }
  boost::asio::awaitable<vision::Result<size_t>> Write(std::span<const std::byte> b) override {
    co_return b.size();
  }
  vision::Status Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  vision::Status SetReadDeadline(net::Deadline) override { return {}; }
  vision::Status SetWriteDeadline(net::Deadline) override { return {}; }
  boost::asio::any_io_executor Executor() const override { return ex_; }
  uint16_t LayerTLSVersion() const override { return kNotTLS; }
  size_t TakeDecrypted(std::span<std::byte>) override { return 0; }
  size_t TakeUndecrypted(std::span<std::byte>) override { return 0; }
  std::shared_ptr<net::Conn> RawConn() const override { return nullptr; }

 private:
  std::span<const uint8_t> in_;
  boost::asio::any_io_executor ex_;
};

// Reads until the first error, which the script gives as EOF at its end. A successful read of zero
// bytes would let a caller spin, and a total above the input size means bytes were made up, so
// both abort.
boost::asio::awaitable<void> ReadAll(std::shared_ptr<vision::Conn> c, size_t limit) {
  size_t total = 0;
  for (;;) {
    std::byte b[300];
    auto reading = c->Read(b);
    auto n = co_await std::move(reading);
    if (!n) co_return;
    total += *n;
    if (*n == 0 || total > limit) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t sum = 0;
  auto pieces = vision::ReshapeLengths(in);
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The last piece is exempt because it is whatever remains, which may be shorter than 21 bytes
    // or even empty.
    if (i + 1 < pieces.size() && (pieces[i] < 21 || pieces[i] > vision::kReshapeLimit)) std::abort();
    sum += pieces[i];
  }
  if (sum != size) std::abort();

  vision::Inspector inspector;
  int before = inspector.Snapshot().packets_to_filter;
  // Passes overlapping tails of the input, so the same bytes are inspected at different offsets
  // within a buffer.
  for (size_t off = 0; off < size; off += 64) {
    inspector.Filter(in.subspan(off));
    int now = inspector.Snapshot().packets_to_filter;
    if (now > before) std::abort();
    before = now;
  }

  vision::UUID id{};
  // Taking the id from the input's own first 16 bytes lets the first frame pass the UUID check, so
  // the fuzzer reaches the frame parsing behind it. Shorter inputs keep the zero id.
  if (size >= 16) std::memcpy(id.data(), data, 16);
  boost::asio::io_context io;
  auto script = std::make_shared<Script>(in, io.get_executor());
  auto conn = std::make_shared<vision::Conn>(script, script, script.get(), id);
  boost::asio::co_spawn(io, ReadAll(conn, size), boost::asio::detached);
  // Returns once the reading coroutine has finished, so the input is no longer in use when the
  // function ends.
  io.run();
  return 0;
}
