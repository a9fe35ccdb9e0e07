// Bulk bytes over a connection for the throughput benchmarks: a count of
// 0x5a bytes written in writes of 1 MiB at the most, and a count of bytes
// read and dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"

namespace tarvok::bench {

inline constexpr size_t kBulkWrite = 1 << 20;

// Writes n bytes; false once a write fails.
inline boost::asio::awaitable<bool> SendBytes(std::shared_ptr<common::net::Conn> c, size_t n) {
  static const std::vector<std::byte> data(kBulkWrite, std::byte{0x5a});
  while (n > 0) {
    size_t chunk = std::min(n, data.size());
    auto writing = c->Write(std::span(data.data(), chunk));
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return false;
    n -= chunk;
  }
  co_return true;
}

// Reads n bytes; false once a read fails or the stream ends first.
inline boost::asio::awaitable<bool> ReceiveBytes(std::shared_ptr<common::net::Conn> c, size_t n) {
  std::vector<std::byte> buf(1 << 18);
  while (n > 0) {
    auto reading = c->Read(std::span(buf.data(), std::min(n, buf.size())));
    auto got = co_await std::move(reading);
    if (!got || *got == 0) co_return false;
    n -= *got;
  }
  co_return true;
}

}  // namespace tarvok::bench
