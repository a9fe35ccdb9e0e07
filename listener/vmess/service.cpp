#include "listener/vmess/service.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "lib/crypto/secret.h"
#include "lib/mux/markers.h"
#include "lib/runtime/runtime.h"
#include "lib/vmess/replay.h"
#include "lib/vmess/vmess.h"
#include "listener/vmess/conn.h"
#include "listener/vmess/legacy_table.h"
#include "listener/vmess/request.h"
#include "log/log.h"
#include "common/clock/clock.h"

namespace tarvok::listener::vmess {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace vm = lib::vmess;
using lib::runtime::Context;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

using AuthBytes = std::array<uint8_t, 16>;

// How often the legacy table moves with the clock; entries for a second
// are made this long before the second enters the window.
constexpr auto kLegacyRefresh = std::chrono::seconds(10);
constexpr int64_t kLegacyAhead =
    std::chrono::duration_cast<std::chrono::seconds>(kLegacyRefresh).count();

// What a request that fails to authenticate costs its sender before it is
// closed: a fixed base per server (so every failure looks alike to one
// prober) and a little per connection, as deployed servers drain.
constexpr size_t kDrainFoundation = 16 + 38;
constexpr size_t kMaxBaseDrain = 3266;
constexpr size_t kMaxRandomDrain = 64;

// Each user's legacy ids (its own and the alternate ones), or none.
std::vector<std::vector<vm::Uuid>> LegacyIds(const Users& users) {
  std::vector<std::vector<vm::Uuid>> out(users.list.size());
  for (size_t u = 0; u < users.list.size(); ++u) {
    const User& user = users.list[u];
    if (user.alter_id <= 0) continue;
    out[u] = vm::AlterIds(user.key.Id(), user.alter_id);
    out[u].insert(out[u].begin(), user.key.Id());
  }
  return out;
}

int64_t EngineUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(common::clock::Now().time_since_epoch()).count();
}

size_t RandomBelow(size_t bound) {
  uint64_t v = 0;
  (void)lib::crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return bound == 0 ? 0 : size_t(v % bound);
}

class ServiceImpl final : public Service, public std::enable_shared_from_this<ServiceImpl> {
 public:
  ServiceImpl(std::shared_ptr<sing::ListenerHandler> handler, ServiceOptions options)
      : handler_(std::move(handler)), options_(std::move(options)) {
    if (!options_.now) options_.now = &EngineUnixNow;
    replay_ = options_.replay ? options_.replay : std::make_shared<vm::ReplaySet>();
    drain_base_ = kDrainFoundation + RandomBelow(kMaxBaseDrain - kDrainFoundation);
  }

  Status UpdateUsers(std::vector<std::string> names, std::vector<std::string> ids,
                     std::vector<int> alter_ids) override {
    if (names.size() != ids.size() || ids.size() != alter_ids.size()) {
      return Fail("vmess: user lists of different lengths");
    }
    auto users = std::make_shared<Users>();
    for (size_t i = 0; i < names.size(); ++i) {
      if (alter_ids[i] < 0) return Fail("vmess: negative alterId");
      users->list.push_back(User{names[i], vm::UserKey(vm::UserId(ids[i])), alter_ids[i]});
      users->any_legacy = users->any_legacy || alter_ids[i] > 0;
    }
    {
      std::lock_guard lock(mu_);
      users_ = users;
    }
    legacy_->Reset(users->any_legacy ? LegacyIds(*users) : std::vector<std::vector<vm::Uuid>>(),
                   options_.now());
    return {};
  }

  void Start() override {
    std::lock_guard lock(mu_);
    if (started_ || !users_ || !users_->any_legacy) return;
    started_ = true;
    auto [ctx, cancel] = lib::runtime::WithCancel(Context::Background());
    stop_ = std::move(cancel);
    lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(),
                        RefreshLoop(ctx, legacy_, options_.now));
  }

  void Close() override {
    std::lock_guard lock(mu_);
    stop_();
  }

  asio::awaitable<Status> NewConnection(Context ctx, std::shared_ptr<net::Conn> conn,
                                        sing::ProtocolMetadata md) override {
    auto self = shared_from_this();
    std::shared_ptr<const Users> users;
    {
      std::lock_guard lock(mu_);
      users = users_;
    }
    (void)conn->SetReadDeadline(net::DeadlineClock::now() + options_.handshake_timeout);
    RequestCodec codec(users, options_.now(), replay_, legacy_);
    auto reading = net::PumpCodec(conn, &codec);
    if (auto st = co_await std::move(reading); !st) {
      // A request that ends or fails before its 16 auth bytes is closed at
      // once; one that fails later is drained first, so that where it
      // failed does not show.
      if (codec.Taken() < 16) {
        (void)conn->Close();
        co_return Fail(st.error());
      }
      auto draining = Drain(conn, codec.Taken());
      co_await std::move(draining);
      co_return Fail(st.error());
    }
    OpenedRequest opened = codec.Take();
    (void)conn->SetReadDeadline(net::kNoDeadline);
    auto& [user, request, legacy, rest] = opened;
    Context user_ctx = sing::WithUser(std::move(ctx), users->list[user].name);
    vm::ServerSession session(request.header, legacy);
    const vm::RequestHeader header = request.header;

    if (header.command == vm::Command::kUdp) {
      auto pc = NewServerPacketConn(conn, std::move(session), std::move(rest));
      md.Destination = ToAddress(header.address, "udp");
      auto handling = handler_->NewPacketConnection(user_ctx, pc, std::move(md));
      co_return co_await std::move(handling);
    }
    auto stream = NewServerConn(conn, std::move(session), std::move(rest));
    if (header.command == vm::Command::kMux) {
      md.Destination = net::Address::Domain("tcp", std::string(lib::mux::kVmessMuxDestination), 0);
    } else {
      md.Destination = ToAddress(header.address, "tcp");
    }
    auto handling = handler_->NewConnection(user_ctx, stream, std::move(md));
    co_return co_await std::move(handling);
  }

 private:
  static net::Address ToAddress(const vm::Address& a, const char* network) {
    if (a.IsDomain()) return net::Address::Domain(network, a.domain, a.port);
    return net::Address::IP(network, a.ip.Unmap(), a.port);
  }

  // Reads what a failed request sends until it has sent this connection's
  // share (read counts the bytes read already), then closes it; nothing is
  // written. The handshake deadline still bounds it.
  asio::awaitable<void> Drain(std::shared_ptr<net::Conn> conn, size_t read) {
    const size_t limit = drain_base_ + RandomBelow(kMaxRandomDrain);
    std::array<std::byte, 1024> sink;
    size_t got = read;
    while (got < limit) {
      auto reading = conn->Read(std::span(sink).first(std::min(sink.size(), limit - got)));
      auto n = co_await std::move(reading);
      if (!n) break;
      got += *n;
    }
    (void)conn->Close();
  }

  // Moves the legacy table with the clock: each round hashes only the
  // seconds that entered, for the users of the latest update.
  static asio::awaitable<void> RefreshLoop(Context ctx, std::shared_ptr<LegacyTable> table,
                                           std::function<int64_t()> now) {
    for (;;) {
      auto pause = lib::runtime::Sleep(ctx, kLegacyRefresh);
      auto slept = co_await std::move(pause);
      if (!slept) co_return;
      // Hashing a tick's seconds for thousands of alternate ids takes a
      // while: the blocking pool does it, not a connection's worker.
      const int64_t at = now();
      auto advancing = lib::runtime::Offload([table, at] { table->Advance(at); });
      co_await std::move(advancing);
    }
  }

  const std::shared_ptr<sing::ListenerHandler> handler_;
  ServiceOptions options_;
  size_t drain_base_ = kDrainFoundation;
  std::shared_ptr<vm::ReplaySet> replay_;
  const std::shared_ptr<LegacyTable> legacy_ =
      std::make_shared<LegacyTable>(vm::kTimeWindowSeconds, kLegacyAhead);
  std::mutex mu_;
  std::shared_ptr<const Users> users_;
  bool started_ = false;
  lib::runtime::CancelFunc stop_;
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<sing::ListenerHandler> handler,
                                    ServiceOptions options) {
  return std::make_shared<ServiceImpl>(std::move(handler), std::move(options));
}

}  // namespace tarvok::listener::vmess
