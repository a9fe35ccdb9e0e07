// Test support: a VMess client connection over any stream, made from the
// protocol codec alone, so the server's tests do not depend on the
// outbound adapter.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/net/tcp.h"
#include "lib/vmess/vmess.h"
#include "lib/runtime/runtime.h"

namespace tarvok::listener::vmess::testing {

namespace asio = boost::asio;
namespace net = common::net;

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends the request with the first write; reads open the response.
class ClientConn final : public net::Conn {
 public:
  ClientConn(std::shared_ptr<net::Conn> inner, lib::vmess::ClientSession session)
      : inner_(std::move(inner)), session_(std::move(session)) {}

  // The request header alone, for tests that replay it.
  const std::vector<uint8_t>& RequestHeader() const { return session_.RequestHeaderBytes(); }

  asio::awaitable<lib::runtime::Result<size_t>> Write(std::span<const std::byte> buf) override {
    std::vector<uint8_t> out;
    if (!sent_) {
      out = session_.RequestHeaderBytes();
      sent_ = true;
    }
    auto st = session_.RequestBody().Seal(
        std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), out);
    if (!st) co_return lib::runtime::Fail(st.error());
    auto writing = inner_->Write(std::as_bytes(std::span(out)));
    auto n = co_await std::move(writing);
    if (!n) co_return lib::runtime::Fail(n.error());
    co_return buf.size();
  }

  asio::awaitable<lib::runtime::Result<size_t>> Read(std::span<std::byte> buf) override {
    std::array<std::byte, 16384> chunk;
    while (off_ >= piece_.size()) {
      auto piece = session_.NextResponse();
      if (!piece) co_return lib::runtime::Fail(piece.error());
      if (*piece) {
        if ((*piece)->end) co_return lib::runtime::Fail(lib::runtime::ErrEOF());
        piece_.assign((*piece)->data.begin(), (*piece)->data.end());
        off_ = 0;
        continue;
      }
      auto reading = inner_->Read(chunk);
      auto n = co_await std::move(reading);
      if (!n) co_return lib::runtime::Fail(n.error());
      session_.FeedResponse(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), *n));
    }
    const size_t k = std::min(buf.size(), piece_.size() - off_);
    std::memcpy(buf.data(), piece_.data() + off_, k);
    off_ += k;
    co_return k;
  }

  lib::runtime::Status Close() override { return inner_->Close(); }
  lib::runtime::Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  lib::runtime::Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Address LocalAddr() const override { return inner_->LocalAddr(); }
  net::Address RemoteAddr() const override { return inner_->RemoteAddr(); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }

 private:
  std::shared_ptr<net::Conn> inner_;
  lib::vmess::ClientSession session_;
  bool sent_ = false;
  std::vector<uint8_t> piece_;
  size_t off_ = 0;
};

struct Request {
  std::string id;
  std::string security = "aes-128-gcm";
  int alter_id = 0;
  lib::vmess::Command command = lib::vmess::Command::kTcp;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
};

// A client conn over inner, or the codec's error.
inline lib::runtime::Result<std::shared_ptr<ClientConn>> NewClientConn(std::shared_ptr<net::Conn> inner,
                                                                       const Request& r) {
  auto client = lib::vmess::Client::New(r.id, r.security, r.alter_id);
  if (!client) return lib::runtime::Fail(client.error());
  auto session = client->NewSession(r.command, lib::vmess::Address::FromHost(r.host, r.port), UnixNow());
  if (!session) return lib::runtime::Fail(session.error());
  return std::make_shared<ClientConn>(std::move(inner), std::move(*session));
}

}  // namespace tarvok::listener::vmess::testing
