// A multiplexing server on loopback TCP with an echo handler, and a client
// whose dials it counts: the fixture of the client and server tests.
#pragma once

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "lib/mux/markers.h"
#include "transport/mux/client.h"
#include "transport/mux/server.h"

namespace tarvok::transport::mux::testing {

using common::net::testing::Await;
using common::net::testing::Worker;

// Echoes streams (half-closing after the peer's end) and datagrams. A stream
// to "sink.test" is never read; one to "fail.test" is refused with
// "dial failed".
class EchoHandler final : public ServerHandler {
 public:
  boost::asio::awaitable<void> NewConnection(Context ctx, std::shared_ptr<Conn> conn, Address,
                                             Address destination) override {
    // Counted before the host is looked at, so streams to sink.test and fail.test count as well.
    ++streams;
    last_destination = destination.String();
    if (destination.Host() == "sink.test") {
      // The handler keeps its reference to conn for up to 30 seconds without reading from it, so
      // whatever the client sends stays unread. The sleep is given ctx, the session's context.
      auto sleeping = lib::runtime::Sleep(ctx, std::chrono::seconds(30));
      (void)co_await std::move(sleeping);
      co_return;
    }
    if (destination.Host() == "fail.test") {
      // The reporter is optional: on a connection without one the handler returns with nothing
      // reported.
      auto* r = common::net::FindCapability<common::net::HandshakeFailureReporter>(conn.get());
      if (r) {
        auto reporting = r->HandshakeFailure(Error::New("dial failed"));
        (void)co_await std::move(reporting);
      }
      co_return;
    }
    // One buffer serves the whole stream, because each write is awaited before the next read
    // overwrites it. A 100 KiB upload takes at least four turns of the loop.
    std::vector<std::byte> buf(32 * 1024);
    for (;;) {
      auto reading = conn->Read(buf);
      auto n = co_await std::move(reading);
      // Any failed read ends the loop, the end of the stream and a real error alike, and goes on
      // to the half-close below.
      if (!n) break;
      auto writing = conn->Write(std::span(buf).first(*n));
      auto w = co_await std::move(writing);
      // After a failed write there is nothing left to finish, so the half-close and the drain are
      // skipped.
      if (!w) co_return;
    }
    if (auto* wc = common::net::FindCapability<common::net::WriteCloser>(conn.get())) {
      (void)wc->CloseWrite();
    }
    // Wait for the client's close.
    auto draining = conn->Read(buf);
    (void)co_await std::move(draining);
  }
  boost::asio::awaitable<void> NewPacketConnection(Context, std::shared_ptr<PacketConn> pc,
                                                   Address, Address destination) override {
    // Counts flows, not datagrams: three datagrams echoed on one flow add 1.
    ++flows;
    last_destination = destination.String();
    std::vector<std::byte> buf(65535);
    for (;;) {
      auto reading = pc->ReadFrom(buf);
      auto got = co_await std::move(reading);
      if (!got) co_return;
      // The reply goes to the address reported with this datagram, so a flow that carries several
      // addresses gets each echo under its own.
      auto writing = pc->WriteTo(std::span(buf).first(got->size), got->from);
      auto w = co_await std::move(writing);
      if (!w) co_return;
    }
  }

  std::atomic<int> streams{0};
  std::atomic<int> flows{0};
  // Streams and flows overwrite the same string before their first echo, so it names the latest
  // one to start.
  std::string last_destination;
};

// A loopback listener whose connections are served by a multiplexing server.
class ServerFixture {
 public:
  explicit ServerFixture(boost::asio::any_io_executor ex, ServerOptions opt = {})
      : ex_(ex), handler_(std::make_shared<EchoHandler>()) {
    // A handler given by the caller wins. handler() then still returns the fixture's own
    // EchoHandler, which serves nothing, so its counters stay at 0.
    if (!opt.handler) opt.handler = handler_;
    server_ = Server::New(std::move(opt));
    // Port 0 lets the system pick a free port, so fixtures can run side by side; Addr() tells
    // which one it was.
    listener_ = *common::net::ListenTCP(ex, Address::IP("tcp", "127.0.0.1", 0));
    auto life = lib::runtime::WithCancel(Context());
    life_ = life.first;
    stop_ = life.second;
    // The loop is static and gets copies of the shared pointers instead of this, so a coroutine
    // that outlives the fixture touches none of its destroyed members.
    boost::asio::co_spawn(ex, AcceptLoop(life_, listener_, server_, errors_),
                          boost::asio::detached);
  }
  // Ends every session, so no task is left parked when the workers stop.
  ~ServerFixture() {
    (void)listener_->Close();
    // The listener is closed first so that no new session starts; cancelling life_ then reaches
    // the sessions already running, which were all given that context.
    stop_();
    // The detached coroutines can't be joined, so this gives the workers time to unwind them. It
    // blocks the calling thread, which therefore must not be the one that runs them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  Address Addr() const { return listener_->Addr(); }
  EchoHandler& handler() { return *handler_; }
  int Errors() const { return errors_->load(); }

 private:
  static boost::asio::awaitable<void> AcceptLoop(Context ctx,
                                                 std::shared_ptr<common::net::Listener> ln,
                                                 std::shared_ptr<Server> server,
                                                 std::shared_ptr<std::atomic<int>> errors) {
    for (;;) {
      auto accepting = ln->Accept();
      auto conn = co_await std::move(accepting);
      if (!conn) co_return;
      // Each connection gets its own coroutine, so a long session doesn't hold up the next accept.
      boost::asio::co_spawn((*conn)->Executor(), Serve(ctx, server, *conn, errors),
                            boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> Serve(Context ctx, std::shared_ptr<Server> server,
                                            std::shared_ptr<Conn> conn,
                                            std::shared_ptr<std::atomic<int>> errors) {
    auto serving = server->NewConnection(ctx, conn, conn->RemoteAddr());
    auto st = co_await std::move(serving);
    // Counted when the session ends with an error; one that is still running or ended well adds
    // nothing.
    if (!st) ++*errors;
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<EchoHandler> handler_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<common::net::Listener> listener_;
  std::shared_ptr<std::atomic<int>> errors_ = std::make_shared<std::atomic<int>>(0);
  Context life_;
  lib::runtime::CancelFunc stop_;
};

// Dials addr over TCP and counts the dials.
struct CountingDialer {
  boost::asio::any_io_executor ex;
  Address addr;
  // Shared, so copies of the dialer and every function made by Fn() add to one count.
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);

  // The returned function holds copies of the members and may outlive the dialer. The count grows
  // when it is called, before the dial is awaited, so failed dials count too.
  std::function<boost::asio::awaitable<Result<std::shared_ptr<Conn>>>(Context)> Fn() const {
    return [ex = ex, addr = addr, dials = dials](Context) {
      ++*dials;
      return common::net::DialTCP(ex, addr);
    };
  }
};

// The same n and seed give the same bytes on every run, so a failing test can be repeated. Each
// character keeps the low eight bits of one generator output.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

}  // namespace tarvok::transport::mux::testing
