// Test helpers for the driver's tests: a stream echo.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/quic/stream.h"

namespace tarvok::common::quic::testing {

// Echoes a stream to its end in reads of up to `chunk` bytes, then ends ours.
inline boost::asio::awaitable<void> EchoStream(std::shared_ptr<Stream> s, size_t chunk) {
  std::vector<std::byte> buf(chunk);
  for (;;) {
    auto read = s->Read(buf);
    auto n = co_await std::move(read);
    if (!n) break;
    auto write = s->Write(std::span(buf).first(*n));
    auto written = co_await std::move(write);
    if (!written) co_return;
  }
  (void)s->CloseWrite();
}

}  // namespace tarvok::common::quic::testing
