// Test doubles for the proxy dialer's tests: an outbound connection with a
// chain, a packet connection, a proxy whose operations are recorded, and the
// dispatcher's table and trackers.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/net/packet/packet.h"
#include "component/proxydialer/tunnel.h"
#include "constant/metadata.h"
#include "constant/outbound.h"

namespace tarvok::component::proxydialer::testing {

namespace asio = boost::asio;
namespace rt = lib::runtime;
using common::net::Address;
using lib::runtime::Context;
using lib::runtime::Result;
using lib::runtime::Status;

// What an outbound hands back: a connection with its chain.
class EngineConn final : public constant::Conn {
 public:
  // The chain begins with the one name given, normally that of the proxy that made the connection.
  // Reads, writes, deadlines and closing are passed straight to the inner connection, which must
  // not be null.
  EngineConn(std::shared_ptr<common::net::Conn> inner, std::string name)
      : inner_(std::move(inner)), chain_{std::move(name)} {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    return inner_->Write(b);
  }
  Status Close() override { return inner_->Close(); }
  Address LocalAddr() const override { return inner_->LocalAddr(); }
  Address RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(common::net::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  // A borrowed pointer: the inner connection is owned here, so it is valid only as long as this
  // object.
  common::net::Endpoint* Upstream() const override { return inner_.get(); }
  // Adds the name after those already present, so the creating proxy stays first in the chain.
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.Append(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  // The host without the port. RecordingTracker copies it into the metadata's RemoteDst.
  std::string RemoteDestination() const override { return inner_->RemoteAddr().Host(); }

 private:
  std::shared_ptr<common::net::Conn> inner_;
  constant::Chain chain_;
};

class EnginePacketConn final : public constant::PacketConn {
 public:
  // Wraps the plain packet connection to gain WaitReadFrom, which the engine's interface asks for.
  // The resolved address is the answer ResolveUDP will give for any host.
  EnginePacketConn(std::shared_ptr<common::net::PacketConn> inner, lib::netip::Addr resolved)
      : inner_(common::net::packet::NewEnhancePacketConn(std::move(inner))),
        resolved_(std::move(resolved)) {}
  asio::awaitable<Result<common::net::packet::LentPacket>> WaitReadFrom() override {
    return inner_->WaitReadFrom();
  }
  asio::awaitable<Result<common::net::PacketInfo>> ReadFrom(std::span<std::byte> b) override {
    return inner_->ReadFrom(b);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, Address to) override {
    return inner_->WriteTo(b, std::move(to));
  }
  // Resolves every host to the address given at construction.
  asio::awaitable<Status> ResolveUDP(Context, std::shared_ptr<constant::Metadata> m) override {
    // An IP that is already set is kept. Otherwise only DstIP changes, so dns.test:53 keeps its
    // port and is sent to the fixed address.
    if (!m->Resolved()) m->DstIP = resolved_;
    co_return Status();
  }
  Status Close() override { return inner_->Close(); }
  Address LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(common::net::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  // Ignored, since Chains always answers with the fixed "test"; no test can read a proxy's name
  // from a packet connection.
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return constant::Chain{"test"}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  std::shared_ptr<common::net::packet::EnhancePacketConn> inner_;
  lib::netip::Addr resolved_;
};

// A proxy whose every operation fails with "no support" unless a test
// redefines it; the rest of the interface answers trivially.
class TestProxy : public constant::Proxy {
 public:
  // The server defaults to empty, which suits proxies that are only looked up by name. What an
  // empty server means at dial time is up to the subclass.
  explicit TestProxy(std::string name, std::string server = "")
      : name_(std::move(name)), server_(std::move(server)) {}

  std::string Addr() const override { return server_; }
  Status Close() override { return {}; }
  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context, std::shared_ptr<constant::Metadata>) override {
    co_return rt::Fail("no support");
  }
  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context, std::shared_ptr<constant::Dialer>, std::shared_ptr<constant::Metadata>) override {
    co_return rt::Fail("no support");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context, std::shared_ptr<constant::Metadata>) override {
    co_return rt::Fail("no support");
  }
  asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      Context, std::shared_ptr<constant::Dialer>, std::shared_ptr<constant::Metadata>) override {
    co_return rt::Fail("no support");
  }
  // The type is fixed to agree with Type() below, and the id is simply the name.
  Result<boost::json::object> ToJSON() const override {
    boost::json::object o;
    o["type"] = "Socks5";
    o["id"] = name_;
    return o;
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context, std::shared_ptr<common::net::Conn>, std::shared_ptr<constant::Metadata>) override {
    co_return rt::Fail("no support");
  }
  // The support answers are constants and do not follow what a subclass redefines; packet calls
  // still fail here until they are overridden.
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kTCP; }
  constant::AdapterType Type() const override { return constant::AdapterType::kSocks5; }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata&, bool) override {
    return nullptr;
  }

  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  // URLTest fails and no history is kept, so there is no measured delay to report.
  uint16_t LastDelayForTestUrl(std::string_view) const override { return kNoDelay; }
  asio::awaitable<Result<uint16_t>> URLTest(Context, std::string,
                                            constant::StatusRanges) override {
    co_return rt::Fail("no support");
  }

 protected:
  std::string name_;
  std::string server_;
};

// A table that is replaced, not edited: Put copies the current map, adds the proxy under its own
// name and then swaps the copy in. A map handed out earlier never changes, and a second proxy of
// the same name takes the place of the first.
class FixedTable final : public ProxyTable {
 public:
  void Put(std::shared_ptr<constant::Proxy> p) {
    // Before the first Put there is no map to copy, so it starts from an empty one.
    auto next = std::make_shared<Map>(current_ ? *current_ : Map());
    (*next)[p->Name()] = std::move(p);
    current_ = std::move(next);
  }
  // Null until the first Put, so callers have to check it, as NewByName does.
  std::shared_ptr<const Map> Proxies() const override { return current_; }

 private:
  std::shared_ptr<const Map> current_;
};

// Records what it tracks and hands the connection back unwrapped.
class RecordingTracker final : public StatisticTracker {
 public:
  std::shared_ptr<constant::Conn> NewTCPTracker(std::shared_ptr<constant::Conn> conn,
                                                std::shared_ptr<constant::Metadata> m,
                                                std::shared_ptr<constant::Rule> rule,
                                                int64_t up, int64_t down, bool push) override {
    // Writes to the caller's metadata, as the object is shared and not copied. The connection must
    // not be null.
    m->RemoteDst = conn->RemoteDestination();
    // The extra words appear only for a rule, a nonzero count or a push. An exact match with "tcp
    // example.com:443 Inner hop" therefore proves that the dialer passed a null rule, zeros and
    // false.
    Record("tcp " + m->RemoteAddress() + " " + constant::String(m->Type).data() + " " +
           conn->Chains().String() + (rule ? " rule" : "") + (up || down ? " counts" : "") +
           (push ? " pushed" : ""));
    return conn;
  }
  std::shared_ptr<constant::PacketConn> NewUDPTracker(std::shared_ptr<constant::PacketConn> conn,
                                                      std::shared_ptr<constant::Metadata> m,
                                                      std::shared_ptr<constant::Rule>, int64_t,
                                                      int64_t, bool) override {
    // Shorter than the stream record: the chain is left out, and the rule, counts and push flag
    // are ignored, so tests cannot check those for packets.
    Record("udp " + m->RemoteAddress() + " " + constant::String(m->Type).data());
    return conn;
  }
  // Returns a copy made under the lock, so the caller can compare it while further connections are
  // being recorded.
  std::vector<std::string> Tracked() {
    std::lock_guard lock(mu_);
    return tracked_;
  }

 private:
  void Record(std::string s) {
    std::lock_guard lock(mu_);
    tracked_.push_back(std::move(s));
  }
  // Guards tracked_, which is touched only through Record and Tracked.
  std::mutex mu_;
  std::vector<std::string> tracked_;
};

}  // namespace tarvok::component::proxydialer::testing
