/*
 * Opens a REALITY connection: a TLS handshake whose session ID carries a sealed token, and whose
 * server proves itself by its certificate's signature field. GetRealityConn builds the hello, has
 * SealRealityHello write the token and return the derived key, and leaves that key in a Verifier
 * for VerifyPeer to use during the handshake. The Verifier's verified flag then decides the
 * outcome. If it is set, the caller gets the connection; if not, Fallback takes the connection
 * over in a task of its own and the caller gets an error.
 */
#include "component/tls/reality.h"

#include <atomic>
#include <random>

#include <fmt/format.h>

#include "component/ca/ca.h"
#include "component/tls/fingerprint.h"
#include "component/tls/verifier.h"
#include "lib/crypto/kex.h"
#include "lib/http2/session.h"
#include "lib/runtime/runtime.h"
#include "lib/tls/reality.h"
#include "lib/tls/x509.h"
#include "log/log.h"
#include "common/clock/clock.h"

namespace tarvok::component::tls {
namespace {

namespace asio = boost::asio;
using lib::runtime::Context;
using lib::tls::Bytes;
using lib::tls::ByteView;

// Counts hellos and not retries: attempts 0 to 3.
constexpr int kMaxAttempts = 4;

// One attempt's verifier: the proxy proves it derived auth_key by the
// signature field of its Ed25519 certificate.
struct Verifier {
  std::string server_name;
  // Filled in once the hello is sealed, and so before the handshake can call VerifyPeer.
  lib::crypto::SecretBytes auth_key;
  // Still false after a successful handshake when an ordinary site answered.
  bool verified = false;
};

// Success has two meanings here: the proxy's proof matched, or the chain is a genuine one for the
// name. Only the first sets verified, so a caller must read that flag and not rely on the
// handshake's result alone.
Status VerifyPeer(Verifier* v, const std::vector<Bytes>& chain) {
  if (chain.empty()) return Fail("REALITY: no certificate");
  const Bytes& leaf = chain.front();
  auto spki = lib::tls::CertificateSPKI(leaf);
  auto sig = lib::tls::CertificateSignature(leaf);
  // A leaf that cannot be parsed or has no Ed25519 key is no error yet; it falls through to the
  // ordinary check, as a real site's certificate would.
  if (spki && sig) {
    ByteView pub = lib::tls::Ed25519FromSPKI(*spki);
    if (!pub.empty()) {
      Bytes proof = lib::tls::RealityProof(v->auth_key, pub);
      // The comparison takes the same time wherever the bytes differ, so timing does not reveal
      // how much of a proof was right.
      if (lib::crypto::ConstantTimeEqual(proof, *sig)) {
        v->verified = true;
        return {};
      }
    }
  }
  // Not the proxy: a genuine certificate for the name, or nothing.
  auto verifier = NewPoolVerifier(ca::GetCertPool(), true);
  return verifier->Verify(chain, v->server_name, common::clock::Now());
}

// Returns 0 to bound - 1, so bound must be at least 1: 0 would wrap to the largest value. Each
// thread has its own generator, which spares a lock.
uint32_t Uniform(uint32_t bound) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, bound - 1)(gen);
}

// One HTTP/2 GET over the failed connection, as a browser that reached the
// site would send; then the connection is held a few seconds and closed.
// The wait for the answer is bounded, so a site that never answers does
// not hold the task and the socket.
asio::awaitable<void> Fallback(std::shared_ptr<UConn> conn, std::string server_name, std::string client_name) {
  auto session = lib::http2::Session::NewClient({});
  if (!session) {
    (void)conn->Close();
    co_return;
  }
  // Uniform(32) gives 0 to 31, so the cookie holds 30 to 61 zeros and the request's length varies
  // from one connection to the next.
  lib::http2::Headers req = {{":method", "GET"},
                             {":scheme", "https"},
                             {":authority", server_name},
                             {":path", "/"},
                             {"user-agent", client_name},
                             {"cookie", "padding=" + std::string(30 + Uniform(32), '0')}};
  auto stream = (*session)->SubmitRequest(req, true);
  if (!stream) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetDeadline(common::net::DeadlineClock::now() + std::chrono::duration_cast<common::net::DeadlineClock::duration>(
                                                                  detail::FallbackResponseTimeout()));
  std::vector<std::byte> buf(16 * 1024);
  bool answered = false;
  while (!answered) {
    // Output goes out before each read: the request on the first turn, and on later turns whatever
    // the session queued in reply to received frames.
    auto out = (*session)->Output();
    if (!out.empty()) {
      auto writing = conn->Write(std::as_bytes(out));
      auto written = co_await std::move(writing);
      if (!written) break;
      (*session)->Flushed();
    }
    auto reading = conn->Read(buf);
    auto got = co_await std::move(reading);
    if (!got) break;
    auto received = (*session)->Receive(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), *got));
    if (!received) break;
    // Drains all events of this read. Headers or a close on our stream count as the answer, and so
    // does a GOAWAY, after which waiting longer is pointless.
    while (auto e = (*session)->NextEvent()) {
      if (e->stream == *stream && (e->kind == lib::http2::Event::Kind::kHeaders ||
                                   e->kind == lib::http2::Event::Kind::kStreamClose)) {
        answered = true;
      }
      if (e->kind == lib::http2::Event::Kind::kGoAway) answered = true;
    }
  }
  if (answered) {
    (void)conn->SetDeadline(common::net::kNoDeadline);
    // Holds the connection for 5 to 14 seconds. Paths that broke out of the loop skip this and
    // close at once.
    auto waiting = lib::runtime::Sleep(std::chrono::seconds(5 + Uniform(10)));
    (void)co_await std::move(waiting);
  }
  (void)conn->Close();
}

}  // namespace

const Error& ErrRealityAuthenticationFailed() {
  static const Error& e = *new Error(Error::Sentinel("REALITY authentication failed"));
  return e;
}

// True means the Fallback task now owns the exchange and will close the connection, so the caller
// must not go on using it.
bool HandedToFallback(const Error& err) { return Is(err, ErrRealityAuthenticationFailed()); }

namespace detail {
namespace {
// Atomic, because it can be set while Fallback tasks on other threads read it. Each task reads it
// once, so a change affects later ones only.
std::atomic<int64_t> fallback_timeout_ns{std::chrono::nanoseconds(std::chrono::seconds(15)).count()};
}  // namespace
std::chrono::nanoseconds FallbackResponseTimeout() { return std::chrono::nanoseconds(fallback_timeout_ns.load()); }
void SetFallbackResponseTimeout(std::chrono::nanoseconds d) { fallback_timeout_ns.store(d.count()); }

lib::tls::HelloID RealityHelloID(const lib::tls::HelloID& id, bool support_mlkem) {
  // Only the automatic Chrome shape is swapped for the older one; a caller who names any other
  // shape gets exactly that.
  if (!support_mlkem && id == HelloChromeAuto()) return HelloChrome120();
  return id;
}

// A sentinel of its own, so that GetRealityConn can tell a hello worth drawing again from failures
// that a retry would not cure.
const Error& ErrNoX25519Share() {
  static const Error& e = *new Error(Error::Sentinel("REALITY: the hello shares no X25519 key"));
  return e;
}

// Needs a built hello that has not been sent, with room for a 32-byte session ID in raw. The
// returned key is the one VerifyPeer checks the server's proof against.
Result<lib::crypto::SecretBytes> SealRealityHello(lib::tls::BuiltHello& hello,
                                                  const std::vector<lib::tls::KeyShareKey>& keys,
                                                  const RealityConfig& reality, uint64_t unix_seconds) {
  if (keys.empty()) return Fail(Error::Wrap("nil keyShareKeys", ErrNoX25519Share()));
  ByteView ecdhe;
  for (const auto& k : keys) {
    if (k.group == lib::tls::kGroupX25519) ecdhe = k.X25519Private();
  }
  // The X25519 half of the hybrid share is a second choice: with both groups present the plain key
  // is used, whatever their order.
  for (const auto& k : keys) {
    if (ecdhe.empty() && k.group == lib::tls::kGroupX25519MLKEM768) ecdhe = k.X25519Private();
  }
  if (ecdhe.empty()) return Fail(Error::Wrap("nil ecdheKey", ErrNoX25519Share()));
  auto shared = lib::crypto::X25519(ecdhe, reality.PublicKey);
  if (!shared) return Fail(shared.error());
  if (shared->empty()) return Fail("nil auth_key");
  Bytes& raw = hello.raw;
  // The token is sealed over the hello with its session ID still zero.
  std::fill_n(raw.begin() + lib::tls::kHelloSessionIDOffset, 32, 0);
  auto plain = lib::tls::RealityPlaintext(unix_seconds, reality.ShortID);
  lib::crypto::SecretBytes auth_key = lib::tls::RealityAuthKey(*shared, hello.msg.random);
  auto sealed = lib::tls::SealRealitySessionID(auth_key, hello.msg.random, plain, raw);
  if (!sealed) return Fail(sealed.error());
  // The parsed message and the raw bytes must carry the same session ID, so both are updated.
  hello.msg.session_id = *sealed;
  std::copy(sealed->begin(), sealed->end(), raw.begin() + lib::tls::kHelloSessionIDOffset);
  return auth_key;
}
}  // namespace detail

asio::awaitable<Result<std::shared_ptr<UConn>>> GetRealityConn(Context ctx, std::shared_ptr<common::net::Conn> conn,
                                                               lib::tls::HelloID id,
                                                               std::shared_ptr<const lib::tls::Config> cfg,
                                                               RealityConfig reality) {
  const std::string server_name = cfg ? cfg->server_name : std::string();
  id = detail::RealityHelloID(id, reality.SupportX25519MLKEM768);
  for (int attempt = 0;; ++attempt) {
    // A new verifier and configuration for each attempt, since the key belongs to one particular
    // hello.
    auto verifier = std::make_shared<Verifier>();
    verifier->server_name = server_name;
    auto ucfg = std::make_shared<lib::tls::Config>();
    ucfg->server_name = server_name;
    // The proxy's certificate would not pass the usual check, so VerifyPeer takes over the whole
    // decision, including the ordinary check for a genuine site.
    ucfg->insecure_skip_verify = true;
    // No session cache: nothing is resumed or kept. Tickets are not
    // switched off, as that would strip the browser's session_ticket
    // extension from the hello.
    ucfg->extra_signature_schemes = {lib::tls::kSigEd25519};
    ucfg->time = [] { return common::clock::Now(); };
    ucfg->verify_peer_certificate = [v = verifier.get()](const std::vector<Bytes>& chain) {
      return VerifyPeer(v, chain);
    };
    // The configuration (and with it the check) lives as long as the
    // connection; the verifier must too.
    auto keep = std::make_shared<std::pair<std::shared_ptr<lib::tls::Config>, std::shared_ptr<Verifier>>>(ucfg, verifier);
    // Points at the configuration but shares ownership of the pair, so holding it keeps the
    // verifier alive behind the raw pointer in the callback.
    std::shared_ptr<const lib::tls::Config> holder(keep, keep->first.get());

    auto made = UClient(conn, holder, id);
    if (!made) co_return Fail(made.error());
    std::shared_ptr<UConn> uconn = *made;
    // The order is fixed: the hello must exist before it can be sealed, and be sealed before
    // Handshake uses it.
    if (auto st = uconn->BuildHandshakeState(); !st) co_return Fail(st.error());
    auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(common::clock::Now().time_since_epoch()).count();
    auto auth_key = detail::SealRealityHello(*uconn->Hello(), uconn->KeyShareKeys(), reality,
                                             static_cast<uint64_t>(unix_now));
    if (!auth_key) {
      // A hello without an X25519 share: another draw of the shape may have one.
      if (Is(auth_key.error(), detail::ErrNoX25519Share()) && attempt + 1 < kMaxAttempts) continue;
      co_return Fail(auth_key.error());
    }
    verifier->auth_key = std::move(*auth_key);

    auto handshaking = uconn->Handshake(ctx);
    Status st = co_await std::move(handshaking);
    if (!st) co_return Fail(st.error());
    log::Debugln("REALITY localAddr: {} is using X25519MLKEM768 for TLS' communication: {}",
                 conn->LocalAddr().String(), uconn->EngineState().group == lib::tls::kGroupX25519MLKEM768);
    log::Debugln("REALITY Authentication: {}, AEAD: {}", verifier->verified, "AES-256-GCM");
    if (verifier->verified) co_return uconn;
    // Runs apart from the caller, who gets the error without waiting for the request and the
    // pause; the task's own shared pointer keeps the connection alive.
    lib::runtime::Spawn(uconn->Executor(), Fallback(uconn, server_name, id.client));
    co_return Fail(ErrRealityAuthenticationFailed());
  }
}

}  // namespace tarvok::component::tls
