/*
 * Draws one base amount when a Drain is built, then adds fresh jitter and a fresh time limit for a
 * connection. Close reads and discards until the share, the deadline or a failed read ends the
 * loop, then closes the connection. RandomBelow supplies the draws.
 */
#include "adapter/inbound/drain.h"

#include <algorithm>
#include <array>

#include "lib/crypto/secret.h"

namespace tarvok::adapter::inbound {

namespace {

namespace net = common::net;

// Uniform in [0, bound), from the secure source: a prober must not be able
// to predict the next connection's share.
uint64_t RandomBelow(uint64_t bound) {
  // An empty range gives 0, which avoids a modulo by zero and lets equal bounds, or a jitter of 0,
  // yield a fixed value.
  if (bound == 0) return 0;
  uint64_t v = 0;
  (void)lib::crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v % bound;
}

}  // namespace

Drain::Drain(Shape shape) : shape_(shape) {
  // Lifts a maximum that lies below its minimum; otherwise the unsigned subtraction for base_
  // would wrap to a huge range.
  shape_.max_bytes = std::max(shape_.max_bytes, shape_.min_bytes);
  shape_.max_time = std::max(shape_.max_time, shape_.min_time);
  base_ = shape_.min_bytes + RandomBelow(shape_.max_bytes - shape_.min_bytes);
}

size_t Drain::Bytes() const { return base_ + RandomBelow(shape_.jitter); }

std::chrono::milliseconds Drain::Time() const {
  const auto span = (shape_.max_time - shape_.min_time).count();
  return shape_.min_time + std::chrono::milliseconds(RandomBelow(uint64_t(span)));
}

boost::asio::awaitable<void> Drain::Close(std::shared_ptr<net::Conn> conn,
                                          net::Deadline not_after) const {
  const size_t share = Bytes();
  auto until = net::DeadlineClock::now() + Time();
  if (not_after != net::kNoDeadline) until = std::min(until, not_after);
  (void)conn->SetReadDeadline(until);
  std::array<std::byte, 1024> sink;
  size_t got = 0;
  while (got < share) {
    // Capped so that got cannot pass share: a share of 1500 is read as at most 1024 bytes, then
    // the rest.
    auto reading = conn->Read(std::span(sink).first(std::min(sink.size(), share - got)));
    auto n = co_await std::move(reading);
    if (!n) break;
    got += *n;
  }
  (void)conn->Close();
}

}  // namespace tarvok::adapter::inbound
