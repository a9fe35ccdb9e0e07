// Asio's SSL stream over an engine connection. All of Asio's SSL template
// code lives in this file.
#include "component/tls/conn.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/net/layer.h"
#include "component/ca/ossl.h"
#include "component/tls/client_choice.h"
#include "component/tls/context_internal.h"
#include "component/tls/fingerprint.h"
#include "component/tls/server_choice.h"
#include "component/tls/uconn.h"
#include "lib/runtime/sync.h"

namespace tarvok::component::tls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using boost::system::error_code;
using lib::runtime::Context;
using lib::runtime::ErrCanceled;
using lib::runtime::ErrClosed;
using lib::runtime::ErrEOF;
using IoResult = std::tuple<error_code, size_t>;

// What the wrapped connection reported, kept for the TLS operation that
// caused the I/O: Asio's SSL stream only passes an error code through.
struct IoState {
  std::shared_ptr<net::Conn> conn;
  Error read_err;
  Error write_err;
  // Bytes read from conn and not yet handed to OpenSSL. They are handed
  // over no further than the end of the record OpenSSL is working on, so
  // that nothing past it sits inside OpenSSL: a flow that switches to the
  // raw connection (Vision) takes the rest from here.
  std::unique_ptr<uint8_t[]> pending;  // made when a read first goes past a record
  size_t pending_cap = 0;
  size_t pending_len = 0;
  size_t pending_pos = 0;
  uint8_t header[5] = {};
  size_t header_got = 0;
  size_t body_left = 0;
};

// What Asio's SSL stream reads at once; the bytes of one read past a record
// fit in it.
constexpr size_t kInnerReadSize = 17 * 1024;

// already: bytes the caller read from conn before the TLS stream was made;
// they are handed to OpenSSL first, as if read now.
std::shared_ptr<IoState> NewIoState(std::shared_ptr<net::Conn> conn,
                                    std::span<const std::byte> already) {
  auto st = std::make_shared<IoState>();
  st->conn = std::move(conn);
  if (!already.empty()) {
    st->pending_cap = already.size();
    st->pending = std::make_unique_for_overwrite<uint8_t[]>(st->pending_cap);
    std::memcpy(st->pending.get(), already.data(), already.size());
    st->pending_len = already.size();
  }
  return st;
}

// How many of the avail bytes at from (at most room) OpenSSL may have now:
// up to the end of the record header or record they continue. Moves the
// record state on by that count.
size_t Take(IoState& st, const uint8_t* from, size_t avail, size_t room) {
  size_t n;
  if (st.body_left == 0 && st.header_got == 0 && avail >= sizeof st.header) {
    // A whole header is here: the record goes out in one piece.
    st.body_left = sizeof st.header + (size_t{from[3]} << 8 | from[4]);
  }
  if (st.body_left > 0) {
    n = std::min({avail, st.body_left, room});
    st.body_left -= n;
  } else {
    n = std::min({avail, sizeof st.header - st.header_got, room});
    std::memcpy(st.header + st.header_got, from, n);
    st.header_got += n;
    if (st.header_got == sizeof st.header) {
      st.body_left = size_t{st.header[3]} << 8 | st.header[4];
      st.header_got = 0;
    }
  }
  return n;
}

// Moves pending bytes into b as far as Take allows.
size_t HandOut(IoState& st, asio::mutable_buffer b) {
  const uint8_t* from = st.pending.get() + st.pending_pos;
  size_t n = Take(st, from, st.pending_len - st.pending_pos, b.size());
  std::memcpy(b.data(), from, n);
  st.pending_pos += n;
  if (st.pending_pos == st.pending_len) st.pending_pos = st.pending_len = 0;
  return n;
}

asio::awaitable<IoResult> InnerRead(std::shared_ptr<IoState> st, asio::mutable_buffer b) {
  // The result is reported through the handler even when the operation was
  // cancelled; co_spawn's own completion must not throw instead.
  auto report_cancel = asio::this_coro::throw_if_cancelled(false);
  co_await std::move(report_cancel);
  if (st->pending_pos < st->pending_len) co_return IoResult{error_code(), HandOut(*st, b)};
  // Read straight into OpenSSL's buffer; what lies past the record is kept.
  auto reading = st->conn->Read({static_cast<std::byte*>(b.data()), b.size()});
  auto r = co_await std::move(reading);
  if (r) {
    auto* got = static_cast<const uint8_t*>(b.data());
    size_t n = Take(*st, got, *r, *r);
    if (n < *r) {
      size_t rest = *r - n;
      if (st->pending_cap < rest) {
        st->pending_cap = std::max(rest, kInnerReadSize);
        st->pending = std::make_unique_for_overwrite<uint8_t[]>(st->pending_cap);
      }
      std::memcpy(st->pending.get(), got + n, rest);
      st->pending_pos = 0;
      st->pending_len = rest;
    }
    co_return IoResult{error_code(), n};
  }
  st->read_err = r.error();
  if (r.error() == ErrEOF()) co_return IoResult{asio::error::eof, 0};
  co_return IoResult{asio::error::connection_aborted, 0};
}

asio::awaitable<IoResult> InnerWrite(std::shared_ptr<IoState> st, asio::const_buffer b) {
  auto report_cancel = asio::this_coro::throw_if_cancelled(false);
  co_await std::move(report_cancel);
  auto writing = st->conn->Write({static_cast<const std::byte*>(b.data()), b.size()});
  auto r = co_await std::move(writing);
  if (r) co_return IoResult{error_code(), *r};
  st->write_err = r.error();
  co_return IoResult{asio::error::connection_aborted, 0};
}

// Runs op on ex and completes handler through its own executor, with its
// cancellation slot reaching op.
template <typename Handler>
void StartInner(Handler handler, asio::awaitable<IoResult> op, asio::any_io_executor ex,
                bool empty) {
  auto handler_ex = asio::get_associated_executor(handler, ex);
  if (empty) {
    asio::post(handler_ex, [h = std::move(handler)]() mutable { std::move(h)(error_code(), 0); });
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(handler);
  asio::co_spawn(
      ex, std::move(op),
      asio::bind_cancellation_slot(
          slot, [h = std::move(handler), handler_ex](std::exception_ptr e, IoResult r) mutable {
            if (e) r = IoResult{asio::error::fault, 0};
            asio::dispatch(handler_ex, [h = std::move(h), r]() mutable {
              std::move(h)(std::get<0>(r), std::get<1>(r));
            });
          }));
}

// An engine connection as the AsyncReadStream/AsyncWriteStream that Asio's
// SSL stream sits on.
class ConnStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = ConnStream;

  explicit ConnStream(std::shared_ptr<IoState> st) : st_(std::move(st)), ex_(st_->conn->Executor()) {}

  executor_type get_executor() { return ex_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [](auto handler, std::shared_ptr<IoState> st, asio::any_io_executor ex,
           asio::mutable_buffer buf) {
          if (buf.size() > 0 && st->pending_pos < st->pending_len) {
            // Bytes already read: no coroutine for them.
            size_t n = HandOut(*st, buf);
            auto handler_ex = asio::get_associated_executor(handler, ex);
            asio::post(handler_ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code(), n); });
            return;
          }
          StartInner(std::move(handler), InnerRead(st, buf), ex, buf.size() == 0);
        },
        token, st_, ex_, b);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    asio::const_buffer b = *asio::buffer_sequence_begin(buffers);
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [](auto handler, std::shared_ptr<IoState> st, asio::any_io_executor ex,
           asio::const_buffer buf) {
          StartInner(std::move(handler), InnerWrite(st, buf), ex, buf.size() == 0);
        },
        token, st_, ex_, b);
  }

 private:
  std::shared_ptr<IoState> st_;
  asio::any_io_executor ex_;
};

class ContextImpl final : public TLSContext {
 public:
  ContextImpl(std::unique_ptr<detail::NativeContext> native,
              std::shared_ptr<const lib::tls::Config> engine)
      : native_(std::move(native)), asio_ctx_(Adopt(native_->ctx)), engine_(std::move(engine)) {}

  const std::shared_ptr<const ca::Config>& Config() const override { return native_->cfg; }
  const detail::NativeContext& native() const { return *native_; }
  asio::ssl::context& asio_context() const { return asio_ctx_; }
  // The engine's configuration when a client's handshakes run on it, or a
  // server's may.
  const std::shared_ptr<const lib::tls::Config>& engine() const { return engine_; }

 private:
  // Asio's context frees the SSL_CTX it holds, so it gets its own reference.
  static SSL_CTX* Adopt(SSL_CTX* ctx) {
    SSL_CTX_up_ref(ctx);
    return ctx;
  }

  std::unique_ptr<detail::NativeContext> native_;
  mutable asio::ssl::context asio_ctx_;
  std::shared_ptr<const lib::tls::Config> engine_;
};

const Error& ErrShutdown() {
  static const Error& kErr = *new Error(Error::Sentinel("tls: protocol is shutdown"));
  return kErr;
}

bool RunningIn(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

class TLSConnImpl final : public TLSConn,
                          public net::SecureLayer,
                          public std::enable_shared_from_this<TLSConnImpl> {
 public:
  TLSConnImpl(std::shared_ptr<net::Conn> inner, std::shared_ptr<const ContextImpl> ctx,
              std::span<const std::byte> already)
      : inner_(inner),
        ctx_(std::move(ctx)),
        ex_(inner->Executor()),
        io_(NewIoState(inner, already)),
        stream_(ConnStream(io_), ctx_->asio_context()) {}

  Status Init() { return detail::PrepareSsl(stream_.native_handle(), ctx_->native(), &ssl_state_); }

  boost::asio::awaitable<Status> Handshake(Context ctx) override {
    auto self = shared_from_this();
    if (RunningIn(ex_)) {
      auto handshake_on = HandshakeOn(self, std::move(ctx));
      co_return co_await std::move(handshake_on);
    }
    auto on_own_executor = asio::co_spawn(ex_, HandshakeOn(self, std::move(ctx)), asio::use_awaitable);
    co_return co_await std::move(on_own_executor);
  }

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto self = shared_from_this();
    if (RunningIn(ex_)) {
      auto read_on = ReadOn(self, buf);
      co_return co_await std::move(read_on);
    }
    auto on_own_executor = asio::co_spawn(ex_, ReadOn(self, buf), asio::use_awaitable);
    co_return co_await std::move(on_own_executor);
  }

  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto self = shared_from_this();
    if (RunningIn(ex_)) {
      auto write_on = WriteOn(self, buf);
      co_return co_await std::move(write_on);
    }
    auto on_own_executor = asio::co_spawn(ex_, WriteOn(self, buf), asio::use_awaitable);
    co_return co_await std::move(on_own_executor);
  }

  Status Close() override {
    closed_.store(true, std::memory_order_release);
    return inner_->Close();
  }

  Status CloseWrite() override {
    if (!handshake_complete_.load(std::memory_order_acquire)) {
      return Fail("tls: CloseWrite called before handshake complete");
    }
    asio::dispatch(ex_, [self = shared_from_this()] {
      if (self->write_closed_) return;
      self->write_closed_ = true;
      if (!self->writing_) self->StartShutdown();
    });
    return {};
  }

  net::Address LocalAddr() const override { return inner_->LocalAddr(); }
  net::Address RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return ex_; }
  net::Endpoint* Upstream() const override { return inner_.get(); }

  ConnectionState State() const override {
    std::lock_guard lock(state_mu_);
    return state_;
  }

  uint16_t LayerTLSVersion() const override {
    if (!handshake_complete_.load(std::memory_order_acquire)) return 0;
    auto& stream = const_cast<asio::ssl::stream<ConnStream>&>(stream_);
    return static_cast<uint16_t>(SSL_version(stream.native_handle()));
  }
  // Application data OpenSSL has decrypted from its current record and not
  // yet handed out; reading it needs no I/O.
  size_t TakeDecrypted(std::span<std::byte> buf) override {
    SSL* ssl = stream_.native_handle();
    size_t done = 0;
    while (done < buf.size() && SSL_pending(ssl) > 0) {
      size_t n = std::min<size_t>(buf.size() - done, static_cast<size_t>(SSL_pending(ssl)));
      size_t got = 0;
      if (SSL_read_ex(ssl, buf.data() + done, n, &got) != 1 || got == 0) break;
      done += got;
    }
    return done;
  }
  size_t TakeUndecrypted(std::span<std::byte> buf) override {
    IoState& st = *io_;
    size_t n = std::min(buf.size(), st.pending_len - st.pending_pos);
    if (n > 0) std::memcpy(buf.data(), st.pending.get() + st.pending_pos, n);
    st.pending_pos += n;
    if (st.pending_pos == st.pending_len) st.pending_pos = st.pending_len = 0;
    return n;
  }
  std::shared_ptr<net::Conn> RawConn() const override { return inner_; }

 private:
  enum class Hs { kNone, kRunning, kDone };

  static boost::asio::awaitable<Status> HandshakeOn(std::shared_ptr<TLSConnImpl> self,
                                                    Context ctx) {
    if (self->hs_ == Hs::kDone) co_return self->hs_result_;
    if (self->hs_ == Hs::kRunning) {
      // Another operation runs it; wait for its outcome.
      auto waiting = self->hs_done_.Wait(ctx);
      if (auto st = co_await std::move(waiting); !st) co_return st;
      co_return self->hs_result_;
    }
    self->hs_ = Hs::kRunning;
    auto type = self->ctx_->native().server ? asio::ssl::stream_base::server
                                            : asio::ssl::stream_base::client;
    auto run_under = lib::runtime::RunUnder(
    ctx, self->stream_.async_handshake(type, asio::as_tuple(asio::use_awaitable)));
    auto [ec] = co_await std::move(run_under);
    Status st;
    if (ec) {
      Error err = ctx.Err();
      if (!err) err = self->Failure(ec, /*reading=*/true);
      st = Fail(err);
    } else {
      self->FillState();
    }
    self->hs_result_ = st;
    self->hs_ = Hs::kDone;
    if (st) self->handshake_complete_.store(true, std::memory_order_release);
    self->hs_done_.Set();
    co_return st;
  }

  static boost::asio::awaitable<Result<size_t>> ReadOn(std::shared_ptr<TLSConnImpl> self,
                                                       std::span<std::byte> buf) {
    if (self->hs_ != Hs::kDone || !self->hs_result_) {
      auto handshake_on = HandshakeOn(self, Context());
      if (auto st = co_await std::move(handshake_on); !st) co_return Fail(st.error());
    }
    self->io_->read_err = Error();
    auto reading = self->stream_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    if (!ec) co_return n;
    co_return Fail(self->Failure(ec, /*reading=*/true));
  }

  static boost::asio::awaitable<Result<size_t>> WriteOn(std::shared_ptr<TLSConnImpl> self,
                                                        std::span<const std::byte> buf) {
    if (self->hs_ != Hs::kDone || !self->hs_result_) {
      auto st_handshake_on = HandshakeOn(self, Context());
      if (auto st = co_await std::move(st_handshake_on); !st) co_return Fail(st.error());
    }
    if (self->write_failure_) co_return Fail(self->write_failure_);
    if (self->write_closed_) co_return Fail(ErrShutdown());
    self->writing_ = true;
    self->io_->write_err = Error();
    auto writing = asio::async_write(self->stream_, asio::buffer(buf.data(), buf.size()),
                                     asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(writing);
    self->writing_ = false;
    if (self->write_closed_ && !self->shutdown_started_) self->StartShutdown();
    if (!ec) co_return n;
    // A record may have been cut short: the stream cannot be written again.
    self->write_failure_ = self->Failure(ec, /*reading=*/false);
    co_return Fail(self->write_failure_);
  }

  // Sends close_notify. Asio's shutdown would then wait for the peer's
  // close_notify and read in competition with the application's reads; the
  // peer's alert is marked as received for the one synchronous step in
  // which OpenSSL writes ours, so the operation ends once it is sent.
  void StartShutdown() {
    shutdown_started_ = true;
    if (closed_.load(std::memory_order_acquire)) return;
    SSL* ssl = stream_.native_handle();
    int prev = SSL_get_shutdown(ssl);
    SSL_set_shutdown(ssl, prev | SSL_RECEIVED_SHUTDOWN);
    stream_.async_shutdown([self = shared_from_this()](error_code) {});
    SSL_set_shutdown(ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) |
                              (prev & SSL_RECEIVED_SHUTDOWN));
  }

  Error Failure(const error_code& ec, bool reading) {
    const Error& first = reading ? io_->read_err : io_->write_err;
    const Error& second = reading ? io_->write_err : io_->read_err;
    if (first) return first;
    if (second) return second;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return ErrEOF();
    if (ec == asio::error::operation_aborted) {
      return closed_.load(std::memory_order_acquire) ? ErrClosed() : ErrCanceled();
    }
    if (ec.category() == asio::error::get_ssl_category()) {
      return detail::SslFailure(stream_.native_handle(), static_cast<unsigned long>(ec.value()));
    }
    return Error::FromCode(ec);
  }

  void FillState() {
    SSL* ssl = stream_.native_handle();
    ConnectionState s;
    s.handshake_complete = true;
    s.version = SSL_get_version(ssl);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) s.cipher_suite = SSL_CIPHER_get_name(c);
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    if (alpn != nullptr) s.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) s.server_name = sni;
    auto push = [&s](X509* c) {
      auto der = ca::ossl::ToDER(c);
      s.peer_certificates.emplace_back(der.begin(), der.end());
    };
    X509* leaf = SSL_get0_peer_certificate(ssl);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    bool leaf_in_chain = leaf != nullptr && chain != nullptr && sk_X509_num(chain) > 0 &&
                         X509_cmp(sk_X509_value(chain, 0), leaf) == 0;
    if (leaf != nullptr && !leaf_in_chain) push(leaf);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) push(sk_X509_value(chain, i));
    std::lock_guard lock(state_mu_);
    state_ = std::move(s);
  }

  std::shared_ptr<net::Conn> inner_;
  std::shared_ptr<const ContextImpl> ctx_;
  asio::any_io_executor ex_;
  std::shared_ptr<IoState> io_;
  detail::SslState ssl_state_;
  asio::ssl::stream<ConnStream> stream_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> handshake_complete_{false};
  // Executor-only from here on.
  Hs hs_ = Hs::kNone;
  Status hs_result_;
  lib::runtime::Event hs_done_;
  bool writing_ = false;
  bool write_closed_ = false;
  bool shutdown_started_ = false;
  Error write_failure_;

  mutable std::mutex state_mu_;
  ConnectionState state_;
};

Result<std::shared_ptr<TLSConn>> Wrap(std::shared_ptr<net::Conn> conn,
                                      std::shared_ptr<const TLSContext> ctx, bool server,
                                      std::span<const std::byte> already = {}) {
  auto impl = std::dynamic_pointer_cast<const ContextImpl>(ctx);
  if (!impl) return Fail("tls: foreign context");
  if (impl->native().server != server) {
    return Fail(server ? "tls: client context used for a server" : "tls: server context used for a client");
  }
  auto c = std::make_shared<TLSConnImpl>(std::move(conn), std::move(impl), already);
  if (auto st = c->Init(); !st) return Fail(st.error());
  return std::shared_ptr<TLSConn>(std::move(c));
}

// A client whose every setting the engine's plain hello speaks as OpenSSL
// would shakes hands on the engine: libssl 3.0 decodes the server
// certificate's key afresh on every full handshake, a fifth of a short
// connection's CPU, where the engine keeps parsed certificates and checks
// them with the same store and host rules (NewPoolVerifier). Suites and
// groups of one's own choosing, renegotiation and client keys the engine
// cannot sign with stay on OpenSSL.
std::shared_ptr<const lib::tls::Config> EngineConfig(const ca::Config& cfg) {
  if (!cfg.cipher_suites.empty() || !cfg.curve_preferences.empty() ||
      cfg.renegotiation != ca::RenegotiationSupport::kRenegotiateNever) {
    return nullptr;
  }
  auto made = UConfig(cfg);
  if (!made) return nullptr;
  // OpenSSL's client neither keeps nor offers sessions.
  (*made)->client_session_cache = nullptr;
  return std::move(*made);
}

Result<std::shared_ptr<const TLSContext>> NewContext(std::shared_ptr<const ca::Config> cfg,
                                                     bool server, bool engine_allowed) {
  // The OpenSSL context is made either way: it judges the configuration,
  // so both clients refuse the same ones with the same errors.
  auto native = detail::NewNativeContext(cfg, server);
  if (!native) return Fail(native.error());
  std::shared_ptr<const lib::tls::Config> engine;
  if (engine_allowed) engine = server ? detail::EngineServerConfig(*cfg) : EngineConfig(*cfg);
  return std::shared_ptr<const TLSContext>(
      std::make_shared<ContextImpl>(std::move(*native), std::move(engine)));
}

}  // namespace

Result<std::shared_ptr<const TLSContext>> NewClientContext(std::shared_ptr<const ca::Config> cfg) {
  return NewContext(std::move(cfg), false, true);
}

Result<std::shared_ptr<const TLSContext>> NewServerContext(std::shared_ptr<const ca::Config> cfg) {
  return NewContext(std::move(cfg), true, true);
}

Result<std::shared_ptr<TLSConn>> Client(std::shared_ptr<net::Conn> conn,
                                        std::shared_ptr<const TLSContext> ctx) {
  if (auto impl = std::dynamic_pointer_cast<const ContextImpl>(ctx); impl && impl->engine()) {
    auto made = NewUClient(std::move(conn), impl->engine(), HelloID{});
    if (!made) return Fail(made.error());
    (*made)->HoldLastHandshakeRecords();
    return std::shared_ptr<TLSConn>(std::move(*made));
  }
  return Wrap(std::move(conn), std::move(ctx), false);
}

Result<std::shared_ptr<TLSConn>> Server(std::shared_ptr<net::Conn> conn,
                                        std::shared_ptr<const TLSContext> ctx) {
  return Wrap(std::move(conn), std::move(ctx), true);
}

Result<std::shared_ptr<TLSConn>> Server(std::shared_ptr<net::Conn> conn,
                                        std::shared_ptr<const TLSContext> ctx,
                                        std::span<const std::byte> already) {
  return Wrap(std::move(conn), std::move(ctx), true, already);
}

bool ServerMayRunOnEngine(const TLSContext& ctx) { return detail::ServerEngineConfig(ctx) != nullptr; }

Result<std::shared_ptr<TLSConn>> ServerForRecord(std::shared_ptr<net::Conn> conn,
                                                 std::shared_ptr<const TLSContext> ctx,
                                                 std::span<const std::byte> first_record) {
  if (auto engine = detail::ServerEngineConfig(*ctx); engine && detail::EngineAnswers(*engine, first_record)) {
    auto made = NewUServer(std::move(conn), std::move(engine), first_record);
    if (!made) return Fail(made.error());
    (*made)->HoldLastHandshakeRecords();
    return std::shared_ptr<TLSConn>(std::move(*made));
  }
  return Wrap(std::move(conn), std::move(ctx), true, first_record);
}

Result<std::shared_ptr<TLSConn>> Client(std::shared_ptr<net::Conn> conn,
                                        std::shared_ptr<const ca::Config> cfg) {
  auto ctx = NewClientContext(std::move(cfg));
  if (!ctx) return Fail(ctx.error());
  return Client(std::move(conn), std::move(*ctx));
}

Result<std::shared_ptr<TLSConn>> Server(std::shared_ptr<net::Conn> conn,
                                        std::shared_ptr<const ca::Config> cfg) {
  auto ctx = NewServerContext(std::move(cfg));
  if (!ctx) return Fail(ctx.error());
  return Server(std::move(conn), std::move(*ctx));
}

namespace detail {

Result<std::shared_ptr<const TLSContext>> NewOpenSSLClientContext(
    std::shared_ptr<const ca::Config> cfg) {
  return NewContext(std::move(cfg), false, false);
}

bool ClientRunsOnEngine(const TLSContext& ctx) {
  const auto* impl = dynamic_cast<const ContextImpl*>(&ctx);
  return impl != nullptr && !impl->native().server && impl->engine() != nullptr;
}

Result<std::shared_ptr<const TLSContext>> NewOpenSSLServerContext(std::shared_ptr<const ca::Config> cfg) {
  return NewContext(std::move(cfg), true, false);
}

std::shared_ptr<const lib::tls::Config> ServerEngineConfig(const TLSContext& ctx) {
  const auto* impl = dynamic_cast<const ContextImpl*>(&ctx);
  if (impl == nullptr || !impl->native().server) return nullptr;
  return impl->engine();
}

}  // namespace detail

}  // namespace tarvok::component::tls
