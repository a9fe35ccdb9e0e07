/*
 * Runs the client's handshake and keeps the ticket that lets later connections skip the round
 * trip. Init must succeed before Handshake. A handshake then either resumes, queueing its hello
 * for the first record, or sends a full hello, reads the answer and installs the keys from it.
 * Ticket, key and expiry are shared by concurrent handshakes and guarded by mu_.
 */
#include "transport/vless/encryption/client.h"

#include <mutex>

#include <fmt/format.h>

#include "common/net/codec.h"
#include "transport/vless/encryption/client_codec.h"
#include "transport/vless/encryption/handshake_internal.h"

namespace tarvok::transport::vless::encryption {
namespace {

namespace asio = boost::asio;

}  // namespace

Status ClientInstance::Init(std::vector<std::vector<uint8_t>> keys, int xor_mode, int seconds,
                            std::string_view padding) {
  if (!keys_.empty()) return Fail("already initialized");
  auto parsed = detail::ParseRelayKeys(keys, ClientRelayKey, "empty nfsPKeysBytes");
  if (!parsed) return Fail(parsed.error());
  if (auto st = ParsePadding(detail::PaddingOrDefault(padding), padding_lens_, padding_gaps_); !st) {
    return st;
  }
  relays_length_ = encryption::RelaysLength(*parsed);
  // Non-empty keys_ marks the instance as initialised, so it is set only after keys and padding
  // have both parsed.
  keys_ = std::move(*parsed);
  xor_mode_ = xor_mode;
  seconds_ = seconds;
  return {};
}

bool ClientInstance::HasTicket() const {
  std::shared_lock lock(mu_);
  return Clock::now() < expire_;
}

void ClientInstance::DropTicket(std::span<const uint8_t> united_key) {
  std::unique_lock lock(mu_);
  // The united key begins with the 64-byte pfs_key, so the comparison tells whether the stored
  // ticket is the one the caller used. A newer ticket stored meanwhile by another handshake stays
  // valid.
  if (pfs_key_.size() == 64 && united_key.size() >= 64 &&
      std::equal(pfs_key_.begin(), pfs_key_.end(), united_key.begin())) {
    expire_ = Clock::now();
  }
}

asio::awaitable<Result<std::shared_ptr<CommonConn>>> ClientInstance::Handshake(
    std::shared_ptr<net::Conn> conn) {
  if (keys_.empty()) co_return Fail("uninitialized");
  std::optional<StoredTicket> stored;
  if (seconds_ == 1) {
    std::shared_lock lock(mu_);
    // Key and ticket are copied together under the lock, so a concurrent handshake can't leave a
    // mixed pair.
    if (Clock::now() < expire_) stored = StoredTicket{pfs_key_, ticket_};
  }
  auto flight = BuildClientFlight(keys_, relays_length_, xor_mode_ > 0, use_aes_,
                                  CreatPadding(padding_lens_, padding_gaps_), stored ? &*stored : nullptr);
  if (!flight) co_return Fail(flight.error());
  auto c = std::make_shared<CommonConn>(conn, use_aes_);

  if (stored) {
    // The hello rides in front of the first record written.
    c->SetAEAD(std::move(*flight->resumed_send));
    // shared_from_this needs an instance owned by a shared_ptr, as NewClient creates it.
    c->SetClient(shared_from_this());
    if (xor_mode_ == 2) {
      // The key and the wire size are used here, before both are moved into the connection below.
      auto ctr = NewCTR(flight->resumed_united, flight->IV());
      if (!ctr) co_return Fail(ctr.error());
      c->WrapXor(std::move(*ctr), std::nullopt, flight->wire.size(), 16);
    }
    c->SetPreWrite(std::move(flight->wire));
    c->SetUnitedKey(std::move(flight->resumed_united));
    co_return c;
  }

  auto writing = detail::WritePadded(*conn, flight->wire, flight->fixed, flight->pad);
  if (auto st = co_await std::move(writing); !st) co_return Fail(st.error());
  // The codec works on parts of flight, which must stay alive until the answer is read.
  ServerHelloCodec answer(*flight->nfs, *flight->full, flight->nfs_key, use_aes_);
  auto reading = net::PumpCodec(conn, &answer);
  if (auto st = co_await std::move(reading); !st) co_return Fail(st.error());

  // A lifetime of zero stores nothing and leaves an earlier ticket in place.
  if (seconds_ == 1 && answer.Lifetime() != 0) {
    std::unique_lock lock(mu_);
    expire_ = Clock::now() + std::chrono::seconds(answer.Lifetime());
    pfs_key_ = answer.PfsKey();
    ticket_ = answer.Ticket();
  }
  // The codec stops after the padding length, so the padding itself is still unread and the
  // connection must know its size.
  c->SetPeerPadding(answer.PeerPadding());
  c->SetAEAD(answer.TakeSend());
  c->SetPeerAEAD(answer.TakeRecv());
  SecretBytes united = answer.UnitedKey();
  if (xor_mode_ == 2) {
    auto st = detail::WrapXorBoth(*c, united, flight->IV(), answer.Ticket(), 0, answer.PeerPadding());
    if (!st) co_return Fail(st.error());
  }
  c->SetUnitedKey(std::move(united));
  co_return c;
}

Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view setting) {
  auto parsed = ParseClientSetting(setting);
  if (!parsed) return Fail(parsed.error());
  // An empty pointer inside a successful result means no encryption, which callers must tell apart
  // from an error.
  if (!*parsed) return std::shared_ptr<ClientInstance>();
  auto c = std::make_shared<ClientInstance>();
  auto& s = **parsed;
  if (auto st = c->Init(std::move(s.keys), s.xor_mode, s.seconds, s.padding); !st) {
    return Fail(lib::runtime::Errorf("failed to use encryption: {}", st.error()));
  }
  return c;
}

}  // namespace tarvok::transport::vless::encryption
