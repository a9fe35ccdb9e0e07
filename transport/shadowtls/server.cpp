/*
 * Feeds a client's bytes to a protocol engine until its hello is judged, dials a handshake server
 * chosen from that hello, and passes on what was read so far. A stranger is then relayed blindly,
 * while for other clients Up and Down carry the handshake through the engine until its phase
 * becomes kData. The two tasks share one Session, and each looks at the phase again after every
 * wait, because the other may have switched it. Down must have ended before InnerConn is handed
 * out, since from then on the handler writes to the client.
 */
#include "transport/shadowtls/server.h"

#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "common/net/hostport.h"
#include "common/net/relay.h"
#include "common/net/wrapper.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "lib/tls/shadowtls_server.h"

namespace tarvok::transport::shadowtls {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace ltls = lib::tls;
using lib::runtime::Context;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;
using Phase = ltls::ShadowTLSServer::Phase;

// How long a peer has for its first record, as a site would not wait on a
// silent peer forever either.
constexpr std::chrono::seconds kHelloTimeout{30};
// Size of one read, not a record limit: the engine is fed whatever a read returned, so a record
// may be spread over several chunks.
constexpr size_t kChunk = 16 * 1024;

std::span<const std::byte> AsStd(std::span<const uint8_t> b) { return std::as_bytes(b); }

// Takes the bytes by value so they last until the write completes. The engine often has nothing to
// send after a chunk, and an empty buffer then never reaches the connection.
asio::awaitable<Status> WriteAll(std::shared_ptr<net::Conn> c, ltls::Bytes b) {
  if (b.empty()) co_return Status{};
  auto writing = c->Write(AsStd(b));
  auto sent = co_await std::move(writing);
  if (!sent) co_return Fail(sent.error());
  co_return Status{};
}

// Ends only the sending direction where the connection can do that, so the peer may still finish
// its own. Without that capability the whole connection is closed.
void CloseWrite(const std::shared_ptr<net::Conn>& c) {
  if (auto* wc = net::FindCapability<net::WriteCloser>(c.get())) {
    (void)wc->CloseWrite();
    return;
  }
  (void)c->Close();
}

// The engine and the two connections of one client during the handshake.
struct Session {
  ltls::ShadowTLSServer engine;
  std::shared_ptr<net::Conn> client;
  // Null until the handshake server is dialled, and reset once the data phase begins.
  std::shared_ptr<net::Conn> site;
  // Asks the engine each time, so a switch caused by one task is visible to the other without a
  // flag to keep in step.
  bool switched() const { return engine.phase() == Phase::kData; }
};

// Site to client, until the switch, an end or a failure. Only this task
// writes to the client while relaying.
asio::awaitable<void> Down(std::shared_ptr<Session> s, lib::runtime::Event done) {
  std::array<std::byte, kChunk> chunk;
  for (;;) {
    auto reading = s->site->Read(chunk);
    auto got = co_await std::move(reading);
    // Tested before the result is looked at. Once Up has switched it closes the site, so an error
    // here is expected, and any site bytes that still came must not be mixed into the data stream.
    if (s->switched()) break;
    if (!got) {
      // An orderly end is passed on as a half close, so the client sees the end after the bytes
      // already written. Other errors close the client outright, which also ends a read pending in
      // Up.
      if (Is(got.error(), lib::runtime::ErrEOF())) {
        CloseWrite(s->client);
      } else {
        (void)s->client->Close();
      }
      break;
    }
    s->engine.FromHandshake(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), *got));
    // Taken before the write below can suspend. Up may switch the engine during that wait, and
    // then it needs no waking; only a switch made by the site's bytes just fed does.
    const bool switched_here = s->switched();
    auto writing = WriteAll(s->client, s->engine.TakeToClient());
    if (auto st = co_await std::move(writing); !st) {
      (void)s->client->Close();
      break;
    }
    if (switched_here) {
      // Version 1 switches on the site's Finished: wake the reader of the
      // client, whose next bytes are data.
      (void)s->client->SetReadDeadline(net::DeadlineClock::now());
      break;
    }
  }
  (void)s->site->Close();
  // Each way out of the loop leads here. NewConnection waits for this event, so a return that
  // skipped it would leave the connection hanging.
  done.Set();
}

// Client to site, until the switch, an end or a failure.
asio::awaitable<void> Up(std::shared_ptr<Session> s) {
  std::array<std::byte, kChunk> chunk;
  for (;;) {
    // After a switch made by the last chunk, the client's next bytes belong to InnerConn. One more
    // read here would take them or wait for them.
    if (s->switched()) break;
    auto reading = s->client->Read(chunk);
    auto got = co_await std::move(reading);
    // Bytes already read from the socket have to enter the engine now, because InnerConn can get
    // them only through TakeData. If the read ended on the deadline there are none to save.
    if (s->switched()) {
      // Version 1 switched meanwhile: this is the wake-up, or data.
      if (got) s->engine.FromClient(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), *got));
      break;
    }
    if (!got) {
      if (Is(got.error(), lib::runtime::ErrEOF())) {
        CloseWrite(s->site);
      } else {
        (void)s->site->Close();
      }
      // After a half close the site stays open here, so Down can still deliver the rest of its
      // answer and then close it.
      co_return;
    }
    s->engine.FromClient(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), *got));
    auto writing = WriteAll(s->site, s->engine.TakeToHandshake());
    if (auto st = co_await std::move(writing); !st) {
      // A site that no longer accepts bytes does not matter once the client has switched; the
      // stream goes on without it.
      if (s->switched()) break;
      (void)s->site->Close();
      co_return;
    }
  }
  (void)s->site->Close();  // ends Down
}

// The client's stream after the switch: framing off on reading, on on
// writing. Reading and writing use separate halves of the engine.
class InnerConn final : public net::ConnWrapper {
 public:
  explicit InnerConn(std::shared_ptr<Session> s) : ConnWrapper(s->client), s_(std::move(s)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t(0);
    // Loops until there is payload to return, as a chunk may hold only part of a frame. The engine
    // is asked before the socket, because data can have arrived together with the bytes that
    // caused the switch.
    while (off_ >= pending_.size()) {
      pending_ = s_->engine.TakeData();
      off_ = 0;
      if (!pending_.empty()) break;
      // A failed engine refuses every later read at this point instead of waiting on the socket
      // again.
      if (s_->engine.phase() == Phase::kFailed) co_return Fail("shadowtls: bad record mac");
      std::array<std::byte, kChunk> chunk;
      auto reading = inner_->Read(chunk);
      auto got = co_await std::move(reading);
      if (!got) co_return Fail(got.error());
      s_->engine.FromClient(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), *got));
      if (s_->engine.phase() == Phase::kFailed) {
        // The alert, then the connection ends.
        auto alerting = WriteAll(inner_, s_->engine.TakeToClient());
        (void)co_await std::move(alerting);
        (void)inner_->Close();
        co_return Fail("shadowtls: bad record mac");
      }
    }
    // With 100 bytes pending and room for 64, this call returns 64 and the next one the remaining
    // 36, before the engine is asked for more.
    const size_t n = std::min(buf.size(), pending_.size() - off_);
    std::memcpy(buf.data(), pending_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto framed = s_->engine.Seal(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    auto writing = WriteAll(inner_, framed);
    if (auto st = co_await std::move(writing); !st) co_return Fail(st.error());
    // Reports the caller's plaintext count, not the length of the framed bytes that were written.
    co_return buf.size();
  }
  // Names Conn's version explicitly, passing over ConnWrapper's: a path straight to inner_ would
  // hand out bytes with the framing still on.
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    return Conn::ReadBuffer(buf);
  }
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    return Conn::WriteBuffer(std::move(buf));
  }

 private:
  std::shared_ptr<Session> s_;
  ltls::Bytes pending_;
  size_t off_ = 0;
};

}  // namespace

Result<std::shared_ptr<Server>> Server::New(ServerOption option) {
  if (option.Version < 1 || option.Version > 3) {
    return Fail(Errorf("unknown protocol version: {}", option.Version));
  }
  if (option.Handshake.Server.empty() || !option.Handshake.Dial) {
    return Fail("shadowtls: missing handshake server");
  }
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Server> s(new Server(std::move(option)));
  // One list in the order of trial: Password "a" with users holding "b" and "c" gives a, b, c.
  // Names are not copied into it.
  if (!s->option_.Password.empty()) s->passwords_.push_back(s->option_.Password);
  for (const auto& u : s->option_.Users) s->passwords_.push_back(u.Password);
  if (s->option_.Version > 1 && s->passwords_.empty()) {
    return Fail("shadowtls: missing password or users");
  }
  // With the map empty, Pick cannot find a target by name for version 1.
  if (s->option_.Version == 1) s->option_.HandshakeForServerName.clear();
  return s;
}

// The wildcard rule comes before the map, so entries in HandshakeForServerName are not consulted
// for a client the wildcard covers. The result may refer to *wildcard, which the caller must
// therefore keep alive as long as the target is used.
const HandshakeTarget& Server::Pick(const std::string& name, bool authed,
                                    HandshakeTarget* wildcard) const {
  if (name.empty()) return option_.Handshake;
  const bool any = option_.Wildcard == WildcardSNI::kAll ||
                   (option_.Wildcard == WildcardSNI::kAuthed && authed);
  if (any) {
    // The named host on the default handshake server's port.
    auto hp = net::SplitHostPort(option_.Handshake.Server);
    // For the name "example.com" and the default "localhost:8443" this gives "example.com:8443".
    // Port 443 is used only when the default address cannot be split.
    wildcard->Server = net::JoinHostPort(name, hp ? hp->port : "443");
    wildcard->Dial = option_.Handshake.Dial;
    return *wildcard;
  }
  auto it = option_.HandshakeForServerName.find(name);
  return it == option_.HandshakeForServerName.end() ? option_.Handshake : it->second;
}

asio::awaitable<Status> Server::NewConnection(Context ctx, std::shared_ptr<net::Conn> conn,
                                              InnerHandler handler) const {
  auto s = std::make_shared<Session>(Session{
      ltls::ShadowTLSServer({option_.Version, passwords_, option_.StrictMode}), conn, nullptr});
  (void)conn->SetReadDeadline(net::DeadlineClock::now() + kHelloTimeout);
  std::array<std::byte, kChunk> chunk;
  // The hello may come in pieces. The deadline is set once for all of them and not renewed per
  // read, so sending slowly does not extend the 30 seconds.
  while (s->engine.phase() == Phase::kHello) {
    auto reading = conn->Read(chunk);
    auto got = co_await std::move(reading);
    if (!got) {
      (void)conn->Close();
      co_return Fail(got.error());
    }
    s->engine.FromClient(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), *got));
  }
  (void)conn->SetReadDeadline(net::kNoDeadline);
  if (auto err = ctx.Err()) {
    (void)conn->Close();
    co_return Fail(err);
  }

  // Lives in this frame because target may refer to it across the dial.
  HandshakeTarget wildcard;
  const auto& target = Pick(s->engine.ServerName(), s->engine.User().has_value(), &wildcard);
  auto dialing = target.Dial(target.Server);
  auto site = co_await std::move(dialing);
  if (!site) {
    (void)conn->Close();
    co_return Fail(site.error());
  }
  s->site = *site;
  // The bytes that decided the phase are already off the client's socket, so the site must get
  // them before any relaying starts; Relay sees only what comes later.
  auto first = WriteAll(s->site, s->engine.TakeToHandshake());
  if (auto st = co_await std::move(first); !st) {
    (void)conn->Close();
    (void)s->site->Close();
    co_return Fail(st.error());
  }
  if (s->engine.phase() == Phase::kProbe) {
    // A stranger from the first byte: the real site, as it is.
    auto relaying = net::Relay(conn, s->site);
    co_await std::move(relaying);
    co_return Status{};
  }

  lib::runtime::Event down_done;
  auto ex = co_await asio::this_coro::executor;
  // Down runs as its own task while Up runs in this one. Each holds the session by shared_ptr.
  lib::runtime::Spawn(ex, Down(s, down_done));
  auto up = Up(s);
  co_await std::move(up);
  // Up closes the site when it leaves after a switch, which ends Down's pending read. Only after
  // this wait is there no other writer to the client.
  auto down = down_done.Wait();
  (void)co_await std::move(down);
  if (s->switched()) (void)conn->SetReadDeadline(net::kNoDeadline);  // the wake-up's
  if (!s->switched()) {
    // A stranger, or one that gave up: the relay ran to its end.
    (void)conn->Close();
    co_return Status{};
  }
  s->site.reset();
  // On this path nothing here closes the connection after the handler returns; ending the stream
  // is the handler's part.
  auto handling = handler(std::make_shared<InnerConn>(s));
  co_await std::move(handling);
  co_return Status{};
}

}  // namespace tarvok::transport::shadowtls
