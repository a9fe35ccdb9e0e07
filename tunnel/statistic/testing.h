// Test helpers for the statistics records: a connection whose chain the
// test sets.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "common/net/conn.h"
#include "constant/outbound.h"

namespace tarvok::tunnel::statistic::testing {

namespace net = common::net;
using lib::runtime::Result;
using lib::runtime::Status;

// A stream with a fixed chain over another connection.
class ChainConn final : public constant::Conn {
 public:
  ChainConn(std::shared_ptr<net::Conn> inner, constant::Chain chain)
      : inner_(std::move(inner)), chain_(std::move(chain)) {}
  // Returns the inner connection's awaitable directly instead of being a coroutine itself. This
  // object holds a reference to the inner connection, so it should stay alive until the read has
  // finished.
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> b) override {
    return inner_->Read(b);
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    return inner_->Write(b);
  }
  Status Close() override { return inner_->Close(); }
  net::Address LocalAddr() const override { return inner_->LocalAddr(); }
  net::Address RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override {
    return inner_->SetReadDeadline(t);
  }
  Status SetWriteDeadline(net::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  boost::asio::any_io_executor Executor() const override { return inner_->Executor(); }
  // Changes the chain of this connection alone. A tracker copies the chain into its record when it
  // is made, so a hop appended later shows in Chains() but not in that record.
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.Append(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  // A fixed answer, whatever the inner connection is; creating a tracker writes it into the
  // metadata's RemoteDst, where the test looks for it.
  std::string RemoteDestination() const override { return "example.com"; }

 private:
  std::shared_ptr<net::Conn> inner_;
  constant::Chain chain_;
};

}  // namespace tarvok::tunnel::statistic::testing
