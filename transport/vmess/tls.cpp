/*
 * Runs a carrier's client TLS handshake over a connection that is already open. StreamTLSConn
 * first completes the certificate settings, then ClientHandshake picks the route from the
 * fingerprint lookup, ECH and REALITY. Routes other than REALITY end in Finish, which awaits the
 * handshake and collects its result. A failing step returns its error at once, so later steps
 * never see a half-configured connection.
 */
#include "transport/vmess/tls.h"

#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "component/tls/fingerprint.h"

namespace tarvok::transport::vmess {
namespace {

namespace asio = boost::asio;
namespace ctls = component::tls;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

template <typename C>
asio::awaitable<Result<detail::HandshakeResult>> Finish(Context ctx, std::shared_ptr<C> tc) {
  auto handshake = tc->Handshake(ctx);
  auto shook = co_await std::move(handshake);
  if (!shook) co_return Fail(shook.error());
  detail::HandshakeResult out;
  // Read before the move below, which leaves tc null.
  out.negotiated_protocol = tc->State().negotiated_protocol;
  out.conn = std::move(tc);
  co_return out;
}

}  // namespace

const Error& ErrRealityNeedsFingerprint() {
  // Allocated once and never destroyed, so the reference stays valid even for code that runs
  // during static destruction at exit.
  static const Error& kErr = *new Error(Error::Sentinel(
      "REALITY is based on the fingerprinting TLS engine, please set a client-fingerprint"));
  return kErr;
}

Result<std::shared_ptr<const ctls::TLSContext>> ClientContextCache::Get(
    const std::shared_ptr<const component::ca::Config>& cfg) {
  // Held while the context is being built, so concurrent first handshakes wait for a single
  // context instead of each making one.
  std::lock_guard lock(mu_);
  // Once a context is kept, cfg is no longer looked at; a cache must therefore serve one set of
  // settings only.
  if (ctx_) return ctx_;
  auto made = ctls::NewClientContext(cfg);
  if (!made) return Fail(made.error());
  ctx_ = std::move(*made);
  return ctx_;
}

namespace detail {

asio::awaitable<Result<HandshakeResult>> ClientHandshake(
    Context ctx, std::shared_ptr<common::net::Conn> conn,
    std::shared_ptr<const component::ca::Config> cfg, HandshakeOptions options) {
  auto [hello, found] = ctls::GetFingerprint(options.client_fingerprint);
  if (!found && options.reality) co_return Fail(ErrRealityNeedsFingerprint());
  // An unknown fingerprint with ECH passes this branch by, because the ECH list is written into
  // the engine configuration that UConfig makes below.
  if (!found && !options.ech) {
    Result<std::shared_ptr<ctls::TLSConn>> tc;
    if (options.cache) {
      auto kept = options.cache->Get(cfg);
      if (!kept) co_return Fail(kept.error());
      tc = ctls::Client(conn, *kept);
    } else {
      tc = ctls::Client(conn, cfg);
    }
    if (!tc) co_return Fail(tc.error());
    auto done = Finish(ctx, *tc);
    co_return co_await std::move(done);
  }
  auto converted = ctls::UConfig(*cfg);
  if (!converted) co_return Fail(converted.error());
  std::shared_ptr<lib::tls::Config> ucfg = std::move(*converted);
  // ClientHandle changes *ucfg, so it has to finish before the REALITY or engine client is started
  // with that configuration.
  if (options.ech) {
    auto apply = ClientHandle(ctx, *options.ech, *ucfg);
    auto applied = co_await std::move(apply);
    if (!applied) co_return Fail(applied.error());
  }
  if (options.reality) {
    auto dial = GetRealityConn(ctx, conn, ucfg, *options.reality, hello);
    auto rc = co_await std::move(dial);
    if (!rc) co_return Fail(rc.error());
    // GetRealityConn has already run the handshake, so this route skips Finish and reports no
    // protocol.
    co_return HandshakeResult{std::move(*rc), "", true};
  }
  auto uc = found ? ctls::UClient(conn, ucfg, hello) : ctls::Client(conn, ucfg);
  if (!uc) co_return Fail(uc.error());
  // The state has to be adjusted before Finish sends the hello; without a known fingerprint there
  // is no shaped hello to adjust.
  if (found && options.websocket_alpn) {
    if (auto st = ctls::BuildWebsocketHandshakeState(**uc); !st) co_return Fail(st.error());
  }
  auto done = Finish(ctx, *uc);
  co_return co_await std::move(done);
}

}  // namespace detail

asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamTLSConn(
    Context ctx, std::shared_ptr<common::net::Conn> conn, TLSConfig cfg) {
  auto base = std::make_shared<component::ca::Config>();
  base->server_name = cfg.Host;
  base->insecure_skip_verify = cfg.SkipCertVerify;
  base->next_protos = cfg.NextProtos;
  component::ca::Option opt;
  opt.TLSConfig = base;
  opt.Fingerprint = cfg.FingerPrint;
  opt.Certificate = cfg.Certificate;
  opt.PrivateKey = cfg.PrivateKey;
  auto completed = component::ca::GetTLSConfig(std::move(opt));
  if (!completed) co_return Fail(completed.error());
  // The fields are set by position: the false is websocket_alpn, so a fingerprinted hello keeps
  // its ALPN here.
  detail::HandshakeOptions options{cfg.ClientFingerprint, cfg.ECH, cfg.Reality, false, cfg.Cache};
  auto handshake = detail::ClientHandshake(ctx, std::move(conn), *completed, std::move(options));
  auto shook = co_await std::move(handshake);
  if (!shook) co_return Fail(shook.error());
  co_return std::move(shook->conn);
}

}  // namespace tarvok::transport::vmess
