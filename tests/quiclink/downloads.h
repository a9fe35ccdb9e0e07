// What the bad-path peer tests share: a file for gtlsserver to serve, and an
// HTTP/3 download of it through the driver with a chosen controller.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/quic/http3.h"
#include "common/quic/transport.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/tuic/common/congestion.h"

namespace tarvok::tests::quiclink {

// size bytes of one letter (a multiple of 64 KiB).
inline void WriteBody(const std::filesystem::path& file, size_t size) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream f(file, std::ios::binary);
  const std::string chunk(1 << 16, 'q');
  for (size_t i = 0; i < size / chunk.size(); ++i) f << chunk;
}

// A name SetCongestionController takes, or "brutal:<bytes per second>".
inline void UseController(lib::quic::Connection& c, const std::string& name) {
  if (name.rfind("brutal:", 0) == 0) {
    c.Congestion().Replace(transport::hysteria::congestion::NewBrutalSender(std::stoull(name.substr(7))));
    return;
  }
  transport::tuic::common::SetCongestionController(c.Congestion(), name, 0);
}

// GET /f with the controller installed first; empty when exactly `size`
// bytes came within the bound, else what went wrong.
inline boost::asio::awaitable<std::string> Download(std::shared_ptr<common::quic::Connection> c,
                                                    std::string controller, std::string authority, size_t size) {
  auto set = c->WithEngine([controller](lib::quic::Connection& e) { UseController(e, controller); });
  co_await std::move(set);
  auto make = common::quic::H3Client::Make(c);
  auto client = co_await std::move(make);
  if (!client) co_return "http3: " + client.error().Message();
  common::quic::H3Message get{
      {{":method", "GET"}, {":scheme", "https"}, {":authority", authority}, {":path", "/f"}}, {}};
  auto trip = (*client)->RoundTrip(get, common::net::DeadlineClock::now() + std::chrono::seconds(60));
  auto resp = co_await std::move(trip);
  if (!resp) co_return "get: " + resp.error().Message();
  if (resp->body.size() != size) co_return "got " + std::to_string(resp->body.size()) + " bytes";
  co_return std::string();
}

}  // namespace tarvok::tests::quiclink
