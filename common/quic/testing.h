// Test helpers for the driver's tests: a stream echo, and closing a client
// and a server transport.
#pragma once

#include <chrono>
#include <thread>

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

// Closes both transports and waits (boundedly) until their connections have
// ended, so no coroutine of theirs outlives the workers.
inline void CloseBoth(Transport& client, Transport& server) {
  (void)client.Close();
  (void)server.Close();
  for (int i = 0; i < 200 && (client.ConnectionCount() > 0 || server.ConnectionCount() > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace tarvok::common::quic::testing
