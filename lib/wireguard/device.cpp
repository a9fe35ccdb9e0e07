/*
 * Runs the protocol as a state machine over a list of peers, with time and I/O supplied by the
 * caller. Outgoing packets are matched to a peer by destination, staged until that peer has a
 * session, then queued as plaintext and encrypted when TakeOutgoing is called. Incoming datagrams
 * are dispatched by type, and indices_ maps the receiver index they carry to a peer. Handshakes
 * move sessions through a peer's next, current and previous slots, and Advance drives retries and
 * keep-alives. Nothing here takes a lock; concurrency is confined to the sealing step, so calls on
 * one device must not overlap.
 */
#include "lib/wireguard/device.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "lib/crypto/aead.h"
#include "lib/wireguard/replay.h"

namespace tarvok::lib::wireguard {

// One sending context per worker, shared with the seal jobs that still use
// it when the session is replaced.
using SendContexts = std::vector<crypto::Aead>;

// One established session. The initiator installs it as current straight away, while the responder
// parks it in next until the peer has used it.
struct Device::Keypair {
  std::shared_ptr<SendContexts> send;
  std::unique_ptr<crypto::Aead> receive;
  // Counter for the next message sent. It doubles as the nonce, so it must never repeat or go back
  // while the same key is in use.
  uint64_t send_counter = 0;
  ReplayWindow replay;
  Time created;
  bool initiator = false;
  // Our index for the session, which the peer puts in messages to us. It stays registered in
  // indices_ for as long as the session is held.
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
};

// A transport message already placed in outgoing_ but still in plaintext. It refers to the
// datagram by position because outgoing_ may reallocate as it grows, and it shares the cipher
// contexts so the job outlives its session or peer.
struct Device::SealJob {
  std::shared_ptr<SendContexts> contexts;
  uint64_t counter = 0;
  size_t datagram = 0;  // in outgoing_
  size_t offset = 0;    // of the message in it
  size_t padded = 0;    // plaintext length
  // Id rather than pointer, since the peer may be removed before the job runs; it is used in the
  // failure log.
  uint32_t peer = 0;
};

// State for one remote peer. indices_ holds raw pointers to it, so it lives behind a unique_ptr
// and its indices must be dropped before it is destroyed.
struct Device::Peer {
  uint32_t id = 0;
  Key public_key{};
  Key mac1_key{};
  Key cookie_key{};
  crypto::SecretBytes psk = crypto::SecretBytes(32);
  std::optional<netip::AddrPort> endpoint;
  uint16_t persistent_keepalive = 0;

  // The handshake we started and wait to see answered.
  std::optional<Initiation> initiation;
  // Meaningful while initiation is set. When the response arrives, this index passes to the new
  // session.
  uint32_t initiation_index = 0;
  std::optional<Time> last_initiation_sent;  // or response
  // MAC1 of the latest initiation, kept because a cookie reply can be opened only against the
  // message it answers.
  Mac last_mac1_sent{};
  std::optional<Mac> cookie;
  Time cookie_time;
  // Starts as zeros, and later initiations must carry a strictly greater timestamp than the last
  // one answered.
  Tai64n greatest_timestamp{};

  // Sending uses current alone, while receiving accepts all three, so packets still in flight
  // across a rekey can be decrypted.
  std::unique_ptr<Keypair> current, previous, next;
  std::optional<Time> last_handshake;
  // Inner packets waiting for a usable session. An empty entry stands for a keep-alive.
  std::deque<std::vector<uint8_t>> staged;

  bool attempting = false;
  // Set on the first try and kept across retries, so the total time spent on an attempt can be
  // limited.
  Time attempt_start;
  std::optional<Time> retransmit_at;
  std::optional<Time> keepalive_at;       // answer received data when we send nothing
  std::optional<Time> new_handshake_at;   // sent data met no answer
  std::optional<Time> persistent_at;

  std::string Name() const { return fmt::format("peer {}", id); }
};

namespace {


// A session may send while it is under 180 seconds old and its counter is below the message limit.
// A null pointer counts as unusable.
template <typename K>
bool Usable(const K& kp, Time now) {
  return kp && now - kp->created < kRejectAfterTime && kp->send_counter < ReplayWindow::kRejectAfterMessages;
}

std::vector<uint8_t> SourceBytes(const netip::AddrPort& ap) {
  std::vector<uint8_t> out;
  netip::Addr a = ap.Addr().Unmap();
  if (a.Is4()) {
    auto b = a.As4();
    out.assign(b.begin(), b.end());
  } else {
    auto b = a.As16();
    out.assign(b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(ap.Port() >> 8));
  out.push_back(static_cast<uint8_t>(ap.Port()));
  return out;
}

// Destination (or source) of an inner packet; invalid for anything that is
// not a well-formed IPv4 or IPv6 header.
netip::Addr InnerAddr(std::span<const uint8_t> p, bool source) {
  if (p.empty()) return {};
  // The version is the high nibble, so 0x45 means IPv4. The size check must come before the
  // fixed-offset read: IPv4 source and destination sit at 12 and 16, IPv6 ones at 8 and 24.
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), &p[source ? 12 : 16], 4);
    return netip::Addr::From4(a);
  }
  if ((p[0] >> 4) == 6 && p.size() >= 40) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), &p[source ? 8 : 24], 16);
    return netip::Addr::From16(a);
  }
  return {};
}

// The inner packet's own length (the rest is padding), or 0 when the header
// does not fit what was received.
size_t InnerLength(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  size_t n = 0;
  // The IPv4 length field counts the header, while the IPv6 one counts what follows the fixed 40
  // bytes. An IPv6 payload field of 60 therefore gives 100.
  if ((p[0] >> 4) == 4 && p.size() >= 20) n = size_t{p[2]} << 8 | p[3];
  else if ((p[0] >> 4) == 6 && p.size() >= 40) n = 40 + (size_t{p[4]} << 8 | p[5]);
  // A header claiming 1500 bytes in a 64-byte buffer yields 0, so callers can shrink to the result
  // but never grow past the data.
  return n <= p.size() ? n : 0;
}

// Builds one context per worker from the same key, so that no two threads share a cipher object.
// One failure fails the whole set.
Result<std::shared_ptr<SendContexts>> MakeSendContexts(std::span<const uint8_t> key, int workers) {
  auto out = std::make_shared<SendContexts>();
  for (int i = 0; i < std::max(workers, 1); ++i) {
    auto a = crypto::Aead::New(crypto::AeadAlgorithm::kChaCha20Poly1305, key);
    if (!a) return Fail(a.error());
    out->push_back(std::move(*a));
  }
  return out;
}

}  // namespace

// With 8 processors, a request of 0 gives 8, 3 gives 3, and 12 gives 8 with capped set. A
// processor count below 1 is treated as 1, and capped may be null.
int WorkerCount(int requested, int processors, bool* capped) {
  if (capped) *capped = false;
  if (processors < 1) processors = 1;
  if (requested <= 0) return processors;
  if (requested > processors) {
    if (capped) *capped = true;
    return processors;
  }
  return requested;
}

// Fills in the random source and wall clock when the caller gave none, so later code can call both
// without checking. The worker count is raised to at least 1.
Device::Device(DeviceOptions options) : options_(std::move(options)) {
  options_.workers = std::max(options_.workers, 1);
  if (!options_.random) {
    options_.random = [](std::span<uint8_t> b) {
      // The system source failing leaves no safe way on.
      if (!crypto::RandomBytes(b)) std::abort();
    };
  }
  if (!options_.unix_nanos) {
    options_.unix_nanos = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

Device::~Device() { Close(); }

// Sessions are cleared while indices_ and the peers still exist. The seal jobs go together with
// outgoing_, because they hold positions in it.
void Device::Close() {
  for (auto& p : peers_) ClearSessions(*p);
  peers_.clear();
  indices_.clear();
  seal_jobs_.clear();
  outgoing_.clear();
  allowed_ips_ = AllowedIps();
  identity_.reset();
  cookie_secret_ = crypto::SecretBytes();
}

void Device::Log(LogLevel level, std::string_view text) const {
  if (options_.log) options_.log(level, text);
}

Tai64n Device::Now() const { return Tai64nFromUnixNanos(options_.unix_nanos()); }

Device::Peer* Device::FindPeer(const Key& public_key) const {
  for (const auto& p : peers_) {
    if (p->public_key == public_key) return p.get();
  }
  return nullptr;
}

void Device::DropIndex(uint32_t index) { indices_.erase(index); }

// Draws random indices until one is free. emplace refuses a taken index, so an index names one
// peer at a time across pending handshakes and sessions alike.
uint32_t Device::NewIndex(Peer* peer) {
  for (;;) {
    uint8_t b[4];
    options_.random(b);
    uint32_t i = LoadLe32(b);
    if (indices_.emplace(i, peer).second) return i;
  }
}

// Unregisters the indices before freeing what they name, and stops the handshake timers. Staged
// packets, the endpoint, the cookie and the persistent keep-alive timer are left as they are.
void Device::ClearSessions(Peer& p) {
  for (auto* kp : {&p.current, &p.previous, &p.next}) {
    if (*kp) DropIndex((*kp)->local_index);
    kp->reset();
  }
  if (p.initiation) DropIndex(p.initiation_index);
  p.initiation.reset();
  p.attempting = false;
  p.retransmit_at.reset();
  p.keepalive_at.reset();
  p.new_handshake_at.reset();
}

// Order matters: the indices and allowed IPs must go first, because erasing the list entry
// destroys the peer they refer to. The pointer is dangling afterwards.
void Device::RemovePeer(Peer* peer) {
  ClearSessions(*peer);
  allowed_ips_.RemovePeer(peer->id);
  std::erase_if(peers_, [&](const auto& p) { return p.get() == peer; });
}

Status Device::Apply(std::string_view text) {
  auto cfg = ParseConfig(text, options_.amnezia);
  if (!cfg) return Fail(cfg.error());
  return Apply(*cfg);
}

// Merges the configuration into the running device. The private key is checked before anything is
// modified, so a bad one leaves the device untouched; fields that are absent keep their present
// values.
Status Device::Apply(const DeviceConfig& cfg) {
  std::optional<Identity> id;
  if (cfg.private_key) {
    auto made = MakeIdentity(cfg.private_key->span());
    if (!made) return Fail(Errorf("invalid private key: {}", made.error()));
    id = std::move(*made);
  }
  if (cfg.amnezia) amnezia_ = *cfg.amnezia;
  if (id) {
    // Setting the same key again keeps the sessions alive. A different key ends them, since they
    // were negotiated under the old identity.
    bool changed = !identity_ || identity_->public_key != id->public_key;
    identity_ = std::move(id);
    if (changed) {
      for (auto& p : peers_) ClearSessions(*p);
      // A peer with our own key would be talking to itself.
      if (Peer* self = FindPeer(identity_->public_key)) RemovePeer(self);
    }
  }
  if (cfg.replace_peers) {
    while (!peers_.empty()) RemovePeer(peers_.back().get());
  }
  for (const auto& pc : cfg.peers) {
    Peer* p = FindPeer(pc.public_key);
    if (pc.remove) {
      if (p) RemovePeer(p);
      continue;
    }
    // Looking the peer up for each entry means a key listed twice updates the peer made by its
    // first entry. Ids come from a rising counter, so a removed peer's id is not handed to the
    // next one.
    if (!p) {
      if (pc.update_only) continue;
      if (identity_ && pc.public_key == identity_->public_key) continue;
      auto np = std::make_unique<Peer>();
      np->id = next_peer_id_++;
      np->public_key = pc.public_key;
      np->mac1_key = Mac1KeyFor(pc.public_key);
      np->cookie_key = CookieKeyFor(pc.public_key);
      p = np.get();
      peers_.push_back(std::move(np));
    }
    if (pc.preshared_key) p->psk = *pc.preshared_key;
    if (pc.endpoint) p->endpoint = *pc.endpoint;
    if (pc.persistent_keepalive) {
      p->persistent_keepalive = *pc.persistent_keepalive;
      if (!p->persistent_keepalive) p->persistent_at.reset();
    }
    // Old prefixes must be removed before the new ones go in, or the new ones would be lost with
    // them.
    if (pc.replace_allowed_ips) allowed_ips_.RemovePeer(p->id);
    for (const auto& prefix : pc.allowed_ips) allowed_ips_.Insert(prefix, p->id);
  }
  return {};
}

// Queues one message for sending. With AmneziaWG settings the prelude datagrams go ahead of an
// initiation, and the message itself is always the last entry pushed, which SendTransport relies
// on. The padding table is indexed by type minus one, as message types start at 1.
size_t Device::Emit(const netip::AddrPort& to, std::span<const uint8_t> bytes, uint8_t type) {
  if (amnezia_) {
    if (type == kInitiation) {
      for (auto& p : Prelude(*amnezia_, options_.random)) outgoing_.push_back(Datagram{to, std::move(p)});
    }
    outgoing_.push_back(Datagram{to, Padded(*amnezia_, type, bytes, options_.random)});
    return amnezia_->padding[type - 1];
  }
  outgoing_.push_back(Datagram{to, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  return 0;
}

// Encrypts the queued transport messages in place. outgoing_ must not grow or shrink while this
// runs, because the jobs address its entries by position.
void Device::SealQueued() {
  if (seal_jobs_.empty()) return;
  auto seal = [this](SealJob& job, int worker) {
    auto& m = outgoing_[job.datagram].bytes;
    // The body is the padded plaintext plus room for the tag. The offset skips any padding that
    // Emit put in front of the message.
    auto body = std::span(m).subspan(job.offset + kTransportHeaderSize);
    auto n = (*job.contexts)[static_cast<size_t>(worker)].Seal(body, TransportNonce(job.counter),
                                                             body.first(job.padded));
    if (!n) m.clear();  // dropped below
  };
  // Handing work to another thread costs about as much as sealing a dozen
  // full packets, so each worker gets at least kJobsPerWorker of them.
  constexpr size_t kJobsPerWorker = 16;
  // With 40 jobs and 4 workers allowed, 40 / 16 gives 2 workers. Below 32 jobs everything is
  // sealed on the calling thread. The count never exceeds options_.workers, so there is a context
  // for each worker.
  int workers = options_.parallel ? std::min<int>(options_.workers, static_cast<int>(seal_jobs_.size() / kJobsPerWorker)) : 1;
  if (workers > 1) {
    options_.parallel(workers, [&](int w) {
      // Workers take jobs in strides: with two, worker 0 gets 0, 2, 4 and worker 1 gets 1, 3, 5.
      // No datagram is touched by two threads, so no lock is needed.
      for (size_t j = static_cast<size_t>(w); j < seal_jobs_.size(); j += static_cast<size_t>(workers)) {
        seal(seal_jobs_[j], w);
      }
    });
  } else {
    for (auto& job : seal_jobs_) seal(job, 0);
  }
  for (const auto& job : seal_jobs_) {
    if (outgoing_[job.datagram].bytes.empty()) {
      Log(LogLevel::kError, fmt::format("peer {}: failed to encrypt", job.peer));
    }
  }
  seal_jobs_.clear();
  // Failed datagrams are erased only after the loop above, since erasing shifts the positions the
  // jobs refer to.
  std::erase_if(outgoing_, [](const Datagram& d) { return d.bytes.empty(); });
}

// Must run before StampMacs on handshake messages, because the MACs cover these four bytes and the
// receiver checks them as sent.
void Device::SetHeader(std::span<uint8_t> m, uint8_t type) {
  if (amnezia_) StoreLe32(m.data(), OutgoingHeader(*amnezia_, type, options_.random));
}

// Sealing comes first: until then, queued transport messages hold plaintext.
std::vector<Datagram> Device::TakeOutgoing() {
  SealQueued();
  return std::exchange(outgoing_, {});
}
std::vector<std::vector<uint8_t>> Device::TakeInbound() { return std::exchange(inbound_, {}); }

std::optional<Time> Device::LastHandshake(const Key& peer) const {
  Peer* p = FindPeer(peer);
  return p ? p->last_handshake : std::nullopt;
}

std::optional<netip::AddrPort> Device::Endpoint(const Key& peer) const {
  Peer* p = FindPeer(peer);
  return p ? p->endpoint : std::nullopt;
}

// Starts or repeats a handshake. Ordinary calls are limited to one per 5 seconds, counting
// responses we sent as well; retry skips that limit and is used by the retransmit timer.
void Device::InitiateHandshake(Peer& p, Time now, bool retry) {
  if (!identity_) return;
  if (!retry && p.last_initiation_sent && now - *p.last_initiation_sent < kRekeyTimeout) return;
  if (!p.endpoint) {
    Log(LogLevel::kVerbose, fmt::format("{}: no known endpoint, handshake not sent", p.Name()));
    return;
  }
  if (!p.attempting) {
    p.attempting = true;
    p.attempt_start = now;
  }
  crypto::SecretBytes eph(32);
  options_.random(eph.span());
  // A new initiation replaces the pending one, so a late response to the old index is ignored.
  if (p.initiation) DropIndex(p.initiation_index);
  p.initiation.reset();
  uint32_t index = NewIndex(&p);
  auto init = CreateInitiation(*identity_, p.public_key, index, eph.span(), Now());
  if (!init) {
    DropIndex(index);
    Log(LogLevel::kError, fmt::format("{}: failed to create handshake initiation: {}", p.Name(), init.error().Message()));
    return;
  }
  SetHeader(init->message, kInitiation);
  bool fresh_cookie = p.cookie && now - p.cookie_time < kCookieLifetime;
  // An unexpired cookie also fills MAC2, which lets the message through a peer that is under load.
  StampMacs(init->message, p.mac1_key, fresh_cookie ? &*p.cookie : nullptr);
  // MAC1 sits at offset 116 of the 148-byte initiation, followed by MAC2 at 132.
  std::memcpy(p.last_mac1_sent.data(), &init->message[116], 16);
  Log(LogLevel::kVerbose, fmt::format("{}: sending handshake initiation", p.Name()));
  Emit(*p.endpoint, init->message, kInitiation);
  p.initiation = std::move(*init);
  p.initiation_index = index;
  p.last_initiation_sent = now;
  p.retransmit_at = now + kRekeyTimeout;
}

// Queues one message on kp; an empty packet makes a keep-alive. The caller must have checked that
// the session is usable and the endpoint is set.
void Device::SendTransport(Peer& p, Keypair& kp, Time now, std::span<const uint8_t> packet) {
  // Rounds up to 16 but does not let padding pass the MTU. With an MTU of 1420, 20 bytes become
  // 32, while 1420 would round to 1424 and stays 1420. A packet already larger than the MTU is
  // sent at its own size.
  size_t padded = (packet.size() + 15) / 16 * 16;
  if (padded > options_.mtu) padded = std::max<size_t>(packet.size(), options_.mtu);
  std::vector<uint8_t> m(kTransportHeaderSize + padded + kTagSize);
  m[0] = kTransport;
  SetHeader(m, kTransport);
  StoreLe32(&m[4], kp.remote_index);
  // The counter is claimed now, not at sealing time, so nonces stay unique whichever worker runs
  // the job.
  uint64_t counter = kp.send_counter++;
  for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
  if (!packet.empty()) std::memcpy(&m[kTransportHeaderSize], packet.data(), packet.size());
  // Sealed in place when the datagrams are taken, by as many workers as
  // there are.
  size_t offset = 0;
  if (amnezia_) {
    offset = Emit(*p.endpoint, m, kTransport);
  } else {
    outgoing_.push_back(Datagram{*p.endpoint, std::move(m)});
  }
  seal_jobs_.push_back(SealJob{kp.send, counter, outgoing_.size() - 1, offset, padded, p.id});
  // Anything we send serves as an answer to received data, so the pending keep-alive is no longer
  // needed.
  p.keepalive_at.reset();
  // Set only when not already armed, so the 15 seconds run from the first unanswered data packet.
  // Keep-alives do not arm it, as they expect no reply.
  if (!packet.empty() && !p.new_handshake_at) p.new_handshake_at = now + kKeepaliveTimeout + kRekeyTimeout;
  if (p.persistent_keepalive) p.persistent_at = now + std::chrono::seconds(p.persistent_keepalive);
}

// Flushes the staged packets over the current session, or asks for a handshake and leaves them
// staged. A session waiting in next is not used, since the peer has not yet shown that it holds
// the keys.
void Device::SendStaged(Peer& p, Time now) {
  if (p.staged.empty()) return;
  Keypair* kp = Usable(p.current, now) ? p.current.get() : nullptr;
  if (!kp || !p.endpoint) {
    InitiateHandshake(p, now, false);
    return;
  }
  // Past 120 seconds the initiator begins a new handshake while still sending on the old session.
  // Leaving this to the initiator keeps both ends from rekeying at once.
  if (kp->initiator && (now - kp->created >= kRekeyAfterTime || kp->send_counter >= kRekeyAfterMessages)) {
    InitiateHandshake(p, now, false);
  }
  while (!p.staged.empty()) {
    auto packet = std::move(p.staged.front());
    p.staged.pop_front();
    SendTransport(p, *kp, now, packet);
  }
}

// Staged data does the job of a keep-alive, so an empty packet is added only when nothing waits.
void Device::SendKeepalive(Peer& p, Time now) {
  if (p.staged.empty()) p.staged.emplace_back();
  SendStaged(p, now);
}

void Device::SendPacket(Time now, std::span<const uint8_t> ip) {
  netip::Addr dst = InnerAddr(ip, false);
  if (!dst.IsValid()) return;
  auto id = allowed_ips_.Lookup(dst);
  if (!id) return;  // no peer owns that address
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) { return p->id == *id; });
  if (it == peers_.end()) return;
  Peer& p = **it;
  // A full queue loses its oldest packet, making room for the new one.
  if (p.staged.size() >= kMaxStagedPackets) p.staged.pop_front();
  p.staged.emplace_back(ip.begin(), ip.end());
  SendStaged(p, now);
}

// Each timer is cleared before its action runs, because the action may arm it again; clearing
// afterwards would lose the new deadline.
void Device::Advance(Time now) {
  for (size_t i = 0; i < peers_.size(); ++i) {
    Peer& p = *peers_[i];
    if (p.retransmit_at && now >= *p.retransmit_at) {
      p.retransmit_at.reset();
      // Retries go out every 5 seconds until 90 have passed since the first try. Giving up also
      // discards the staged packets; later traffic can start a fresh attempt.
      if (now - p.attempt_start >= kRekeyAttemptTime) {
        Log(LogLevel::kVerbose, fmt::format("{}: handshake did not complete after {} seconds, giving up", p.Name(),
                                            kRekeyAttemptTime.count()));
        p.attempting = false;
        p.staged.clear();
        if (p.initiation) DropIndex(p.initiation_index);
        p.initiation.reset();
      } else {
        Log(LogLevel::kVerbose, fmt::format("{}: handshake not answered, retrying", p.Name()));
        InitiateHandshake(p, now, true);
      }
    }
    if (p.new_handshake_at && now >= *p.new_handshake_at) {
      p.new_handshake_at.reset();
      InitiateHandshake(p, now, false);
    }
    if (p.keepalive_at && now >= *p.keepalive_at) {
      p.keepalive_at.reset();
      SendKeepalive(p, now);
    }
    if (p.persistent_at && now >= *p.persistent_at) {
      p.persistent_at.reset();
      SendKeepalive(p, now);
    }
    // Sessions long past use are wiped, not kept around.
    if (p.current && now - p.current->created >= 3 * kRejectAfterTime && !p.attempting) ClearSessions(p);
  }
}

// The earliest of the armed peer timers, or nothing when none is armed.
std::optional<Time> Device::NextDeadline() const {
  std::optional<Time> best;
  auto take = [&](const std::optional<Time>& t) {
    if (t && (!best || *t < *best)) best = t;
  };
  for (const auto& p : peers_) {
    take(p->retransmit_at);
    take(p->new_handshake_at);
    take(p->keepalive_at);
    take(p->persistent_at);
  }
  return best;
}

// Under load, a handshake must prove that its sender can receive at its source address before
// costly key exchange work is done. The cookie is recomputed from a secret and the source, so
// nothing is stored per sender. The secret is replaced on first use after 120 seconds, which voids
// cookies made with the old one.
bool Device::PassesCookieCheck(const netip::AddrPort& from, std::span<const uint8_t> m, Time now) {
  if (!under_load_) return true;
  if (!cookie_secret_time_ || now - *cookie_secret_time_ >= kCookieLifetime) {
    cookie_secret_ = crypto::SecretBytes(32);
    options_.random(cookie_secret_.span());
    cookie_secret_time_ = now;
  }
  Mac cookie = MakeCookie(cookie_secret_.span(), SourceBytes(from));
  if (CheckMac2(m, cookie)) return true;
  SendCookieReply(from, m, now);
  return false;
}

void Device::SendCookieReply(const netip::AddrPort& to, std::span<const uint8_t> m, Time now) {
  (void)now;
  uint8_t nonce[24];
  options_.random(nonce);
  Mac cookie = MakeCookie(cookie_secret_.span(), SourceBytes(to));
  // Both handshake messages carry the sender's index at offset 4 and end in two 16-byte MACs, so
  // MAC1 starts 32 bytes from the end. The reply is bound to it.
  auto reply = CreateCookieReply(identity_->cookie_key, LoadLe32(&m[4]), nonce, cookie, m.subspan(m.size() - 32, 16));
  if (!reply) return;
  SetHeader(*reply, kCookieReply);
  Emit(to, *reply, kCookieReply);
}

void Device::ReceiveDatagram(Time now, const netip::AddrPort& from, std::span<const uint8_t> m) {
  // The handlers dereference identity_ without checking, so this test guards them all.
  if (m.size() < 4 || !identity_) return;
  if (amnezia_) {
    auto c = Classify(*amnezia_, m);
    if (!c) return;  // junk, signatures and strangers
    if (c->type == kTransport) {
      OnTransport(now, from, c->message);
      return;
    }
    // Handshake parsing needs the standard type in the first four bytes, but the MACs were
    // computed over the header as sent, so both forms are passed on. Transport skips the copy, as
    // OnTransport never reads those bytes.
    std::vector<uint8_t> plain(c->message.begin(), c->message.end());
    StoreLe32(plain.data(), c->type);
    if (c->type == kInitiation) OnInitiation(now, from, plain, c->message);
    else if (c->type == kResponse) OnResponse(now, from, plain, c->message);
    else OnCookieReply(now, plain);
    return;
  }
  switch (m[0]) {
    case kInitiation:
      // The size checks here are what make the fixed-offset reads in the handlers valid.
      if (m.size() == kInitiationSize) OnInitiation(now, from, m, m);
      break;
    case kResponse:
      if (m.size() == kResponseSize) OnResponse(now, from, m, m);
      break;
    case kCookieReply:
      if (m.size() == kCookieReplySize) OnCookieReply(now, m);
      break;
    case kTransport:
      if (m.size() >= kTransportHeaderSize + kTagSize) OnTransport(now, from, m);
      break;
    default: break;
  }
}

void Device::OnInitiation(Time now, const netip::AddrPort& from, std::span<const uint8_t> m,
                          std::span<const uint8_t> wire) {
  // Checks run from cheap to costly: a keyed hash, then the cookie, then the public-key work in
  // ConsumeInitiation.
  if (!CheckMac1(wire, identity_->mac1_key)) return;
  if (!PassesCookieCheck(from, wire, now)) return;
  auto in = ConsumeInitiation(*identity_, m);
  if (!in) return;
  Peer* p = FindPeer(in->peer_static);
  if (!p) return;
  // A replayed initiation carries a timestamp we have seen.
  if (std::memcmp(in->timestamp.data(), p->greatest_timestamp.data(), 12) <= 0) {
    Log(LogLevel::kVerbose, fmt::format("{}: handshake initiation replayed, dropped", p->Name()));
    return;
  }
  crypto::SecretBytes eph(32);
  options_.random(eph.span());
  uint32_t index = NewIndex(p);
  auto resp = CreateResponse(*in, p->psk.span(), index, eph.span());
  if (!resp) {
    DropIndex(index);
    return;
  }
  p->greatest_timestamp = in->timestamp;
  p->endpoint = from;
  SetHeader(resp->message, kResponse);
  bool fresh_cookie = p->cookie && now - p->cookie_time < kCookieLifetime;
  StampMacs(resp->message, p->mac1_key, fresh_cookie ? &*p->cookie : nullptr);
  auto kp = std::make_unique<Keypair>();
  auto send = MakeSendContexts(resp->keys.send.span(), options_.workers);
  auto recv = crypto::Aead::New(crypto::AeadAlgorithm::kChaCha20Poly1305, resp->keys.receive.span());
  if (!send || !recv) {
    DropIndex(index);
    return;
  }
  kp->send = std::move(*send);
  kp->receive = std::make_unique<crypto::Aead>(std::move(*recv));
  kp->created = now;
  kp->initiator = false;
  kp->local_index = index;
  kp->remote_index = in->peer_index;
  // The new session waits in next while current keeps carrying our traffic. An unconfirmed earlier
  // session is replaced, and previous is released.
  if (p->next) DropIndex(p->next->local_index);
  if (p->previous) DropIndex(p->previous->local_index);
  p->previous.reset();
  p->next = std::move(kp);
  p->last_handshake = now;
  // A response counts as a handshake sent: no initiation of our own crosses it.
  p->last_initiation_sent = now;
  p->new_handshake_at.reset();
  Log(LogLevel::kVerbose, fmt::format("{}: sending handshake response", p->Name()));
  Emit(from, resp->message, kResponse);
}

void Device::OnResponse(Time now, const netip::AddrPort& from, std::span<const uint8_t> m,
                        std::span<const uint8_t> wire) {
  if (!CheckMac1(wire, identity_->mac1_key)) return;
  if (!PassesCookieCheck(from, wire, now)) return;
  uint32_t receiver = LoadLe32(&m[8]);
  auto it = indices_.find(receiver);
  if (it == indices_.end()) return;
  Peer& p = *it->second;
  // indices_ names sessions as well as initiations, so the index must match the pending one. A
  // duplicate response fails here because the first cleared initiation.
  if (!p.initiation || p.initiation_index != receiver) return;
  auto got = ConsumeResponse(*identity_, *p.initiation, p.public_key, p.psk.span(), m);
  if (!got) return;
  auto kp = std::make_unique<Keypair>();
  auto send = MakeSendContexts(got->keys.send.span(), options_.workers);
  auto recv = crypto::Aead::New(crypto::AeadAlgorithm::kChaCha20Poly1305, got->keys.receive.span());
  // Returning here leaves the initiation and its retransmit timer in place, so the handshake is
  // tried again.
  if (!send || !recv) return;
  kp->send = std::move(*send);
  kp->receive = std::make_unique<crypto::Aead>(std::move(*recv));
  kp->created = now;
  kp->initiator = true;
  kp->local_index = receiver;  // the initiation's index now names the session
  kp->remote_index = got->peer_index;
  // The index is not dropped, because the new session has just taken it over.
  p.initiation.reset();
  if (p.next) DropIndex(p.next->local_index);
  p.next.reset();
  if (p.previous) DropIndex(p.previous->local_index);
  p.previous = std::move(p.current);
  p.current = std::move(kp);
  p.endpoint = from;
  p.attempting = false;
  p.retransmit_at.reset();
  p.new_handshake_at.reset();
  p.last_handshake = now;
  Log(LogLevel::kVerbose, fmt::format("{}: handshake complete", p.Name()));
  // The responder cannot send on the session until it hears from us. This sends the staged
  // packets, or an empty one if there are none, and so confirms it at once.
  SendKeepalive(p, now);
}

// Stores the cookie without resending anything; the next handshake message picks it up. Replies
// arriving with no initiation pending are ignored.
void Device::OnCookieReply(Time now, std::span<const uint8_t> m) {
  auto it = indices_.find(LoadLe32(&m[4]));
  if (it == indices_.end()) return;
  Peer& p = *it->second;
  if (!p.initiation) return;
  auto cookie = OpenCookieReply(p.cookie_key, m, p.last_mac1_sent);
  if (!cookie) return;
  p.cookie = *cookie;
  p.cookie_time = now;
}

void Device::OnTransport(Time now, const netip::AddrPort& from, std::span<const uint8_t> m) {
  uint32_t receiver = LoadLe32(&m[4]);
  auto it = indices_.find(receiver);
  if (it == indices_.end()) return;
  Peer& p = *it->second;
  Keypair* kp = nullptr;
  for (auto* k : {&p.current, &p.previous, &p.next}) {
    if (*k && (*k)->local_index == receiver) kp = k->get();
  }
  // kp stays null when the index belongs to a pending initiation, which has no keys for data yet.
  if (!kp || now - kp->created >= kRejectAfterTime) return;
  uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter |= uint64_t{m[8 + i]} << (8 * i);
  std::vector<uint8_t> plain(m.size() - kTransportHeaderSize - kTagSize);
  auto n = kp->receive->Open(plain, TransportNonce(counter), m.subspan(kTransportHeaderSize));
  if (!n) return;
  // The replay window is updated only after decryption succeeds, so a forged packet cannot mark
  // counters as used.
  if (!kp->replay.Accept(counter)) return;
  if (p.next && kp == p.next.get()) {
    // The initiator used the new session: it is confirmed.
    if (p.previous) DropIndex(p.previous->local_index);
    p.previous = std::move(p.current);
    // Moving the unique_ptr leaves the session where it is, so kp stays valid and now equals
    // current for the checks below.
    p.current = std::move(p.next);
    SendStaged(p, now);
  }
  p.endpoint = from;
  p.new_handshake_at.reset();
  if (p.persistent_keepalive) p.persistent_at = now + std::chrono::seconds(p.persistent_keepalive);
  // From 165 seconds (180 - 10 - 5), received traffic makes the initiator rekey too, so a side
  // that mostly receives renews the session before it expires.
  if (p.current && kp == p.current.get() && kp->initiator &&
      now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    InitiateHandshake(p, now, false);
  }
  // Returning before keepalive_at is armed stops two idle peers from answering each other's
  // keep-alives forever.
  if (plain.empty()) return;  // keep-alive
  if (!p.keepalive_at) p.keepalive_at = now + kKeepaliveTimeout;
  size_t len = InnerLength(plain);
  if (len == 0) return;
  plain.resize(len);
  netip::Addr src = InnerAddr(plain, true);
  // The source address must route back to the peer that sent it, so one peer cannot inject packets
  // under another's addresses.
  auto owner = allowed_ips_.Lookup(src);
  if (!owner || *owner != p.id) {
    Log(LogLevel::kVerbose, fmt::format("{}: packet from a source it may not use, dropped", p.Name()));
    return;
  }
  inbound_.push_back(std::move(plain));
}

}  // namespace tarvok::lib::wireguard
