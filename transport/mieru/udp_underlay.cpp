/*
 * Carries many reliable sessions over one packet socket. Two coroutines on the socket's executor
 * do the work: the read loop opens each datagram, finds or creates its session and feeds the
 * segment to that session's arq_; the send loop polls the arq_ of the live sessions, seals what is
 * due and sleeps until the nearest timer or a Wake. Calls on a UdpConn change state under its own
 * mu_ and then Wake the sender, so the send loop alone writes to the socket. The underlay's mu_
 * and a session's mu_ are taken one after the other, never nested.
 */
#include "transport/mieru/udp_underlay.h"

#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/deadline/conn.h"
#include "lib/runtime/runtime.h"
#include "transport/mieru/underlay.h"

namespace tarvok::transport::mieru {
namespace {

namespace asio = boost::asio;
using lib::mieru::Metadata;
using lib::mieru::Protocol;

// Steady clock, so a change of the wall clock moves no timer. SendLoop turns arq_ times back into
// steady_timer time points, which works because both count from the same epoch.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Close messages are left out because either side sends them; Receive tests IsClose first for that
// reason.
bool SentByClient(Protocol t) {
  return t == Protocol::kOpenSessionRequest || t == Protocol::kDataClientToServer ||
         t == Protocol::kAckClientToServer;
}
bool IsClose(Protocol t) {
  return t == Protocol::kCloseSessionRequest || t == Protocol::kCloseSessionResponse;
}

// Sessions one client address may hold on a server socket.
constexpr size_t kSessionsPerPeer = 1024;

lib::crypto::Aead AeadOf(const lib::mieru::Key& k) {
  return std::move(*lib::crypto::Aead::New(lib::crypto::AeadAlgorithm::kAes256Gcm, k));
}

}  // namespace

// One remote address with the key in use for it. Each session holds a reference too, as an opaque
// pointer, so the record can outlive its entry in peers_.
struct UdpUnderlay::Peer {
  Peer(std::string k, common::net::Address a, const lib::mieru::Key& key, std::string u)
      : id(std::move(k)), addr(std::move(a)), seal(AeadOf(key)), own({key}), user(std::move(u)) {}
  // Text form of addr and first half of the key in sessions_, which keeps the sessions of one peer
  // next to each other in the map.
  const std::string id;
  const common::net::Address addr;
  // Used by the read and the send loop only, which share the socket's
  // executor (one thread), so they need no lock.
  lib::crypto::Aead seal;
  // Holds this peer's single key and is tried before the search through the users' keys.
  lib::mieru::DatagramOpener own;
  const std::string user;
};

UdpUnderlay::UdpUnderlay(std::shared_ptr<common::net::PacketConn> pc, bool client)
    : pc_(std::move(pc)), client_(client), timer_(pc_->Executor()) {}

UdpUnderlay::~UdpUnderlay() = default;

std::shared_ptr<UdpUnderlay> UdpUnderlay::NewClient(std::shared_ptr<common::net::PacketConn> pc,
                                                    common::net::Address server,
                                                    const lib::mieru::Key& key, size_t limit) {
  auto u = std::make_shared<UdpUnderlay>(std::move(pc), true);
  u->limit_ = limit;
  // Taken before server is moved away. PeerFor looks up datagrams by the same text, so one from
  // another address finds no peer and is dropped.
  const std::string id = server.String();
  u->peers_[id] = std::make_shared<Peer>(id, std::move(server), key, "");
  return u;
}

std::shared_ptr<UdpUnderlay> UdpUnderlay::NewServer(std::shared_ptr<common::net::PacketConn> pc,
                                                    std::weak_ptr<Server> server) {
  auto u = std::make_shared<UdpUnderlay>(std::move(pc), false);
  u->server_ = std::move(server);
  return u;
}

// Each loop owns a strong reference, so the underlay stays alive until Close, or a failed read
// that leads to it, ends both.
void UdpUnderlay::Start() {
  lib::runtime::Spawn(pc_->Executor(), ReadLoop(shared_from_this()));
  lib::runtime::Spawn(pc_->Executor(), SendLoop(shared_from_this()));
}

// The sessions are swapped out under the lock and aborted after it, so neither Abort nor a
// session's destructor runs with mu_ held. The Wake at the end lets the send loop see closed_ and
// return.
void UdpUnderlay::Close() {
  std::map<std::pair<std::string, uint32_t>, std::shared_ptr<UdpConn>> sessions;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    sessions.swap(sessions_);
  }
  (void)pc_->Close();
  for (auto& [k, s] : sessions) s->Abort(Error::New("mieru: underlay closed"));
  Wake();
}

bool UdpUnderlay::Usable() const {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // opened_ is never decremented: with a limit of 1 the underlay is spent after its first session,
  // even once that has ended. With a limit of 8 the live count decides, so 7 sessions leave room
  // and 8 do not.
  if (limit_ <= 1) return opened_ == 0;
  return sessions_.size() < limit_;
}

size_t UdpUnderlay::Active() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// May be called from other threads, since the timer is cancelled only on its own executor. The
// flag serves a sender in the middle of a round, the cancel one that is already waiting. The weak
// pointer keeps a queued wake from prolonging the underlay's life.
void UdpUnderlay::Wake() {
  dirty_ = true;
  asio::post(timer_.get_executor(), [w = weak_from_this()] {
    if (auto self = w.lock()) self->timer_.cancel();
  });
}

// Returns without waiting for the server. A refusal arrives later as a segment, and reads and
// writes then report it through error_.
Result<std::shared_ptr<UdpConn>> UdpUnderlay::Open(uint8_t command, const socks5::Addr& target) {
  std::shared_ptr<UdpConn> s;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("mieru: underlay closed");
    // A client has exactly one peer, put there by NewClient.
    auto peer = peers_.begin()->second;
    // Starting from 0 makes the loop run at least once and keeps 0 from being handed out as an id.
    uint32_t id = 0;
    while (id == 0 || sessions_.contains({peer->id, id})) id = RandomId();
    s = std::make_shared<UdpConn>(shared_from_this(), peer, peer->id, peer->addr, id, true, true);
    sessions_[{peer->id, id}] = s;
    ++opened_;
  }
  // Version, command and a reserved byte precede the address, which is why Receive parses the
  // target from offset 3.
  std::vector<uint8_t> request{0x05, command, 0x00};
  request.insert(request.end(), target.Bytes().begin(), target.Bytes().end());
  {
    // The session is already in the map, so the send loop may be polling it at this moment.
    std::lock_guard lock(s->mu_);
    s->arq_.PushControl(Protocol::kOpenSessionRequest, std::move(request));
  }
  Wake();
  return s;
}

void UdpUnderlay::Forget(const std::string& peer, uint32_t id) {
  bool close_after = false;
  std::shared_ptr<UdpConn> gone;  // released after the lock
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find({peer, id});
    if (it == sessions_.end()) return;
    gone = std::move(it->second);
    sessions_.erase(it);
    if (!client_) {
      // Keys sort by peer, then id, so this finds the peer's first remaining session. With ("a",
      // 5) just erased and ("b", 2) left, the search for ("a", 0) lands on "b", and the record of
      // "a" goes.
      auto next = sessions_.lower_bound({peer, 0});
      if (next == sessions_.end() || next->first.first != peer) peers_.erase(peer);
    }
    close_after = client_ && limit_ <= 1 && sessions_.empty();
  }
  // Close takes mu_ itself, so it has to wait until the lock above is released.
  if (close_after) Close();
}

// Tries the address's known key first and, on a server, then the keys of all users. A null result
// means the datagram is dropped; opened is filled whenever a peer is returned.
std::shared_ptr<UdpUnderlay::Peer> UdpUnderlay::PeerFor(
    std::span<const uint8_t> d, const common::net::Address& from,
    std::optional<lib::mieru::DatagramOpener::Opened>& opened) {
  const std::string id = from.String();
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(id); it != peers_.end()) peer = it->second;
  }
  if (peer) {
    if (auto got = peer->own.Open(d)) {
      opened = std::move(*got);
      return peer;
    }
    if (client_) return nullptr;  // not from our server: dropped
  } else if (client_) {
    return nullptr;
  }
  auto server = server_.lock();
  if (!server) return nullptr;
  auto keys = server->KeysNow();
  // Compares the pointers, not the contents, so the opener is rebuilt only when the server hands
  // out another key set. Only the read loop gets here, so keys_ and keys_opener_ need no lock.
  if (keys != keys_) {
    keys_ = keys;
    keys_opener_.emplace(keys->first);
  }
  auto got = keys_opener_->Open(d);
  if (!got) return nullptr;  // no user's key: dropped without a word
  // Keys and user names are parallel vectors, so one index serves both.
  const size_t k = static_cast<size_t>(got->key);
  // A client that came back with another key (a restart on the same port)
  // gets a new record; its old sessions keep theirs.
  peer = std::make_shared<Peer>(id, from, keys->first[k], keys->second[k]);
  opened = std::move(*got);
  std::lock_guard lock(mu_);
  peers_[id] = peer;
  return peer;
}

// Acknowledges the segment after the close: a close with seq 7 is answered with 8. The datagram is
// queued in loose_ for the sender, as there is no arq_ left to carry it.
void UdpUnderlay::AckUnknown(const std::shared_ptr<Peer>& peer, const Metadata& md) {
  // A close of a session already gone: its acknowledgement was lost, so the
  // peer sends the close again until one arrives.
  Metadata ack{.type = client_ ? Protocol::kAckClientToServer : Protocol::kAckServerToClient,
               .timestamp = NowMinutes(), .session_id = md.session_id, .seq = md.seq + 1,
               .unack_seq = md.seq + 1, .window = static_cast<uint16_t>(lib::mieru::kUdpWindow)};
  std::vector<uint8_t> d;
  (void)lib::mieru::SealDatagram(peer->seal, RandomNonce(), ack, {}, RandomSuffix(), d);
  std::lock_guard lock(mu_);
  // Bounds the queue between two rounds of the sender. An acknowledgement dropped here is made up
  // for when the peer repeats its close.
  if (loose_.size() < 256) loose_.emplace_back(std::move(d), peer->addr);
}

void UdpUnderlay::Receive(std::span<const uint8_t> d, const common::net::Address& from) {
  std::optional<lib::mieru::DatagramOpener::Opened> opened;
  auto peer = PeerFor(d, from, opened);
  if (!peer || !opened) return;
  const Metadata& md = opened->seg.md;
  // A client drops what SentByClient accepts and a server drops what it rejects, so a message
  // reflected to its own side goes no further.
  if (!IsClose(md.type) && SentByClient(md.type) == client_) return;  // wrong direction
  std::shared_ptr<UdpConn> s;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto it = sessions_.find({peer->id, md.session_id});
    if (it != sessions_.end()) {
      // Only an open request with seq 0 creates a session, so late data for one that is gone
      // cannot revive it. Lookup and insertion share one lock.
      s = it->second;
    } else if (!client_ && md.type == Protocol::kOpenSessionRequest && md.seq == 0) {
      auto first = sessions_.lower_bound({peer->id, 0});
      size_t n = 0;
      // Counting stops at the limit, so the walk is bounded however many sessions other peers
      // hold.
      for (; first != sessions_.end() && first->first.first == peer->id && n < kSessionsPerPeer; ++first) ++n;
      if (n >= kSessionsPerPeer) return;
      s = std::make_shared<UdpConn>(shared_from_this(), peer, peer->id, peer->addr, md.session_id,
                                    false, false);
      sessions_[{peer->id, md.session_id}] = s;
    }
  }
  if (!s) {
    if (IsClose(md.type)) {
      AckUnknown(peer, md);
      Wake();
    }
    return;
  }
  std::optional<std::vector<uint8_t>> request;
  {
    std::lock_guard lock(s->mu_);
    s->arq_.OnSegment(opened->seg, NowMs());
    // Non-empty only when this segment brought an open request to the head of the queue; its
    // response has been queued by then.
    request = s->DrainLocked();
  }
  // Set for every segment, since it may bring data or acknowledge enough to make room for a
  // writer. Waiters check the state again, so a needless wake does no harm.
  s->readable_.Set();
  s->writable_.Set();
  Wake();
  if (!request) return;
  const auto& p = *request;
  socks5::Addr target;
  // The target stays empty for a short or foreign request, and the return below then protects the
  // read of p[1].
  if (p.size() >= 4 && p[0] == 0x05) target = socks5::SplitAddr(std::span(p).subspan(3));
  auto server = server_.lock();
  if (target.Empty() || !server) {
    (void)s->Close();
    return;
  }
  Accepted a{common::net::deadline::NewConn(s), p[1], target.Clone(), peer->user};
  if (!server->Offer(std::move(a))) (void)s->Close();
}

asio::awaitable<void> UdpUnderlay::ReadLoop(std::shared_ptr<UdpUnderlay> self) {
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto reading = self->pc_->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) break;
    self->Receive(std::span(reinterpret_cast<const uint8_t*>(buf.data()), got->size), got->from);
  }
  self->Close();
}

// One round collects the sessions, polls them, writes the datagrams and forgets finished sessions.
// No mutex is held over a suspension, which is why the datagrams are first gathered in out.
asio::awaitable<void> UdpUnderlay::SendLoop(std::shared_ptr<UdpUnderlay> self) {
  std::vector<std::pair<std::vector<uint8_t>, common::net::Address>> out;
  for (;;) {
    // Cleared before any session is polled, so a Wake during the round sets it again and the check
    // at the end starts another round instead of sleeping.
    self->dirty_ = false;
    std::vector<std::shared_ptr<UdpConn>> sessions;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) co_return;
      for (auto& [k, s] : self->sessions_) sessions.push_back(s);
      // out is empty here, so the swap leaves loose_ empty for the next acknowledgements.
      out.swap(self->loose_);
    }
    const int64_t now = NowMs();
    std::optional<int64_t> next;
    std::vector<std::shared_ptr<UdpConn>> done;
    for (auto& s : sessions) {
      auto* peer = static_cast<Peer*>(s->peer_.get());
      bool failed = false;
      {
        std::lock_guard lock(s->mu_);
        auto polled = s->arq_.Poll(now);
        if (!polled) {
          if (!s->error_) s->error_ = polled.error();
          failed = true;
        } else {
          for (auto& o : *polled) {
            // Stamped when sealed rather than when queued, so a segment sent again carries the
            // current minute.
            o.md.timestamp = NowMinutes();
            std::vector<uint8_t> d;
            (void)lib::mieru::SealDatagram(peer->seal, RandomNonce(), o.md, o.payload,
                                           RandomSuffix(), d);
            out.emplace_back(std::move(d), peer->addr);
          }
          // Keeps the earliest timer of all sessions: with 1500 and 1200 the sender wakes at 1200.
          if (auto t = s->arq_.NextTimer(); t && (!next || *t < *next)) next = t;
        }
        // Tested after the poll, and Forget runs after the writes, so what this round polled still
        // goes out before the session is dropped.
        if (s->DoneLocked()) failed = true;
      }
      if (failed) {
        s->readable_.Set();
        s->writable_.Set();
        done.push_back(s);
      }
    }
    for (auto& [d, to] : out) {
      auto writing = self->pc_->WriteTo(std::as_bytes(std::span(d)), to);
      (void)co_await std::move(writing);  // a lost datagram is sent again
    }
    out.clear();
    // May close a client underlay that serves one session. That Close sets dirty_, so the loop
    // goes round once more and returns on closed_.
    for (auto& s : done) self->Forget(s->peer_key_, s->id_);
    if (self->dirty_) continue;
    // Nothing may suspend between the check above and the wait: a Wake
    // posted meanwhile runs after the wait began and cancels it.
    self->timer_.expires_at(next ? asio::steady_timer::time_point(std::chrono::milliseconds(*next))
                                 : asio::steady_timer::time_point::max());
    // Without a pending timer the expiry is the maximum, and only a Wake ends the wait. The tuple
    // form returns the cancellation as a value instead of throwing it.
    auto waiting = self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(waiting);
  }
}

// ---------------------------------------------------------------------------

UdpConn::UdpConn(std::shared_ptr<UdpUnderlay> u, std::shared_ptr<void> peer, std::string peer_key,
                 common::net::Address remote, uint32_t id, bool client, bool skip_reply)
    : underlay_(u), peer_(std::move(peer)), peer_key_(std::move(peer_key)), id_(id),
      ex_(u->Executor()), local_(u->LocalAddr()), remote_(std::move(remote)),
      skip_reply_(skip_reply), arq_(client, id) {}

UdpConn::~UdpConn() { (void)Close(); }

// Session messages are handled here, while data stays at the head for TryRead. A message behind
// unread data therefore waits its turn, and a close is not seen before the bytes sent ahead of it.
std::optional<std::vector<uint8_t>> UdpConn::DrainLocked() {
  std::optional<std::vector<uint8_t>> request;
  while (const lib::mieru::Segment* head = arq_.Peek()) {
    // Copied because Take removes the segment that head points to.
    const Protocol t = head->md.type;
    if (!lib::mieru::IsSessionProtocol(t)) {
      if (!local_closed_) break;
      (void)arq_.Take();  // nobody reads any more
      continue;
    }
    auto seg = arq_.Take();
    switch (t) {
      case Protocol::kOpenSessionRequest:
        arq_.PushControl(Protocol::kOpenSessionResponse);
        request = std::move(seg->payload);
        break;
      case Protocol::kOpenSessionResponse:
        if (seg->md.status != 0 && !error_) {
          error_ = Errorf("mieru: session refused with status {}", seg->md.status);
        }
        break;
      case Protocol::kCloseSessionRequest:
        peer_closed_ = true;
        arq_.PushControl(Protocol::kCloseSessionResponse);
        break;
      default:
        peer_closed_ = true;
        break;
    }
  }
  return request;
}

// An error ends the session at once. An orderly end also needs everything queued to be
// acknowledged, so the last close message is not cut off.
bool UdpConn::DoneLocked() const {
  return error_.has_value() || (peer_closed_ && arq_.Closing() && arq_.AllAcked());
}

// Keeps an earlier error, as that is the cause. The caller has already removed the session from
// the map, so no Forget is needed.
void UdpConn::Abort(Error e) {
  {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(e);
  }
  readable_.Set();
  writable_.Set();
}

bool UdpConn::TryRead(std::span<std::byte> buf, size_t& n, std::optional<Error>& err, bool& took) {
  std::lock_guard lock(mu_);
  // The first drain clears session messages off the head so that Take yields data; the second
  // picks up a close right behind it.
  if (pending_pos_ >= pending_.size() && !local_closed_) {
    (void)DrainLocked();
    if (std::optional<lib::mieru::Segment> seg = arq_.Take()) {
      pending_.swap(seg->payload);
      pending_pos_ = 0;
      took = true;
      (void)DrainLocked();
    }
  }
  if (pending_pos_ < pending_.size()) {
    // A 10-byte segment read with a 4-byte buffer comes out as 4, 4 and 2 bytes. Buffered bytes go
    // before any error or end of stream.
    n = std::min(buf.size(), pending_.size() - pending_pos_);
    std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
    pending_pos_ += n;
    return true;
  }
  if (local_closed_) {
    err = lib::runtime::ErrClosed();
  } else if (error_) {
    err = *error_;
  } else if (peer_closed_) {
    err = lib::runtime::ErrEOF();
  } else {
    // Reset under the lock that guards arq_. Receive sets the event after releasing that lock, so
    // a segment arriving from here on cannot be missed.
    readable_.Reset();
    return false;
  }
  return true;
}

asio::awaitable<Result<size_t>> UdpConn::ReadData(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    size_t n = 0;
    std::optional<Error> err;
    bool took = false;
    const bool done = TryRead(buf, n, err, took);
    // Taking a segment frees a slot of the window the peer may wait on.
    if (took) {
      if (auto u = underlay_.lock()) u->Wake();
    }
    if (done) {
      if (err) co_return Fail(*err);
      co_return n;
    }
    auto waiting = readable_.Wait();
    (void)co_await std::move(waiting);
  }
}

asio::awaitable<Status> UdpConn::ReadReply() {
  auto reading = ReadReplyOnce(skip_reply_, [this](std::span<std::byte> b) { return ReadData(b); });
  co_return co_await std::move(reading);
}

asio::awaitable<Result<size_t>> UdpConn::Read(std::span<std::byte> buf) {
  auto reading =
      ReadPastReply(skip_reply_, [this](std::span<std::byte> b) { return ReadData(b); }, buf);
  co_return co_await std::move(reading);
}

// Returns once arq_ has accepted every byte, not when the peer has them. A later failure shows up
// in the next call.
asio::awaitable<Result<size_t>> UdpConn::Write(std::span<const std::byte> buf) {
  auto u = underlay_.lock();
  if (!u) co_return Fail(lib::runtime::ErrClosed());
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  while (!bytes.empty()) {
    size_t n = 0;
    {
      // Checked on every turn, because the session may close or fail while the writer waits for
      // room.
      std::lock_guard lock(mu_);
      if (local_closed_) co_return Fail(lib::runtime::ErrClosed());
      if (error_) co_return Fail(*error_);
      if (arq_.Closing()) co_return Fail(lib::runtime::ErrClosedPipe());
      n = arq_.Push(bytes);
      if (n == 0) writable_.Reset();
    }
    if (n > 0) {
      bytes = bytes.subspan(n);
      u->Wake();
      continue;
    }
    auto waiting = writable_.Wait();
    (void)co_await std::move(waiting);
  }
  co_return buf.size();
}

// Does not wait for the peer: the close request is queued, and the send loop keeps the session
// until DoneLocked. With local_closed_ set, the drain also discards unread data, so it can get to
// a close behind it.
Status UdpConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (local_closed_) return {};
    local_closed_ = true;
    arq_.PushControl(Protocol::kCloseSessionRequest);
    (void)DrainLocked();
  }
  readable_.Set();
  writable_.Set();
  if (auto u = underlay_.lock()) u->Wake();
  return {};
}

}  // namespace tarvok::transport::mieru
