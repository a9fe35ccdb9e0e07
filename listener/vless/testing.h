// Helpers of the VLESS server tests: loopback echo servers, a stream
// exchange, and the record of a destination.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "constant/metadata.h"
#include "listener/echo_testing.h"

namespace tarvok::listener::vless::testing {

namespace net = common::net;
using listener::testing::Echo;

inline std::shared_ptr<constant::Metadata> Target(constant::NetWork network, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
  m->DstPort = port;
  return m;
}

// Writes data and reads until as many bytes came back (or the read fails:
// what came, "|" and the error).
inline boost::asio::awaitable<std::string> Exchange(std::shared_ptr<net::Conn> c, std::string data) {
  auto w = c->Write(std::as_bytes(std::span(data)));
  if (!co_await std::move(w)) co_return "write failed";
  std::string got;
  std::vector<std::byte> buf(4096);
  while (got.size() < data.size()) {
    auto r = c->Read(buf);
    auto n = co_await std::move(r);
    if (!n) co_return got + "|" + n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

}  // namespace tarvok::listener::vless::testing
