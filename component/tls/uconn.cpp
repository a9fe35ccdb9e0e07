// The pump between a sans-I/O TLS engine and an engine connection.
#include "component/tls/uconn.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/layer.h"
#include "lib/runtime/sync.h"
#include "lib/runtime/uninit_allocator.h"
#include "lib/tls/server.h"

namespace tarvok::component::tls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Context;
using lib::runtime::ErrEOF;

// Reads of the wrapped connection go straight into the received bytes: room
// for a few full records at once while data keeps coming. The room starts
// at kSmallRead and grows to kReadSize when a read fills it; a read that
// small room would have held shrinks it again, and the buffer goes back
// once it is empty, so an idle connection, whose read waits with its
// room, holds kSmallRead and not kReadSize.
constexpr size_t kReadSize = 64 * 1024;
// A record header naming more than this is fed at once, so that the engine
// reports it instead of the connection waiting for it.
constexpr size_t kMaxRecordWait = 16384 + 2048;
constexpr size_t kSmallRead = 4 * 1024;
// Application data sealed per write of the wrapped connection.
constexpr size_t kWriteChunk = 256 * 1024;
// How long the handshake's last records may wait for application bytes to
// ride with.
constexpr std::chrono::milliseconds kHoldAtMost{20};

bool RunningIn(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

std::string VersionName(uint16_t v) {
  switch (v) {
    case lib::tls::kVersionTLS13: return "TLSv1.3";
    case lib::tls::kVersionTLS12: return "TLSv1.2";
    default: return "";
  }
}

class EngineConn final : public UConn,
                         public net::SecureLayer,
                         public std::enable_shared_from_this<EngineConn> {
 public:
  EngineConn(std::shared_ptr<net::Conn> inner, std::shared_ptr<const lib::tls::Config> cfg,
             std::unique_ptr<lib::tls::Engine> engine, lib::tls::ClientEngine* client)
      : inner_(std::move(inner)),
        cfg_(std::move(cfg)),
        ex_(inner_->Executor()),
        engine_(std::move(engine)),
        client_(client) {}

  asio::awaitable<Status> Handshake(Context ctx) override {
    auto self = shared_from_this();
    if (RunningIn(ex_)) {
      auto handshake_on = HandshakeOn(self, std::move(ctx));
      co_return co_await std::move(handshake_on);
    }
    auto on_own_executor = asio::co_spawn(ex_, HandshakeOn(self, std::move(ctx)), asio::use_awaitable);
    co_return co_await std::move(on_own_executor);
  }

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto self = shared_from_this();
    if (RunningIn(ex_)) {
      auto read_on = ReadOn(self, buf);
      co_return co_await std::move(read_on);
    }
    auto on_own_executor = asio::co_spawn(ex_, ReadOn(self, buf), asio::use_awaitable);
    co_return co_await std::move(on_own_executor);
  }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto self = shared_from_this();
    if (RunningIn(ex_)) {
      auto write_on = WriteOn(self, buf);
      co_return co_await std::move(write_on);
    }
    auto on_own_executor = asio::co_spawn(ex_, WriteOn(self, buf), asio::use_awaitable);
    co_return co_await std::move(on_own_executor);
  }

  Status Close() override { return inner_->Close(); }

  // Bytes of the peer's read by someone else before the handshake.
  void Preload(std::span<const std::byte> already) {
    if (already.empty()) return;
    const auto* p = reinterpret_cast<const uint8_t*>(already.data());
    pending_.assign(p, p + already.size());
    received_ = true;
  }

  Status CloseWrite() override {
    if (!handshake_complete_.load(std::memory_order_acquire)) {
      return Fail("tls: CloseWrite called before handshake complete");
    }
    write_closed_.store(true, std::memory_order_release);
    asio::co_spawn(ex_, SendClose(shared_from_this()), asio::detached);
    return {};
  }

  net::Address LocalAddr() const override { return inner_->LocalAddr(); }
  net::Address RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return ex_; }
  net::Endpoint* Upstream() const override { return inner_.get(); }

  ConnectionState State() const override {
    std::lock_guard lock(state_mu_);
    return state_;
  }
  lib::tls::ConnectionState EngineState() const override {
    std::lock_guard lock(state_mu_);
    return engine_state_;
  }
  const std::shared_ptr<const lib::tls::Config>& Config() const override { return cfg_; }

  uint16_t LayerTLSVersion() const override {
    if (!handshake_complete_.load(std::memory_order_acquire)) return 0;
    std::lock_guard lock(state_mu_);
    return engine_state_.version;
  }
  size_t TakeDecrypted(std::span<std::byte> buf) override {
    return engine_->ReadApp(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  }
  size_t TakeUndecrypted(std::span<std::byte> buf) override {
    size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
    if (n > 0) std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
    pending_pos_ += n;
    CompactPending();
    return n;
  }
  std::shared_ptr<net::Conn> RawConn() const override { return inner_; }
  void ReadRecordByRecord() override { record_by_record_.store(true, std::memory_order_relaxed); }
  void HoldLastHandshakeRecords() override { hold_last_ = true; }

  Status BuildHandshakeState() override {
    if (!client_) return Fail("tls: not a client");
    if (hs_ != Hs::kNone) return Fail("tls: handshake already started");
    return client_->BuildHandshakeState(Now());
  }
  lib::tls::BuiltHello* Hello() override { return client_ ? client_->Hello() : nullptr; }
  const std::vector<lib::tls::KeyShareKey>& KeyShareKeys() const override {
    static const std::vector<lib::tls::KeyShareKey>& none = *new std::vector<lib::tls::KeyShareKey>();
    return client_ ? client_->KeyShareKeys() : none;
  }

 private:
  enum class Hs { kNone, kRunning, kDone };

  void CompactPending() {
    if (pending_pos_ == 0) return;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pending_pos_));
    pending_pos_ = 0;
    // Nothing left once the reads have become small: a buffer grown by a
    // burst goes back rather than stay with a connection that may idle for
    // hours. While data keeps coming it stays for the next read.
    if (pending_.empty() && pending_.capacity() > kSmallRead && read_size_ <= kSmallRead) {
      Received().swap(pending_);
    }
  }

  lib::tls::TimePoint Now() const {
    return cfg_->time ? cfg_->time() : std::chrono::system_clock::now();
  }

  // Sends what the engine has queued, after the held records (with_held:
  // the held records alone too). Writers take turns, so records leave in
  // the order they were sealed.
  static asio::awaitable<Status> Flush(std::shared_ptr<EngineConn> self, bool with_held = false) {
    if (!self->engine_->HasOutput() && !(with_held && !self->held_.empty())) co_return Status{};
    auto locking = self->write_mu_.Lock();
    auto lock = co_await std::move(locking);
    if (!lock) co_return Fail(lock.error());
    if (self->write_err_) co_return Fail(self->write_err_);
    lib::tls::Bytes out = self->engine_->TakeOutput();
    if (!self->held_.empty()) {
      self->held_.insert(self->held_.end(), out.begin(), out.end());
      out = std::move(self->held_);
      self->held_ = {};
      if (self->held_timer_) self->held_timer_->cancel();
    }
    if (out.empty()) co_return Status{};
    auto writing = self->inner_->Write(std::as_bytes(std::span<const uint8_t>(out)));
    auto written = co_await std::move(writing);
    if (!written) {
      // A record may have been cut: nothing can be sent after it.
      self->write_err_ = written.error();
      co_return Fail(written.error());
    }
    co_return Status{};
  }

  // The next whole record of pending_ (or all of it when the header cannot
  // be a record the engine would wait for); empty when more must be read.
  std::span<const uint8_t> NextRecord() const {
    auto avail = std::span<const uint8_t>(pending_).subspan(pending_pos_);
    if (avail.size() < 5) return {};
    size_t len = size_t{avail[3]} << 8 | avail[4];
    if (len > kMaxRecordWait) return avail;
    if (avail.size() < 5 + len) return {};
    return avail.first(5 + len);
  }

  // Feeds the engine one record, reading the wrapped connection first when
  // none is complete. One at a time, so that no byte past the record that
  // is being read sits inside the engine: a flow that switches to the raw
  // connection (Vision) takes the rest from pending_.
  static asio::awaitable<Status> ReadSome(std::shared_ptr<EngineConn> self) {
    auto record = self->NextRecord();
    if (record.empty() && self->client_ && !self->held_.empty()) {
      // The Finished the server waits for leaves before this side waits. A
      // writer that is ready to run (a relay's other direction) goes first
      // and takes it along. (A server's ticket is never waited for: it
      // rides with the first bytes sent.)
      auto yielding = asio::post(self->ex_, asio::use_awaitable);
      co_await std::move(yielding);
      auto flushing = Flush(self, true);
      if (auto st = co_await std::move(flushing); !st) co_return st;
    }
    while (record.empty()) {
      self->CompactPending();
      const size_t at = self->pending_.size();
      // Exactly the room asked for: growth by doubling would leave a
      // connection that goes idle after a burst with twice of it.
      self->pending_.reserve(at + self->read_size_);
      self->pending_.resize(at + self->read_size_);
      auto room = std::span<uint8_t>(self->pending_).subspan(at);
      auto reading = self->inner_->Read(std::as_writable_bytes(room));
      auto got = co_await std::move(reading);
      self->pending_.resize(at + (got ? *got : 0));
      if (!got) {
        // An end inside a record, or inside the handshake once the peer has
        // begun its part, cuts a message: never a clean close.
        const bool cut = self->pending_pos_ < self->pending_.size() ||
                         (self->received_ && !self->engine_->HandshakeComplete());
        if (cut && Is(got.error(), ErrEOF())) co_return Fail(lib::runtime::ErrUnexpectedEOF());
        co_return Fail(got.error());
      }
      if (*got > 0) self->received_ = true;
      if (*got == self->read_size_ && self->read_size_ < kReadSize) {
        self->read_size_ = kReadSize;
      } else if (*got <= kSmallRead && self->read_size_ > kSmallRead) {
        self->read_size_ = kSmallRead;
      }
      record = self->NextRecord();
    }
    self->pending_pos_ += record.size();
    auto fed = self->engine_->Feed(record, self->Now());
    if (!fed) {
      // The alert goes out before the failure is reported.
      auto alert = Flush(self);
      (void)co_await std::move(alert);
      co_return fed;
    }
    co_return Status{};
  }

  // Opens the whole records already received while buf has room, without
  // reading the wrapped connection, so that one read hands on as much as a
  // socket read brought. Returns the bytes put into buf.
  size_t ReadRecordsAtHand(std::span<uint8_t> buf) {
    size_t n = 0;
    while (n < buf.size() && !engine_->PeerClosed() && !engine_->Failed()) {
      auto record = NextRecord();
      if (record.empty()) break;
      pending_pos_ += record.size();
      if (!engine_->Feed(record, Now())) break;
      n += engine_->ReadApp(buf.subspan(n));
    }
    return n;
  }

  static asio::awaitable<Status> RunHandshake(std::shared_ptr<EngineConn> self) {
    if (self->client_) {
      if (auto st = self->client_->Start(self->Now()); !st) co_return st;
    }
    auto first = Flush(self);
    if (auto st = co_await std::move(first); !st) co_return st;
    while (!self->engine_->HandshakeComplete()) {
      if (self->engine_->PeerClosed()) co_return Fail(ErrEOF());
      auto reading = ReadSome(self);
      if (auto st = co_await std::move(reading); !st) co_return st;
      // The answer to a flight leaves once all of the flight that is at
      // hand has been read: one write, not one per record answered.
      if (self->engine_->HandshakeComplete() || !self->NextRecord().empty()) continue;
      auto flushing = Flush(self);
      if (auto st = co_await std::move(flushing); !st) co_return st;
    }
    // The last flight (a client's Finished, a server's ticket) rides with
    // the first bytes the application sends: one write and one wake-up of
    // the peer instead of two. A client's Finished also leaves before the
    // client waits for the peer, and either leaves after kHoldAtMost.
    if (!self->hold_last_) {
      auto flushing = Flush(self);
      co_return co_await std::move(flushing);
    }
    self->held_ = self->engine_->TakeOutput();
    if (!self->held_.empty()) self->SendHeldLater();
    co_return Status{};
  }

  // A connection that neither writes nor waits for the peer soon still
  // sends what it holds: a client's peer cannot finish its handshake
  // without it.
  void SendHeldLater() {
    held_timer_.emplace(ex_);
    held_timer_->expires_after(kHoldAtMost);
    held_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->held_.empty()) return;
      asio::co_spawn(self->ex_, SendHeld(self), asio::detached);
    });
  }

  static asio::awaitable<void> SendHeld(std::shared_ptr<EngineConn> self) {
    auto flushing = Flush(self, true);
    (void)co_await std::move(flushing);
  }

  static asio::awaitable<Status> HandshakeOn(std::shared_ptr<EngineConn> self, Context ctx) {
    if (self->hs_ == Hs::kDone) co_return self->hs_result_;
    if (self->hs_ == Hs::kRunning) {
      auto waiting = self->hs_done_.Wait(ctx);
      if (auto st = co_await std::move(waiting); !st) co_return st;
      co_return self->hs_result_;
    }
    self->hs_ = Hs::kRunning;
    auto running = lib::runtime::RunUnder(ctx, RunHandshake(self));
    Status st = co_await std::move(running);
    if (!st && ctx.Err()) st = Fail(ctx.Err());
    if (st) self->FillState();
    self->hs_result_ = st;
    self->hs_ = Hs::kDone;
    if (st) self->handshake_complete_.store(true, std::memory_order_release);
    self->hs_done_.Set();
    co_return st;
  }

  static asio::awaitable<Result<size_t>> ReadOn(std::shared_ptr<EngineConn> self,
                                                std::span<std::byte> buf) {
    if (self->hs_ != Hs::kDone || !self->hs_result_) {
      auto handshake = HandshakeOn(self, Context());
      if (auto st = co_await std::move(handshake); !st) co_return Fail(st.error());
    }
    auto out = std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    for (;;) {
      if (self->engine_->AppBuffered() > 0) {
        size_t n = self->engine_->ReadApp(out);
        if (!self->record_by_record_.load(std::memory_order_relaxed)) {
          n += self->ReadRecordsAtHand(out.subspan(n));
        }
        if (self->engine_->HasOutput()) {
          // A key update's answer or the alert of a record that failed; the
          // failure itself comes with the next read.
          auto flushing = Flush(self);
          (void)co_await std::move(flushing);
        }
        co_return n;
      }
      if (self->engine_->PeerClosed()) co_return Fail(ErrEOF());
      if (self->engine_->Failed()) co_return Fail(self->engine_->Failed());
      auto reading = ReadSome(self);
      if (auto st = co_await std::move(reading); !st) co_return Fail(st.error());
      // Answers the engine owes the peer (a key update) go out at once.
      auto flushing = Flush(self);
      if (auto st = co_await std::move(flushing); !st) co_return Fail(st.error());
    }
  }

  static asio::awaitable<Result<size_t>> WriteOn(std::shared_ptr<EngineConn> self,
                                                 std::span<const std::byte> buf) {
    if (self->hs_ != Hs::kDone || !self->hs_result_) {
      auto handshake = HandshakeOn(self, Context());
      if (auto st = co_await std::move(handshake); !st) co_return Fail(st.error());
    }
    // The same answer as the OpenSSL connection's, whether or not the
    // close_notify has left yet.
    if (self->write_closed_.load(std::memory_order_acquire)) co_return Fail("tls: protocol is shutdown");
    auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    while (!data.empty()) {
      size_t n = std::min(data.size(), kWriteChunk);
      if (auto st = self->engine_->WriteApp(data.first(n)); !st) co_return Fail(st.error());
      auto flushing = Flush(self);
      if (auto st = co_await std::move(flushing); !st) co_return Fail(st.error());
      data = data.subspan(n);
    }
    co_return buf.size();
  }

  static asio::awaitable<void> SendClose(std::shared_ptr<EngineConn> self) {
    (void)self->engine_->CloseNotify();
    auto flushing = Flush(self, true);
    (void)co_await std::move(flushing);
  }

  void FillState() {
    const auto& es = engine_->State();
    ConnectionState s;
    s.handshake_complete = es.handshake_complete;
    s.version = VersionName(es.version);
    s.cipher_suite = lib::tls::CipherSuiteName(es.cipher_suite);
    s.negotiated_protocol = es.negotiated_protocol;
    s.server_name = es.server_name;
    for (const auto& c : es.peer_certificates) s.peer_certificates.emplace_back(c.begin(), c.end());
    std::lock_guard lock(state_mu_);
    state_ = std::move(s);
    engine_state_ = es;
  }

  std::shared_ptr<net::Conn> inner_;
  std::shared_ptr<const lib::tls::Config> cfg_;
  asio::any_io_executor ex_;
  std::unique_ptr<lib::tls::Engine> engine_;
  lib::tls::ClientEngine* client_;  // null for a server
  // Received, not yet fed to the engine: from pending_pos_ on. Unzeroed:
  // each read overwrites its room.
  using Received = std::vector<uint8_t, lib::runtime::UninitAllocator<uint8_t>>;
  Received pending_;
  size_t pending_pos_ = 0;
  size_t read_size_ = kSmallRead;  // the room of the next read
  // A flow that may leave the layer after any record reads one at a time.
  std::atomic<bool> record_by_record_{false};
  bool received_ = false;  // the peer has sent a byte
  lib::runtime::AsyncMutex write_mu_;
  Error write_err_;
  // The handshake's last records, not sent yet (see RunHandshake).
  lib::tls::Bytes held_;
  bool hold_last_ = false;  // see HoldLastHandshakeRecords
  std::optional<asio::steady_timer> held_timer_;
  std::atomic<bool> handshake_complete_{false};
  std::atomic<bool> write_closed_{false};  // CloseWrite was called
  Hs hs_ = Hs::kNone;
  Status hs_result_;
  lib::runtime::Event hs_done_;

  mutable std::mutex state_mu_;
  ConnectionState state_;
  lib::tls::ConnectionState engine_state_;
};

}  // namespace

Result<std::shared_ptr<UConn>> NewUClient(std::shared_ptr<net::Conn> conn,
                                          std::shared_ptr<const lib::tls::Config> cfg,
                                          lib::tls::HelloID id) {
  if (!conn) return Fail("tls: no connection");
  auto engine = lib::tls::ClientEngine::New(cfg, std::move(id));
  if (!engine) return Fail(engine.error());
  lib::tls::ClientEngine* client = engine->get();
  return std::shared_ptr<UConn>(std::make_shared<EngineConn>(std::move(conn), std::move(cfg),
                                                             std::move(*engine), client));
}

Result<std::shared_ptr<UConn>> NewUServer(std::shared_ptr<net::Conn> conn,
                                          std::shared_ptr<const lib::tls::Config> cfg,
                                          std::span<const std::byte> already) {
  if (!conn) return Fail("tls: no connection");
  auto engine = lib::tls::ServerEngine::New(cfg);
  if (!engine) return Fail(engine.error());
  auto made = std::make_shared<EngineConn>(std::move(conn), std::move(cfg), std::move(*engine), nullptr);
  made->Preload(already);
  return std::shared_ptr<UConn>(std::move(made));
}

}  // namespace tarvok::component::tls
