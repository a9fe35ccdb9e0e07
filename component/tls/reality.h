// The REALITY client. It greets the server with a browser's hello whose
// session ID carries a sealed token (the short ID and the time under a key
// that only this client and the real proxy server can derive: X25519
// between the hello's own key share and the server's public key), and it
// trusts the server only when the certificate proves that key.
//
//   RealityConfig rc{public_key, short_id, false};
//   auto conn = co_await GetRealityConn(ctx, tcp, *GetFingerprint("chrome").first, cfg, rc);
//   if (!conn) ...  // "REALITY authentication failed" and its kind
//
// A server that did not know the token (the camouflage site itself, or
// someone in between) answers with a real certificate; the client then
// fails with "REALITY authentication failed" but first makes the
// connection look like a browser's by sending one HTTP/2 GET over it, in
// a task of its own that closes the connection afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/tls/uconn.h"
#include "lib/runtime/context.h"
#include "lib/tls/config.h"
#include "lib/crypto/secret.h"
#include "lib/tls/hello.h"

namespace tarvok::component::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's static X25519 key
  std::array<uint8_t, 8> ShortID{};     // shorter configured IDs zero-padded
  bool SupportX25519MLKEM768 = false;   // else Chrome 133 is greeted as Chrome 120
};

// "REALITY authentication failed": the handshake went through but the
// server did not prove the key. Test with Is.
const Error& ErrRealityAuthenticationFailed();

// True when err (or what it wraps) is ErrRealityAuthenticationFailed: the
// connection handed to GetRealityConn now belongs to the fallback task, and
// whoever dialled it must let it be, or the site never sees the request a
// browser would have sent.
bool HandedToFallback(const Error& err);

// Runs the REALITY handshake over conn (already open). Of cfg only the
// server name is used. The result owns conn; on other failures conn is
// left to the caller, still open; after ErrRealityAuthenticationFailed the
// fallback task owns it and closes it within about half a minute.
boost::asio::awaitable<Result<std::shared_ptr<UConn>>> GetRealityConn(
    lib::runtime::Context ctx, std::shared_ptr<common::net::Conn> conn, lib::tls::HelloID id,
    std::shared_ptr<const lib::tls::Config> cfg, RealityConfig reality);

namespace detail {
// How long the fallback waits for the camouflage site's answer (15 s);
// tests shorten it.
std::chrono::nanoseconds FallbackResponseTimeout();
void SetFallbackResponseTimeout(std::chrono::nanoseconds d);
// The identity greeted with, after the Chrome swap.
lib::tls::HelloID RealityHelloID(const lib::tls::HelloID& id, bool support_mlkem);

// What every failure of SealRealityHello that another hello may not have
// wraps: the hello (keys, its key shares) holds no X25519 private key.
const Error& ErrNoX25519Share();
// Hides the token in hello's session ID, in raw and msg alike: X25519
// between the hello's own share (the classical one, else the hybrid's
// X25519 half) and the server's key gives the auth key, under which the
// short ID and unix_seconds are sealed over the hello with a zero session
// ID. Returns the auth key the server's certificate must prove. Errors:
// "nil keyShareKeys", "nil ecdheKey" (both wrap ErrNoX25519Share), "nil
// auth_key" for a low-order server key.
Result<lib::crypto::SecretBytes> SealRealityHello(lib::tls::BuiltHello& hello,
                                                  const std::vector<lib::tls::KeyShareKey>& keys,
                                                  const RealityConfig& reality, uint64_t unix_seconds);
}  // namespace detail

}  // namespace tarvok::component::tls
