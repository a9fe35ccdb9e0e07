// For the fuzz targets of this directory: keys and bytes of a fixed
// pattern, and a connection whose reads come from given bytes (then the
// end of the stream) and whose writes are kept, on an executor the target
// runs itself.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "common/net/conn.h"

namespace tarvok::transport::vless::encryption::testing {

inline std::vector<uint8_t> Fixed(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

class Script final : public common::net::Conn {
 public:
  Script(std::span<const uint8_t> in, boost::asio::any_io_executor ex) : in_(in), ex_(std::move(ex)) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> b) override {
    if (in_.empty()) co_return lib::runtime::Fail(lib::runtime::ErrEOF());
    size_t n = std::min(b.size(), in_.size());
    std::memcpy(b.data(), in_.data(), n);
    in_ = in_.subspan(n);
    co_return n;
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    written.insert(written.end(), p, p + b.size());
    co_return b.size();
  }
  Status Close() override { return {}; }
  common::net::Address LocalAddr() const override { return {}; }
  common::net::Address RemoteAddr() const override { return {}; }
  Status SetReadDeadline(common::net::Deadline) override { return {}; }
  Status SetWriteDeadline(common::net::Deadline) override { return {}; }
  boost::asio::any_io_executor Executor() const override { return ex_; }

  std::vector<uint8_t> written;

 private:
  std::span<const uint8_t> in_;
  boost::asio::any_io_executor ex_;
};

}  // namespace tarvok::transport::vless::encryption::testing
