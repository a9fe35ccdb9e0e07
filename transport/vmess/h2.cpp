/*
 * Carries a byte stream in the two bodies of a single HTTP/2 request. StreamH2Conn only starts the
 * session; the first Read or Write runs Establish, which sends the request, checks the response
 * and publishes the stream through ready_, after which calls go straight to the stream. Close ends
 * the stream and leaves the rest of the shutdown to a spawned task with a time limit.
 */
#include "transport/vmess/h2.h"

#include <atomic>
#include <random>

#include <fmt/format.h>

#include "component/tls/h2_session.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"

namespace tarvok::transport::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Context;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;
using component::tls::H2Conn;
using component::tls::H2Stream;

// The distribution includes both ends, hence count - 1. count must be at least 1, as 0 would wrap
// to the largest size_t; StreamH2Conn refuses an empty host list. Each thread has its own
// generator, so no lock is needed.
size_t PickFast(size_t count) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, count - 1)(rng);
}

constexpr std::chrono::seconds kGoAwayGrace{5};

asio::awaitable<void> CancelWhenDone(std::shared_ptr<H2Conn> h2, lib::runtime::CancelFunc cancel) {
  auto finished = h2->Done();
  co_await std::move(finished);
  cancel();
}

// The GOAWAY gets its chance to leave; a peer that takes nothing more does
// not keep the connection open past the grace time.
asio::awaitable<void> CloseAfterGoAway(std::shared_ptr<H2Conn> h2, std::shared_ptr<net::Conn> raw) {
  // The sleep ends after five seconds or as soon as CancelWhenDone sees the session finish,
  // whichever comes first.
  auto [ctx, cancel] = lib::runtime::WithCancel(Context::Background());
  lib::runtime::Spawn(raw->Executor(), CancelWhenDone(h2, cancel));
  auto grace = lib::runtime::Sleep(ctx, kGoAwayGrace);
  (void)co_await std::move(grace);
  cancel();
  h2->Close(lib::runtime::ErrClosed());
  (void)raw->Close();
}

class H2CarrierConn final : public net::Conn {
 public:
  H2CarrierConn(std::shared_ptr<net::Conn> raw, std::shared_ptr<H2Conn> h2, H2Config cfg)
      : raw_(std::move(raw)), h2_(std::move(h2)), cfg_(std::move(cfg)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override {
    auto establish = Establish();
    auto st = co_await std::move(establish);
    if (!st) co_return Fail(st.error());
    auto read = stream_->Read(p);
    co_return co_await std::move(read);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override {
    auto establish = Establish();
    auto st = co_await std::move(establish);
    if (!st) co_return Fail(st.error());
    auto write = stream_->Write(p);
    co_return co_await std::move(write);
  }

  Status Close() override {
    // Only the first Close acts; later or concurrent calls return at once.
    if (closed_.exchange(true)) return {};
    // The request body ends, the connection says GOAWAY and closes once
    // that has gone out; the raw close bounds it in any case.
    if (auto s = Established()) {
      (void)s->CloseWrite();
      s->Reset();
    }
    h2_->Shutdown();
    // Close cannot wait, so a task does. It holds its own references to the session and the raw
    // connection, which may outlive this object.
    lib::runtime::Spawn(raw_->Executor(), CloseAfterGoAway(h2_, raw_));
    return {};
  }

  net::Address LocalAddr() const override { return raw_->LocalAddr(); }
  net::Address RemoteAddr() const override { return raw_->RemoteAddr(); }
  // A read deadline fails reads only: the connection beneath carries the
  // HTTP/2 session and must not end with it.
  Status SetReadDeadline(net::Deadline t) override {
    // Stored before looking for the stream: a deadline set before the first read or write is
    // picked up by Establish once the stream exists.
    read_deadline_.store(t.time_since_epoch().count());
    if (auto s = Established()) s->SetReadDeadline(t);
    return {};
  }
  // Unlike the read deadline, this one applies to the connection beneath.
  Status SetWriteDeadline(net::Deadline t) override { return raw_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return raw_->Executor(); }
  net::Endpoint* Upstream() const override { return raw_.get(); }

 private:
  std::shared_ptr<H2Stream> Established() const {
    // stream_ is not touched until ready_ is true; since ready_ is stored after it, a caller that
    // sees true also sees the finished pointer.
    return ready_.load() ? stream_ : nullptr;
  }

  // The first read or write makes the request; concurrent first calls
  // wait for the one that got the lock.
  asio::awaitable<Status> Establish() {
    if (ready_.load()) co_return Status{};
    auto lock = mu_.Lock();
    auto guard = co_await std::move(lock);
    if (!guard) co_return Fail(guard.error());
    // Checked again under the lock: another call may have finished the request while this one
    // waited.
    if (ready_.load()) co_return Status{};
    // A failure is final for this connection. After a 403, later reads and writes return the same
    // error without a second request.
    if (err_) co_return Fail(err_);
    const std::string& host = cfg_.Hosts[PickFast(cfg_.Hosts.size())];
    lib::http2::Headers req = {{":method", "PUT"},
                               {":scheme", "https"},
                               {":authority", host},
                               {":path", cfg_.Path.empty() ? "/" : cfg_.Path},
                               {"accept-encoding", "identity"}};
    auto opened = h2_->Open(req);
    if (!opened) {
      err_ = opened.error();
      co_return Fail(err_);
    }
    auto head = (*opened)->Response({});
    auto resp = co_await std::move(head);
    if (!resp) {
      err_ = resp.error();
      co_return Fail(err_);
    }
    // The status is taken from the first header of the response, where HTTP/2 puts its
    // pseudo-headers. An empty head gives an empty status and fails below.
    std::string status = resp->empty() ? "" : resp->front().value;
    if (status != "200") {
      err_ = Errorf("h2: unexpected status: {}", status);
      co_return Fail(err_);
    }
    stream_ = std::move(*opened);
    auto deadline = net::Deadline(net::Deadline::duration(read_deadline_.load()));
    if (deadline != net::kNoDeadline) stream_->SetReadDeadline(deadline);
    // Has to come last, because from here on other calls use stream_ without the lock.
    ready_.store(true);
    co_return Status{};
  }

  std::shared_ptr<net::Conn> raw_;
  std::shared_ptr<H2Conn> h2_;
  H2Config cfg_;
  lib::runtime::AsyncMutex mu_;
  lib::runtime::Error err_;                // under mu_
  std::shared_ptr<H2Stream> stream_;       // set once, before ready_
  std::atomic<bool> ready_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_{0};
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<net::Conn>>> StreamH2Conn(Context ctx,
                                                                std::shared_ptr<net::Conn> conn,
                                                                H2Config cfg) {
  if (cfg.Hosts.empty()) co_return Fail("h2: no host to ask for");
  if (auto err = ctx.Err()) co_return Fail(err);
  // conn is copied here, not moved, because the carrier below keeps it too, for addresses,
  // deadlines and the final close.
  auto h2 = H2Conn::Client(conn);
  if (!h2) co_return Fail(h2.error());
  co_return std::make_shared<H2CarrierConn>(std::move(conn), std::move(*h2), std::move(cfg));
}

}  // namespace tarvok::transport::vmess
