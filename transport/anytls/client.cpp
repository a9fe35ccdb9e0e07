/*
 * Opens proxied connections as streams of pooled TLS sessions. CreateProxy asks the pool for a
 * stream and writes the destination on it; when the pool needs a new connection it calls back into
 * DialOut, which dials TCP, does the TLS handshake and sends the preamble. The padding slot is
 * shared with the pool, so a scheme stored there shapes the preamble of later dials.
 */
#include "transport/anytls/client.h"

#include "lib/runtime/error.h"
#include "log/log.h"
#include "transport/anytls/session/preamble.h"
#include "transport/socks5/addr.h"

namespace tarvok::transport::anytls {

namespace asio = boost::asio;

// digest_ is computed from cfg_, which relies on cfg_ being declared first in the class. The slot
// gets the default scheme before any dial dereferences it.
Client::Client(ClientConfig cfg)
    : cfg_(std::move(cfg)), digest_(session::DigestPassword(cfg_.Password)),
      slot_(std::make_shared<padding::Slot>()) {
  padding::UpdatePaddingScheme(padding::kDefaultScheme, *slot_);
}

Client::~Client() = default;

std::shared_ptr<Client> Client::NewClient(asio::any_io_executor ex, ClientConfig cfg) {
  // The preamble is a fixed digest of the password: whoever can read the
  // TLS stream can replay it, and without verification that is anyone on
  // the path.
  if (cfg.TLS.SkipCertVerify) {
    log::Warnln("[AnyTLS] {}: skip-cert-verify lets anyone on the path capture and replay the password digest",
                cfg.Server);
  }
  auto c = std::shared_ptr<Client>(new Client(std::move(cfg)));
  // The client owns the pool and the pool keeps this callback, so a strong pointer would form a
  // cycle and neither would be freed.
  std::weak_ptr<Client> weak = c;
  c->pool_ = session::Client::New(
      ex, [weak](Context ctx) { return DialOut(weak, std::move(ctx)); }, c->slot_,
      {.check_interval = c->cfg_.IdleSessionCheckInterval,
       .idle_timeout = c->cfg_.IdleSessionTimeout,
       .min_idle = c->cfg_.MinIdleSession});
  return c;
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Client::DialOut(std::weak_ptr<Client> self,
                                                                    Context ctx) {
  // The lock keeps the client alive across the awaits below, which use its configuration and
  // digest.
  auto c = self.lock();
  if (!c) co_return Fail(lib::runtime::ErrClosedPipe());
  auto dial = c->cfg_.Dialer->DialContext(ctx, "tcp", c->cfg_.Server);
  auto tcp = co_await std::move(dial);
  if (!tcp) co_return Fail(tcp.error());
  auto scheme = c->slot_->Load();
  std::vector<uint8_t> preamble = session::EncodePreamble(c->digest_, *scheme);
  auto handshake = vmess::StreamTLSConn(ctx, *tcp, c->cfg_.TLS);
  auto tls = co_await std::move(handshake);
  if (!tls) {
    (*tcp)->Close();
    co_return Fail(tls.error());
  }
  // One write, so the preamble travels in one TLS record.
  auto write = (*tls)->Write(std::as_bytes(std::span(preamble)));
  auto wrote = co_await std::move(write);
  if (!wrote) {
    (*tls)->Close();
    co_return Fail(wrote.error());
  }
  co_return *tls;
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Client::CreateProxy(Context ctx,
                                                                        std::string destination) {
  // Parsing first means a bad destination fails without taking a stream from the pool.
  auto addr = socks5::ParseAddr(destination);
  if (!addr) co_return Fail(Errorf("anytls: bad destination {}", destination));
  std::vector<uint8_t> bytes(addr.Bytes().begin(), addr.Bytes().end());
  auto creating = pool_->CreateStream(ctx);
  auto stream = co_await std::move(creating);
  if (!stream) co_return Fail(stream.error());
  auto write = (*stream)->Write(std::as_bytes(std::span(bytes)));
  auto wrote = co_await std::move(write);
  if (!wrote) {
    (*stream)->Close();
    co_return Fail(wrote.error());
  }
  co_return std::shared_ptr<net::Conn>(*stream);
}

Status Client::Close() { return pool_->Close(); }

}  // namespace tarvok::transport::anytls
