/*
 * Carries proxied TCP streams and UDP sessions over one shared, authenticated QUIC connection.
 * DialTCP and ListenUDP both go through Connection, which hands out the live ConnState or has
 * Connect build a new one. Connect dials, authenticates, settles the congestion controller and
 * then starts ReceiveLoop, which passes incoming datagrams to the sessions registered in that
 * ConnState. Sessions hold the state strongly and the state holds them weakly, so the table does
 * not keep a session alive. When the loop ends it marks the state ended, and the next Connection
 * call dials again.
 */
#include "transport/hysteria2/client.h"

#include <fmt/format.h>

#include "common/net/wrappers.h"
#include "common/utils/random.h"
#include "lib/quic/errors.h"
#include "lib/runtime/runtime.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/transport/transport.h"

namespace tarvok::transport::hysteria2 {

namespace asio = boost::asio;
using common::net::deadline::detail::Wakeup;
using common::quic::Stream;

namespace {

constexpr auto kAuthTimeout = std::chrono::seconds(10);

// Allocated once and not freed, so the mutex outlasts the destruction of other statics at exit;
// Hook and ErrSessionClosed follow the same pattern.
std::mutex& HookMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
CongestionHook& Hook() {
  static auto* hook = new CongestionHook;
  return *hook;
}

const Error& ErrSessionClosed() {
  static const auto* e = new Error(Error::New("closed"));
  return *e;
}

// Reads the TCP response; the bytes after it stay with the stream.
asio::awaitable<Result<std::shared_ptr<Conn>>> ReadTCPResponse(std::shared_ptr<Stream> s) {
  std::vector<uint8_t> got;
  std::array<std::byte, 1024> buf;
  for (;;) {
    TCPResponse resp;
    // Parses from the start of everything received so far; a result that is neither bad nor done
    // means more bytes are needed.
    const Parse p = ParseTCPResponse(got, &resp);
    if (p == Parse::kBad) co_return lib::runtime::Fail("hysteria2: bad TCP response");
    if (p == Parse::kDone) {
      if (!resp.ok) co_return lib::runtime::Fail(fmt::format("hysteria2: {}", resp.message));
      std::vector<std::byte> rest(reinterpret_cast<const std::byte*>(got.data()) + resp.size,
                                  reinterpret_cast<const std::byte*>(got.data()) + got.size());
      // Payload may arrive in the same read as the response: if 100 bytes came and the response
      // took 40, the other 60 go into the cached connection, or the caller would lose them.
      if (rest.empty()) co_return std::shared_ptr<Conn>(s);
      co_return std::shared_ptr<Conn>(common::net::NewCachedConn(s, std::move(rest)));
    }
    auto read = s->Read(buf);
    auto n = co_await std::move(read);
    if (!n) co_return lib::runtime::Fail(n.error());
    const auto* p8 = reinterpret_cast<const uint8_t*>(buf.data());
    got.insert(got.end(), p8, p8 + *n);
  }
}

}  // namespace

void SetCongestionHook(CongestionHook hook) {
  std::lock_guard lock(HookMu());
  Hook() = std::move(hook);
}

// Returns a copy, so the hook runs without the lock held.
CongestionHook CurrentCongestionHook() {
  std::lock_guard lock(HookMu());
  return Hook();
}

// ---------------------------------------------------------------------------

UDPSession::UDPSession(std::shared_ptr<ConnState> state, uint32_t id)
    : state_(std::move(state)), id_(id), queue_(kSessionQueueDepth, ErrSessionClosed()) {}

UDPSession::~UDPSession() { (void)Close(); }

// A full queue loses the packet, as UDP may, so one slow reader cannot stall the receive loop for
// the other sessions.
void UDPSession::Deliver(UDPMessage m) { (void)queue_.Push(std::move(m)); }

asio::awaitable<Result<std::pair<Bytes, std::string>>> UDPSession::ReadFrom() {
  auto pop = queue_.Pop();
  auto m = co_await std::move(pop);
  if (!m) co_return lib::runtime::Fail(m.error());
  co_return std::pair{std::move(m->data), std::move(m->addr)};
}

asio::awaitable<Status> UDPSession::WriteTo(std::span<const uint8_t> data, std::string addr) {
  if (queue_.Closed()) co_return lib::runtime::Fail(ErrSessionClosed());
  UDPMessage m{id_, 0, 0, 1, std::move(addr), Bytes(data.begin(), data.end())};
  if (m.addr.size() > kMaxAddressLen) co_return lib::runtime::Fail("hysteria2: address too long");
  auto max_payload = state_->conn->MaxDatagramPayload();
  size_t limit = co_await std::move(max_payload);
  // The limit covers the header too: with udp_mtu 1197 and room for 1150 in a QUIC datagram, the
  // limit is 1150, and 1150 bytes of data already need fragmenting.
  limit = std::min(limit, state_->udp_mtu);
  std::vector<UDPMessage> pieces;
  if (m.HeaderSize() + m.data.size() <= limit) {
    pieces.push_back(std::move(m));
  } else {
    m.packet = next_packet_++;
    // Zero is left to messages sent whole: after packet 65535 the 16-bit counter wraps to 0 and is
    // moved on to 1.
    if (next_packet_ == 0) next_packet_ = 1;
    auto frags = Fragment(m, limit);
    if (!frags) co_return lib::runtime::Fail(frags.error());
    pieces = std::move(*frags);
  }
  for (const auto& piece : pieces) {
    const Bytes packed = piece.Pack();  // alive until the send has run
    auto send = state_->conn->SendDatagram(packed);
    auto sent = co_await std::move(send);
    if (!sent) co_return sent;
  }
  co_return Status{};
}

Status UDPSession::Close() {
  // Only the call that really closes the queue goes on to the table, so a repeated Close, or the
  // destructor after one, does nothing.
  if (!queue_.Close()) return {};
  std::lock_guard lock(state_->mu);
  auto it = state_->sessions.find(id_);
  if (it != state_->sessions.end() && it->second.lock().get() == this) state_->sessions.erase(it);
  return {};
}

Status UDPSession::SetReadDeadline(common::net::Deadline t) {
  queue_.SetDeadline(t);
  return {};
}

Address UDPSession::LocalAddr() const { return state_->conn->LocalAddr(); }

asio::any_io_executor UDPSession::Executor() const { return state_->conn->Executor(); }

// ---------------------------------------------------------------------------

std::shared_ptr<Client> Client::New(ClientOptions opts) {
  auto c = std::shared_ptr<Client>(new Client(std::move(opts)));
  if (!c->opts_.obfs_password.empty()) {
    c->obfs_ = hysteria::obfs::NewSalamanderObfuscator(
        std::vector<uint8_t>(c->opts_.obfs_password.begin(), c->opts_.obfs_password.end()));
  }
  return c;
}

Client::~Client() { Close(Error::New("closed")); }

std::shared_ptr<ConnState> Client::Current() {
  std::lock_guard lock(mu_);
  return state_;
}

void Client::Close(Error err) {
  std::shared_ptr<ConnState> s;
  {
    std::lock_guard lock(mu_);
    // The first reason stays: the destructor's "closed" does not replace an error given earlier.
    if (!closed_) closed_ = std::move(err);
    s = std::move(state_);
  }
  if (s) s->conn->Close(0, "");
}

// Takes the state and not the client, so a running loop does not keep the client alive; destroying
// the client closes the connection, which ends the loop.
asio::awaitable<void> Client::ReceiveLoop(std::shared_ptr<ConnState> state) {
  for (;;) {
    auto receive = state->conn->ReceiveDatagram();
    auto d = co_await std::move(receive);
    if (!d) break;
    auto m = UDPMessage::Unpack(*d);
    if (!m) continue;
    // Declared outside the locked block because this may become the last reference: the destructor
    // then calls Close, which takes state->mu, and locking that mutex twice on one thread would
    // deadlock.
    std::shared_ptr<UDPSession> session;
    {
      std::lock_guard lock(state->mu);
      auto it = state->sessions.find(m->session);
      if (it != state->sessions.end()) session = it->second.lock();
    }
    if (!session) continue;
    auto whole = session->Reassembly().Feed(std::move(*m));
    if (whole) session->Deliver(std::move(*whole));
  }
  state->ended = true;
  std::map<uint32_t, std::weak_ptr<UDPSession>> sessions;
  {
    std::lock_guard lock(state->mu);
    // Swapped out under the lock and closed after it, since each session's Close takes the same
    // mutex.
    sessions.swap(state->sessions);
  }
  for (auto& [id, weak] : sessions) {
    if (auto s = weak.lock()) (void)s->Close();
  }
}

asio::awaitable<Result<std::shared_ptr<ConnState>>> Client::Connect() {
  auto dial = hysteria::transport::QUICDial("udp", opts_.server, opts_.ports, opts_.quic, obfs_, opts_.hop_interval,
                                            opts_.dialer);
  auto conn = co_await std::move(dial);
  if (!conn) co_return lib::runtime::Fail(conn.error());
  auto state = std::make_shared<ConnState>();
  state->conn = *conn;
  state->udp_mtu = opts_.udp_mtu;
  auto make = common::quic::H3Client::Make(state->conn);
  auto h3 = co_await std::move(make);
  if (!h3) {
    state->conn->Close(0x101, "");
    co_return lib::runtime::Fail(h3.error());
  }
  state->h3 = *h3;
  auto round_trip = state->h3->RoundTrip({AuthRequest(opts_.password, opts_.recv_bps), {}},
                                         common::net::DeadlineClock::now() + kAuthTimeout);
  auto resp = co_await std::move(round_trip);
  if (!resp) {
    state->conn->Close(0x101, "");
    co_return lib::runtime::Fail(resp.error());
  }
  const AuthResult auth = ParseAuthResponse(resp->headers);
  if (!auth.ok) {
    std::string status = "?";
    for (const auto& h : resp->headers) {
      if (h.name == ":status") status = h.value;
    }
    state->conn->Close(0x100, "");
    co_return lib::runtime::Fail(fmt::format("authentication failed, status code: {}", status));
  }
  state->udp = auth.udp;
  // The server's allowance caps our rate; no allowance leaves ours. A rate
  // of 0 (ours unset, or nothing agreed) is no rate: the hook picks.
  uint64_t rate = 0;
  // With send_bps 100, an allowance of 50 gives 50 and an allowance of 0 gives 100; no allowance
  // at all, or send_bps 0 with an allowance of 50, gives 0.
  if (auth.rx) rate = *auth.rx == 0 ? opts_.send_bps : std::min(opts_.send_bps, *auth.rx);
  CongestionHook hook = CurrentCongestionHook();
  const int64_t cwnd = opts_.cwnd;
  // Awaited before the state is handed out, so the controller is in place before any proxied
  // traffic. With rate 0 and no hook, the connection keeps the controller it has.
  auto install = state->conn->WithEngine([rate, hook, cwnd](lib::quic::Connection& e) {
    if (rate > 0) {
      e.ReplaceCongestionController(hysteria::congestion::NewBrutalSender(static_cast<lib::quic::ByteCount>(rate)));
    } else if (hook) {
      hook(e, "bbr", cwnd);
    }
  });
  co_await std::move(install);
  lib::runtime::Spawn(state->conn->Executor(), ReceiveLoop(state));
  co_return state;
}

asio::awaitable<Result<std::shared_ptr<ConnState>>> Client::Connection() {
  // Held across the whole dial, so callers arriving meanwhile wait and then find the new state_
  // instead of dialling a second connection. The plain mutex mu_ guards short sections and is not
  // held while Connect is awaited.
  auto locking = connect_.Lock();
  auto lock = co_await std::move(locking);
  if (!lock) co_return lib::runtime::Fail(lock.error());
  std::shared_ptr<ConnState> old;
  {
    std::lock_guard g(mu_);
    if (closed_) co_return lib::runtime::Fail(*closed_);
    if (state_ && !state_->ended) co_return state_;
    old = state_;
  }
  if (old) old->conn->Close(0, "");
  auto connect = Connect();
  auto fresh = co_await std::move(connect);
  if (!fresh) co_return lib::runtime::Fail(fresh.error());
  std::lock_guard g(mu_);
  // Close may have run during the dial, when it could not yet see this connection, so the
  // connection has to be closed here.
  if (closed_) {
    (*fresh)->conn->Close(0, "");
    co_return lib::runtime::Fail(*closed_);
  }
  state_ = *fresh;
  co_return state_;
}

asio::awaitable<Result<std::shared_ptr<Conn>>> Client::DialTCP(std::string addr) {
  if (addr.size() > kMaxAddressLen) co_return lib::runtime::Fail("hysteria2: address too long");
  for (int attempt = 0;; ++attempt) {
    auto get = Connection();
    auto state = co_await std::move(get);
    if (!state) co_return lib::runtime::Fail(state.error());
    auto open = (*state)->conn->OpenStream();
    auto s = co_await std::move(open);
    if (!s) {
      // A connection that cannot open streams any more is replaced once.
      if (attempt == 0 && !Is(s.error(), lib::quic::ErrStreamLimit())) {
        (*state)->ended = true;
        continue;
      }
      co_return lib::runtime::Fail(s.error());
    }
    const Bytes req = EncodeTCPRequest(addr, Padding(64, 512));
    auto write = (*s)->Write(std::as_bytes(std::span(req)));
    auto written = co_await std::move(write);
    if (!written) {
      (void)(*s)->Close();
      co_return lib::runtime::Fail(written.error());
    }
    // The stream is handed out only after the server has answered, so a refusal fails the dial and
    // not the caller's first read.
    auto read = ReadTCPResponse(*s);
    auto conn = co_await std::move(read);
    if (!conn) (void)(*s)->Close();
    co_return conn;
  }
}

asio::awaitable<Result<std::shared_ptr<UDPSession>>> Client::ListenUDP() {
  auto get = Connection();
  auto state = co_await std::move(get);
  if (!state) co_return lib::runtime::Fail(state.error());
  if (!(*state)->udp) co_return lib::runtime::Fail("UDP disabled by server");
  const uint32_t id = next_session_++;
  std::shared_ptr<UDPSession> session(new UDPSession(*state, id));
  {
    // Registered before the session is returned, so a reply to its first packet already finds it.
    std::lock_guard lock((*state)->mu);
    (*state)->sessions[id] = session;
  }
  co_return session;
}

}  // namespace tarvok::transport::hysteria2
