/*
 * Opens the configured TCP and UDP ports, feeds what arrives on them to one protocol server, and
 * turns the requests that server yields into a stream with a Request. The calls go Store, Start,
 * then Accept in a loop until it fails; Stop ends the run but keeps the config, so Start can
 * follow again. mu_ guards the config and the running state, and is not held while a coroutine
 * waits. The accept loops hold the protocol server weakly, so they do not prolong its life.
 */
#include <cstdio>

#include "lib/runtime/runtime.h"
#include "listener/mieru/mieru.h"
#include "log/log.h"

namespace tarvok::listener::mieru {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> AcceptUnderlays(std::shared_ptr<common::net::Listener> l,
                                      std::weak_ptr<transport::mieru::Server> proto) {
  for (;;) {
    auto accepting = l->Accept();
    auto conn = co_await std::move(accepting);
    // Locked after the wait, not before it, so an idle loop holds no strong reference. If the
    // protocol server is gone by then, a connection that still came in is closed here, as nobody
    // else would own it.
    auto server = proto.lock();
    if (!server) {
      if (conn) (void)(*conn)->Close();
      co_return;
    }
    if (!conn) {
      // The listener failed or closed; Stop closes it, so a failure that
      // leaves it open is logged and the port is served no longer.
      log::Debugln("[Mieru] accept on {} ended: {}", l->Addr().String(), conn.error().Message());
      co_return;
    }
    server->Serve(std::move(*conn));
  }
}

// Splits a SOCKS5 address: a type byte, the address, then the port in two bytes, high byte first.
// For 03 0b "example.com" 1f 90 the name is the 11 bytes after the length, and the port is 0x1f *
// 256 + 0x90 = 8080. An empty target leaves name, IP and port unset.
Request ToRequest(const transport::mieru::Accepted& a) {
  Request r;
  r.Command = a.command;
  auto b = a.target.Bytes();
  if (b.empty()) return r;
  if (b[0] == 0x03 && b.size() >= 2) {
    r.FQDN.assign(reinterpret_cast<const char*>(b.data() + 2), b[1]);
  } else if (b[0] == 0x01 && b.size() >= 5) {
    r.IP.assign(b.begin() + 1, b.begin() + 5);
  } else if (b[0] == 0x04 && b.size() >= 17) {
    r.IP.assign(b.begin() + 1, b.begin() + 17);
  }
  // The port is taken from the end, so its place does not depend on the address type.
  if (b.size() >= 2) r.Port = static_cast<uint16_t>(b[b.size() - 2] << 8 | b[b.size() - 1]);
  return r;
}

}  // namespace

Status Server::Store(ServerConfig config) {
  std::lock_guard lock(mu_);
  if (running_) return Fail("mieru: server is running");
  config_ = std::move(config);
  return {};
}

// Works in phases: expand and check the bindings, open the ports, start serving, and publish the
// state last. The lock is held throughout, so a concurrent Stop waits for the outcome, and the
// listen functions must not call back into this server.
Status Server::Start() {
  std::lock_guard lock(mu_);
  if (running_) return Fail("mieru: server already running");
  // Filled for all bindings before anything opens, so a bad range or a missing factory returns
  // with nothing to undo.
  std::vector<std::pair<uint16_t, bool>> ports;  // port, UDP
  for (const PortBinding& b : config_.Bindings) {
    if (!(b.UDP ? static_cast<bool>(config_.ListenPacket) : static_cast<bool>(config_.Listen))) {
      return Fail("mieru: no listener factory");
    }
    if (b.Range.empty()) {
      ports.emplace_back(b.Port, b.UDP);
      continue;
    }
    int lo = 0, hi = 0;
    // "8000-8002" yields three ports; "8000" fails because one number is read, and "9-5" because
    // the bounds are reversed.
    if (std::sscanf(b.Range.c_str(), "%d-%d", &lo, &hi) != 2 || lo < 1 || hi > 65535 || hi < lo) {
      return Fail(Errorf("invalid port range: {}", b.Range));
    }
    // The counter is an int because a uint16_t would wrap from 65535 to 0 and never exceed an
    // upper bound of 65535.
    for (int p = lo; p <= hi; ++p) ports.emplace_back(static_cast<uint16_t>(p), b.UDP);
  }
  auto proto = std::make_shared<transport::mieru::Server>(config_.Users);
  std::vector<std::shared_ptr<common::net::Listener>> opened;
  // Runs parallel to opened, so index i pairs a listener with the executor passed when it was
  // created. UDP sockets get no entry.
  std::vector<asio::any_io_executor> executors;  // of opened
  std::vector<std::shared_ptr<common::net::PacketConn>> sockets;
  auto& rt = lib::runtime::Runtime::Default();
  // For failures while opening: at that point no accept loop has been spawned, so closing what
  // exists is enough.
  auto undo = [&] {
    for (auto& o : opened) (void)o->Close();
    for (auto& o : sockets) (void)o->Close();
    proto->Close();
  };
  for (auto [port, udp] : ports) {
    auto ex = rt.Next();
    if (udp) {
      auto pc = config_.ListenPacket(ex, "udp", ":" + std::to_string(port));
      if (!pc) {
        undo();
        return Fail(pc.error());
      }
      sockets.push_back(*pc);
      continue;
    }
    auto l = config_.Listen(ex, "tcp", ":" + std::to_string(port));
    if (!l) {
      undo();
      return Fail(l.error());
    }
    opened.push_back(*l);
    executors.push_back(ex);
  }
  // Served only once every port opened, so that a failure leaves no task.
  for (size_t i = 0; i < opened.size(); ++i) {
    lib::runtime::Spawn(executors[i], AcceptUnderlays(opened[i], proto));
  }
  for (auto& pc : sockets) proto->ServePacket(pc);
  proto_ = std::move(proto);
  listeners_ = std::move(opened);
  sockets_ = std::move(sockets);
  running_ = true;
  return {};
}

// Takes the state out under the lock and closes it afterwards, so closing never blocks other
// callers. A second Stop, or one without a Start, finds nothing to close and succeeds.
Status Server::Stop() {
  std::vector<std::shared_ptr<common::net::Listener>> listeners;
  std::shared_ptr<transport::mieru::Server> proto;
  std::vector<std::shared_ptr<common::net::PacketConn>> sockets;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    listeners.swap(listeners_);
    sockets.swap(sockets_);
    proto = std::move(proto_);
  }
  // The sockets close with the protocol server's UDP underlays.
  sockets.clear();
  Status result;
  // A failed close does not end the loop; the last error is the one returned.
  for (auto& l : listeners) {
    if (Status st = l->Close(); !st) result = st;
  }
  if (proto) proto->Close();
  return result;
}

bool Server::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

asio::awaitable<Result<std::pair<std::shared_ptr<common::net::Conn>, Request>>> Server::Accept() {
  std::shared_ptr<transport::mieru::Server> proto;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the protocol server alive during the wait below, even if Stop drops its own
    // reference, and lets the mutex go before the coroutine suspends.
    proto = proto_;
  }
  if (!proto) co_return Fail("mieru: server is not running");
  auto accepting = proto->Accept();
  auto a = co_await std::move(accepting);
  if (!a) co_return Fail(a.error());
  Request r = ToRequest(*a);
  co_return std::pair{std::move(a->conn), std::move(r)};
}

}  // namespace tarvok::listener::mieru
