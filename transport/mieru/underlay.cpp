/*
 * Runs sessions over one stream connection and supplies the random, time and reply helpers that
 * the UDP underlay uses too. The read loop feeds bytes to opener_ and awaits Handle for each
 * segment, so while one session's inbox_ is waited on, nothing further is read for the others.
 * Outgoing segments pass through Send, which seals and writes them one at a time. A server
 * underlay has no sealer_ until its first open request shows which user's key the client holds. A
 * failure in reading, opening or handling closes the underlay and with it its sessions.
 */
#include "transport/mieru/underlay.h"

#include <chrono>
#include <cstring>
#include <random>

#include "common/net/deadline/conn.h"
#include "lib/runtime/runtime.h"

namespace tarvok::transport::mieru {
namespace {

namespace asio = boost::asio;
using lib::mieru::Metadata;
using lib::mieru::Protocol;

// Holds the underlay by shared_ptr, since it runs detached from the session that asked for it. The
// connection is closed only after the await, or the close request might never be written.
asio::awaitable<void> SendClose(std::shared_ptr<Underlay> u, uint32_t id, bool then_close) {
  Metadata md{.type = Protocol::kCloseSessionRequest, .timestamp = NowMinutes(), .session_id = id};
  auto sent = u->Send(md, {});
  (void)co_await std::move(sent);
  if (then_close) u->Close();
}

// Spawned by Handle instead of awaited, so the read loop does not wait for write_mu_ to send a
// reply.
asio::awaitable<void> SendSessionReply(std::shared_ptr<Underlay> u, Protocol type, uint32_t id) {
  Metadata md{.type = type, .timestamp = NowMinutes(), .session_id = id};
  auto sent = u->Send(md, {});
  (void)co_await std::move(sent);
}

}  // namespace

// Wall clock, because the value travels to the peer in the metadata. Rounds down: 119 seconds give
// 1.
uint32_t NowMinutes() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<minutes>(system_clock::now().time_since_epoch()).count());
}

namespace {
// One generator per thread, so callers need no lock; the reference must not be passed to another
// thread.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

// May return 0 or an id already in use; the loops in both Open methods draw again.
uint32_t RandomId() { return static_cast<uint32_t>(Rng()()); }

// Drawn for each datagram over UDP, but only once per sealer_ on a stream.
lib::mieru::Nonce RandomNonce() {
  lib::mieru::Nonce n{};
  for (auto& b : n) b = static_cast<uint8_t>(Rng()());
  return n;
}

std::vector<uint8_t> RandomSuffix() {
  // The length is 0 to 15, so the suffix may be empty: a draw of 35 gives 3 bytes.
  std::vector<uint8_t> s(Rng()() % 16);
  for (auto& b : s) b = static_cast<uint8_t>(Rng()());
  return s;
}

Underlay::Underlay(std::shared_ptr<common::net::Conn> conn, bool client)
    : conn_(std::move(conn)), client_(client) {}

// The client knows its key from the start, so sealer_ and opener_ are both ready and Open may send
// before anything has been read.
std::shared_ptr<Underlay> Underlay::NewClient(std::shared_ptr<common::net::Conn> conn,
                                              const lib::mieru::Key& key, size_t limit) {
  auto u = std::make_shared<Underlay>(std::move(conn), true);
  u->limit_ = limit;
  u->send_key_ = key;
  u->sealer_.emplace(key, RandomNonce());
  u->opener_.emplace(std::vector<lib::mieru::Key>{key});
  return u;
}

std::shared_ptr<Underlay> Underlay::NewServer(std::shared_ptr<common::net::Conn> conn,
                                              std::weak_ptr<Server> server) {
  auto u = std::make_shared<Underlay>(std::move(conn), false);
  std::vector<lib::mieru::Key> keys;
  if (auto s = server.lock()) {
    // A snapshot for the life of this connection. user_of_key_ keeps the same order as the keys,
    // so the index opener_ reports also finds the user.
    auto now = s->KeysNow();
    keys = now->first;
    u->user_of_key_ = now->second;
  }
  u->server_ = std::move(server);
  u->opener_.emplace(std::move(keys));
  return u;
}

// The loop holds a strong reference and so keeps the underlay alive until it ends.
void Underlay::Start() { lib::runtime::Spawn(conn_->Executor(), ReadLoop(shared_from_this())); }

void Underlay::Close() {
  std::map<uint32_t, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Emptied under the lock but released after it: a session's destructor leads to Forget, which
    // takes mu_ and then finds nothing left to do.
    sessions.swap(sessions_);
  }
  (void)conn_->Close();
  for (auto& [id, s] : sessions) s->PeerClosed(Error::New("mieru: underlay closed"));
}

bool Underlay::Usable() const {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // opened_ counts sessions ever opened, so an underlay limited to one is not used again after
  // that session ends.
  if (limit_ <= 1) return opened_ == 0;
  return sessions_.size() < limit_;
}

size_t Underlay::Active() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// Returns a strong reference, so the session stays valid even if it is forgotten right after the
// lock is released.
std::shared_ptr<Session> Underlay::Find(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Waits until the request is written, not for the server's answer. A refusal reaches the session
// later through Handle.
asio::awaitable<Result<std::shared_ptr<Session>>> Underlay::Open(uint8_t command,
                                                                 const socks5::Addr& target) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail("mieru: underlay closed");
    uint32_t id = 0;
    while (id == 0 || sessions_.contains(id)) id = RandomId();
    s = std::make_shared<Session>(shared_from_this(), id, true);
    // Registered before the request goes out, so even an immediate response finds the session.
    sessions_[id] = s;
    ++opened_;
  }
  std::vector<uint8_t> request{0x05, command, 0x00};
  request.insert(request.end(), target.Bytes().begin(), target.Bytes().end());
  Metadata md{.type = Protocol::kOpenSessionRequest, .timestamp = NowMinutes(),
              .session_id = s->Id()};
  // Send takes only a view of the payload; request lives in this coroutine's frame until the await
  // is over.
  auto sent = Send(md, request);
  Status st = co_await std::move(sent);
  if (!st) {
    (void)s->Close();
    co_return Fail(st.error());
  }
  co_return s;
}

asio::awaitable<Status> Underlay::Send(Metadata md, std::span<const uint8_t> payload) {
  // Held until the write is done, so segments of different sessions neither mix nor leave in
  // another order than they were sealed. mu_ covers just the sealing and is released before the
  // coroutine suspends.
  auto locking = write_mu_.Lock();
  auto lock = co_await std::move(locking);
  if (!lock) co_return Fail(lock.error());
  std::vector<uint8_t> out;
  {
    std::lock_guard guard(mu_);
    if (closed_) co_return Fail(lib::runtime::ErrClosed());
    if (!sealer_) co_return Fail("mieru: underlay not open");
    auto suffix = RandomSuffix();
    if (Status st = sealer_->Seal(md, payload, {}, suffix, out); !st) co_return Fail(st.error());
  }
  auto written = conn_->Write(std::as_bytes(std::span(out)));
  auto n = co_await std::move(written);
  // A failed write may have left part of a segment on the stream, after which the peer could not
  // find the next one, so all sessions end.
  if (!n) {
    Close();
    co_return Fail(n.error());
  }
  co_return Status{};
}

// send_close is true when this side ends the session and false when the peer closed or refused it.
// A session the peer ended is no longer in the map, so closing it later sends nothing.
void Underlay::Forget(uint32_t id, bool send_close) {
  bool close_after = false;
  std::shared_ptr<Session> gone;  // released after the lock: its destructor closes it
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;  // the peer or the underlay ended it
    gone = std::move(it->second);
    sessions_.erase(it);
    if (closed_) return;
    // A client underlay without multiplexing serves one session only.
    close_after = client_ && limit_ <= 1 && sessions_.empty();
  }
  if (send_close) {
    // A close request still to be sent takes over the closing of the underlay; otherwise Close can
    // run at once.
    lib::runtime::Spawn(conn_->Executor(), SendClose(shared_from_this(), id, close_after));
  } else if (close_after) {
    Close();
  }
}

// A failed Status makes the read loop close the whole underlay. Success is therefore returned for
// what may happen in normal use, such as data for a session just closed here.
asio::awaitable<Status> Underlay::Handle(lib::mieru::Segment seg) {
  const Metadata& md = seg.md;
  const bool from_client = md.type == Protocol::kOpenSessionRequest ||
                           md.type == Protocol::kCloseSessionRequest ||
                           md.type == Protocol::kDataClientToServer ||
                           md.type == Protocol::kAckClientToServer;
  const bool closing = md.type == Protocol::kCloseSessionRequest ||
                       md.type == Protocol::kCloseSessionResponse;
  // Close messages pass in both directions, although from_client counts the close request as the
  // client's.
  if (from_client == client_ && !closing) co_return Fail("mieru: segment of the wrong direction");
  switch (md.type) {
    case Protocol::kOpenSessionRequest: {
      // The first open request fixes the key and user for the connection; later ones reuse them.
      // This comes before the response below, which Send could not seal without sealer_.
      if (!sealer_) {
        const int k = opener_->KeyIndex();
        send_key_ = opener_->Candidate(static_cast<size_t>(k));
        sealer_.emplace(*send_key_, RandomNonce());
        user_ = user_of_key_[static_cast<size_t>(k)];
      }
      const auto& p = seg.payload;
      if (p.size() < 4 || p[0] != 0x05) co_return Fail("mieru: malformed request");
      socks5::Addr target = socks5::SplitAddr(std::span(p).subspan(3));
      if (target.Empty()) co_return Fail("mieru: malformed request");
      std::shared_ptr<Session> s;
      {
        std::lock_guard lock(mu_);
        // Ids are chosen by the client, so a duplicate is a protocol error and not something to
        // draw again.
        if (sessions_.contains(md.session_id)) co_return Fail("mieru: session exists");
        s = std::make_shared<Session>(shared_from_this(), md.session_id, false);
        sessions_[md.session_id] = s;
      }
      // Sent before the session is offered, so the response precedes any data the server writes to
      // it.
      auto replied = Send(Metadata{.type = Protocol::kOpenSessionResponse,
                                   .timestamp = NowMinutes(), .session_id = md.session_id},
                          {});
      Status st = co_await std::move(replied);
      if (!st) co_return Fail(st.error());
      auto server = server_.lock();
      Accepted a{common::net::deadline::NewConn(s), p[1], target.Clone(), user_};
      // When nobody takes the session, Close forgets it and sends the client a close request.
      if (!server || !server->Offer(std::move(a))) (void)s->Close();
      co_return Status{};
    }
    case Protocol::kOpenSessionResponse:
      // A zero status needs no action, since the session has been usable since Open. Otherwise the
      // error is recorded before Forget, so a waiting reader gets the refusal and not a plain end
      // of stream.
      if (md.status != 0) {
        if (auto s = Find(md.session_id)) {
          s->PeerClosed(Errorf("mieru: session refused with status {}", md.status));
          Forget(md.session_id, false);
        }
      }
      co_return Status{};
    case Protocol::kDataClientToServer:
    case Protocol::kDataServerToClient: {
      // An empty chunk in the inbox_ would make ReadData return 0 bytes without the stream having
      // ended.
      if (seg.payload.empty()) co_return Status{};
      auto s = Find(md.session_id);
      if (!s) co_return Status{};  // closed here already
      auto delivered = s->Deliver(std::move(seg.payload));
      co_return co_await std::move(delivered);
    }
    case Protocol::kCloseSessionRequest: {
      // Passing no error makes the reader see end of stream.
      if (auto s = Find(md.session_id)) s->PeerClosed(std::nullopt);
      Forget(md.session_id, false);
      lib::runtime::Spawn(conn_->Executor(),
                          SendSessionReply(shared_from_this(), Protocol::kCloseSessionResponse,
                                           md.session_id));
      co_return Status{};
    }
    case Protocol::kCloseSessionResponse:
      if (auto s = Find(md.session_id)) s->PeerClosed(std::nullopt);
      Forget(md.session_id, false);
      co_return Status{};
    default:
      co_return Status{};  // acknowledgements: the stream underlay needs none
  }
}

// Reads need not match segments. If one read holds half a segment, Next yields nothing and the
// loop reads on; if it holds three, the inner loop handles all three first.
asio::awaitable<void> Underlay::ReadLoop(std::shared_ptr<Underlay> self) {
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto reading = self->conn_->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) break;
    self->opener_->Feed(std::span(reinterpret_cast<const uint8_t*>(buf.data()), *n));
    bool failed = false;
    for (;;) {
      auto next = self->opener_->Next();
      if (!next) {
        failed = true;
        break;
      }
      if (!*next) break;
      auto handling = self->Handle(std::move(**next));
      Status st = co_await std::move(handling);
      if (!st) {
        failed = true;
        break;
      }
    }
    if (failed) break;
  }
  self->Close();
}

// ---------------------------------------------------------------------------

Session::Session(std::shared_ptr<Underlay> u, uint32_t id, bool skip_reply)
    : underlay_(u), id_(id), ex_(u->Executor()), local_(u->LocalAddr()),
      remote_(u->RemoteAddr()), skip_reply_(skip_reply) {}

Session::~Session() { (void)Close(); }

// Reports success even when the session is closed, because a failure would bring down the underlay
// for the other sessions too.
asio::awaitable<Status> Session::Deliver(std::vector<uint8_t> data) {
  if (closed_) co_return Status{};
  auto sending = inbox_.Send(std::move(data));
  (void)co_await std::move(sending);  // fails only once the session is closed
  co_return Status{};
}

// The error is stored before inbox_ closes, so the reader that this wakes finds it. The first
// error is kept.
void Session::PeerClosed(std::optional<Error> err) {
  {
    std::lock_guard lock(err_mu_);
    if (!peer_error_ && err) peer_error_ = std::move(err);
  }
  inbox_.Close();
}

asio::awaitable<Result<size_t>> Session::ReadData(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  // A chunk is used up before the next is received: 10 bytes read with a 4-byte buffer give 4, 4
  // and 2. pending_ has no lock, so reads on one session must not overlap.
  if (pending_pos_ >= pending_.size()) {
    if (closed_) co_return Fail(lib::runtime::ErrClosed());
    auto receiving = inbox_.Receive();
    auto got = co_await std::move(receiving);
    if (!got) {
      // Checked again after the wait, as Close also closes inbox_; a local close is thus told
      // apart from the peer's error or end of stream.
      if (closed_) co_return Fail(lib::runtime::ErrClosed());
      std::lock_guard lock(err_mu_);
      if (peer_error_) co_return Fail(*peer_error_);
      co_return Fail(lib::runtime::ErrEOF());
    }
    pending_ = std::move(*got);
    pending_pos_ = 0;
  }
  const size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
  std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  co_return n;
}

// Reads byte by byte, so data following the reply is left for the next Read. Five bytes come first
// because a domain address has its length in the fifth.
asio::awaitable<Status> ReadServerReply(ReadSomeFunc read) {
  std::vector<uint8_t> head;
  size_t want = 5;  // version, code, reserved, type, first address byte
  while (head.size() < want) {
    std::byte b{};
    auto reading = read(std::span(&b, 1));
    auto n = co_await std::move(reading);
    if (!n) co_return Fail(Errorf("mieru: no reply from server: {}", n.error()));
    head.push_back(static_cast<uint8_t>(b));
    if (head.size() == 5) {
      if (head[0] != 0x05) co_return Fail("mieru: malformed reply");
      if (head[1] != 0x00) co_return Fail(Errorf("mieru: server refused: reply {}", head[1]));
      const size_t addr = socks5::AddrLen(std::span(head).subspan(3));
      if (addr == 0) co_return Fail("mieru: malformed reply");
      // The address length includes type and port: IPv4 gives 7, so 10 bytes in all; a two-letter
      // domain gives 6, so 9.
      want = 3 + addr;
    }
  }
  co_return Status{};
}

asio::awaitable<Status> ReadReplyOnce(bool& reply_due, ReadSomeFunc read) {
  // Cleared before reading, so the reply is tried once only and a later Read goes straight to the
  // data even if this attempt failed.
  reply_due = false;
  auto reading = ReadServerReply(std::move(read));
  co_return co_await std::move(reading);
}

asio::awaitable<Result<size_t>> ReadPastReply(bool& reply_due, ReadSomeFunc read,
                                              std::span<std::byte> buf) {
  if (reply_due) {
    // read is copied here, not moved, since it is needed again for the data below.
    auto replying = ReadReplyOnce(reply_due, read);
    Status st = co_await std::move(replying);
    if (!st) co_return Fail(st.error());
  }
  auto reading = read(buf);
  co_return co_await std::move(reading);
}

asio::awaitable<Status> Session::ReadReply() {
  auto reading = ReadReplyOnce(skip_reply_, [this](std::span<std::byte> b) { return ReadData(b); });
  co_return co_await std::move(reading);
}

// The first Read on a client session consumes the server's reply unless ReadReply has done so.
// Server sessions start with skip_reply_ false and go straight to the data.
asio::awaitable<Result<size_t>> Session::Read(std::span<std::byte> buf) {
  auto reading =
      ReadPastReply(skip_reply_, [this](std::span<std::byte> b) { return ReadData(b); }, buf);
  co_return co_await std::move(reading);
}

// Splits the buffer into pieces of at most kMaxFragment: two and a half times that size becomes
// three segments with consecutive seq values. Each is awaited, so a slow connection slows the
// writer. An empty buffer sends nothing and returns 0.
asio::awaitable<Result<size_t>> Session::Write(std::span<const std::byte> buf) {
  auto u = underlay_.lock();
  if (closed_ || !u) co_return Fail(lib::runtime::ErrClosed());
  const auto type = u->IsClient() ? Protocol::kDataClientToServer : Protocol::kDataServerToClient;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  while (!bytes.empty()) {
    const auto chunk = bytes.first(std::min(bytes.size(), lib::mieru::kMaxFragment));
    Metadata md{.type = type, .timestamp = NowMinutes(), .session_id = id_, .seq = seq_++,
                .window = 256};
    auto sending = u->Send(md, chunk);
    Status st = co_await std::move(sending);
    if (!st) co_return Fail(st.error());
    bytes = bytes.subspan(chunk.size());
  }
  co_return buf.size();
}

Status Session::Close() {
  // The exchange lets one caller through, so the Close from the destructor after an explicit one
  // does nothing, and at most one close request is sent.
  if (closed_.exchange(true)) return {};
  // Closed first to wake a reader waiting in ReadData, which then sees closed_ already set.
  inbox_.Close();
  if (auto u = underlay_.lock()) u->Forget(id_, true);
  return {};
}

}  // namespace tarvok::transport::mieru
