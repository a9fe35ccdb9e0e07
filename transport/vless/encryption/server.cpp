/*
 * Turns an accepted connection into a CommonConn with a cipher set for each direction. Handshake
 * reads the client's first message through FirstMessageCodec, then either resumes a stored session
 * or runs a full ML-KEM and X25519 exchange, which may file a new session under a ticket.
 * Handshakes and the sweeper share tickets_ and sessions_ under mu_. Init must succeed before
 * Handshake is called.
 */
#include "transport/vless/encryption/server.h"

#include <fmt/format.h>

#include "lib/crypto/kex.h"
#include "lib/crypto/mlkem.h"
#include "lib/runtime/runtime.h"
#include "transport/vless/encryption/handshake_internal.h"
#include "transport/vless/encryption/server_codec.h"

namespace tarvok::transport::vless::encryption {
namespace {

namespace asio = boost::asio;
namespace crypto = lib::crypto;
using crypto::MlKem768;
using detail::Join;
using detail::kClientKeys;
using detail::kServerKeys;
using detail::OpenLength;
using detail::SealLength;
using net::ReadFull;


}  // namespace

ServerInstance::~ServerInstance() { Close(); }

Status ServerInstance::Init(std::vector<std::vector<uint8_t>> keys, int xor_mode, int64_t seconds_from,
                            int64_t seconds_to, std::string_view padding,
                            std::optional<asio::any_io_executor> ex) {
  if (!keys_.empty()) return Fail("already initialized");
  auto parsed = detail::ParseRelayKeys(keys, ServerRelayKey, "empty nfsSKeysBytes");
  if (!parsed) return Fail(parsed.error());
  // A padding that does not parse fails the setting: without one the
  // handshake would have no padding block to send.
  if (auto st = ParsePadding(detail::PaddingOrDefault(padding), padding_lens_, padding_gaps_); !st) {
    return st;
  }
  relays_length_ = encryption::RelaysLength(*parsed);
  // Filled only once keys and padding have both parsed: a non-empty keys_ marks the instance as
  // initialized, here and in Handshake.
  keys_ = std::move(*parsed);
  xor_mode_ = xor_mode;
  seconds_from_ = seconds_from;
  seconds_to_ = seconds_to;
  if (seconds_from <= 0 && seconds_to <= 0) return {};
  resumption_ = true;
  auto [ctx, cancel] = lib::runtime::WithCancel(lib::runtime::Context());
  stop_sweeper_ = cancel;
  auto where = ex ? *ex : lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
  // The weak pointer keeps the sweeper from holding the instance alive. A shared_ptr must already
  // own the instance, or weak_from_this is empty and the sweeper ends at its first wake.
  lib::runtime::Spawn(where, RunSweeper(weak_from_this(), ctx));
  return {};
}

void ServerInstance::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Outside the lock: the sweeper takes it when it wakes.
  if (resumption_) stop_sweeper_();
}

asio::awaitable<void> ServerInstance::RunSweeper(std::weak_ptr<ServerInstance> weak,
                                                 lib::runtime::Context ctx) {
  for (;;) {
    auto waiting = lib::runtime::Sleep(ctx, kSweepInterval);
    if (auto st = co_await std::move(waiting); !st) co_return;
    // Held strongly for this round alone: self goes out of scope before the next sleep.
    auto self = weak.lock();
    if (!self) co_return;
    {
      // This shared lock must be released before Sweep, which takes mu_ exclusively and would
      // deadlock against it.
      std::shared_lock lock(self->mu_);
      if (self->closed_) co_return;
    }
    self->Sweep(self->Now());
  }
}

size_t ServerInstance::Sweep(Clock::time_point now) {
  std::unique_lock lock(mu_);
  size_t dropped = 0;
  // Every session has the same grace, so expiries mostly rise with age;
  // the whole list is walked so that none is missed when they do not.
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    // A session ends at the exact instant of its expiry, matching FindSession, which needs now to
    // be before it.
    if (it->first <= now) {
      sessions_.erase(it->second);
      it = tickets_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

size_t ServerInstance::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

std::vector<std::vector<uint8_t>> ServerInstance::PublicKeys() const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& k : keys_) out.push_back(k.public_bytes);
  return out;
}

// Without an upper bound the draw is a percentage of seconds_from_: 600 with a draw of 75 gives
// 450. The division rounds down, so 1 with a draw of 50 gives 0, and Handshake then files no
// session.
int64_t ServerInstance::DrawLifetime() const {
  if (seconds_to_ != 0) return detail::randBetween(seconds_from_, seconds_to_);
  return seconds_from_ * detail::randBetween(50, 100) / 100;
}

asio::awaitable<Result<std::shared_ptr<CommonConn>>> ServerInstance::Handshake(
    std::shared_ptr<net::Conn> conn, std::vector<uint8_t>* recorded) {
  if (keys_.empty()) co_return Fail("uninitialized");
  FirstMessageCodec first(*this, recorded);
  auto reading = net::PumpCodec(conn, &first);
  if (auto st = co_await std::move(reading); !st) co_return Fail(st.error());
  auto c = std::make_shared<CommonConn>(conn, true);
  const bool use_aes = first.UseAES();
  c->SetUseAES(use_aes);
  const auto iv = first.IV();
  const SecretBytes& nfs_key = first.NfsKey();
  AEAD& nfs = first.Nfs();

  if (const auto& session = first.Resumed()) {
    // Joined in the same order as in the full handshake. pfs_key is set before the session is
    // published and not changed afterwards, so reading it needs no lock.
    SecretBytes united = Join(session->pfs_key, nfs_key);
    std::vector<uint8_t> server_iv(16);
    if (auto st = crypto::RandomBytes(server_iv); !st) co_return Fail(st.error());
    auto send = AEAD::New(server_iv, united, use_aes);
    if (!send) co_return Fail(send.error());
    // Made from the ticket as it was sealed on the wire, not from the opened ticket.
    auto recv = AEAD::New(first.SealedTicket(), united, use_aes);
    if (!recv) co_return Fail(recv.error());
    c->SetAEAD(std::move(*send));
    c->SetPeerAEAD(std::move(*recv));
    if (xor_mode_ == 2) {
      if (auto st = detail::WrapXorBoth(*c, united, server_iv, iv, 16, 0); !st) co_return Fail(st.error());
    }
    c->SetPreWrite(std::move(server_iv));
    c->SetUnitedKey(std::move(united));
    co_return c;
  }

  auto client_keys = first.ClientKeys();

  std::array<uint8_t, kServerKeys + kTagSize> reply{};
  // The ML-KEM secret fills the first 32 bytes and the X25519 secret the last 32, so the united
  // key depends on both exchanges.
  SecretBytes pfs(64);
  if (auto st = MlKem768::Encaps(MlKem768::EncapsulationKey(client_keys.data(), kMlKemEkSize),
                                 std::span<uint8_t, kMlKemCtSize>(reply.data(), kMlKemCtSize),
                                 std::span<uint8_t, 32>(pfs.data(), 32));
      !st) {
    co_return Fail(st.error());
  }
  auto xpair = crypto::X25519GenerateKey();
  if (!xpair) co_return Fail(xpair.error());
  std::copy(xpair->public_key.begin(), xpair->public_key.end(), reply.begin() + kMlKemCtSize);
  auto xs = crypto::X25519(xpair->private_key.span(), client_keys.subspan(kMlKemEkSize, kX25519Size));
  if (!xs) co_return Fail(xs.error());
  std::copy(xs->begin(), xs->end(), pfs.begin() + 32);
  SecretBytes united = Join(pfs, nfs_key);
  auto recv = AEAD::New(client_keys, united, use_aes);
  if (!recv) co_return Fail(recv.error());
  auto send = AEAD::New(std::span<const uint8_t>(reply).first(kServerKeys), united, use_aes);
  if (!send) co_return Fail(send.error());

  Ticket ticket;
  if (auto st = crypto::RandomBytes(ticket); !st) co_return Fail(st.error());
  int64_t lifetime = resumption_ ? DrawLifetime() : 0;
  // The lifetime overwrites part of the random ticket. This has to come before the ticket is
  // filed, because FindSession looks up the full 16 bytes the client sends back.
  detail::PutU16(ticket, static_cast<size_t>(lifetime) & 0xFFFF);
  if (lifetime > 0) {
    auto session = std::make_shared<Session>();
    session->pfs_key = pfs;
    session->expire = Now() + std::chrono::seconds(lifetime) + kSessionGrace;
    // Filed before the hello goes out, so the ticket is known by the time the client can present
    // it. The lock ends before the next co_await.
    std::unique_lock lock(mu_);
    tickets_.emplace_back(session->expire, ticket);
    sessions_[ticket] = std::move(session);
  }

  DrawnPadding pad = CreatPadding(padding_lens_, padding_gaps_);
  // 1168 is the sealed keys (1120 + 16) plus the sealed ticket (16 + 16); a padding of 500 makes
  // the hello 1668 bytes.
  std::vector<uint8_t> hello(1168 + pad.total);
  auto out = std::span(hello);
  // Sealed under the nfs cipher, since the client cannot derive the united key until it has read
  // these keys.
  if (auto s = nfs.SealWith(AllOnesNonce(), out.first(kServerKeys + kTagSize),
                             std::span<const uint8_t>(reply).first(kServerKeys));
      !s) {
    co_return Fail(s.error());
  }
  if (auto s = send->Seal(out.subspan(1136, 32), ticket); !s) co_return Fail(s.error());
  if (auto st = detail::SealPadding(*send, out.subspan(1168, pad.total)); !st) co_return Fail(st.error());
  auto writing = detail::WritePadded(*conn, hello, 1168, pad);
  if (auto st = co_await std::move(writing); !st) co_return Fail(st.error());

  PaddingCodec padding(nfs);
  auto reading_padding = net::PumpCodec(conn, &padding);
  if (auto st = co_await std::move(reading_padding); !st) co_return Fail(st.error());

  // Moved only now, because send first had to seal the ticket and the padding.
  c->SetAEAD(std::move(*send));
  c->SetPeerAEAD(std::move(*recv));
  if (xor_mode_ == 2) {
    if (auto st = detail::WrapXorBoth(*c, united, ticket, iv, 0, 0); !st) co_return Fail(st.error());
  }
  c->SetUnitedKey(std::move(united));
  co_return c;
}

Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view setting) {
  auto parsed = ParseServerSetting(setting);
  if (!parsed) return Fail(parsed.error());
  // A success that holds a null pointer, so callers must test the pointer as well as the Result.
  if (!*parsed) return std::shared_ptr<ServerInstance>();
  auto s = std::make_shared<ServerInstance>();
  auto& p = **parsed;
  if (auto st = s->Init(std::move(p.keys), p.xor_mode, p.seconds_from, p.seconds_to, p.padding); !st) {
    return Fail(lib::runtime::Errorf("failed to use decryption: {}", st.error()));
  }
  return s;
}

}  // namespace tarvok::transport::vless::encryption
